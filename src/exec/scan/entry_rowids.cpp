#include "exec/scan/entry_rowids.h"

#include <algorithm>
#include <compare>
#include <span>

#include "exec/scan/scan.h"
#include "exec/scan/span_bounds.h"
#include "pool/page.h"
#include "pool/pool.h"
#include "tree/leaf/read.h"

namespace qv::exec::source {

namespace {

// The row ids of a leaf with changes pending whose entries lie inside the
// span, found by halving its sorted and its pending rows: a point probe
// reads a few keys, not every entry of the leaf, and where the leaf allows
// only the row ids are read, in place.
Result<bool> held_live_rowids(const tree::PagedTree& index, const tree::LeafRef& leaf,
                              const std::optional<tree::SpanBound>& lower, const std::optional<tree::SpanBound>& upper,
                              std::uint64_t id_position, bool backwards, std::vector<std::int64_t>& rowids) {
  using End = std::optional<std::span<const Datum>>;
  const End low = lower ? End(lower->key) : std::nullopt;
  const End high = upper ? End(upper->key) : std::nullopt;
  const tree::LeafRef ordered = index.ordered(leaf);
  const std::size_t at = rowids.size();
  if (!ordered.has_flag(tree::leaf_flag::kExtents) && id_position < ordered.columns()) {
    // The live entries' positions, their row ids read in place: the
    // thread's list, kept between leaves so that a leaf allocates none.
    // Nothing else runs while it is filled and read.
    thread_local std::vector<tree::LivePos> positions;
    positions.clear();
    QV_TRY(bool placed, ordered.live_positions_between(low, !lower || lower->inclusive, high,
                                                       !upper || upper->inclusive, positions));
    if (placed) {
      for (const tree::LivePos pos : positions) {
        QV_TRY(Datum id, ordered.value_at(pos, static_cast<std::size_t>(id_position)));
        if (id.is_integer()) rowids.push_back(id.as_integer());
      }
      if (backwards) std::reverse(rowids.begin() + static_cast<std::ptrdiff_t>(at), rowids.end());
      return true;
    }
  }
  QV_TRY(std::vector<tree::Row> rows,
         ordered.live_between(low, !lower || lower->inclusive, high, !upper || upper->inclusive));
  for (const tree::Row& row : rows)
    if (id_position < row.size() && row[id_position].is_integer()) rowids.push_back(row[id_position].as_integer());
  if (backwards) std::reverse(rowids.begin() + static_cast<std::ptrdiff_t>(at), rowids.end());
  return true;
}

// Whether the bounds name one key, both ends inclusive: an equality.
bool one_key(const std::optional<tree::SpanBound>& lower, const std::optional<tree::SpanBound>& upper) {
  return lower && upper && lower->inclusive && upper->inclusive && !lower->key.empty() &&
         lower->key.size() == upper->key.size() &&
         tree::leaf::compare::compare_rows(lower->key, upper->key, lower->key.size()) == 0;
}

// The most leaves an equality follows along the chain before the walk answers.
constexpr int kFollowedLeaves = 4;

// The row ids of the entries under one key, read in place in the leaf the
// key's descent reaches and, while that leaf holds no stored entry above the
// key, in the leaves to its right: no walk that merges a leaf with changes
// pending into a copy. False, with nothing added, when a leaf keeps values
// out of line or the entries go on past a few leaves; the walk then answers.
Result<bool> entries_in_one_leaf(tree::PagedTree& index, pool::Pool& pool, std::span<const Datum> key,
                                 std::uint64_t id_position, bool backwards, std::vector<std::int64_t>& rowids) {
  const tree::KeyBytes encoded = index.encode_key_small(key);
  QV_TRY(tree::LeafGuard at, index.descend_guard(pool, encoded.bytes()));
  pool::PageGuard guard = std::move(at.guard);
  const std::size_t first = rowids.size();
  // The live entries of a leaf with changes pending: the thread's list, kept
  // between probes so that a probe allocates none. Nothing else runs while
  // it is filled and read.
  thread_local std::vector<tree::LivePos> positions;
  for (int followed = 0;; ++followed) {
    QV_TRY(tree::LeafRef parsed, tree::LeafRef::parse(guard.bytes()));
    const tree::LeafRef leaf = index.ordered(parsed);
    if (followed == kFollowedLeaves || leaf.has_flag(tree::leaf_flag::kExtents) || id_position >= leaf.columns()) {
      rowids.resize(first);
      return false;
    }
    QV_TRY(tree::RowRange run, leaf.equal_run(key, 8));
    // A leaf with a delta directory keeps its delta rows in key order: those
    // under the key are found by halving; an older leaf's are taken to match.
    tree::RowRange deltas;
    if (leaf.delta_count() != 0 && leaf.format2() && key.size() <= leaf.key_columns()) {
      QV_TRY(deltas, leaf.delta_run(key));
    }
    if (deltas.start < deltas.end) {
      // Delta rows under the key merge with the stored entries they may replace.
      positions.clear();
      QV_TRY_VOID(leaf.live_run(run, deltas, positions));
      for (const tree::LivePos pos : positions) {
        QV_TRY(Datum id, leaf.value_at(pos, static_cast<std::size_t>(id_position)));
        if (id.is_integer()) rowids.push_back(id.as_integer());
      }
    } else if (leaf.delta_count() != 0 && (!leaf.format2() || key.size() > leaf.key_columns())) {
      const std::optional<tree::SpanBound> bound = tree::SpanBound{key, true};
      QV_TRY(bool read, held_live_rowids(index, leaf, bound, bound, id_position, false, rowids));
      (void)read;
    } else if (run.start < run.end) {
      const bool tombstones = leaf.has_flag(tree::leaf_flag::kTombstones);
      QV_TRY(tree::MiniColumn ids, leaf.column(static_cast<std::size_t>(id_position)));
      for (std::uint32_t r = run.start; r < run.end; ++r) {
        if (tombstones) {
          QV_TRY(bool dead, leaf.is_tombstoned(r));
          if (dead) continue;
        }
        QV_TRY(Datum id, ids.value(r));
        if (id.is_integer()) rowids.push_back(id.as_integer());
      }
    }
    // A stored entry above the key bounds every leaf to the right above it too.
    const std::uint64_t right = pool::page::right_of(guard.bytes()).value_or(0);
    if (run.end < leaf.rows() || right == 0) break;
    { const pool::PageGuard done = std::move(guard); }  // let go before the next is pinned
    QV_TRY(guard, pool.fetch(right));
  }
  if (backwards) std::reverse(rowids.begin() + static_cast<std::ptrdiff_t>(first), rowids.end());
  return true;
}

}  // namespace

Result<void> entry_rowids(tree::PagedTree& index, pool::Pool& pool, const TreeLayout& layout,
                          std::optional<tree::SpanBound> lower, std::optional<tree::SpanBound> upper,
                          std::vector<std::int64_t>& rowids, bool backwards, bool exact) {
  const std::uint64_t id_position = layout.identity.at(0);
  if (one_key(lower, upper)) {
    QV_TRY(bool answered, entries_in_one_leaf(index, pool, lower->key, id_position, backwards, rowids));
    if (answered) return {};
  }
  paged::SpanBounds bounds(index, lower, upper);
  std::uint64_t mask = id_position < 64 ? std::uint64_t{1} << id_position : ~std::uint64_t{0};
  const paged::ScanOptions entry_options{layout.width, mask};
  // A leaf with changes pending also carries the key columns the bounds name, when they are held to.
  for (std::size_t c = 0; c < bounds.compared(); ++c) mask |= c < 64 ? std::uint64_t{1} << c : ~std::uint64_t{0};
  const paged::ScanOptions pending_options{layout.width, mask};
  const bool held = exact && bounds.bounded();
  auto visit = [&](const tree::LeafRef& leaf, std::uint32_t start, std::uint32_t end) -> Result<bool> {
    // A clean leaf's batch is its stored rows, which the span's positions index.
    const bool clean = leaf.delta_count() == 0 && !leaf.has_flag(tree::leaf_flag::kTombstones);
    if (clean && !leaf.has_flag(tree::leaf_flag::kExtents) && id_position < leaf.columns()) {
      // Its entries' row ids straight from their column, no batch built.
      QV_TRY(tree::MiniColumn ids, leaf.column(static_cast<std::size_t>(id_position)));
      const std::size_t first = rowids.size();
      for (std::uint32_t r = start; r < std::min<std::uint32_t>(end, leaf.rows()); ++r) {
        QV_TRY(Datum id, ids.value(r));
        if (id.is_integer()) rowids.push_back(id.as_integer());
      }
      if (backwards) std::reverse(rowids.begin() + static_cast<std::ptrdiff_t>(first), rowids.end());
      return true;
    }
    const bool test = held && !clean;
    if (test) return held_live_rowids(index, leaf, lower, upper, id_position, backwards, rowids);
    QV_TRY(bool ignored,
           paged::with_leaf_batch(leaf, test ? pending_options : entry_options, [&](const Batch& b) -> Result<bool> {
             const std::uint64_t from = clean ? start : 0;
             const std::uint64_t to = clean ? std::min<std::uint64_t>(end, b.logical_rows()) : b.logical_rows();
             const std::size_t first = rowids.size();
             for (std::uint64_t r = from; r < to; ++r) {
               if (test) {
                 QV_TRY(bool kept, bounds.contains(b, r));
                 if (!kept) continue;
               }
               QV_TRY(Datum id, b.value(r, static_cast<std::size_t>(id_position)));
               if (id.is_integer()) rowids.push_back(id.as_integer());
             }
             if (backwards) std::reverse(rowids.begin() + static_cast<std::ptrdiff_t>(first), rowids.end());
             return false;
           }));
    (void)ignored;
    return true;
  };
  return backwards ? index.visit_span_reverse(pool, lower, upper, visit) : index.visit_span(pool, lower, upper, visit);
}

}  // namespace qv::exec::source
