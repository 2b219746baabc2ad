#pragma once
// The machine's sqlite3 program (3.40) as a second process in tests: scripts
// run to their end, or a writer stopped inside a transaction and killed.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>

namespace qv::sqlite::test {

inline bool have_sqlite3_program() { return std::system("command -v sqlite3 >/dev/null 2>&1") == 0; }

// Runs the script through `sqlite3 <database>`; true when it ended with status 0.
inline bool run_sqlite3(const std::string& database, const std::string& script) {
  const std::string command = "sqlite3 -bail '" + database + "' >/dev/null 2>&1";
  FILE* in = popen(command.c_str(), "w");
  if (in == nullptr) return false;
  std::fwrite(script.data(), 1, script.size(), in);
  return pclose(in) == 0;
}

// A sqlite3 process running a script that touches `marker` once it stands where
// the test wants it (".system touch <marker>", then ".system sleep 60").
class Sqlite3Process {
 public:
  Sqlite3Process(const std::string& database, const std::string& script) {
    // The script comes from a file, so that the writer runs at its own pace.
    char name[] = "/tmp/qv_sqlite3_script_XXXXXX";
    const int fd = mkstemp(name);
    if (fd < 0) return;
    std::size_t off = 0;
    while (off < script.size()) {
      const ssize_t n = write(fd, script.data() + off, script.size() - off);
      if (n <= 0) break;
      off += static_cast<std::size_t>(n);
    }
    lseek(fd, 0, SEEK_SET);
    unlink(name);
    pid_ = fork();
    if (pid_ == 0) {
      dup2(fd, 0);
      close(fd);
      const int null = ::open("/dev/null", O_WRONLY);
      dup2(null, 1);
      dup2(null, 2);
      execlp("sqlite3", "sqlite3", database.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    close(fd);
  }
  ~Sqlite3Process() { kill_now(); }

  // Waits until the file exists (at most `limit`).
  static bool wait_for(const std::string& path, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    const auto start = std::chrono::steady_clock::now();
    while (!std::filesystem::exists(path)) {
      if (std::chrono::steady_clock::now() - start > limit) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
  }
  void kill_now() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
  }
  int wait_exit() {
    if (pid_ <= 0) return -1;
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  pid_t pid_ = -1;
};

// Copies the database and whichever of its companion files exist under a new name.
inline void copy_database(const std::string& from, const std::string& to) {
  namespace fs = std::filesystem;
  for (const char* suffix : {"", "-journal", "-wal", "-shm"}) {
    fs::remove(to + suffix);
    if (fs::exists(from + suffix)) fs::copy_file(from + suffix, to + suffix);
  }
}

inline std::string file_contents(const std::string& path) {
  std::string out;
  if (FILE* f = std::fopen(path.c_str(), "rb")) {
    char buffer[65536];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) out.append(buffer, n);
    std::fclose(f);
  }
  return out;
}

}  // namespace qv::sqlite::test
