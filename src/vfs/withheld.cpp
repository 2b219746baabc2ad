#include "vfs/withheld.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <utility>
#include <vector>

namespace qv::withheld {
namespace {

std::mutex g_mutex;
std::vector<std::pair<std::uint64_t, std::uint64_t>> g_files;
// Most processes withhold nothing: their opens skip the lock.
std::atomic<bool> g_any{false};
thread_local bool t_reading_key_file = false;

}  // namespace

void withhold(int fd) {
  struct stat info {};
  if (::fstat(fd, &info) != 0) return;
  const std::pair<std::uint64_t, std::uint64_t> file{static_cast<std::uint64_t>(info.st_dev),
                                                     static_cast<std::uint64_t>(info.st_ino)};
  std::lock_guard<std::mutex> hold(g_mutex);
  if (std::find(g_files.begin(), g_files.end(), file) != g_files.end()) return;
  // Kept open, never closed: the inode stays this file's. (Withheld all the
  // same when no descriptor is left to keep.)
  (void)::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  g_files.push_back(file);
  g_any.store(true, std::memory_order_release);
}

bool is_withheld(std::uint64_t device, std::uint64_t inode) {
  if (!g_any.load(std::memory_order_acquire) || t_reading_key_file) return false;
  std::lock_guard<std::mutex> hold(g_mutex);
  return std::find(g_files.begin(), g_files.end(), std::pair<std::uint64_t, std::uint64_t>{device, inode}) !=
         g_files.end();
}

KeyFileRead::KeyFileRead() : previous_(std::exchange(t_reading_key_file, true)) {}
KeyFileRead::~KeyFileRead() { t_reading_key_file = previous_; }

}  // namespace qv::withheld
