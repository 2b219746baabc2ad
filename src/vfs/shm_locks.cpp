/*
 * Decides within one process whether a lock request on a run of slots fits with those already
 * granted. The table holds only counts, not owners, so a caller's own read hold also blocks its
 * exclusive request. It has no mutex, so callers must do their own locking.
 */
#include "vfs/shm_locks.h"

namespace qv {

VfsResult<void> ShmLockTable::check_range(ShmLockRequest r) {
  // Added in 32 bits so that the sum does not wrap at 16; offset 6 with count 2 ends at 8 and
  // passes, 7 with 2 does not.
  std::uint32_t end = std::uint32_t{r.offset} + r.count;
  if (end > 0xFFFF) return vfs_fail(code::kMisuse, "shared-memory lock range overflowed");
  if (r.count == 0 || end > kShmSlots) return vfs_fail(code::kMisuse, "shared-memory lock range out of bounds");
  return {};
}

VfsResult<void> ShmLockTable::apply(ShmLockRequest r) {
  QV_TRY_VOID(check_range(r));
  const std::uint16_t end = r.offset + r.count;
  if (r.acquire) {
    // All slots are checked before one is changed, so a refused request leaves the table as it
    // was.
    for (std::uint16_t i = r.offset; i < end; ++i) {
      const Slot& s = slots[i];
      if (s.writer || (r.exclusive && s.readers > 0)) {
        return vfs_fail(code::kBusy, "shared-memory slot " + std::to_string(i) + " is held");
      }
    }
    for (std::uint16_t i = r.offset; i < end; ++i) {
      if (r.exclusive) {
        slots[i].writer = true;
      } else if (slots[i].readers != UINT32_MAX) {
        ++slots[i].readers;
      }
    }
  } else {
    for (std::uint16_t i = r.offset; i < end; ++i) {
      if (r.exclusive) {
        slots[i].writer = false;
      } else if (slots[i].readers > 0) {
        --slots[i].readers;
      }
    }
  }
  return {};
}

bool ShmLockTable::is_unlocked() const {
  for (const Slot& s : slots) {
    if (s.readers != 0 || s.writer) return false;
  }
  return true;
}

std::string ShmLockTable::debug() const {
  std::string s = "ShmLockTable { slots: [";
  for (std::size_t i = 0; i < slots.size(); ++i) {
    if (i) s += ", ";
    s += "Slot { readers: " + std::to_string(slots[i].readers) + ", writer: " + (slots[i].writer ? "true" : "false") +
         " }";
  }
  return s + "] }";
}

}  // namespace qv
