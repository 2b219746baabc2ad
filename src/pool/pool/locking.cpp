// The pool's file locks: waits within the busy timeout, and the climb to the
// writing lock before any page or meta write.

#include <chrono>
#include <thread>

#include "pool/busy.h"
#include "pool/freemap.h"
#include "pool/pool.h"

namespace qv::pool {

void Pool::sleep_millis(std::uint64_t ms) {
  if (sleeper_) sleeper_(ms);
  else std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

Result<void> Pool::retry_lock(LockLevel level, std::uint64_t budget) {
  std::uint64_t waited = 0, sleep = 1;
  while (true) {
    auto r = file_->lock(level);
    if (r) return {};
    if (waited >= budget) return fail(r.error().into_db_error());
    sleep_millis(sleep);
    waited = pool_detail::sat_add(waited, sleep);
    sleep = std::min<std::uint64_t>(sleep * 2, 50);
  }
}

Result<void> Pool::lock(LockLevel level) { return lock_within(level, file::default_busy_millis()); }

Result<void> Pool::lock_within(LockLevel level, std::uint64_t millis) {
  if (file_->lock_level() >= level) return {};
  return retry_lock(level, millis);
}

Result<void> Pool::unlock(LockLevel level) {
  if (level >= file_->lock_level()) return {};
  if (auto r = file_->unlock(level); !r) return fail(r.error().into_db_error());
  return {};
}

Result<void> Pool::hold_for_writing() {
  LockLevel level = file_->lock_level();
  if (!writable_ || level == LockLevel::Exclusive) return {};
  // Writing with no lock at all could overwrite pages another process is
  // using; every writer must first hold at least a shared lock.
  if (level == LockLevel::None)
    return fail(pool_detail::misuse("the data file was to be written while this connection holds no lock on it"));
  if (level == LockLevel::Shared) {
    if (auto r = retry_lock(LockLevel::Reserved, std::min<std::uint64_t>(busy_millis_, 100)); !r) {
      DbError e = std::move(r).error();
      e.context_mut().message =
          "this connection had to write pages it replayed from the log, and another connection holds the file for "
          "writing; run the statement again";
      return fail(std::move(e));
    }
  }
  if (file_->lock_level() < LockLevel::Exclusive) QV_TRY_VOID(retry_lock(LockLevel::Exclusive, busy_millis_));
  return {};
}

FreeMap Pool::new_free_map() const {
  return FreeMap::empty(page_size_, file_->pages_under_the_lock_bytes(page_size_));
}

}  // namespace qv::pool
