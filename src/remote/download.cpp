/*
 * Downloads a URL to a file, through a curl child process or the built-in HTTP client. The bytes
 * go to a .part file beside the destination, which takes the final name only after the body has
 * ended, the file is synced, and the length and digest have been compared where they are known.
 * DownloadResponse hides which transport delivers the body: the caller reads until 0 and then
 * calls finish, or calls abort to give up. A .part file from an earlier run is continued if the
 * response allows it and is otherwise dropped.
 */
#include "remote/download.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include "base/hash.h"
#include "base/utf8.h"
#include "remote/errors.h"
#include "remote/text_numbers.h"

// Handed to posix_spawn so that curl runs with this process's environment, including any proxy
// variables.
extern char** environ;

namespace qv::remote {

namespace {

// Resets the variable to -1, so closing the same one again does nothing and cannot hit a
// descriptor number that has been reused since.
void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Waits for the child, again when interrupted; the status, or the errno.
std::expected<int, int> wait_for(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return std::unexpected(errno);
  }
  return status;
}

// Starts curl with the arguments, standard input on the null device, standard
// output on a pipe, standard error on a pipe or the null device.
struct Started {
  // A plain holder with no destructor: whoever receives it must close the descriptors and wait for
  // the pid. probe_length does so itself; open_download hands them to a CurlTransfer.
  pid_t pid = -1;
  int output = -1;
  int errors = -1;
};
// Returns the read ends of the pipes, or an errno with everything opened here closed again. The
// program is a path: posix_spawn does not search PATH.
std::expected<Started, int> start_curl(std::string_view program, const std::vector<std::string>& arguments,
                                       bool capture_errors) {
  std::vector<std::string> words = arguments;
  words.insert(words.begin(), std::string(program));
  std::vector<char*> argv;
  // argv points into the strings of words, so words must not change until the spawn is done.
  for (std::string& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  int out[2] = {-1, -1};
  int err[2] = {-1, -1};
  // Close-on-exec keeps the pipe ends out of any child started meanwhile. The copies made on
  // descriptors 1 and 2 below do not carry the flag, so curl keeps those.
  if (::pipe2(out, O_CLOEXEC) != 0) return std::unexpected(errno);
  if (capture_errors && ::pipe2(err, O_CLOEXEC) != 0) {
    const int e = errno;
    ::close(out[0]);
    ::close(out[1]);
    return std::unexpected(e);
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  if (capture_errors) {
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  } else {
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  }
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t defaults;
  sigemptyset(&defaults);
  // A child inherits an ignored SIGPIPE. Back at its default, the signal ends curl when it writes
  // to a pipe whose reader has gone.
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);
  pid_t pid = -1;
  // Returns the error number itself and does not report through errno.
  const int spawned = ::posix_spawn(&pid, argv[0], &actions, &attributes, argv.data(), environ);
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  // The parent must keep no write end. A pipe reports its end only when every write end is closed,
  // so one left open here would make the readers wait forever.
  if (capture_errors) ::close(err[1]);
  if (spawned != 0) {
    ::close(out[0]);
    if (capture_errors) ::close(err[0]);
    return std::unexpected(spawned);
  }
  return Started{pid, out[0], capture_errors ? err[0] : -1};
}

// Everything left on the descriptor (read errors end it).
std::string read_all(int fd) {
  std::string text;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  return text;
}

// The Content-Length of the last reply head of `curl --head`.
std::optional<std::uint64_t> probe_length(std::string_view program, std::string_view url_text) {
  std::vector<std::string> arguments = curl_arguments(url_text);
  arguments.push_back("--head");
  arguments.push_back(std::string(url_text));
  auto started = start_curl(program, arguments, false);
  if (!started) return std::nullopt;
  // Read to the end before waiting: curl would block on a full pipe, and the wait would then never
  // return.
  const std::string output = utf8::repair(read_all(started->output));
  ::close(started->output);
  const auto status = wait_for(started->pid);
  // A failed probe only means that the length is unknown; open_download still goes on to fetch the
  // body.
  if (!status || !WIFEXITED(*status) || WEXITSTATUS(*status) != 0) return std::nullopt;
  std::string_view last;
  std::size_t at = 0;
  // With redirects followed, curl prints one head for each reply, divided by blank lines. The last
  // piece that is not blank belongs to the final reply, so a length sent with a redirect is not
  // used.
  while (at <= output.size()) {
    std::size_t end = output.find("\r\n\r\n", at);
    if (end == std::string::npos) end = output.size();
    const std::string_view piece = std::string_view(output).substr(at, end - at);
    if (!trim_white_space(piece).empty()) last = piece;
    at = end + 4;
  }
  at = 0;
  while (at < last.size()) {
    std::size_t end = last.find('\n', at);
    if (end == std::string_view::npos) end = last.size();
    std::string_view line = last.substr(at, end - at);
    if (line.ends_with('\r')) line.remove_suffix(1);
    at = end + 1;
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    if (ascii_lower(trim_white_space(line.substr(0, colon))) != "content-length") continue;
    if (const auto length = parse_unsigned_decimal(trim_white_space(line.substr(colon + 1)))) return length;
  }
  return std::nullopt;
}

std::string path_text(const std::filesystem::path& path) { return utf8::repair(path.native()); }

// Ignores letter case, since an expected digest may be written in capitals while the computed one
// may not be.
bool same_digest(std::string_view a, std::string_view b) {
  return a.size() == b.size() && ascii_lower(a) == ascii_lower(b);
}

// Writes the whole piece; the errno of the failure, or 0 for a write that took nothing.
std::optional<int> write_whole(int fd, const std::uint8_t* bytes, std::size_t size) {
  // One write may take only part of the bytes, so the loop goes on from where the last one
  // stopped.
  while (size > 0) {
    const ssize_t n = ::write(fd, bytes, size);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) return 0;
    bytes += n;
    size -= static_cast<std::size_t>(n);
  }
  return std::nullopt;
}

// The error 0 stands for a write that took nothing, as write_whole reports it, and has no system
// text.
DbError write_error(const std::string& partial, int error) {
  return misuse_error(partial + " could not be written: " +
                      (error == 0 ? std::string("failed to write whole buffer") : os_error_text(error)));
}

}  // namespace

// Does its best and reports nothing: a directory that cannot be opened or synced is passed over.
// An empty name means the current directory, which is what a bare file name has as its parent.
void sync_directory(const std::string& directory) {
  const int fd = ::open(directory.empty() ? "." : directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  while (::fsync(fd) != 0 && errno == EINTR) {
  }
  ::close(fd);
}

DownloadTransport chosen_transport() {
  // The temporary string supplies the terminating zero that getenv needs and lives until the call
  // is over.
  const char* value = std::getenv(std::string(kHttpVariable).c_str());
  if (value == nullptr || !utf8::well_formed(value)) return DownloadTransport::Curl;
  return ascii_lower(trim_white_space(value)) == "builtin" ? DownloadTransport::Builtin : DownloadTransport::Curl;
}

// The options shared by the length probe and the transfer, so both follow redirects by the same
// rules. --fail turns an HTTP error into a failing exit instead of an error page saved as the
// file, the speed options end a stalled transfer after 60 seconds, and the identity header asks
// for uncompressed bytes.
std::vector<std::string> curl_arguments(std::string_view url_text) {
  // --disable first: no ~/.curlrc may turn verification off or add outputs.
  std::vector<std::string> arguments = {"--disable", "--silent", "--show-error", "--fail", "--location",
                                        "--max-redirs", "8", "--connect-timeout", "60", "--speed-limit", "1",
                                        "--speed-time", "60", "--user-agent", std::string(kHttpUserAgent),
                                        "--header", "Accept-Encoding: identity"};
  // A transfer that begins on https may be redirected only to https.
  if (url_text.starts_with("https://")) {
    arguments.push_back("--proto-redir");
    arguments.push_back("=https");
  }
  return arguments;
}

// Takes over the child and both descriptors; from here on the destructor cleans them up.
CurlTransfer::CurlTransfer(std::string url, pid_t pid, int output, int errors)
    : url_(std::move(url)), pid_(pid), output_(output), errors_(errors) {}

CurlTransfer::CurlTransfer(CurlTransfer&& other) noexcept
    : url_(std::move(other.url_)), pid_(other.pid_), waited_(other.waited_), output_(other.output_),
      errors_(other.errors_) {
  // The emptied source still runs its destructor, which must not kill the child or close the pipes
  // that now belong to the new object.
  other.pid_ = -1;
  other.waited_ = true;
  other.output_ = -1;
  other.errors_ = -1;
}

CurlTransfer::~CurlTransfer() { abort(); }

void CurlTransfer::close_pipes() {
  close_fd(output_);
  close_fd(errors_);
}

// The destination must have room for kHttpReadPiece bytes. A result of 0 says only that curl
// closed its output, which also happens when it fails midway; finish tells the two apart.
Result<std::size_t> CurlTransfer::read(std::uint8_t* destination) {
  for (;;) {
    const ssize_t n = ::read(output_, destination, kHttpReadPiece);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    return fail(misuse_error(url_ + ": reading from curl failed: " + os_error_text(errno)));
  }
}

void CurlTransfer::abort() {
  // Once waited for, the pid may belong to another process, so it must not be signalled again.
  // This guard and close_pipes let abort run after finish or a second time from the destructor.
  if (pid_ > 0 && !waited_) {
    (void)::kill(pid_, SIGKILL);
    (void)wait_for(pid_);
    waited_ = true;
  }
  close_pipes();
}

Result<void> CurlTransfer::finish() {
  // The error text is collected before the pipes close, and the pipes close before the wait, so a
  // curl still writing its output gets a broken pipe instead of blocking.
  std::string errors = errors_ >= 0 ? read_all(errors_) : std::string();
  if (!utf8::well_formed(errors)) errors.clear();
  close_pipes();
  const auto status = wait_for(pid_);
  // Set even when the wait failed, so the destructor does not kill or wait again.
  waited_ = true;
  if (!status) return fail(misuse_error(url_ + ": waiting for curl failed: " + os_error_text(status.error())));
  if (WIFEXITED(*status) && WEXITSTATUS(*status) == 0) return {};
  const std::string how = WIFEXITED(*status) ? std::to_string(WEXITSTATUS(*status)) : std::string("a signal");
  return fail(misuse_error(url_ + " could not be fetched: curl ended with " + how + ": " +
                           std::string(trim_white_space(errors)) + ". Nothing was installed"));
}

DownloadResponse::DownloadResponse(std::optional<std::uint64_t> announced_length, bool restarts,
                                   std::variant<HttpResponse, CurlTransfer> body)
    : announced(announced_length), restart(restarts), body_(std::move(body)) {}

Result<std::size_t> DownloadResponse::read(std::uint8_t* destination) {
  return std::visit([&](auto& body) { return body.read(destination); }, body_);
}

void DownloadResponse::abort() {
  if (auto* http = std::get_if<HttpResponse>(&body_)) {
    http->close();
  } else {
    std::get<CurlTransfer>(body_).abort();
  }
}

// Meant for after the last read. Curl tells success only by its exit status, while the built-in
// response has none to collect and is just closed.
Result<void> DownloadResponse::finish() {
  if (auto* http = std::get_if<HttpResponse>(&body_)) {
    http->close();
    return {};
  }
  return std::get<CurlTransfer>(body_).finish();
}

Result<DownloadResponse> open_download(std::string_view url_text, const HttpUrl& url, std::uint64_t resume_offset,
                                       DownloadTransport transport, std::string_view curl_program) {
  if (transport == DownloadTransport::Builtin) {
    QV_TRY(HttpReply reply, http_get(url, resume_offset));
    return DownloadResponse(reply.announced, reply.restart, std::move(reply.response));
  }
  // A separate run of curl before the transfer, since the body stream carries no headers.
  const std::optional<std::uint64_t> announced = probe_length(curl_program, url_text);
  std::vector<std::string> arguments = curl_arguments(url_text);
  arguments.push_back("--output");
  arguments.push_back("-");
  arguments.push_back(std::string(url_text));
  auto started = start_curl(curl_program, arguments, true);
  if (!started) {
    return fail(misuse_error(std::string(url_text) + " could not be fetched: " + std::string(curl_program) +
                             " would not start (" + os_error_text(started.error()) +
                             "). This system downloads through curl; install it, or set " +
                             std::string(kHttpVariable) + "=builtin"));
  }
  // The offset is not passed to curl, so the whole body comes from its first byte. Any partial
  // file is therefore reported as a restart, which makes the caller drop it.
  return DownloadResponse(announced, resume_offset > 0,
                          CurlTransfer(std::string(url_text), started->pid, started->output, started->errors));
}

Result<Downloaded> download(std::string_view url_text, const std::string& destination,
                            std::optional<std::string_view> expected_sha256, Progress& progress,
                            std::optional<std::uint64_t> pinned_bytes) {
  const DownloadTransport transport = chosen_transport();
  // Parsed before any directory or file is touched, so a bad URL leaves nothing behind.
  QV_TRY(const HttpUrl url, HttpUrl::parse(url_text));
  const std::filesystem::path target(destination);
  const std::string partial = destination + ".part";
  const std::filesystem::path parent = target.parent_path();
  if (target.has_filename() && !parent.empty()) {
    std::error_code error;
    std::filesystem::create_directories(parent, error);
    if (error) {
      return fail(misuse_error(path_text(parent) + " could not be created: " + os_error_text(error.value())));
    }
  }
  // The size of the .part file is the resume point; with no such file it stays 0.
  std::uint64_t offset = 0;
  struct stat partial_stat{};
  if (::stat(partial.c_str(), &partial_stat) == 0) offset = static_cast<std::uint64_t>(partial_stat.st_size);
  const std::string label = target.has_filename() ? path_text(target.filename()) : url.path;
  QV_TRY(DownloadResponse response, open_download(url_text, url, offset, transport));
  // The body starts from the first byte, so the old bytes must go and must not enter the digest.
  if (response.restart) {
    (void)::unlink(partial.c_str());
    offset = 0;
  }
  progress.begin(label, response.announced.has_value(), response.announced.value_or(0), offset);
  Sha256 digest;
  std::vector<std::uint8_t> piece(kHttpReadPiece);
  int fd = -1;
  // The digest covers the whole file, so the bytes already there are hashed first. With 3000 bytes
  // on disk, those go in here and the loop below adds the rest from byte 3000 on.
  if (offset > 0) {
    fd = ::open(partial.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      response.abort();
      return fail(misuse_error(partial + " could not be reopened: " + os_error_text(errno)));
    }
    for (;;) {
      const ssize_t n = ::read(fd, piece.data(), piece.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        const int e = errno;
        ::close(fd);
        response.abort();
        return fail(misuse_error("a partial download could not be read: " + os_error_text(e)));
      }
      if (n == 0) break;
      digest.update(std::span<const std::uint8_t>(piece.data(), static_cast<std::size_t>(n)));
    }
    ::close(fd);
    fd = ::open(partial.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    if (fd < 0) {
      response.abort();
      return fail(misuse_error(partial + " could not be appended to: " + os_error_text(errno)));
    }
  } else {
    fd = ::open(partial.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) {
      response.abort();
      return fail(misuse_error(partial + " could not be created: " + os_error_text(errno)));
    }
  }
  // Counts the bytes of the whole file, resumed ones included, as the limit and the announced
  // length do.
  std::uint64_t total = offset;
  // A download that failed before its first byte leaves no empty file to
  // resume; one that got bytes keeps them for the next run.
  const auto drop_if_empty = [&] {
    if (total == 0) (void)::unlink(partial.c_str());
  };
  // What the body may hold at most: the pinned size, else what the server
  // announced, else the ceiling. An endless body fills no disk.
  const std::uint64_t most = pinned_bytes.value_or(response.announced.value_or(kDownloadCeiling));
  for (;;) {
    auto n = response.read(piece.data());
    if (!n) {
      ::close(fd);
      response.abort();
      drop_if_empty();
      return fail(std::move(n).error());
    }
    if (*n == 0) break;
    // Compares with the room left, so nothing can wrap around: with most 100 and total 90, a piece
    // of 11 is refused. If a resumed file is already larger than most, the room is 0. The test
    // comes before the write, so the excess never reaches the disk.
    if (*n > most - std::min(total, most)) {
      ::close(fd);
      response.abort();
      (void)::unlink(partial.c_str());
      return fail(misuse_error(url.display_text() + " sent more than the " + std::to_string(most) +
                               " bytes expected of it. Nothing was installed; run the command again"));
    }
    digest.update(std::span<const std::uint8_t>(piece.data(), *n));
    if (const auto error = write_whole(fd, piece.data(), *n)) {
      ::close(fd);
      response.abort();
      // The .part file stays, and the next run finds what was written.
      return fail(write_error(partial, *error));
    }
    total += *n;
    progress.advance(total);
  }
  // On the device before the rename: a power cut never leaves a torn file
  // under the destination's name.
  int synced = 0;
  while ((synced = ::fsync(fd)) != 0 && errno == EINTR) {
  }
  // Saved at once because close may change errno.
  const int sync_error = synced != 0 ? errno : 0;
  ::close(fd);
  if (sync_error != 0) {
    response.abort();
    return fail(write_error(partial, sync_error));
  }
  // For curl, a connection cut midway looks like a normal end of the body until its exit status is
  // read here.
  if (auto finished = response.finish(); !finished) {
    drop_if_empty();
    return fail(std::move(finished).error());
  }
  if (response.announced && total != *response.announced) {
    (void)::unlink(partial.c_str());
    return fail(misuse_error(url.display_text() + " ended after " + std::to_string(total) + " bytes and announced " +
                             std::to_string(*response.announced) + ". Nothing was installed; run the command again"));
  }
  const std::string computed = digest.hex();
  // Without an expected digest nothing is compared, but the computed one is still returned. A file
  // that does not match is removed, since continuing from it could only fail again.
  if (expected_sha256 && !same_digest(*expected_sha256, computed)) {
    (void)::unlink(partial.c_str());
    return fail(misuse_error(url.display_text() + " does not have the digest this build expects.\n  expected " +
                             std::string(*expected_sha256) + "\n  received " + computed +
                             "\nNothing was installed. Either the file was replaced upstream or the download was "
                             "interfered with; do not install it by hand"));
  }
  // The rename replaces the destination in one step: a reader (or a process
  // that has the old file loaded) sees the old file or the new, never neither.
  if (::rename(partial.c_str(), destination.c_str()) != 0) {
    return fail(misuse_error(partial + " could not be moved to " + destination + ": " + os_error_text(errno)));
  }
  // The new name is an entry in the directory, which syncing the file itself does not cover.
  sync_directory(parent.native());
  progress.finish(total);
  // A restart has set offset back to 0, so the last two values are never both true.
  return Downloaded{destination, computed, total, offset > 0, response.restart};
}

}  // namespace qv::remote
