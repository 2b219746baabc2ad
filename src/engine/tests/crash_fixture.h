#pragma once
// The fork-and-kill scaffolding of the engine's process tests: a child
// running a body with the write end of a pipe it reports through, whole
// reports over that pipe, the child's exit code, the printed seed of the
// kill times, and numbers given on the command line.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <random>
#include <string>
#include <string_view>
#include <utility>

namespace qv::engine::testing {

// The value of `--<name>=N` on the test program's command line (at least
// 1), else `fallback`.
inline int argument(std::string_view name, int fallback) {
  const std::string prefix = "--" + std::string(name) + "=";
  for (const std::string& arg : ::testing::internal::GetArgvs())
    if (arg.starts_with(prefix)) return std::max(1, std::atoi(arg.c_str() + prefix.size()));
  return fallback;
}

// The seed of the kill times, printed (QV_SEED varies it).
inline std::mt19937_64 seeded(std::uint64_t fallback = 26) {
  const char* seed_text = std::getenv("QV_SEED");
  const std::uint64_t seed = seed_text ? std::strtoull(seed_text, nullptr, 10) : fallback;
  std::cout << "QV_SEED=" << seed << "\n";
  return std::mt19937_64(seed);
}

// A child running `body` with the write end of a pipe: the child and the read end.
template <class Body>
std::pair<pid_t, int> spawn(Body body) {
  int fds[2];
  if (pipe(fds) != 0) return {-1, -1};
  const pid_t child = fork();
  if (child == 0) {
    close(fds[0]);
    body(fds[1]);
    _exit(0);
  }
  close(fds[1]);
  return {child, fds[0]};
}

// Whether all `n` bytes went over the pipe, or came from it, in one call.
inline bool all_sent(int fd, const void* data, std::size_t n) {
  return write(fd, data, n) == static_cast<ssize_t>(n);
}
inline bool all_read(int fd, void* data, std::size_t n) { return read(fd, data, n) == static_cast<ssize_t>(n); }

// The exit code of a child that ended by itself; -1 when a signal ended it.
inline std::int64_t exit_code(pid_t child) {
  int status = 0;
  if (waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

}  // namespace qv::engine::testing
