/*
 * Coordinates shared memory between the handles of one process and between processes. Attaching
 * opens the file and finds the ShmEntry for its device and inode, which holds the slot table, the
 * lock descriptor and the handle count under one mutex. A lock request is settled in the table
 * first and then carried to the kernel as byte-range locks; each FileShm also tallies its own
 * holds so that its destructor can give them back. Mapping regions does not take the entry's
 * mutex.
 */
#include "vfs/os/shm.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include "vfs/os/confined.h"
#include "vfs/os/identity_table.h"

namespace qv {

namespace {

IdentityTable<ShmEntry>& shm_table() {
  // Never destroyed: objects may detach during the process's exit.
  static auto* table = new IdentityTable<ShmEntry>();
  return *table;
}

// Gives up a reference to an entry; the entry goes once the process has
// detached from the file and no other reference is left.
void release_shm_entry(std::shared_ptr<ShmEntry>& entry) {
  shm_table().release(entry, [](const ShmEntry& e) {
    return e.handles == 0 && !e.file && e.spare.empty() && !e.holds_switch && e.table.is_unlocked();
  });
}

// Brings the kernel locks of slots [first, end) in line with the table.
VfsResult<void> apply_slots(ShmEntry& e, std::uint16_t first, std::uint16_t end) {
  // The caller holds the entry's mutex and has made sure that file is set.
  int fd = e.file->fd();
  for (std::uint16_t i = first; i < end; ++i) {
    const auto& s = e.table.slots[i];
    // Kernel locks belong to the process, so all its readers share one: the first reader of a slot
    // takes it, the second finds applied already 1 and makes no system call, and the last one to
    // leave drops it.
    std::uint8_t want = s.writer ? 2 : (s.readers > 0 ? 1 : 0);
    if (e.applied[i] == want) continue;
    if (e.applied[i] != 0) {
      int err = os::set_lock(fd, F_UNLCK, kShmFirstLockByte + i, 1);
      if (err != 0) return vfs_fail(VfsError::from_io(VfsOperation::ShmLock, err));
      e.applied[i] = 0;
    }
    if (want != 0) {
      int err = os::set_lock(fd, want == 2 ? F_WRLCK : F_RDLCK, kShmFirstLockByte + i, 1);
      if (err != 0) {
        if (os::lock_refused(err)) {
          return vfs_fail(code::kBusy, "another process holds shared-memory slot " + std::to_string(i));
        }
        return vfs_fail(VfsError::from_io(VfsOperation::ShmLock, err));
      }
      e.applied[i] = want;
    }
  }
  return {};
}

}  // namespace

SharedMapping::~SharedMapping() {
  if (view != nullptr) ::munmap(view, view_len);
}

FileShmRegion::FileShmRegion(void* view, std::uint64_t view_len, std::uint64_t delta, std::uint64_t len) : len_(len) {
  mapping_.view = view;
  mapping_.view_len = view_len;
  mapping_.offset = delta;
  mapping_.len = len;
}

std::string FileShmRegion::debug() const {
  return "FileShmRegion { mapping: SharedMapping { view_len: " + std::to_string(mapping_.view_len) +
         ", offset: " + std::to_string(mapping_.offset) + ", len: " + std::to_string(mapping_.len) +
         " }, len: " + std::to_string(len_) + " }";
}

// Offsets count from the region's start, which lies mapping_.offset bytes into the page-aligned
// view. A range may end exactly at len_, so an empty one at the very end passes.
VfsResult<std::uint8_t*> FileShmRegion::window(std::uint64_t offset, std::uint64_t n) const {
  std::uint64_t end;
  if (__builtin_add_overflow(offset, n, &end)) return vfs_fail(code::kIoerrShmmap, "shm window overflowed");
  if (end > len_) return vfs_fail(code::kIoerrShmmap, "shm window out of range");
  return static_cast<std::uint8_t*>(mapping_.view) + mapping_.offset + offset;
}

VfsResult<void> FileShmRegion::read(std::uint64_t offset, MutByteSpan buffer) const {
  QV_TRY(std::uint8_t * p, window(offset, buffer.size()));
  // memcpy must not be given null pointers even for zero bytes, and an empty span may carry one.
  if (!buffer.empty()) std::memcpy(buffer.data(), p, buffer.size());
  return {};
}

VfsResult<void> FileShmRegion::write(std::uint64_t offset, ByteSpan data) {
  QV_TRY(std::uint8_t * p, window(offset, data.size()));
  if (!data.empty()) std::memcpy(p, data.data(), data.size());
  return {};
}

FileShm::FileShm(DbPath path, SharedFd file, std::shared_ptr<ShmEntry> entry, const DbPath* confined_root)
    : path_(std::move(path)), file_(std::move(file)), entry_(std::move(entry)) {
  if (confined_root != nullptr) root_ = std::make_shared<const DbPath>(*confined_root);
}

VfsResult<std::shared_ptr<FileShm>> FileShm::create(const DbPath& shm_path, const DbPath* confined_root) {
  int fd;
  if (confined_root != nullptr) {
    auto r = os::confined::open(*confined_root, shm_path, O_RDWR | O_CREAT, 0666);
    if (!r) return vfs_fail(VfsError::from_io(VfsOperation::ShmOpen, r.error()));
    fd = *r;
  } else {
    do {
      fd = ::open(shm_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return vfs_fail(VfsError::from_io(VfsOperation::ShmOpen, errno));
  }
  auto opened = std::make_shared<Descriptor>(fd);
  struct stat st;
  if (::fstat(fd, &st) != 0) return vfs_fail(VfsError::from_io(VfsOperation::FileSize, errno));
  // Keyed by device and inode, so two paths to one file share an entry.
  auto entry = shm_table().get(FileIdentity{static_cast<std::uint64_t>(st.st_dev), static_cast<unsigned __int128>(st.st_ino)});
  auto attached = attach(shm_path, confined_root, entry, std::move(opened));
  // attach has let go of the entry's mutex by now, which matters because this may destroy the
  // entry.
  if (!attached) release_shm_entry(entry);
  return attached;
}

VfsResult<std::shared_ptr<FileShm>> FileShm::attach(const DbPath& shm_path, const DbPath* confined_root,
                                                    const std::shared_ptr<ShmEntry>& entry, SharedFd opened) {
  std::lock_guard<std::mutex> guard(entry->mutex);
  if (!entry->file) {
    entry->file = opened;
  } else {
    entry->spare.push_back(opened);
  }
  std::uint64_t before = entry->handles++;
  // Runs with the mutex held. Failures arise only for the first handle, so the count goes from 1
  // back to 0 and the entry gives up its descriptors.
  auto failed = [&](VfsError e) -> VfsResult<std::shared_ptr<FileShm>> {
    if (entry->handles-- < 2) {
      entry->holds_switch = false;
      entry->file.reset();
      entry->spare.clear();
    }
    return vfs_fail(std::move(e));
  };
  if (before == 0) {
    int efd = entry->file->fd();
    // An attached process keeps a read lock on this byte, so the write lock is granted only when
    // no other process is attached. A refusal is no error here: the file is in use and its
    // contents stay.
    int err = os::set_lock(efd, F_WRLCK, kShmResetByte, 1);
    if (err != 0 && !os::lock_refused(err)) return failed(VfsError::from_io(VfsOperation::ShmLock, err));
    if (err == 0) {
      // No other process is attached: what the file holds is stale.
      std::optional<VfsError> first;
      if (::ftruncate(efd, 0) != 0) first = VfsError::from_io(VfsOperation::ShmSize, errno);
      int uerr = os::set_lock(efd, F_UNLCK, kShmResetByte, 1);
      if (uerr != 0 && !first) first = VfsError::from_io(VfsOperation::ShmLock, uerr);
      if (first) return failed(std::move(*first));
    }
    // Held until the last handle goes, this lock stops other processes from truncating the file
    // under this one.
    err = os::set_lock(efd, F_RDLCK, kShmResetByte, 1);
    if (err != 0) {
      if (os::lock_refused(err)) return failed(VfsError::of(code::kBusy, "another process is resetting the shared-memory index"));
      return failed(VfsError::from_io(VfsOperation::ShmLock, err));
    }
    entry->holds_switch = true;
  }
  return std::make_shared<FileShm>(shm_path, entry->file, entry, confined_root);
}

FileShm::~FileShm() {
  std::array<ShmLockTable::Slot, kShmSlots> held;
  {
    // Copied out first, so held_mutex_ is not held while waiting for the entry's mutex; lock()
    // takes the entry's mutex first and held_mutex_ inside it.
    std::lock_guard<std::mutex> g(held_mutex_);
    held = held_;
  }
  {
    std::lock_guard<std::mutex> guard(entry_->mutex);
    ShmEntry& e = *entry_;
    // Release this object's holds first, while the entry still has its descriptor.
    for (std::uint16_t i = 0; i < kShmSlots; ++i) {
      // The table counts readers without knowing whose they are, so each hold is given back one by
      // one.
      for (std::uint32_t r = 0; r < held[i].readers; ++r) {
        (void)e.table.apply(ShmLockRequest{i, 1, false, false});
      }
      if (held[i].writer) (void)e.table.apply(ShmLockRequest{i, 1, false, true});
      if (e.file) (void)apply_slots(e, i, static_cast<std::uint16_t>(i + 1));
    }
    if (e.handles < 2) {
      if (e.holds_switch && e.file) (void)os::set_lock(e.file->fd(), F_UNLCK, kShmResetByte, 1);
      e.handles = 0;
      e.holds_switch = false;
      e.file.reset();
      e.spare.clear();
      e.applied.fill(0);
    } else {
      --e.handles;
    }
  }
  // Outside the block above, since this may destroy the entry together with its mutex.
  release_shm_entry(entry_);
}

std::size_t FileShm::entries() { return shm_table().size(); }

std::string FileShm::debug() const { return "FileShm { path: " + path_.display() + " }"; }

VfsResult<std::shared_ptr<ShmRegion>> FileShm::map(std::uint32_t region, std::uint64_t region_size, bool extend) {
  int fd = file_->fd();
  struct stat st;
  if (::fstat(fd, &st) != 0) return vfs_fail(VfsError::from_io(VfsOperation::ShmSize, errno));
  std::uint64_t needed;
  if (__builtin_mul_overflow(std::uint64_t{region} + 1, region_size, &needed)) {
    return vfs_fail(code::kIoerrShmmap, "shm size overflowed");
  }
  if (static_cast<std::uint64_t>(st.st_size) < needed) {
    // Success with a null pointer tells the caller that the file does not reach this region yet.
    if (!extend) return std::shared_ptr<ShmRegion>();
    if (::fstat(fd, &st) != 0) return vfs_fail(VfsError::from_io(VfsOperation::ShmSize, errno));
    if (static_cast<std::uint64_t>(st.st_size) < needed) {
      if (needed > static_cast<std::uint64_t>(INT64_MAX)) return vfs_fail(code::kIoerrShmmap, "shm size overflowed");
      if (::ftruncate(fd, static_cast<off_t>(needed)) != 0) {
        return vfs_fail(VfsError::from_io(VfsOperation::ShmSize, errno));
      }
    }
  }
  std::uint64_t start = region * region_size;  // cannot overflow: needed did not
  std::uint64_t page = os::system_page_size();
  // mmap takes only page-aligned file offsets. With 65536-byte pages, region 1 of 32768 bytes
  // starts at 32768, so the view starts at 0, is 65536 bytes long and the region begins 32768
  // bytes into it.
  std::uint64_t delta = start % page;
  std::uint64_t view_len;
  if (__builtin_add_overflow(delta, region_size, &view_len)) {
    return vfs_fail(code::kMisuse, "a shared-memory mapping overflowed");
  }
  if (start - delta > static_cast<std::uint64_t>(INT64_MAX)) {
    return vfs_fail(code::kMisuse, "a shared-memory offset did not fit an off_t");
  }
  void* view = nullptr;
  // mmap refuses a zero length, so an empty region keeps a null view.
  if (view_len > 0) {
    view = ::mmap(nullptr, view_len, PROT_READ | PROT_WRITE, MAP_SHARED, fd, static_cast<off_t>(start - delta));
    if (view == MAP_FAILED) return vfs_fail(VfsError::from_io(VfsOperation::ShmMap, errno));
  }
  auto r = std::make_shared<FileShmRegion>(view, view_len, delta, region_size);
  std::lock_guard<std::mutex> guard(regions_mutex_);
  regions_.push_back(r);
  return std::shared_ptr<ShmRegion>(r);
}

VfsResult<void> FileShm::lock(ShmLockRequest request) {
  QV_TRY_VOID(ShmLockTable::check_range(request));
  std::lock_guard<std::mutex> guard(entry_->mutex);
  ShmEntry& e = *entry_;
  QV_TRY_VOID(e.table.apply(request));
  const auto end = static_cast<std::uint16_t>(request.offset + request.count);
  if (auto applied = apply_slots(e, request.offset, end); !applied) {
    // Reversing the request in the table and applying it again also returns kernel locks already
    // gained: if slots 3 to 5 were asked for and 4 was refused, slot 3 is unlocked again.
    ShmLockRequest undo = request;
    undo.acquire = !request.acquire;
    (void)e.table.apply(undo);
    (void)apply_slots(e, request.offset, end);
    return applied;
  }
  // Recorded only once table and kernel have both agreed, since the destructor releases what
  // stands here.
  std::lock_guard<std::mutex> held_guard(held_mutex_);
  for (std::uint16_t i = request.offset; i < end; ++i) {
    auto& h = held_[i];
    if (request.exclusive) {
      h.writer = request.acquire;
    } else if (request.acquire) {
      if (h.readers != UINT32_MAX) ++h.readers;
    } else if (h.readers > 0) {
      --h.readers;
    }
  }
  return {};
}

// Region reads and writes are plain copies with no ordering of their own; this fence supplies it.
void FileShm::barrier() { std::atomic_thread_fence(std::memory_order_seq_cst); }

VfsResult<void> FileShm::unmap(bool delete_storage) {
  {
    std::lock_guard<std::mutex> guard(regions_mutex_);
    // A region still referenced by a caller stays mapped until that reference goes. Slot locks and
    // the attachment are untouched.
    regions_.clear();
  }
  if (delete_storage) {
    int rc = root_ ? os::confined::unlink(*root_, path_) : (::unlink(path_.c_str()) == 0 ? 0 : errno);
    if (rc != 0 && rc != ENOENT) return vfs_fail(VfsError::from_io(VfsOperation::Delete, rc));
  }
  return {};
}

}  // namespace qv
