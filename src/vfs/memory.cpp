/*
 * Implements a file system whose files are byte vectors held by inodes, with paths mapped to
 * inodes in one directory. Opening a path gives a MemoryFile that shares the inode, so deleting or
 * renaming the path leaves open handles working on the same bytes. File locks go through the
 * inode's LockTable, and shared memory is made once per inode on first request. The directory
 * mutex is taken before an inode's data mutex, and a handle's level mutex before the inode's lock
 * mutex; new code must keep that order to avoid deadlock.
 */
#include "vfs/memory.h"

#include <algorithm>
#include <cinttypes>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "vfs/os/platform.h"

namespace qv {

namespace {
// Returns the value after counting, so the first number handed out is 1. At the maximum it stays
// there instead of wrapping to 0.
std::uint64_t bump(std::uint64_t& counter) {
  if (counter != UINT64_MAX) ++counter;
  return counter;
}
}  // namespace

MemoryVfs::MemoryVfs() : directory_(std::make_shared<MemoryDirectory>()) {}

DeviceCharacteristics MemoryVfs::device() {
  DeviceCharacteristics d;
  d.atomic_write_size = 65536;
  d.safe_append = true;
  d.sequential = true;
  d.undeletable_when_open = false;
  d.sector_size = 512;
  d.powersafe_overwrite = true;
  d.immutable = false;
  d.supports_mmap = false;
  return d;
}

bool MemoryVfs::contains(const DbPath& path) const {
  std::lock_guard<std::mutex> g(directory_->mutex);
  return directory_->files.contains(path);
}

std::vector<DbPath> MemoryVfs::paths() const {
  std::lock_guard<std::mutex> g(directory_->mutex);
  std::vector<DbPath> out;
  for (const auto& [path, inode] : directory_->files) out.push_back(path);
  return out;
}

// The bytes are copied under both mutexes, so the result is one consistent state that later writes
// do not change. A missing path gives nullopt, an empty file an empty vector.
std::optional<ByteVec> MemoryVfs::snapshot(const DbPath& path) const {
  std::lock_guard<std::mutex> g(directory_->mutex);
  auto it = directory_->files.find(path);
  if (it == directory_->files.end()) return std::nullopt;
  std::lock_guard<std::mutex> d(it->second->data_mutex);
  return it->second->data;
}

std::string MemoryVfs::debug() const {
  std::lock_guard<std::mutex> g(directory_->mutex);
  return "MemoryVfs { name: \"memory\", files: " + std::to_string(directory_->files.size()) +
         ", clock: " + std::to_string(clock_.load()) + " }";
}

VfsResult<std::unique_ptr<VfsFile>> MemoryVfs::open(const DbPath& path, OpenOptions options) {
  std::lock_guard<std::mutex> g(directory_->mutex);
  auto& files = directory_->files;
  auto it = files.find(path);
  std::shared_ptr<MemoryInode> inode;
  if (it != files.end()) {
    // An exclusive open must make the file itself, so an existing one is an error. For a missing
    // file, exclusive is enough to create it even without create.
    if (options.exclusive) return vfs_fail(code::kCantOpen, path.display() + " already exists");
    inode = it->second;
  } else {
    if (!options.create && !options.exclusive) return vfs_fail(code::kCantOpen, path.display() + " does not exist");
    inode = std::make_shared<MemoryInode>();
    inode->id = bump(directory_->next_inode);
    files.emplace(path, inode);
  }
  std::uint64_t handle = bump(directory_->next_handle);
  return std::unique_ptr<VfsFile>(new MemoryFile(std::move(inode), handle, options, path, directory_));
}

VfsResult<void> MemoryVfs::delete_file(const DbPath& path, bool) {
  std::lock_guard<std::mutex> g(directory_->mutex);
  // Only the name goes: handles that are open still own the inode. Deleting a path that is not
  // there succeeds.
  directory_->files.erase(path);
  return {};
}

VfsResult<void> MemoryVfs::rename(const DbPath& from, const DbPath& to) {
  std::lock_guard<std::mutex> g(directory_->mutex);
  auto& files = directory_->files;
  auto it = files.find(from);
  if (it == files.end()) return vfs_fail(code::kIoErr, "rename: " + from.display() + " is not there");
  auto inode = std::move(it->second);
  // The old entry is erased before the new one is stored, so renaming a path to itself keeps the
  // file. An existing target loses its name to this inode, while handles open on it keep their
  // own.
  files.erase(it);
  files[to] = std::move(inode);
  return {};
}

VfsResult<bool> MemoryVfs::access(const DbPath& path, AccessKind) { return contains(path); }

VfsResult<void> MemoryVfs::randomness(MutByteSpan buffer) { return platform::system_randomness(buffer); }

VfsResult<WallTime> MemoryVfs::current_time() { return platform::wall_clock(); }

// Returns a name and creates nothing. The counter moves on at each try, so two calls differ even
// before either file is made: the first with prefix "x" gives /tmp/x0000000000000001.
VfsResult<DbPath> MemoryVfs::temp_path(std::string_view prefix) {
  std::lock_guard<std::mutex> g(directory_->mutex);
  for (int i = 0; i < 1000000; ++i) {
    std::uint64_t n = bump(directory_->next_temp);
    char digits[24];
    std::snprintf(digits, sizeof digits, "%016" PRIx64, n);
    DbPath p = DbPath::from("/tmp/" + std::string(prefix) + digits);
    if (!directory_->files.contains(p)) return p;
  }
  return vfs_fail(code::kIoerrGettemppath, "exhausted temporary names");
}

// Does not block: the time is added to a virtual clock that clock() reports. A failed exchange
// reloads cur, so additions from several threads are all counted, and the sum stops at the maximum
// instead of wrapping.
VfsResult<void> MemoryVfs::sleep(std::uint64_t microseconds) {
  std::uint64_t cur = clock_.load();
  std::uint64_t next;
  do {
    next = UINT64_MAX - cur < microseconds ? UINT64_MAX : cur + microseconds;
  } while (!clock_.compare_exchange_weak(cur, next));
  return {};
}

MemoryFile::MemoryFile(std::shared_ptr<MemoryInode> inode, std::uint64_t handle, OpenOptions options, DbPath path,
                       std::shared_ptr<MemoryDirectory> directory)
    : inode_(std::move(inode)),
      handle_(handle),
      options_(options),
      path_(std::move(path)),
      directory_(std::move(directory)) {}

MemoryFile::~MemoryFile() {
  {
    std::lock_guard<std::mutex> g(inode_->lock_mutex);
    // Without this the shared table would go on naming a handle that no longer exists and could
    // block the others for good. The lock mutex is let go before the directory mutex is taken.
    inode_->locks.release_all(handle_);
  }
  if (options_.delete_on_close) {
    std::lock_guard<std::mutex> g(directory_->mutex);
    auto it = directory_->files.find(path_);
    // Only the file this handle opened: a later file at the same path stays.
    if (it != directory_->files.end() && it->second == inode_) directory_->files.erase(it);
  }
}

std::string MemoryFile::debug() const {
  return "MemoryFile { inode: " + std::to_string(inode_->id) + ", handle: " + std::to_string(handle_) +
         ", level: " + std::string(lock_level_name(lock_level())) + ", options: " + options_.debug() +
         ", path: " + path_.display() + " }";
}

VfsResult<void> MemoryFile::read_exact_at(std::uint64_t offset, MutByteSpan buffer) {
  if (buffer.empty()) return {};
  std::lock_guard<std::mutex> g(inode_->data_mutex);
  const ByteVec& d = inode_->data;
  std::size_t got = 0;
  if (offset < d.size()) {
    got = static_cast<std::size_t>(std::min<std::uint64_t>(d.size() - offset, buffer.size()));
    std::memcpy(buffer.data(), d.data() + offset, got);
  }
  // The tail is zeroed before the short read is reported. Reading 8 bytes at offset 6 of a 10-byte
  // file copies 4, clears 4 and returns the error; at or past the end the whole buffer is zeros.
  if (got < buffer.size()) {
    std::memset(buffer.data() + got, 0, buffer.size() - got);
    return vfs_fail(short_read(got, buffer.size(), offset));
  }
  return {};
}

VfsResult<void> MemoryFile::write_all_at(std::uint64_t offset, ByteSpan data) {
  if (options_.read_only) return vfs_fail(code::kReadOnly, "Write on a read-only handle");
  std::uint64_t end;
  if (__builtin_add_overflow(offset, data.size(), &end)) return vfs_fail(code::kIoerrWrite, "write end overflowed");
  std::lock_guard<std::mutex> g(inode_->data_mutex);
  ByteVec& d = inode_->data;
  // This check also keeps the clamp below valid, since its lower bound, end, must not exceed
  // max_size.
  if (end > d.max_size()) return vfs_fail(code::kFull, "write end past what memory holds");
  // What lies below the end is written over in place; what goes past it is
  // appended, so that growing the file fills no bytes it then overwrites.
  const std::size_t inside =
      offset < d.size() ? static_cast<std::size_t>(std::min<std::uint64_t>(d.size() - offset, data.size())) : 0;
  // Writing 8 bytes at offset 6 of a 10-byte file gives end 14 and inside 4: the last 4 bytes are
  // appended here and the first 4 are copied over below.
  if (d.size() < end) {
    // Room is made first, growing as the vector would, so that a write
    // memory cannot hold changes nothing.
    try {
      // Capacity doubles unless the write needs more: from 16, an end of 20 reserves 32 and an end
      // of 100 reserves 100.
      if (d.capacity() < end)
        d.reserve(static_cast<std::size_t>(std::clamp<std::uint64_t>(2 * std::uint64_t{d.capacity()}, end, d.max_size())));
    } catch (const std::bad_alloc&) {
      return vfs_fail(code::kFull, "write end past what memory holds");
    } catch (const std::length_error&) {
      return vfs_fail(code::kFull, "write end past what memory holds");
    }
    // A write that starts past the end leaves a gap, which is filled with zeros so that the append
    // lands exactly at offset.
    if (d.size() < offset) d.resize(static_cast<std::size_t>(offset), 0);
    d.insert(d.end(), data.begin() + static_cast<std::ptrdiff_t>(inside), data.end());
  }
  if (inside != 0) std::memcpy(d.data() + offset, data.data(), inside);
  return {};
}

VfsResult<std::uint64_t> MemoryFile::file_size() {
  std::lock_guard<std::mutex> g(inode_->data_mutex);
  return inode_->data.size();
}

VfsResult<void> MemoryFile::truncate(std::uint64_t size) {
  if (options_.read_only) return vfs_fail(code::kReadOnly, "Truncate on a read-only handle");
  std::lock_guard<std::mutex> g(inode_->data_mutex);
  try {
    // A size above the present one grows the file with zeros. If the memory cannot be had, resize
    // throws and the contents stay as they were.
    inode_->data.resize(static_cast<std::size_t>(size), 0);
  } catch (const std::exception&) {
    return vfs_fail(code::kFull, "truncate past what memory holds");
  }
  return {};
}

// There is nothing to flush, but a read-only handle is refused just as OsFile::sync refuses it.
VfsResult<void> MemoryFile::sync(std::uint8_t) {
  if (options_.read_only) return vfs_fail(code::kReadOnly, "Sync on a read-only handle");
  return {};
}

VfsResult<void> MemoryFile::lock(LockLevel level) {
  std::lock_guard<std::mutex> lg(level_mutex_);
  // raise ends by storing the target in level_, so a handle that already stands higher must not
  // reach it.
  if (level_ >= level) return {};
  std::lock_guard<std::mutex> g(inode_->lock_mutex);
  // The table alone decides between handles here, so the apply step has nothing to do and cannot
  // fail.
  return file_lock::raise(inode_->locks, handle_, level_, level, [] { return VfsResult<void>{}; });
}

VfsResult<void> MemoryFile::unlock(LockLevel level) {
  std::lock_guard<std::mutex> lg(level_mutex_);
  if (level >= level_) return {};
  std::lock_guard<std::mutex> g(inode_->lock_mutex);
  return file_lock::lower(inode_->locks, handle_, level_, level, [] { return VfsResult<void>{}; });
}

LockLevel MemoryFile::lock_level() const {
  std::lock_guard<std::mutex> lg(level_mutex_);
  return level_;
}

VfsResult<bool> MemoryFile::check_reserved_lock() {
  std::lock_guard<std::mutex> g(inode_->lock_mutex);
  return inode_->locks.other_writer(handle_);
}

VfsResult<std::shared_ptr<SharedMemory>> MemoryFile::shared_memory() {
  // Other kinds of file get a null pointer as a success, so callers must test the pointer as well
  // as the result.
  if (options_.kind != FileKind::MainDb) return std::shared_ptr<SharedMemory>();
  std::lock_guard<std::mutex> g(inode_->shm_mutex);
  if (!inode_->shm) inode_->shm = std::make_shared<MemoryShm>();
  return std::shared_ptr<SharedMemory>(inode_->shm);
}

std::string MemoryShmRegion::debug() const { return "MemoryShmRegion { bytes: " + std::to_string(len()) + " }"; }

std::uint64_t MemoryShmRegion::len() const {
  std::lock_guard<std::mutex> g(mutex_);
  return bytes_.size();
}

VfsResult<void> MemoryShmRegion::read(std::uint64_t offset, MutByteSpan buffer) const {
  std::lock_guard<std::mutex> g(mutex_);
  std::uint64_t end;
  if (__builtin_add_overflow(offset, buffer.size(), &end)) return vfs_fail(code::kIoerrShmmap, "shm read overflowed");
  // Unlike a file read, a region read is all or nothing: 8 bytes at offset 32764 of a 32768-byte
  // region end at 32772, so it fails and leaves the buffer untouched.
  if (end > bytes_.size()) return vfs_fail(code::kIoerrShmmap, "shm read out of range");
  if (!buffer.empty()) std::memcpy(buffer.data(), bytes_.data() + offset, buffer.size());
  return {};
}

VfsResult<void> MemoryShmRegion::write(std::uint64_t offset, ByteSpan data) {
  std::lock_guard<std::mutex> g(mutex_);
  std::uint64_t end;
  if (__builtin_add_overflow(offset, data.size(), &end)) return vfs_fail(code::kIoerrShmmap, "shm write overflowed");
  if (end > bytes_.size()) return vfs_fail(code::kIoerrShmmap, "shm write out of range");
  if (!data.empty()) std::memcpy(bytes_.data() + offset, data.data(), data.size());
  return {};
}

std::string MemoryShm::debug() const { return "MemoryShm"; }

VfsResult<std::shared_ptr<ShmRegion>> MemoryShm::map(std::uint32_t region, std::uint64_t region_size, bool extend) {
  std::lock_guard<std::mutex> g(regions_mutex_);
  // A region that exists is returned as it is, whatever region_size says. Without extend, a
  // missing one gives a null pointer and no error.
  if (region < regions_.size()) return std::shared_ptr<ShmRegion>(regions_[region]);
  if (!extend) return std::shared_ptr<ShmRegion>();
  // Every region up to the one asked for is made: with only region 0 present, asking for 3 also
  // makes 1 and 2, all of region_size. Those made before a failure stay.
  try {
    while (regions_.size() <= region) regions_.push_back(std::make_shared<MemoryShmRegion>(region_size));
  } catch (const std::exception&) {
    return vfs_fail(code::kIoerrShmmap, "shm size overflowed");
  }
  return std::shared_ptr<ShmRegion>(regions_[region]);
}

VfsResult<void> MemoryShm::lock(ShmLockRequest request) {
  if (request.offset > 7 || request.count == 0) {
    return vfs_fail(code::kMisuse, "shared-memory lock slot out of range");
  }
  std::lock_guard<std::mutex> g(locks_mutex_);
  return locks_.apply(request);
}

void MemoryShm::barrier() { std::atomic_thread_fence(std::memory_order_seq_cst); }

}  // namespace qv
