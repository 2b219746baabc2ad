#pragma once
// Small helpers shared by the file-system tests.

#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include "vfs/contract.h"

namespace qv::vfs_test {

// A fresh directory under the temporary directory, removed at the end.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "qv-vfs-XXXXXX").string();
    char* p = ::mkdtemp(tmpl.data());
    path_ = p ? std::filesystem::canonical(p).string() : tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& str() const { return path_; }
  DbPath path() const { return DbPath::from(path_); }
  DbPath file(std::string_view name) const { return path().join(name); }

 private:
  std::string path_;
};

inline ByteSpan text(std::string_view s) { return ByteSpan(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()); }

inline OpenOptions options(FileKind kind = FileKind::MainDb, bool create = true) {
  OpenOptions o;
  o.kind = kind;
  o.create = create;
  return o;
}

// Runs body in a child process and returns its exit code (or -1 when it was
// killed or did not finish within the timeout).
inline int in_child(const std::function<int()>& body, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
  pid_t pid = ::fork();
  if (pid == 0) {
    int rc = body();
    ::_exit(rc);
  }
  if (pid < 0) return -1;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int status = 0;
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    if (r < 0) return -1;
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

}  // namespace qv::vfs_test
