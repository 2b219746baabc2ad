#pragma once
// The engine's row-level access to the shadow tables a module keeps its data
// in, each named by the tree id of its root. Rowid tables hold a rowid and
// the values the module stored with it; keyed tables hold rows whose leading
// values are the key, in the order of `sql::vtab::key_sorts_below`.
//
// Contract of every store: a root that names no shadow table gives nothing
// on reads and scans (0 from max_rowid), does nothing on deletes, and fails
// on writes with MISUSE "no shadow table for that root". A read-only store,
// handed out while a query is answered, fails every write and delete with
// MISUSE "a module wrote to a shadow table while answering a query".

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "base/result.h"
#include "value/value.h"

namespace qv::vtab {
class ModuleHost;
}

namespace qv::shadow {

using Row = std::vector<Value>;
// Called once per row in key order: true to go on, false to stop, or an error that ends the scan.
using RowVisitor = std::function<Result<bool>(std::int64_t rowid, const Row& values)>;
using KeyedVisitor = std::function<Result<bool>(const Row& values)>;
// Called once with a row whose text and blob values may borrow the store's
// bytes: they are valid during the call only.
using BorrowedRowVisitor = std::function<Result<void>(const Row& values)>;

class ShadowStore {
 public:
  virtual ~ShadowStore() = default;
  virtual Result<std::optional<Row>> read_row(std::uint32_t root, std::int64_t rowid) = 0;
  // The row with that rowid handed to `visit` (its values as read_row gives
  // them), false when there is none. A store may lend the stored bytes
  // instead of copying them into the row; this one copies the row first.
  virtual Result<bool> visit_row(std::uint32_t root, std::int64_t rowid, const BorrowedRowVisitor& visit);
  virtual Result<void> write_row(std::uint32_t root, std::int64_t rowid, const Row& values) = 0;
  virtual Result<void> delete_row(std::uint32_t root, std::int64_t rowid) = 0;
  // The largest rowid present, 0 when none (never below 0).
  virtual Result<std::int64_t> max_rowid(std::uint32_t root) = 0;
  virtual Result<void> scan(std::uint32_t root, const RowVisitor& visit) = 0;
  virtual Result<void> scan_from(std::uint32_t root, std::int64_t rowid, const RowVisitor& visit) = 0;
  // The first `width` values of the row with that key.
  virtual Result<std::optional<Row>> read_keyed(std::uint32_t root, const Row& key, std::size_t width) = 0;
  virtual Result<void> write_keyed(std::uint32_t root, std::size_t key_count, const Row& row) = 0;
  virtual Result<void> delete_keyed(std::uint32_t root, const Row& key) = 0;
  // The rows of those rowids (ascending, no rowid twice) deleted, any rowid
  // without a row passed over: a store may take the rows of one leaf at a
  // time. These two delete one row a call unless a store does better.
  virtual Result<void> delete_rows(std::uint32_t root, std::span<const std::int64_t> rowids);
  // The rows of those keys (ascending in key order, as a scan meets them) deleted.
  virtual Result<void> delete_keys(std::uint32_t root, std::span<const Row> keys);
  virtual Result<void> scan_keyed(std::uint32_t root, const KeyedVisitor& visit) = 0;
  // The rows whose key sorts at or above `key`.
  virtual Result<void> scan_keyed_from(std::uint32_t root, const Row& key, const KeyedVisitor& visit) = 0;
};

// MISUSE "no shadow table for that root".
DbError no_table_for_root();
// MISUSE "a module wrote to a shadow table while answering a query".
DbError write_while_reading();

// The host's store, or MISUSE when it has none.
Result<ShadowStore*> store_of(vtab::ModuleHost& host);

}  // namespace qv::shadow
