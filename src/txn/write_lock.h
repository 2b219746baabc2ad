#pragma once
// Holds the data file's write lock for one operation, when the connection
// does not hold it already.

#include <utility>

#include "base/result.h"
#include "pool/file.h"

namespace qv::txn {

class WriteLock {
 public:
  static Result<WriteLock> take(pool::Database& db) {
    const bool had = db.lock_level() >= LockLevel::Reserved;
    if (!had) QV_TRY_VOID(db.begin_write());
    return WriteLock(had ? nullptr : &db);
  }
  WriteLock(WriteLock&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}
  WriteLock(const WriteLock&) = delete;
  WriteLock& operator=(const WriteLock&) = delete;
  WriteLock& operator=(WriteLock&&) = delete;
  ~WriteLock() {
    if (db_) (void)db_->end_access();
  }

 private:
  explicit WriteLock(pool::Database* db) : db_(db) {}
  pool::Database* db_;
};

}  // namespace qv::txn
