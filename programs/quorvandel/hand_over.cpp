/*
 * Tells database files from other words, and runs the shell program as a child process.
 * launch_shell looks for the program in the directory of the running executable, answers 1 when no
 * regular file is there, and otherwise spawns it with the given words and waits for its exit
 * status. The parent ignores keyboard interrupts from just before the spawn until the wait is
 * over, while the child starts with their default handling.
 */
#include "hand_over.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <limits.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <optional>

#include "std_streams.h"

extern char** environ;

namespace qv::front {

bool names_database_file(std::string_view word) {
  if (word == ":memory:" || word.starts_with("file:")) return true;
  struct stat status {};
  // Whatever exists under the name counts, a directory included, so a plain word such as notes is
  // read as a database once it is on disk.
  if (::stat(std::string(word).c_str(), &status) == 0) return true;
  if (word.find('/') != std::string_view::npos || word.find('\\') != std::string_view::npos) return true;
  const auto letter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); };
  if (word.size() >= 2 && letter(word[0]) && word[1] == ':') return true;
  // The search starts at the second character: app.db passes, while .hidden, whose only dot is in
  // front, does not.
  return word != ".." && word.size() > 1 && word.find('.', 1) != std::string_view::npos;
}

namespace {

constexpr std::string_view kShellName = "quorvandel-shell";

// The shell program's path beside this executable, or none when the system
// cannot say where this executable is.
std::optional<std::string> shell_path() {
  char buffer[PATH_MAX];
  const ssize_t length = ::readlink("/proc/self/exe", buffer, sizeof buffer);
  // readlink adds no terminating null and cuts a long path without an error, so a result that
  // fills the buffer counts as unknown.
  if (length <= 0 || static_cast<std::size_t>(length) >= sizeof buffer) return std::nullopt;
  std::string path(buffer, static_cast<std::size_t>(length));
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return std::nullopt;
  // The slash is kept: in /opt/bin/quorvandel it stands at 8, so the first 9 characters are
  // /opt/bin/ and the name follows them.
  return path.substr(0, slash + 1) + std::string(kShellName);
}

bool is_regular_file(const std::string& path) {
  struct stat status {};
  return ::stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode);
}

int report_missing(std::string_view looked_for) {
  print_err("quorvandel: the interactive shell lives in a separate binary and it is not beside this one.\n"
            "  looked for: " + std::string(looked_for) + "\n"
            "  Everything the shell does is also reachable with: quorvandel run \"<input>\"\n");
  return 1;
}

// While the child runs, Ctrl-C and Ctrl-\ reach it alone (as system(3) does);
// the dispositions before are put back when this goes.
class IgnoredInterrupts {
 public:
  IgnoredInterrupts() {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    sigaction(SIGINT, &ignore, &interrupt_);
    sigaction(SIGQUIT, &ignore, &quit_);
  }
  ~IgnoredInterrupts() {
    sigaction(SIGINT, &interrupt_, nullptr);
    sigaction(SIGQUIT, &quit_, nullptr);
  }
  IgnoredInterrupts(const IgnoredInterrupts&) = delete;
  IgnoredInterrupts& operator=(const IgnoredInterrupts&) = delete;

 private:
  struct sigaction interrupt_ {};
  struct sigaction quit_ {};
};

}  // namespace

int launch_shell(const std::vector<std::string>& words) {
  // Without this executable's own place there is nowhere to look: a program
  // of that name in the current directory is never started.
  const std::optional<std::string> path = shell_path();
  if (!path) return report_missing(kShellName);
  if (!is_regular_file(*path)) return report_missing(*path);

  std::vector<char*> argv;
  std::string program(*path);
  argv.push_back(program.data());
  // argv points into these strings, so the vector is complete before the first pointer is taken
  // and must stay unchanged until the spawn returns.
  std::vector<std::string> copies(words);
  for (std::string& word : copies) argv.push_back(word.data());
  argv.push_back(nullptr);

  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGQUIT);
  sigaddset(&defaults, SIGPIPE);
  // An ignored signal stays ignored across exec. Without this the child would inherit the ignored
  // SIGPIPE from main and the other two from the guard below.
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);

  IgnoredInterrupts ignored;
  pid_t child = 0;
  const int error = ::posix_spawn(&child, path->c_str(), nullptr, &attributes, argv.data(), environ);
  posix_spawnattr_destroy(&attributes);
  // posix_spawn returns its error number, so the message is made from that value and not from
  // errno.
  if (error != 0) {
    print_err("quorvandel: could not start " + *path + ": " + std::strerror(error) + "\n");
    return 1;
  }
  int status = 0;
  while (::waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) return 1;
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return 1;
}

}  // namespace qv::front
