#pragma once
// The concrete keys of a seek stage, evaluated once per run against the
// statement's parameters: the key range of an index seek, the sorted
// distinct row ids of a rowid IN list, the sorted distinct key tuples of an
// index IN list, and the ranges of a union of index seeks. Each value takes
// the affinity of the key column it meets (none for a raw value or an
// expression key; INTEGER for the row id that ends an index entry).

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "base/result.h"
#include "exec/batch.h"
#include "exec/catalog.h"
#include "exec/expr/lower.h"
#include "sql/plan/physical_plan.h"
#include "tree/tree.h"

namespace qv::exec::joins {

struct KeyRange {
  std::optional<OwnedRow> start;  // none: from the first entry
  std::optional<OwnedRow> end;    // none: to the last entry
  bool start_inclusive = true;
  bool end_inclusive = true;
  bool empty = false;  // a NULL where a value was required: nothing matches

  // The ends, borrowing this range's values into `storage` (one for each
  // end), which keeps its room for the next bound borrowed into it.
  std::optional<tree::SpanBound> lower(std::vector<Datum>& storage) const;
  std::optional<tree::SpanBound> upper(std::vector<Datum>& storage) const;
  // The same range over a tree that stores ascending a key column the index
  // declares descending: its ends swap.
  void swap_ends();
};

// A range of an index whose entries name a rowid table's rows.
struct IndexRange {
  tree::PagedTree* tree = nullptr;
  std::shared_ptr<const TreeLayout> layout;
  KeyRange range;
};

// What a multi-index OR reads: row ids given directly and ranges of indexes.
struct SeekUnionSource {
  std::vector<std::int64_t> points;
  std::vector<IndexRange> ranges;
};

// One seek's values, from an index path or an arm of a seek union. At the
// `nulls` positions the key is sought as NULL (an IS NULL term); a NULL
// anywhere else matches nothing.
struct SeekValues {
  const sql::BoundExprList& equal;
  const std::vector<std::size_t>& raw;
  const std::vector<std::size_t>& nulls;
  const std::optional<sql::SeekBound>& lower;
  const std::optional<sql::SeekBound>& upper;
};
SeekValues seek_values(const sql::IndexAccess& index);
SeekValues seek_values(const sql::IndexSeek& seek);

// The index a seek walks: per key position the table column (none: an
// expression), its collation and direction, and the kinds the tree stores
// its columns as (1 keeps reals).
struct IndexKeys {
  const std::vector<std::optional<sql::ColumnNumber>>& key_columns;
  const std::vector<Collation>& collations;
  const std::vector<bool>& descending;
  std::span<const std::uint8_t> classes;
};

// The values, each a tag byte and its payload (both zeros as +0.0), for
// telling repeated keys apart.
std::vector<std::uint8_t> dedupe_key(std::span<const OwnedDatum> values);

Result<KeyRange> key_range(const SeekValues& seek, const IndexKeys& index, const sql::TableInfo& table,
                           physical::LowerContext& context);
// The same range written over `range`, whose rows keep their storage: a
// range refilled for each run of a statement allocates nothing once its rows
// have room (text and blob values aside). On an error `range` is left
// partly written.
Result<void> fill_key_range(const SeekValues& seek, const IndexKeys& index, const sql::TableInfo& table,
                            physical::LowerContext& context, KeyRange& range);

// One-value keys after INTEGER affinity, each once, integers ascending and
// anything that stayed another kind after them.
Result<std::vector<OwnedRow>> rowid_list(const sql::BoundExprList& values, physical::LowerContext& context);

// The seeks' equality tuples, a tuple holding NULL dropped, each distinct
// key once (tuples whose key bytes in `tree` repeat, when given, are one
// key: 1 and 1.0, or 'a' and 'A' under NOCASE), in the index's key order.
Result<std::vector<OwnedRow>> index_key_list(const sql::AccessPath::SeekUnion& seeks, const IndexKeys& index,
                                             const sql::TableInfo& table, tree::PagedTree* tree,
                                             physical::LowerContext& context);

// One range per seek, empty ones dropped; with the path's range mark, put
// in the order of their start keys (a range without one first).
Result<std::vector<KeyRange>> range_union(const sql::AccessPath::SeekUnion& seeks, const IndexKeys& index,
                                          const sql::TableInfo& table, physical::LowerContext& context);

// The ranges a seek-union stage reads: one per distinct key tuple when
// every seek is an equality over all `key_columns` of the index (the
// tuples of index_key_list), else those of range_union.
Result<std::vector<KeyRange>> seek_union_ranges(const sql::AccessPath::SeekUnion& seeks, const IndexKeys& index,
                                                const sql::TableInfo& table, tree::PagedTree* tree,
                                                std::size_t key_columns, physical::LowerContext& context);

// The arms of a multi-index OR over a rowid table: rowid arms as points,
// index arms as ranges of their trees. None when an arm is not a seek this
// reads or names an index the catalog holds no tree for (the table is
// scanned then; the OR still filters its rows).
Result<std::optional<SeekUnionSource>> or_union(const sql::AccessPath::MultiIndexOr& arms, const sql::TableInfo& table,
                                                TreeCatalog& catalog, physical::LowerContext& context);

}  // namespace qv::exec::joins
