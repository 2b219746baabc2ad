/*
 * Holds each table as two ordered maps, one by rowid and one by key, and undoes changes by keeping
 * whole copies of all tables. A row write or delete on a known table first makes sure a
 * transaction is open, so the copy for rollback exists before the rows change; savepoints stack
 * further copies by level. Scans look the table up again at each step and hand visitors copies of
 * the rows.
 */
#include "ext/testing/memory_shadow_store.h"

#include <algorithm>

#include "sql/vtab/key_order.h"
#include "value/compare.h"

namespace qv::ext::testing {

// Gives the keyed map its order: (1, 'a') sorts below (1, 'b'), and (1) below (1, 'a') because the
// shared values tie and the length decides.
bool KeyLess::operator()(const shadow::Row& a, const shadow::Row& b) const {
  const std::size_t n = std::min(a.size(), b.size());
  for (std::size_t k = 0; k < n; ++k) {
    const std::weak_ordering order = compare::compare_values(a[k], b[k], Collation::Binary);
    if (order != std::weak_ordering::equivalent) return order == std::weak_ordering::less;
  }
  return a.size() < b.size();
}

namespace {

// Rows handed in may borrow their bytes; the store keeps its own.
shadow::Row owned(const shadow::Row& row) {
  shadow::Row out;
  out.reserve(row.size());
  for (const Value& v : row) out.push_back(*v.into_owned());
  return out;
}

}  // namespace

std::uint32_t MemoryShadowStore::create_table() {
  const std::uint32_t root = next_root_++;
  tables_[root];
  return root;
}

void MemoryShadowStore::drop_table(std::uint32_t root) { tables_.erase(root); }

std::size_t MemoryShadowStore::row_count(std::uint32_t root) const {
  const auto it = tables_.find(root);
  return it == tables_.end() ? 0 : it->second.rows.size() + it->second.keyed.size();
}

void MemoryShadowStore::begin() {
  // An open transaction keeps its first copy; a second one would make rollback stop at a later
  // state.
  if (!base_) base_ = tables_;
}

void MemoryShadowStore::commit() {
  base_.reset();
  marks_.clear();
}

void MemoryShadowStore::rollback() {
  if (base_) tables_ = std::move(*base_);
  base_.reset();
  marks_.clear();
}

// Opens the transaction if need be, so rollback() has a copy to return to even when no write came
// before the savepoint.
void MemoryShadowStore::savepoint(std::int32_t level) {
  begin();
  marks_.emplace_back(level, tables_);
}

// Forgets the marks at this level and deeper but keeps the rows and the open transaction: with
// marks 1, 2, 3, release(2) leaves 1.
void MemoryShadowStore::release(std::int32_t level) {
  while (!marks_.empty() && marks_.back().first >= level) marks_.pop_back();
}

void MemoryShadowStore::rollback_to(std::int32_t level) {
  while (!marks_.empty() && marks_.back().first > level) marks_.pop_back();
  // Copied, not moved, since the mark stays and may be rolled back to again.
  if (!marks_.empty() && marks_.back().first == level) tables_ = marks_.back().second;
}

MemoryShadowStore::Table* MemoryShadowStore::find(std::uint32_t root) {
  const auto it = tables_.find(root);
  return it == tables_.end() ? nullptr : &it->second;
}

Result<MemoryShadowStore::Table*> MemoryShadowStore::writable(std::uint32_t root) {
  Table* table = find(root);
  if (table == nullptr) return fail(shadow::no_table_for_root());
  // Comes after the root check, so a refused write does not open a transaction.
  begin();
  return table;
}

Result<std::optional<shadow::Row>> MemoryShadowStore::read_row(std::uint32_t root, std::int64_t rowid) {
  const Table* table = find(root);
  if (table == nullptr) return std::optional<shadow::Row>{};
  const auto it = table->rows.find(rowid);
  if (it == table->rows.end()) return std::optional<shadow::Row>{};
  return std::optional<shadow::Row>(it->second);
}

Result<void> MemoryShadowStore::write_row(std::uint32_t root, std::int64_t rowid, const shadow::Row& values) {
  QV_TRY(Table* const table, writable(root));
  table->rows.insert_or_assign(rowid, owned(values));
  return {};
}

Result<void> MemoryShadowStore::delete_row(std::uint32_t root, std::int64_t rowid) {
  // An unknown root has nothing to delete and counts as success, unlike a write, which fails.
  if (Table* table = find(root)) {
    begin();
    table->rows.erase(rowid);
  }
  return {};
}

Result<std::int64_t> MemoryShadowStore::max_rowid(std::uint32_t root) {
  const Table* table = find(root);
  if (table == nullptr || table->rows.empty()) return std::int64_t{0};
  // Never negative: an empty table and one whose largest rowid is -5 both give 0.
  return std::max<std::int64_t>(0, table->rows.rbegin()->first);
}

Result<void> MemoryShadowStore::scan(std::uint32_t root, const shadow::RowVisitor& visit) {
  return scan_from(root, INT64_MIN, visit);
}

Result<void> MemoryShadowStore::scan_from(std::uint32_t root, std::int64_t rowid, const shadow::RowVisitor& visit) {
  // Each step looks the next row up again, so a visitor may write the table it reads.
  std::optional<std::int64_t> next = rowid;
  while (next) {
    const Table* table = find(root);
    if (table == nullptr) return {};
    const auto it = table->rows.lower_bound(*next);
    if (it == table->rows.end()) return {};
    // Worked out before the visit, which may erase this row; after INT64_MAX there is no next
    // rowid, and adding 1 would overflow.
    next = it->first == INT64_MAX ? std::nullopt : std::optional<std::int64_t>(it->first + 1);
    const shadow::Row values = it->second;
    QV_TRY(const bool more, visit(it->first, values));
    if (!more) break;
  }
  return {};
}

Result<std::optional<shadow::Row>> MemoryShadowStore::read_keyed(std::uint32_t root, const shadow::Row& key,
                                                                 std::size_t width) {
  const Table* table = find(root);
  if (table == nullptr) return std::optional<shadow::Row>{};
  const auto it = table->keyed.find(key);
  if (it == table->keyed.end()) return std::optional<shadow::Row>{};
  // Gives the first width values, or the whole row when it is shorter: width 2 on a row of 4
  // returns 2.
  shadow::Row row(it->second.begin(), it->second.begin() + static_cast<std::ptrdiff_t>(std::min(width, it->second.size())));
  return std::optional<shadow::Row>(std::move(row));
}

Result<void> MemoryShadowStore::write_keyed(std::uint32_t root, std::size_t key_count, const shadow::Row& row) {
  QV_TRY(Table* const table, writable(root));
  shadow::Row values = owned(row);
  // The key is the row's leading values, and the stored row keeps them too; writing the same key
  // again replaces the row.
  shadow::Row key(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(std::min(key_count, values.size())));
  table->keyed.insert_or_assign(std::move(key), std::move(values));
  return {};
}

Result<void> MemoryShadowStore::delete_keyed(std::uint32_t root, const shadow::Row& key) {
  if (Table* table = find(root)) {
    begin();
    table->keyed.erase(key);
  }
  return {};
}

Result<void> MemoryShadowStore::scan_keyed(std::uint32_t root, const shadow::KeyedVisitor& visit) {
  return scan_keyed_from(root, {}, visit);
}

Result<void> MemoryShadowStore::scan_keyed_from(std::uint32_t root, const shadow::Row& key,
                                                const shadow::KeyedVisitor& visit) {
  std::optional<shadow::Row> last;  // the key visited last
  for (;;) {
    const Table* table = find(root);
    if (table == nullptr) return {};
    // The first pass starts at the lowest key and skips forward to the requested one; later passes
    // resume just past the last key visited, even if that row has been erased.
    auto it = last ? table->keyed.upper_bound(*last) : table->keyed.begin();
    // Once one key does not sort below `key`, none after it does.
    while (!last && it != table->keyed.end() && !key.empty() && sql::vtab::key_sorts_below(it->first, key)) ++it;
    if (it == table->keyed.end()) return {};
    last = it->first;
    const shadow::Row values = it->second;
    QV_TRY(const bool more, visit(values));
    if (!more) return {};
  }
}

}  // namespace qv::ext::testing
