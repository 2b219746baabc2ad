#pragma once
// The executor's side of loading many rows into an empty plain rowid table:
// which INSERTs qualify, the rowid set of a build, and the per-row step that
// builds each row and its computed index entries in memory. The engine
// builds the trees from what a Building collected.

#include <cstdint>
#include <functional>
#include <optional>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/key_hash.h"
#include "exec/write/compiled_insert.h"

namespace qv::exec::dml::insert::bulk {

// The rowids of one build: a sorted list while they arrive in increasing
// order, a hash set from the first one that does not. A build that has
// written its rows keeps no list: told where to ask, it keeps only the
// largest rowid, and a rowid at or below it is looked up there.
class BulkKeys final : public RowidKeys {
 public:
  // Whether a rowid is among the rows written so far.
  using Written = std::function<Result<bool>(std::int64_t rowid)>;

  bool contains(std::int64_t rowid) const;
  void insert(std::int64_t rowid);
  Result<bool> holds(std::int64_t rowid) override;
  Result<std::int64_t> highest() override { return largest_.value_or(0); }
  const std::vector<std::int64_t>& rowids() const { return rowids_; }
  bool hashed() const { return set_.has_value(); }
  // From now on no rowid is kept (those kept go): the rowids at or below the
  // largest are asked of `written`, which holds every row so far.
  void ask_written(Written written);

 private:
  std::optional<std::int64_t> largest_;
  std::vector<std::int64_t> rowids_;
  std::optional<std::unordered_set<std::int64_t, hash::KeyedHasher>> set_;
  Written written_;
};

bool bulk_shape_with(const sql::BoundInsert& statement, bool any_source);
bool bulk_shape(const sql::BoundInsert& statement);
// The statement may run once for a whole list of parameter rows.
bool runs_rows_at_once(const sql::BoundInsert& statement);
bool has_unique_index(const TableInfo& table);
// (index position, entries) for every partial or expression index with a tree.
std::vector<std::pair<std::size_t, std::vector<std::vector<OwnedDatum>>>> computed_indexes(const TableInfo& table);
// Whether the target is empty, plain and not captured.
Result<bool> bulk_target_ready(const sql::BoundInsert& statement, WriteTarget& target);

struct Building {
  BulkKeys keys;
  std::optional<std::int64_t> cache;
  std::vector<Row> rows;
  std::vector<std::pair<std::size_t, std::vector<std::vector<OwnedDatum>>>> computed;

  static Building start(const TableInfo& table) { return Building{{}, std::nullopt, {}, computed_indexes(table)}; }
  // Builds one row and its computed entries, or skips it; writes nothing.
  Result<void> add(const sql::BoundInsert& statement, const CompiledInsert& compiled, WriteTarget& target,
                   const Row& supplied);
};

}  // namespace qv::exec::dml::insert::bulk
