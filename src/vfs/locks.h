#pragma once
// The five-level file lock: the lock bytes, the per-file table that arbitrates
// between the handles of one process, and the stepping rules shared by every
// file system.

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "vfs/contract.h"

namespace qv {

inline constexpr std::uint64_t kPendingByte = 0x40000000;
inline constexpr std::uint64_t kReservedByte = 0x40000001;
inline constexpr std::uint64_t kSharedFirst = 0x40000002;
inline constexpr std::uint64_t kSharedSize = 510;
inline constexpr std::uint64_t kLockBytesEnd = 0x40000200;
// The open marker's byte, just past the lock bytes: read-locked while a
// database is open, write-locked by no one (a replacer only asks whether
// another process holds it). Advisory, so the page over it stays usable.
inline constexpr std::uint64_t kOpenMarkerByte = kLockBytesEnd;
// The writers' queue bytes past it, one a rank: a waiting writer read-locks
// the byte of its rank (VfsFile::mark_waiting). Advisory like the marker.
inline constexpr std::uint8_t kWaitingRanks = 16;
inline constexpr std::uint64_t kWaitingFirst = kOpenMarkerByte + 1;

// Indexes k of units [base + k*unit, base + (k+1)*unit) overlapping the lock
// bytes: the pages a file must never use (a unit of 0 counts as 1).
std::vector<std::uint64_t> units_under_the_lock_bytes(std::uint64_t base, std::uint64_t unit);

using HandleId = std::uint64_t;

enum class LockOutcome : std::uint8_t { Busy = 0, Illegal = 1, Granted = 2 };

class LockTable {
 public:
  LockOutcome acquire(HandleId h, LockLevel from, LockLevel to);
  LockOutcome release(HandleId h, LockLevel from, LockLevel to);
  void release_all(HandleId h);
  void undo_step(HandleId h, LockLevel from, LockLevel to);

  bool has_holder() const { return !shared.empty() || reserved || pending || exclusive; }
  // Whether reserved, pending or exclusive names a handle other than h.
  bool other_writer(HandleId h) const;
  std::string debug() const;

  std::set<HandleId> shared;
  std::optional<HandleId> reserved;
  std::optional<HandleId> pending;
  std::optional<HandleId> exclusive;
};

namespace file_lock {

// Applies a change of the table (kernel locks for the "unix" file system; nothing in memory).
using ApplyFn = std::function<VfsResult<void>()>;

// Raises `level` to at least `target` one step at a time; the caller holds the
// handle's level mutex and the table's mutex.
VfsResult<void> raise(LockTable& table, HandleId h, LockLevel& level, LockLevel target, const ApplyFn& apply);
// Lowers `level` to `target` (None or Shared).
VfsResult<void> lower(LockTable& table, HandleId h, LockLevel& level, LockLevel target, const ApplyFn& apply);

}  // namespace file_lock

}  // namespace qv
