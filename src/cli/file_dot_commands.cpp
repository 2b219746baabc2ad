// The dot-commands that move a database to or from a file, run a script
// file, change the working directory and run a system command.
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <expected>
#include <optional>
#include <string>

#include "base/error.h"
#include "cli/dot_families.h"
#include "cli/file_bytes.h"
#include "cli/shell.h"
#include "cli/statement_scan.h"
#include "cli/text.h"

// The process's own environment, which dot_system hands on to the child it spawns.
extern char** environ;

namespace qv::cli {

namespace {

constexpr std::uint32_t kMaxReadDepth = 100;

// The file argument of .backup and .restore: the first of one, the second of more.
std::optional<std::string> file_argument(Shell& shell, const DotArguments& a, std::string_view usage) {
  if (a.empty()) {
    shell.print_error(usage);
    return std::nullopt;
  }
  // Both `.backup out.db` and `.backup main out.db` give out.db; the first word of the longer form
  // is not looked at.
  return shell.confine_argument(a.size() == 1 ? a[0] : a[1]);
}

void dot_backup(Shell& shell, const DotArguments& a) {
  const std::optional<std::string> path = file_argument(shell, a, "Error: .backup requires a file name");
  if (!path) return;
  if (std::optional<std::string> failure = copy_database(shell, *path)) shell.print_error("Error: " + *failure);
}

void dot_clone(Shell& shell, const DotArguments& a) {
  // The names are read before the copy but printed only after it succeeds, so a failed copy lists
  // nothing as done.
  const std::vector<std::string> names = shell.query_texts(
      "SELECT name FROM sqlite_master WHERE type IN ('table','index')          AND name NOT LIKE 'sqlite_%' "
      "ORDER BY rowid");
  const std::optional<std::string> path = file_argument(shell, a, "Error: .backup requires a file name");
  if (!path) return;
  if (std::optional<std::string> failure = copy_database(shell, *path)) {
    shell.print_error("Error: " + *failure);
    return;
  }
  for (const std::string& name : names) shell.print_line(name + "... done");
}

bool is_regular_file(const std::string& path) {
  struct stat info {};
  // stat follows symbolic links, so a link to a regular file passes; a directory, a device or a
  // path that cannot be examined does not.
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

// Only an existing regular file is restored from: another path would be
// created as an empty database and silently replace the current one.
void dot_restore(Shell& shell, const DotArguments& a) {
  const std::optional<std::string> path = file_argument(shell, a, "Error: .restore requires a file name");
  if (!path) return;
  if (!is_regular_file(*path)) {
    shell.print_error("Error: " + *path + ": there is no such backup file to restore from");
    return;
  }
  if (std::optional<std::string> failure = shell.open_replacing(*path, shell.read_only))
    shell.print_error("Error: " + *failure);
}

// Loads and checks the whole script before its first line runs, so a file refused for a long line
// or for invalid text has run nothing. read_depth counts the scripts now running, one inside
// another.
void dot_read(Shell& shell, const DotArguments& a) {
  if (a.empty()) {
    shell.print_error("Error: .read requires a file name");
    return;
  }
  const std::optional<std::string> path = shell.confine_argument(a[0]);
  if (!path) return;
  // Depths 0 to 99 may start a file, so 100 can be running at once and the next is refused. The
  // refused call returns with read_too_deep set; the call that was running the reading file clears
  // it once its lines are done.
  if (shell.read_depth >= kMaxReadDepth) {
    shell.print_error("Error: .read nests more than 100 deep");
    shell.read_too_deep = true;
    return;
  }
  const std::expected<std::string, LineReadFailure> content = read_file_lines(*path, '\n', longest_input_line());
  // A failure with error 0 carries a line number instead of a system error, so it must be told
  // apart before the general message below.
  if (!content && content.error().error == 0) {
    shell.print_failure(PrimaryCode::TooBig, "Error: line " + std::to_string(content.error().long_line) + " of \"" +
                                                 *path + "\" is longer than " + std::to_string(longest_input_line()) +
                                                 " bytes; nothing of it was run");
    return;
  }
  if (!content || !text::is_valid(*content)) {
    shell.print_failure(PrimaryCode::CantOpen, "Error: cannot open \"" + *path + "\"");
    return;
  }
  ++shell.read_depth;
  shell.run_lines(split_lines(*content));
  // Called before the depth drops, so whatever it runs still counts as inside this file.
  shell.flush_pending();
  --shell.read_depth;
  // The file that met the limit has stopped; the one that read it goes on.
  shell.read_too_deep = false;
}

void dot_dump(Shell& shell, const DotArguments& a) {
  // The flag counts only as the first word: `.dump --data-only t` gives at = 1 and dumps the data
  // of t, while a lone `--data-only` leaves no word at index 1 and passes no name.
  const bool data_only = !a.empty() && a[0] == "--data-only";
  const std::size_t at = data_only ? 1 : 0;
  if (at < a.size()) shell.dump(a[at], data_only);
  else shell.dump(std::nullopt, data_only);
}

void dot_load(Shell& shell, const DotArguments& a) {
  shell.print_error(a.empty() ? "Usage: .load FILE ?ENTRYPOINT?" : "Error: The specified module could not be found.");
}

void dot_timeout(Shell& shell, const DotArguments& a) {
  std::int64_t ms = 0;
  // A missing, unreadable, zero or negative number leaves ms at 0, which in SQLite turns waiting
  // on a lock off; `.timeout 250` sets 250 milliseconds.
  if (!a.empty())
    if (std::optional<std::int64_t> value = text::decimal(a[0]); value && *value > 0) ms = *value;
  (void)shell.query_rows("PRAGMA busy_timeout = " + std::to_string(ms));
}

void dot_cd(Shell& shell, const DotArguments& a) {
  if (a.empty()) {
    shell.print_error("Usage: .cd DIRECTORY");
    return;
  }
  // c_str() ends at the first NUL, so without this test a name holding one would change to the
  // directory named by the part before it.
  if (a[0].find('\0') != std::string::npos || ::chdir(a[0].c_str()) != 0)
    shell.print_error("Cannot change to directory \"" + a[0] + "\"");
}

void dot_system(Shell& shell, const DotArguments& a) {
  if (a.empty()) {
    shell.print_error("Usage: .system COMMAND");
    return;
  }
  // A program of the system reaches every path and writes anything: a
  // surface confined to a folder or to reading runs none.
  if (shell.root || shell.command_read_only) {
    shell.print_error(std::string("Error: .system and .shell are prohibited ") +
                      (shell.root ? "under --root" : "on a read-only surface"));
    return;
  }
  // The words are joined again with single spaces, so `.system echo a b` hands sh the one string
  // "echo a b", which sh then splits by its own rules.
  std::string line;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (i) line += ' ';
    line += a[i];
  }
  // Output still buffered here would otherwise appear after the child's, since the child writes
  // straight to the same descriptor.
  std::fflush(stdout);
  char sh[] = "/bin/sh";
  char dash_c[] = "-c";
  // posix_spawn takes pointers to mutable characters, hence the local arrays and line.data(),
  // which ends in a NUL. All of them outlive the call.
  char* argv[] = {sh, dash_c, line.data(), nullptr};
  pid_t child = 0;
  if (::posix_spawn(&child, sh, nullptr, nullptr, argv, environ) != 0) {
    shell.print_error("Error: cannot run the system shell");
    return;
  }
  int status = 0;
  // A signal can interrupt the wait while the child still runs; waiting again keeps its exit
  // status from being lost.
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  // A child ended by a signal counts as failed, as does a nonzero exit: `.system exit 3` sets the
  // mark without printing a message.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) shell.failed = true;
}

// Names that share a handler behave alike: save is backup, and shell is system, including its
// refusal under a root or on a read-only surface.
constexpr DotCommand kFileCommands[] = {
    {"backup", dot_backup}, {"save", dot_backup},  {"clone", dot_clone}, {"restore", dot_restore},
    {"read", dot_read},     {"dump", dot_dump},    {"load", dot_load},   {"timeout", dot_timeout},
    {"cd", dot_cd},         {"system", dot_system}, {"shell", dot_system},
};

}  // namespace

// The span views a constant array with static storage, so it stays valid for the life of the
// program.
std::span<const DotCommand> file_dot_commands() { return kFileCommands; }

}  // namespace qv::cli
