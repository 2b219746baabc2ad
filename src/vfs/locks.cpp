/*
 * Arbitrates file locks between handles and steps a handle from one lock level to another.
 * file_lock::raise climbs a level at a time: it asks the LockTable for the step, then runs the
 * caller's apply function, and takes the step back if that fails. file_lock::lower drops straight
 * to Shared or None. The table takes no mutex and stores no level per handle, so callers hold a
 * mutex around it and pass the level they are at.
 */
#include "vfs/locks.h"

namespace qv {

namespace {
bool names(const std::optional<HandleId>& slot, HandleId h) { return slot && *slot == h; }
std::string opt_text(const std::optional<HandleId>& v) { return v ? "Some(" + std::to_string(*v) + ")" : "None"; }
}  // namespace

std::vector<std::uint64_t> units_under_the_lock_bytes(std::uint64_t base, std::uint64_t unit) {
  std::vector<std::uint64_t> out;
  if (base >= kLockBytesEnd) return out;
  if (unit == 0) unit = 1;
  // A base past the pending byte would wrap the unsigned subtraction, so counting starts at 0.
  // With base 0 and unit 4096, first and last are both 262144, one page; with unit 100 they are
  // 10737418 and 10737423, six units.
  std::uint64_t first = base > kPendingByte ? 0 : (kPendingByte - base) / unit;
  std::uint64_t last = (kLockBytesEnd - 1 - base) / unit;
  for (std::uint64_t k = first; k <= last; ++k) out.push_back(k);
  return out;
}

LockOutcome LockTable::acquire(HandleId h, LockLevel from, LockLevel to) {
  if (to <= from) return LockOutcome::Illegal;
  switch (to) {
    case LockLevel::Shared:
      // A pending handle already keeps new readers out, so that the present ones drain and its
      // step to Exclusive can succeed.
      if (exclusive || pending) return LockOutcome::Busy;
      shared.insert(h);
      return LockOutcome::Granted;
    case LockLevel::Reserved:
      if (from != LockLevel::Shared) return LockOutcome::Illegal;
      if (exclusive || reserved) return LockOutcome::Busy;
      reserved = h;
      return LockOutcome::Granted;
    case LockLevel::Pending:
      if (from == LockLevel::None) return LockOutcome::Illegal;
      if (pending && *pending != h) return LockOutcome::Busy;
      if (exclusive) return LockOutcome::Busy;
      pending = h;
      return LockOutcome::Granted;
    case LockLevel::Exclusive: {
      if (from != LockLevel::Pending || !names(pending, h)) return LockOutcome::Illegal;
      if (exclusive) return LockOutcome::Busy;
      // Readers other than h block the last step. The shared entry of h itself does not, and it is
      // dropped once exclusive is set.
      for (HandleId s : shared) {
        if (s != h) return LockOutcome::Busy;
      }
      exclusive = h;
      shared.erase(h);
      return LockOutcome::Granted;
    }
    case LockLevel::None:
      break;
  }
  return LockOutcome::Illegal;
}

LockOutcome LockTable::release(HandleId h, LockLevel from, LockLevel to) {
  if (to >= from || to > LockLevel::Shared) return LockOutcome::Illegal;
  if (names(reserved, h)) reserved.reset();
  if (names(pending, h)) pending.reset();
  if (names(exclusive, h)) exclusive.reset();
  if (to == LockLevel::Shared) {
    // The step to Exclusive took h out of shared, so it is put back here; coming from Reserved or
    // Pending the insert changes nothing.
    shared.insert(h);
  } else {
    shared.erase(h);
  }
  return LockOutcome::Granted;
}

void LockTable::release_all(HandleId h) {
  if (names(reserved, h)) reserved.reset();
  if (names(pending, h)) pending.reset();
  if (names(exclusive, h)) exclusive.reset();
  shared.erase(h);
}

// Here from is the level just granted and to is the one before it. Undoing Pending to Exclusive
// clears exclusive, restores the shared entry and keeps pending.
void LockTable::undo_step(HandleId h, LockLevel from, LockLevel to) {
  if (to >= from) return;
  if (from == LockLevel::Exclusive && names(exclusive, h)) {
    exclusive.reset();
    shared.insert(h);
  }
  if (from > LockLevel::Reserved && to < LockLevel::Pending && names(pending, h)) pending.reset();
  if (from > LockLevel::Shared && to < LockLevel::Reserved && names(reserved, h)) reserved.reset();
  if (to == LockLevel::None) shared.erase(h);
}

bool LockTable::other_writer(HandleId h) const {
  return (reserved && *reserved != h) || (pending && *pending != h) || (exclusive && *exclusive != h);
}

std::string LockTable::debug() const {
  std::string s = "LockTable { shared: {";
  bool first = true;
  for (HandleId id : shared) {
    s += (first ? "" : ", ") + std::to_string(id);
    first = false;
  }
  s += "}, reserved: " + opt_text(reserved) + ", pending: " + opt_text(pending) +
       ", exclusive: " + opt_text(exclusive) + " }";
  return s;
}

namespace file_lock {

namespace {
// Only a climb to Reserved passes through Reserved: None to Exclusive goes by Shared and Pending.
LockLevel next_level(LockLevel l, LockLevel target) {
  if (target == LockLevel::Reserved) return static_cast<LockLevel>(static_cast<int>(l) + 1);
  switch (l) {
    case LockLevel::None: return LockLevel::Shared;
    case LockLevel::Shared:
    case LockLevel::Reserved: return LockLevel::Pending;
    default: return LockLevel::Exclusive;
  }
}
}  // namespace

VfsResult<void> raise(LockTable& table, HandleId h, LockLevel& level, LockLevel target, const ApplyFn& apply) {
  LockLevel l = level;
  while (l < target) {
    LockLevel next = next_level(l, target);
    switch (table.acquire(h, l, next)) {
      case LockOutcome::Busy:
        // Steps already granted are kept. A Shared handle that asks for Exclusive while another
        // one reads ends at Pending, and a retry goes on from there.
        level = l;
        return vfs_fail(code::kBusy, "cannot raise to " + std::string(lock_level_name(next)));
      case LockOutcome::Illegal:
        level = l;
        return vfs_fail(code::kMisuse, "illegal transition " + std::string(lock_level_name(l)) + " -> " +
                                           std::string(lock_level_name(next)));
      case LockOutcome::Granted:
        if (auto applied = apply(); !applied) {
          // The second apply brings the state outside the table back in line with the restored
          // entry. Its result is dropped and the first error is returned.
          table.undo_step(h, next, l);
          (void)apply();
          level = l;
          return applied;
        }
        l = next;
        break;
    }
  }
  level = target;
  return {};
}

VfsResult<void> lower(LockTable& table, HandleId h, LockLevel& level, LockLevel target, const ApplyFn& apply) {
  if (target >= level) return {};
  if (target != LockLevel::None && target != LockLevel::Shared) {
    return vfs_fail(code::kMisuse, "illegal release " + std::string(lock_level_name(level)) + " -> " +
                                       std::string(lock_level_name(target)));
  }
  table.release(h, level, target);
  QV_TRY_VOID(apply());
  level = target;
  return {};
}

}  // namespace file_lock

}  // namespace qv
