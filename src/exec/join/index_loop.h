#pragma once
// The index nested-loop join: for each outer row the inner table's tree is
// sought with a key computed from that row, and the matching rows are read
// straight out of its leaves. A clean leaf's range goes on as the leaf's own
// columns under a selection; a leaf with deleted or pending rows gives its
// live matching rows only. The outer row enters every batch as constants.
// An inner join sought by equal keys gathers short runs (a few matches per
// outer row), and one sought by rowid its single matches, of many outer
// rows into one batch of copied values instead, in the same order; every
// batch of an outer batch goes on before its push returns, and an outer row
// whose key fails sends the rows before it first.

#include <cstdint>
#include <optional>
#include <vector>

#include "exec/expr/tree.h"
#include "exec/join/integer_keys.h"
#include "exec/join/joined_batch.h"
#include "exec/join/joined_rows.h"
#include "exec/sort/collect.h"
#include "pool/pool.h"
#include "tree/tree.h"

namespace qv::exec::join::loops {

// What the leaf visitors of one outer row read and change.
struct InnerVisit {
  const Batch* outer = nullptr;
  std::uint64_t row = 0;  // logical, in the outer batch
  std::uint64_t outer_width = 0;
  std::span<const Datum> key;                // the probe key, in key order
  std::vector<std::uint64_t> columns;        // the inner tree columns the join outputs, in output order
  std::optional<std::uint64_t> mask;         // bit i: output column i (below 64) is read
  std::uint64_t matches = 0;                 // live matching inner rows seen
  Kind kind = Kind::Inner;
  bool stopped = false;                      // next wants no more rows
  ops::collect::Sink* next = nullptr;
  std::vector<std::uint32_t> selection;
  Batch scratch;  // the one-row batch of a point match, kept between outer rows
  Batch range;    // the batch of a leaf's run of matches, kept between runs
  // Where an inner join gathers short runs of matches of many outer rows
  // into one batch (none: every run goes on as its own batch).
  JoinedBatch* gathered = nullptr;
  std::vector<tree::MiniColumn> leaf_columns;  // a gathered run's columns
  std::vector<Datum> point_values;             // a gathered point match's inner values
  std::vector<tree::MiniColumn> point_columns; // readers of those values in a leaf that is not kept
  std::uint64_t pushes = 0;  // batches handed to next so far
};

// Sends the gathered rows on, if any; false when the next operator wants no more.
Result<bool> push_gathered(InnerVisit& visit);

// The visitor of PagedTree::visit_equal: pushes the live rows of the leaf
// whose key equals the probe key; true to go on.
Result<bool> inner_leaf_matching(InnerVisit& visit, const tree::LeafRef& leaf, std::uint32_t start, std::uint32_t end);
// The same over every live row of each leaf, for a join without key.
Result<bool> inner_leaf(InnerVisit& visit, const tree::LeafRef& leaf);
// Counts the live rows equal to the probe key and pushes nothing; goes on
// while none is found.
Result<bool> count_matches(InnerVisit& visit, const tree::LeafRef& leaf, std::uint32_t start, std::uint32_t end);
// The live rows equal to the key among a leaf's sorted run from start to end
// and its pending rows: the run itself in a leaf without deleted, pending or
// out-of-line rows.
Result<std::uint64_t> live_matches(const tree::LeafRef& leaf, std::span<const Datum> key, std::uint32_t start,
                                   std::uint32_t end);
// Pushes the outer row joined with the one inner row a point lookup found:
// the leaf's sorted row at `position`, or its pending row there. A leaf whose
// values lie out of line comes with that row's values read. A semi join's
// batch holds the outer row alone. The answer is next's: whether it wants no more.
Result<bool> point_match(InnerVisit& visit, const tree::LeafRef& leaf, bool delta, std::uint32_t position);
// After the search of one outer row: the outer row alone (semi, anti) or
// with NULLs (left), as the kind asks; none when nothing was pushed,
// otherwise whether next wants no more.
Result<std::optional<bool>> outer_row_alone(InnerVisit& visit, std::uint64_t inner_width, bool matched);

// The span of a range seek after the equality keys' prefix: the next key
// column's bounds, each evaluated on the outer row. A NULL bound finds
// nothing; on a rowid key a bound that is not an integer leaves its end open.
struct KeyRange {
  expr::tree::EvalPtr lower, upper;  // either may be absent
  bool lower_inclusive = true, upper_inclusive = true;
  bool rowid = false;
};

// The same over the rows of a span: a clean leaf's rows in it, every live
// row of a leaf with changes pending (the join's conditions decide).
Result<bool> inner_leaf_span(InnerVisit& visit, const tree::LeafRef& leaf, std::uint32_t start, std::uint32_t end);

class IndexNestedLoopJoin final : public ops::collect::Sink {
 public:
  // `keys` are evaluated on the outer row, in the tree's key order; a NULL
  // key (or, with `rowid`, one that is not an integer) finds nothing.
  // Without keys (and without a range) every live row is read per outer row.
  IndexNestedLoopJoin(Kind kind, tree::PagedTree& tree, pool::Pool& pool, std::vector<expr::tree::EvalPtr> keys,
                      bool rowid, std::vector<std::uint64_t> columns, ops::collect::SinkPtr next);
  // Its leaf visitors point at its own visit: it stays where it was made.
  IndexNestedLoopJoin(const IndexNestedLoopJoin&) = delete;
  IndexNestedLoopJoin& operator=(const IndexNestedLoopJoin&) = delete;
  // Seeks the span the keys' prefix and the range give, instead of equal keys.
  void seek_range(KeyRange range) { range_ = std::move(range); }
  // The integer program of a one-value key: the batch's keys are taken by it
  // first, and only the rows it leaves go through the key's evaluator.
  void use_integers(std::optional<hash::IntegerKeys> program) { integers_ = std::move(program); }
  // Every probe descends: no leaf is kept between outer rows (for keys that
  // call registered functions, which may write between probes).
  void keep_no_leaf() { keeps_leaf_ = false; }
  // Only the output columns whose bit is set (and those from the 64th on)
  // are read; the others come out NULL.
  void read_only(std::uint64_t mask) { visit_.mask = mask; }
  Result<bool> push(const Batch& batch) override;
  Result<void> finish() override { return next_->finish(); }
  Result<void> reset() override { return next_->reset(); }

 private:
  // The row a rowid finds: in a leaf an earlier probe kept when the rowid
  // lies among its keys, else by one descent and one leaf search.
  Result<void> probe_point(InnerVisit& visit, Datum key);
  // The kept leaf whose known rowids reach over `key`, if any (none once a
  // batch went on to next since they were kept).
  struct KeptLeaf;
  KeptLeaf* kept_over(const InnerVisit& visit, std::int64_t key);
  // Keeps the leaf page a descent for rowid `key` reached, reaching over
  // its sorted rowids and the key (a leaf kept already reaches over the key
  // from then on), in place of another when as many are kept as the pool
  // can spare; none when it cannot be kept (then `at` still holds the page).
  KeptLeaf* keep(const InnerVisit& visit, tree::LeafGuard& at, const tree::LeafRef& leaf, std::int64_t key);
  // Visits the rows whose key equals the probe: inside a leaf an earlier
  // probe kept, else from a descent, else by the tree's own walk.
  Result<void> seek_equal(InnerVisit& visit, std::span<const Datum> probe);
  // How many kept leaves start with a key below the probe.
  std::size_t kept_below(std::span<const Datum> probe) const;
  // Keeps the clean leaf at `at` that the probe's run lies inside.
  Result<void> keep_around(const InnerVisit& visit, tree::LeafGuard& at, const tree::LeafRef& leaf,
                           std::span<const Datum> probe);
  // How many leaves are kept at most.
  std::size_t most_kept() const;
  // Visits what the outer row's keys select; false when they select nothing.
  Result<bool> visit_inner(InnerVisit& visit, std::span<const Datum> probe, const Batch& batch, std::uint64_t row);

  std::optional<KeyRange> range_;
  std::optional<hash::IntegerKeys> integers_;

  tree::PagedTree& tree_;
  pool::Pool& pool_;
  std::vector<expr::tree::EvalPtr> keys_;
  bool rowid_;
  std::vector<std::uint64_t> columns_;
  ops::collect::SinkPtr next_;
  Kind kind_;
  // Kept between pushes: the visit, the outer row's keys, the leaf visitors over the visit.
  InnerVisit visit_;
  JoinedBatch gathered_;
  std::vector<OwnedDatum> key_;
  std::vector<Datum> probe_;
  // The leaves probes descended to, while no batch has gone on to next
  // since (only the outer rows' keys were evaluated), each pinned, in key
  // order: outer rows whose keys jump between a few leaves find each of
  // them without a descent. Let go at the end of each push. A rowid probe
  // keeps every leaf it reaches, with the readers of the columns the join
  // outputs and the rowids known to lie in it: from the smallest to the
  // largest of its sorted rows and of the keys whose descent reached it (so
  // a rowid past the last row, or between two leaves, is known absent
  // without a descent). An equal-key probe keeps a clean leaf its run lies
  // inside, and finds there a later key that lies between its first and
  // last keys.
  struct KeptLeaf {
    pool::PageGuard guard;
    std::uint64_t page = 0;
    tree::LeafRef leaf;
    std::int64_t low = 0, high = 0;
    std::vector<tree::MiniColumn> columns;  // empty: none read yet
    std::vector<Datum> first, last;         // an equal-key probe's leaf: its first and last keys, in the page
  };
  std::vector<KeptLeaf> kept_;
  std::uint64_t kept_pushes_ = 0;  // visit_.pushes when they were kept
  std::size_t kept_next_ = 0;      // the one replaced when no more are kept
  bool keeps_leaf_ = true;
  tree::SpanVisitor match_;
  tree::SpanVisitor span_;
  tree::LeafVisitor whole_;
};

}  // namespace qv::exec::join::loops
