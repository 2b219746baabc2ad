/*
 * Opens the database, takes over standard output, starts the reader and runs the request loop to
 * its end. The shell is opened first, so a bad root or a missing database is reported before any
 * request is read. The channel, marks and cancel flag are shared with the reader thread, while the
 * shell stays with the loop. Shutdown goes in reverse: the channel is closed, the shell flushed
 * and the server destroyed before standard output is given back.
 */
#include "cli/mcp/serve.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "cli/arguments.h"
#include "cli/mcp/request_reader.h"
#include "cli/text.h"
#include "vfs/confine.h"
#include "vfs/os/platform.h"

namespace qv::cli::mcp {

namespace {

int fail(std::string_view message) {
  std::fprintf(stderr, "quorvandel-mcp: %.*s\n", static_cast<int>(message.size()), message.data());
  std::fflush(stderr);
  return 1;
}

// Steps 2 to 5 of the start-up: the shell over the admitted database, or the message.
std::expected<Shell, std::string> open_served_shell(const McpOptions& options) {
  std::string db = options.db;
  std::optional<confine::Root> root;
  if (options.root) {
    // The process is confined before the root is used to admit the path and before any database is
    // opened.
    if (VfsResult<void> confined = confine::confine_process(*options.root); !confined)
      return std::unexpected(std::move(confined.error().message));
    VfsResult<confine::Root> made = confine::Root::at(*options.root);
    if (!made) return std::unexpected(std::move(made.error().message));
    std::expected<DbPath, confine::Refused> admitted = made->admit(db);
    if (!admitted) return std::unexpected(refusal_text(admitted.error()));
    // From here on the admitted path replaces the one given, so the existence check, the opening
    // and the messages all use the same one.
    db = text::lossy(admitted->bytes());
    root = std::move(*made);
  }
  // A missing file is refused here, with a hint, instead of being handed to open_shell_database.
  // The empty path and :memory: name no file to look for.
  if (!db.empty() && db != ":memory:") {
    const auto state = os::path_state(DbPath::from(db));
    if (!state || !state->present)
      return std::unexpected("there is no database at \"" + db + "\". `quorvandel create " + db + "` makes one.");
  }
  Result<ShellConnection> connection = open_shell_database(db, options.readonly);
  if (!connection)
    return std::unexpected("could not open \"" + db + "\": " + std::string(connection.error().message()));
  Shell shell(std::move(*connection));
  shell.safe = true;
  shell.read_only = options.readonly;
  shell.command_read_only = options.readonly;
  // A --limit above the ceiling is lowered to it without an error.
  shell.default_limit = std::min(options.limit, kRowCeiling);
  shell.limit_ceiling = kRowCeiling;
  shell.budget_settings = BudgetLimits{10'000'000, 268'435'456, std::chrono::seconds(60)};
  shell.keep_cancel_flag = true;
  shell.root = std::move(root);
  shell.opened_path = db;
  shell.stdin_is_callers = false;
  return shell;
}

// Replies go to standard output as it was at start-up; whatever else of the
// process writes to standard output from then on goes to standard error, so
// that nothing but replies reaches the client.
int take_standard_output() {
  // Text already buffered is flushed first, so it still goes to the original output.
  std::fflush(stdout);
  const int replies = ::fcntl(1, F_DUPFD_CLOEXEC, 3);
  ::dup2(2, 1);
  return replies;
}

void give_back_standard_output(int replies) {
  // Flushed while descriptor 1 still points at standard error, so leftover text does not land
  // among the replies.
  std::fflush(stdout);
  if (replies >= 0) {
    ::dup2(replies, 1);
    ::close(replies);
  } else {
    ::close(1);
  }
}

}  // namespace

std::optional<std::string> ReplyOutput::write_line(std::string_view line) {
  std::lock_guard<std::mutex> hold(mutex_);
  std::string whole(line);
  whole += '\n';
  std::size_t done = 0;
  // write may take only part of the line: if 4 of 10 bytes go out, the next call sends the 6 that
  // start at offset 4.
  while (done < whole.size()) {
    const ssize_t n = ::write(fd_, whole.data() + done, whole.size() - done);
    if (n < 0 && errno == EINTR) continue;
    // A return of 0 sets no errno, so it is reported as EIO rather than retried forever.
    if (n <= 0) return std::string(std::strerror(n < 0 ? errno : EIO));
    done += static_cast<std::size_t>(n);
  }
  return std::nullopt;
}

int serve_mcp(const McpOptions& options) {
  std::expected<Shell, std::string> shell = open_served_shell(options);
  if (!shell) return fail(shell.error());
  const int replies = take_standard_output();
  std::optional<std::string> failure;
  {
    // The inner block destroys the server while standard output is still diverted, so anything
    // printed during its teardown goes to standard error.
    McpServer server{std::move(*shell), Initialization::NotInitialized, std::make_shared<CancelMarks>(),
                     std::make_shared<Channel>(), std::make_shared<ReplyOutput>(replies), {}};
    if (std::optional<std::string> refused =
            start_request_reader(ReaderState{0, server.channel, server.marks, server.shell.cancel_flag})) {
      give_back_standard_output(replies);
      return fail("the request reader could not be started: " + *refused);
    }
    failure = request_loop(server);
    // This wakes a reader waiting on a full channel and makes its send fail, so it can leave.
    server.channel->close_receiving();
    server.channel.reset();
    server.marks.reset();
    server.shell.flush_pending();
  }
  give_back_standard_output(replies);
  if (failure) return fail(*failure);
  return 0;
}

}  // namespace qv::cli::mcp
