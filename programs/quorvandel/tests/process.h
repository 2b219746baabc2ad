#pragma once
// Runs a program as a child process with chosen arguments, environment,
// working directory and standard input, and collects both output streams and
// the exit status.

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace qv::front::testing {

struct Launch {
  std::string program;
  std::vector<std::string> args;
  // Variables set for the child (over the test's own environment, minus `unset`).
  std::map<std::string, std::string> env;
  std::vector<std::string> unset;
  std::optional<std::string> cwd;
  std::string input;
  // Closes the child's standard output before it starts writing.
  bool close_stdout = false;
  // Keeps standard input open after `input` for write_input and close_input.
  bool hold_input = false;
};

struct Finished {
  std::string out;
  std::string err;
  int status = -1;        // the exit status, or -1 when a signal ended it
  int signal_number = 0;  // the signal that ended it
};

class Child {
 public:
  explicit Child(const Launch& launch);
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // Reads the streams until standard output holds `text` or the time runs
  // out; true when it appeared.
  bool wait_for_output(const std::string& text, std::chrono::milliseconds limit);
  void send(int signal_number);
  // More standard input while the child runs (with hold_input), and its end.
  bool write_input(const std::string& text);
  void close_input();
  // Reads both streams to their end and waits for the exit.
  Finished finish();
  pid_t pid() const { return pid_; }

 private:
  void pump(int timeout_ms);
  pid_t pid_ = -1;
  int in_fd_ = -1;
  int out_fd_ = -1;
  int err_fd_ = -1;
  Finished got_;
};

Finished run(const Launch& launch);

// The address sanitizer's runtime reserves far more address space than any
// cap leaves, and ends the process itself on a refused allocation: in that
// build a child cannot be run under an address-space cap (ulimit -v), and
// running out of memory is the plain build's case.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kMemoryCapsApply = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr bool kMemoryCapsApply = false;
#else
inline constexpr bool kMemoryCapsApply = true;
#endif
#else
inline constexpr bool kMemoryCapsApply = true;
#endif

}  // namespace qv::front::testing
