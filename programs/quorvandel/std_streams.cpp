/*
 * Hands text straight to the system's write call, looping until all of it is out, and ends the
 * process on a failure, so callers have no result to check.
 */
#include "std_streams.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

namespace qv::front {

namespace {

// 0 when every byte went out, else the errno of the failure.
int write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t wrote = ::write(fd, text.data(), text.size());
    if (wrote < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    // A write may take only part of the text; the rest goes round again.
    text.remove_prefix(static_cast<std::size_t>(wrote));
  }
  return 0;
}

[[noreturn]] void stop(std::string_view stream, int error) {
  const std::string message = "failed printing to " + std::string(stream) + ": " + std::strerror(error) + "\n";
  // A failed standard error cannot carry its own message, so then only status 1 tells.
  if (stream != "stderr") write_all(STDERR_FILENO, message);
  std::_Exit(1);
}

}  // namespace

void print_out(std::string_view text) {
  if (const int error = write_all(STDOUT_FILENO, text)) stop("stdout", error);
}

void print_err(std::string_view text) {
  if (const int error = write_all(STDERR_FILENO, text)) stop("stderr", error);
}

}  // namespace qv::front
