#pragma once
// The reader of a pipeline's first stage for one run: one form per way the
// stage is read, its keys, bounds and candidates already evaluated with the
// run's parameter values. Running it pushes the rows into the chain head and
// finishes it; an error ends the run without finishing.
//
// A walk of one key range is exact (a leaf with changes pending is held to
// the range by its key bytes), so a range carries terms only for what its
// ends could not say (a rowid bound that is no integer). The other forms
// that seek may reach rows their terms drop before the chain sees them.

#include <cstdint>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

#include "base/result.h"
#include "exec/batch.h"
#include "exec/expr/tree.h"
#include "exec/sort/collect.h"
#include "exec/scan/scan.h"
#include "exec/catalog.h"
#include "exec/params.h"
#include "exec/plan/stages.h"
#include "exec/scan/key_sets.h"
#include "sql/plan/physical_plan.h"
#include "tree/tree.h"

namespace qv::exec::physical::stages {

// A rowid table's index walked in the table's place: the entries' row ids
// fetch the table rows, a batch at a time.
struct EntryWalk {
  tree::PagedTree* index = nullptr;
  std::shared_ptr<const TreeLayout> layout;
};

// A key range a statement keeps between its runs, each run refilling it in
// place, and the room for its ends' borrowed values: a run of a kept walk
// allocates nothing for its range. A run that finds it still held (a run
// within a run) builds one of its own.
struct KeptRange {
  joins::KeyRange range;
  std::vector<Datum> low, high;
  std::vector<std::int64_t> rowids;  // the entries' row ids, for a walk through an index
};

struct Source {
  // Every row of the tree in key order.
  struct FullScan {
    tree::PagedTree* tree = nullptr;
    paged::ScanOptions options;
    expr::tree::EvalPtr terms;  // none: every row
  };
  // The rows of one key range, from the lowest key up; through an index when
  // `entries` is given.
  struct SpanScan {
    tree::PagedTree* tree = nullptr;
    paged::ScanOptions options;
    joins::KeyRange range;
    expr::tree::EvalPtr terms;
    std::optional<EntryWalk> entries;
    std::shared_ptr<KeptRange> kept;  // when given, the range walked in place of `range`
  };
  // As SpanScan from the highest key down, stopping after `cap` rows.
  struct ReverseScan {
    SpanScan span;
    std::optional<std::uint64_t> cap;
  };
  // One row per distinct key prefix of `prefix` columns.
  struct SkipScan {
    tree::PagedTree* tree = nullptr;
    std::uint64_t prefix = 1;
  };
  // The row under one row id of the tree.
  struct PointProbe {
    tree::PagedTree* tree = nullptr;
    paged::ScanOptions options;
    std::int64_t rowid = 0;
  };
  // The rows under each key, in the keys' order: keys of the tree itself, or
  // key prefixes of an index whose entries name the rows.
  struct KeySet {
    tree::PagedTree* tree = nullptr;
    std::uint64_t width = 0;
    std::vector<OwnedRow> keys;
    expr::tree::EvalPtr terms;
    std::optional<EntryWalk> entries;
  };
  // The rows of several ranges, in the ranges' order, each row once. Over a
  // tree's own key (no `entries`) each leaf the ranges reach is read once,
  // and the rows come in no set order.
  struct RangeUnion {
    tree::PagedTree* tree = nullptr;
    paged::ScanOptions options;
    std::vector<joins::KeyRange> ranges;
    expr::tree::EvalPtr terms;
    std::optional<EntryWalk> entries;
  };
  // The rows a multi-index OR reaches, in row id order, each once.
  struct OrUnion {
    joins::SeekUnionSource seeks;
    tree::PagedTree* tree = nullptr;
    std::uint64_t width = 0;
  };
  // The candidates' rows, in the order the index gave them.
  struct VectorSearch {
    tree::PagedTree* tree = nullptr;
    std::uint64_t width = 0;
    std::vector<std::int64_t> candidates;
  };
  struct Rows {
    RowSet rows;
  };
  // A virtual table's rows straight from its cursor, or a recursive CTE's as
  // they are made.
  struct VirtualTable {
    const sql::PhysicalPlan* plan = nullptr;
    TreeCatalog* catalog = nullptr;
    params::Params* params = nullptr;
    Stage stage;
  };
  // Rows without columns (a SELECT without FROM).
  struct ConstantRows {
    std::uint64_t count = 0;
  };

  std::variant<FullScan, SpanScan, ReverseScan, SkipScan, PointProbe, KeySet, RangeUnion, OrUnion, VectorSearch,
               Rows, VirtualTable, ConstantRows>
      form;

  // Pushes the rows into `head` and finishes it. The forms that read a tree
  // need the pool of its database. A source runs once.
  Result<void> run(pool::Pool* pool, ops::collect::Sink& head);
};

}  // namespace qv::exec::physical::stages
