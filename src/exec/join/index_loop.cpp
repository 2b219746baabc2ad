#include "exec/join/index_loop.h"

#include <algorithm>
#include <array>
#include <compare>
#include <cstddef>
#include <iterator>

#include "base/budget.h"
#include "exec/rowid_key.h"
#include "exec/scan/point_probe.h"
#include "tree/types.h"

namespace qv::exec::join::loops {
namespace {

bool clean(const tree::LeafRef& leaf) {
  return leaf.delta_count() == 0 && !leaf.has_flag(tree::leaf_flag::kTombstones) &&
         !leaf.has_flag(tree::leaf_flag::kExtents);
}

bool reads(const InnerVisit& visit, std::size_t i) { return !visit.mask || i >= 64 || ((*visit.mask >> i) & 1) != 0; }

Result<void> outer_constants(const InnerVisit& visit, Batch& batch) {
  const std::uint64_t physical = visit.outer->physical(visit.row);
  for (std::uint64_t c = 0; c < visit.outer_width; ++c) {
    if (c >= visit.outer->columns.size()) {
      batch.columns.push_back(Vector::constant(Datum::null()));
      continue;
    }
    QV_TRY(Datum d, visit.outer->columns[c].at(physical));
    batch.columns.push_back(Vector::constant(d));
  }
  return {};
}

// Runs of at most this many matches are gathered; a longer one goes on as its leaf's own columns.
constexpr std::uint32_t kGatheredRun = 16;

// Pushes the joined batch of live rows given column by column.
Result<bool> push_rows(InnerVisit& visit, const std::vector<tree::Row>& rows) {
  // Once per inner leaf: an outer row that walks the whole inner tree is cancelled within a leaf.
  QV_TRY_VOID(budget::check());
  QV_TRY(bool more, push_gathered(visit));
  if (!more) return false;
  Batch batch;
  QV_TRY_VOID(outer_constants(visit, batch));
  std::vector<std::vector<Datum>> columns(visit.columns.size());
  for (std::size_t i = 0; i < visit.columns.size(); ++i) {
    if (!reads(visit, i)) {
      batch.columns.push_back(Vector::constant(Datum::null()));
      continue;
    }
    const std::uint64_t c = visit.columns[i];
    for (const tree::Row& r : rows) columns[i].push_back(c < r.size() ? r[c] : Datum::null());
    batch.columns.push_back(Vector::values(columns[i]));
  }
  batch.rows = rows.size();
  ++visit.pushes;
  QV_TRY(bool stop, visit.next->push(batch));
  visit.stopped = stop;
  return !stop;
}

// Ends the gathered row; a full batch goes on to the next operator. False
// when the next operator wants no more.
Result<bool> end_gathered_row(InnerVisit& visit) {
  JoinedBatch& out = *visit.gathered;
  out.end_row();
  if (!out.full()) return true;
  ++visit.pushes;
  QV_TRY(bool stop, out.push_into(*visit.next));
  visit.stopped = stop;
  return !stop;
}

// Gathers the joined rows of a clean leaf's rows first to end - 1, their
// values copied out of the leaf.
Result<bool> gather_range(InnerVisit& visit, const tree::LeafRef& leaf, std::uint32_t start, std::uint32_t end) {
  JoinedBatch& out = *visit.gathered;
  visit.leaf_columns.clear();
  for (std::size_t i = 0; i < visit.columns.size(); ++i) {
    const std::uint64_t c = visit.columns[i];
    if (!reads(visit, i) || c >= leaf.columns()) {
      visit.leaf_columns.emplace_back();
      continue;
    }
    QV_TRY(tree::MiniColumn column, leaf.column(static_cast<std::size_t>(c)));
    visit.leaf_columns.push_back(column);
  }
  for (std::uint32_t r = start; r < end; ++r) {
    QV_TRY_VOID(out.put(0, *visit.outer, visit.row, visit.outer_width));
    for (std::size_t i = 0; i < visit.columns.size(); ++i) {
      const std::uint64_t c = visit.columns[i];
      if (!reads(visit, i)) continue;  // NULL in every gathered row
      if (c >= leaf.columns()) {
        out.put_one(visit.outer_width + i, Datum::null());
        continue;
      }
      QV_TRY(Datum d, visit.leaf_columns[i].value(r));
      out.put_one(visit.outer_width + i, out.held(d));
    }
    QV_TRY(bool more, end_gathered_row(visit));
    if (!more) return false;
  }
  return true;
}

// Pushes the rows first to end - 1 of a clean leaf through its own columns.
Result<bool> push_range(InnerVisit& visit, const tree::LeafRef& leaf, std::uint32_t start, std::uint32_t end) {
  QV_TRY_VOID(budget::check());
  if (visit.gathered && end - start <= kGatheredRun) return gather_range(visit, leaf, start, end);
  QV_TRY(bool more, push_gathered(visit));
  if (!more) return false;
  // The batch's column list is kept between pushes.
  Batch& batch = visit.range;
  batch.columns.clear();
  batch.selection.reset();
  QV_TRY_VOID(outer_constants(visit, batch));
  for (std::size_t i = 0; i < visit.columns.size(); ++i) {
    const std::uint64_t c = visit.columns[i];
    if (!reads(visit, i) || c >= leaf.columns()) {
      batch.columns.push_back(Vector::constant(Datum::null()));
      continue;
    }
    QV_TRY(tree::MiniColumn column, leaf.column(static_cast<std::size_t>(c)));
    batch.columns.push_back(Vector::from_column(column, leaf.page()));
  }
  visit.selection.clear();
  for (std::uint32_t r = start; r < end; ++r) visit.selection.push_back(r);
  batch.rows = leaf.rows();
  batch.selection = std::span<const std::uint32_t>(visit.selection);
  ++visit.pushes;
  QV_TRY(bool stop, visit.next->push(batch));
  visit.stopped = stop;
  return !stop;
}

// Gathers the outer row joined with the one inner row a point lookup found
// in a leaf whose values lie in the page: its sorted row at `position`, or
// its pending row there; false when next wants no more. The sorted rows'
// column readers of the leaf are kept in `readers` while the leaf is (an
// empty list: none read yet).
Result<bool> gather_point(InnerVisit& visit, const tree::LeafRef& leaf, bool delta, std::uint32_t position,
                          std::vector<tree::MiniColumn>& readers) {
  JoinedBatch& out = *visit.gathered;
  auto unread = [&](std::size_t i) { return !reads(visit, i) || visit.columns[i] >= leaf.columns(); };
  if (!delta && readers.empty())
    for (std::size_t i = 0; i < visit.columns.size(); ++i) {
      if (unread(i)) {
        readers.emplace_back();
        continue;
      }
      QV_TRY(tree::MiniColumn column, leaf.column(static_cast<std::size_t>(visit.columns[i])));
      readers.push_back(column);
    }
  // The inner values first, so that a failing read leaves no half-put row.
  std::vector<Datum>& inner = visit.point_values;
  inner.clear();
  for (std::size_t i = 0; i < visit.columns.size(); ++i) {
    if (unread(i)) {
      inner.push_back(Datum::null());
      continue;
    }
    Result<Datum> d = delta ? leaf.delta_value(position, static_cast<std::size_t>(visit.columns[i]))
                            : readers[i].value(position);
    if (!d) return fail(std::move(d).error());
    inner.push_back(*d);
  }
  QV_TRY_VOID(out.put(0, *visit.outer, visit.row, visit.outer_width));
  for (std::size_t i = 0; i < inner.size(); ++i)
    if (reads(visit, i)) out.put_one(visit.outer_width + i, out.held(inner[i]));
  return end_gathered_row(visit);
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

// The live rows of a leaf that is not clean whose key equals the probe.
Result<std::vector<tree::Row>> live_equal(const InnerVisit& visit, const tree::LeafRef& leaf) {
  return leaf.live_matching(visit.key, visit.key.size(), 8);
}

}  // namespace

Result<bool> push_gathered(InnerVisit& visit) {
  if (!visit.gathered || visit.gathered->empty()) return true;
  ++visit.pushes;
  QV_TRY(bool stop, visit.gathered->push_into(*visit.next));
  visit.stopped = stop;
  return !stop;
}

Result<bool> inner_leaf_matching(InnerVisit& visit, const tree::LeafRef& leaf, std::uint32_t start, std::uint32_t end) {
  if (clean(leaf)) {
    const std::uint64_t count = end > start ? end - start : 0;
    visit.matches = saturating_add(visit.matches, count);
    if (count == 0) return true;
    // One live match is enough for a semi join; a range of deleted rows is not one.
    if (visit.kind == Kind::Semi || visit.kind == Kind::Anti) return false;
    return push_range(visit, leaf, start, end);
  }
  QV_TRY(std::vector<tree::Row> rows, live_equal(visit, leaf));
  visit.matches = saturating_add(visit.matches, rows.size());
  if (rows.empty()) return true;
  if (visit.kind == Kind::Semi || visit.kind == Kind::Anti) return false;
  return push_rows(visit, rows);
}

Result<bool> inner_leaf(InnerVisit& visit, const tree::LeafRef& leaf) {
  if (clean(leaf)) {
    if (leaf.rows() == 0) return true;
    visit.matches = saturating_add(visit.matches, leaf.rows());
    if (visit.kind == Kind::Semi || visit.kind == Kind::Anti) return false;
    return push_range(visit, leaf, 0, leaf.rows());
  }
  QV_TRY(std::vector<tree::Row> rows, leaf.live());
  if (rows.empty()) return true;
  visit.matches = saturating_add(visit.matches, rows.size());
  if (visit.kind == Kind::Semi || visit.kind == Kind::Anti) return false;
  return push_rows(visit, rows);
}

Result<bool> inner_leaf_span(InnerVisit& visit, const tree::LeafRef& leaf, std::uint32_t start, std::uint32_t end) {
  if (clean(leaf)) {
    if (end <= start) return true;
    visit.matches = saturating_add(visit.matches, end - start);
    return push_range(visit, leaf, start, end);
  }
  QV_TRY(std::vector<tree::Row> rows, leaf.live());
  if (rows.empty()) return true;
  visit.matches = saturating_add(visit.matches, rows.size());
  return push_rows(visit, rows);
}

Result<std::uint64_t> live_matches(const tree::LeafRef& leaf, std::span<const Datum> key, std::uint32_t start,
                                   std::uint32_t end) {
  if (clean(leaf)) return std::uint64_t{end > start ? end - start : 0u};
  QV_TRY(std::vector<tree::Row> rows, leaf.live_matching(key, key.size(), 8));
  return std::uint64_t{rows.size()};
}

Result<bool> count_matches(InnerVisit& visit, const tree::LeafRef& leaf, std::uint32_t start, std::uint32_t end) {
  QV_TRY(std::uint64_t live, live_matches(leaf, visit.key, start, end));
  visit.matches = saturating_add(visit.matches, live);
  return visit.matches == 0;
}

Result<bool> point_match(InnerVisit& visit, const tree::LeafRef& leaf, bool delta, std::uint32_t position) {
  Batch& batch = visit.scratch;
  batch.columns.clear();
  batch.selection.reset();
  QV_TRY_VOID(outer_constants(visit, batch));
  bool through_column = false;
  if (visit.kind != Kind::Semi) {
    for (std::size_t i = 0; i < visit.columns.size(); ++i) {
      const std::uint64_t c = visit.columns[i];
      if (!reads(visit, i) || c >= leaf.columns()) {
        batch.columns.push_back(Vector::constant(Datum::null()));
      } else if (delta) {
        QV_TRY(Datum d, leaf.delta_value(position, static_cast<std::size_t>(c)));
        batch.columns.push_back(Vector::constant(d));
      } else if (leaf.has_flag(tree::leaf_flag::kExtents)) {
        QV_TRY(Datum d, leaf.value_at(tree::LivePos{tree::kSortedRow, position}, static_cast<std::size_t>(c)));
        batch.columns.push_back(Vector::constant(d));
      } else {
        QV_TRY(tree::MiniColumn column, leaf.column(static_cast<std::size_t>(c)));
        batch.columns.push_back(Vector(Vector::Column{column}));
        through_column = true;
      }
    }
  }
  if (through_column) {
    visit.selection.assign(1, position);
    batch.rows = leaf.rows();
    batch.selection = std::span<const std::uint32_t>(visit.selection);
  } else {
    batch.rows = 1;
  }
  ++visit.pushes;
  QV_TRY(bool stop, visit.next->push(batch));
  visit.stopped = stop;
  return stop;
}

Result<std::optional<bool>> outer_row_alone(InnerVisit& visit, std::uint64_t inner_width, bool matched) {
  const bool left = visit.kind == Kind::Left && !matched;
  const bool alone = (visit.kind == Kind::Semi && matched) || (visit.kind == Kind::Anti && !matched);
  if (!left && !alone) return std::optional<bool>();
  Batch batch;
  QV_TRY_VOID(outer_constants(visit, batch));
  if (left)
    for (std::uint64_t c = 0; c < inner_width; ++c) batch.columns.push_back(Vector::constant(Datum::null()));
  batch.rows = 1;
  ++visit.pushes;
  QV_TRY(bool stop, visit.next->push(batch));
  return std::optional<bool>(stop);
}

IndexNestedLoopJoin::IndexNestedLoopJoin(Kind kind, tree::PagedTree& tree, pool::Pool& pool,
                                         std::vector<expr::tree::EvalPtr> keys, bool rowid,
                                         std::vector<std::uint64_t> columns, ops::collect::SinkPtr next)
    : tree_(tree), pool_(pool), keys_(std::move(keys)), rowid_(rowid), columns_(std::move(columns)),
      next_(std::move(next)), kind_(kind) {
  visit_.columns = columns_;
  visit_.kind = kind_;
  visit_.next = next_.get();
  // Each visitor reaches the visit through one pointer, so it needs no room of its own.
  InnerVisit* v = &visit_;
  match_ = [v](const tree::LeafRef& leaf, std::uint32_t start, std::uint32_t end) {
    return v->kind == Kind::Anti || v->kind == Kind::Semi ? count_matches(*v, leaf, start, end)
                                                          : inner_leaf_matching(*v, leaf, start, end);
  };
  span_ = [v](const tree::LeafRef& leaf, std::uint32_t start, std::uint32_t end) {
    return inner_leaf_span(*v, leaf, start, end);
  };
  whole_ = [v](const tree::LeafRef& leaf) { return inner_leaf(*v, leaf); };
}

Result<bool> IndexNestedLoopJoin::push(const Batch& batch) {
  QV_TRY_VOID(budget::check());
  // The kept leaves serve the outer rows of this batch alone.
  struct LetGo {
    std::vector<KeptLeaf>& kept;
    ~LetGo() { kept.clear(); }
  } let_go{kept_};
  // One visit for every push: its lists keep their room between outer rows.
  InnerVisit& visit = visit_;
  visit.outer = &batch;
  visit.outer_width = batch.width();
  visit.stopped = false;
  std::vector<OwnedDatum>& key = key_;
  std::vector<Datum>& probe = probe_;
  key.resize(keys_.size());
  probe.resize(keys_.size());
  const bool gathers = kind_ == Kind::Inner && !range_ && !keys_.empty();
  visit.gathered = gathers ? &gathered_ : nullptr;
  if (gathers) {
    gathered_.start(batch.width() + columns_.size());
    for (std::size_t i = 0; i < columns_.size(); ++i)
      if (!reads(visit, i)) gathered_.null_column(batch.width() + i);
  }
  const std::uint64_t n = batch.logical_rows();
  const bool integers = integers_ && keys_.size() == 1;
  if (integers) integers_->run(batch);
  for (std::uint64_t r = 0; r < n; ++r) {
    visit.row = r;
    visit.matches = 0;
    bool findable = true;
    for (std::size_t k = 0; k < keys_.size(); ++k) {
      if (integers && integers_->known(r)) {
        key[k] = OwnedDatum::integer(integers_->value(r));
        probe[k] = key[k].view();
        continue;
      }
      Result<expr::tree::Computed> computed = keys_[k]->value(batch, r);
      if (!computed) {
        // The rows of the outer rows before this one go on first, and may be all that is wanted.
        QV_TRY(bool more, push_gathered(visit));
        if (!more) return true;
        return fail(std::move(computed).error());
      }
      expr::tree::Computed v = std::move(*computed);
      key[k] = std::move(v).into_owned();
      if (rowid_ && !key[k].view().is_integer()) {
        const std::optional<std::int64_t> id = rowid_key(key[k].view());
        if (id) key[k] = OwnedDatum::integer(*id);
      }
      probe[k] = key[k].view();
      if (probe[k].is_null() || (rowid_ && !probe[k].is_integer())) findable = false;
    }
    if (findable) {
      QV_TRY_VOID(visit_inner(visit, probe, batch, r));
      if (visit.stopped) return true;
      // A whole read that found no row finds none for any later outer row:
      // an inner or semi join has nothing more to give.
      if (keys_.empty() && !range_ && visit.matches == 0 && (kind_ == Kind::Inner || kind_ == Kind::Semi)) return true;
    }
    QV_TRY(std::optional<bool> pushed, outer_row_alone(visit, columns_.size(), visit.matches > 0));
    if (pushed && *pushed) return true;
  }
  QV_TRY(bool more, push_gathered(visit));
  return !more;
}

Result<bool> IndexNestedLoopJoin::visit_inner(InnerVisit& visit, std::span<const Datum> probe, const Batch& batch,
                                              std::uint64_t row) {
  visit.key = probe;
  if (range_) {
    // The span: the prefix, then each bound after it.
    std::vector<Datum> low(probe.begin(), probe.end()), high(probe.begin(), probe.end());
    std::optional<tree::SpanBound> lower, upper;
    std::array<expr::tree::Computed, 2> ends;
    for (int side = 0; side < 2; ++side) {
      const expr::tree::EvalPtr& bound = side == 0 ? range_->lower : range_->upper;
      if (!bound) continue;
      QV_TRY(ends[side], bound->value(batch, row));
      const Datum d = ends[side].get();
      if (d.is_null()) return false;
      if (range_->rowid && !d.is_integer()) continue;
      (side == 0 ? low : high).push_back(d);
    }
    if (!low.empty()) lower = tree::SpanBound{low, low.size() == probe.size() || range_->lower_inclusive};
    if (!high.empty()) upper = tree::SpanBound{high, high.size() == probe.size() || range_->upper_inclusive};
    QV_TRY_VOID(tree_.visit_span(pool_, lower, upper, span_));
    return true;
  }
  if (rowid_ && keys_.size() == 1) {
    QV_TRY_VOID(probe_point(visit, probe[0]));
    return true;
  }
  if (keys_.empty()) {
    QV_TRY_VOID(tree_.visit_leaves(pool_, whole_));
    return true;
  }
  QV_TRY_VOID(seek_equal(visit, probe));
  return true;
}

namespace {

// A kept leaf's key against the probe, over the columns both have, in the tree's key order.
std::weak_ordering kept_key_order(const tree::LeafRef& leaf, std::span<const Datum> key, std::span<const Datum> probe) {
  const std::size_t n = std::min(key.size(), probe.size());
  for (std::size_t i = 0; i < n; ++i) {
    const std::weak_ordering order = leaf.compare_column(i, key[i], probe[i]);
    if (order != 0) return order;
  }
  return std::weak_ordering::equivalent;
}

}  // namespace

std::size_t IndexNestedLoopJoin::kept_below(std::span<const Datum> probe) const {
  std::size_t lo = 0, hi = kept_.size();
  while (lo < hi) {
    const std::size_t mid = lo + (hi - lo) / 2;
    const KeptLeaf& kept = kept_[mid];
    if (kept_key_order(kept.leaf, kept.first, probe) < 0) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return lo;
}

Result<void> IndexNestedLoopJoin::seek_equal(InnerVisit& visit, std::span<const Datum> probe) {
  if (kept_pushes_ != visit.pushes) kept_.clear();
  // The equal keys lie inside a clean leaf when a smaller key comes before
  // them there and a greater one after: no other leaf can hold one. Of the
  // kept leaves, in key order, only the last whose first key is smaller may.
  if (!kept_.empty()) {
    const std::size_t below = kept_below(probe);
    if (below > 0) {
      const KeptLeaf& kept = kept_[below - 1];
      const tree::LeafRef leaf = kept.leaf;
      if (kept_key_order(leaf, kept.last, probe) > 0) {
        QV_TRY(tree::RowRange run, leaf.equal_run(probe, 8));
        if (run.start < run.end) {
          QV_TRY(bool more, match_(leaf, run.start, run.end));
          (void)more;
        }
        return {};
      }
    }
  }
  auto inside = [](const tree::LeafRef& leaf, const tree::RowRange& run) { return run.start > 0 && run.end < leaf.rows(); };
  if (keeps_leaf_) {
    const tree::KeyBytes encoded = tree_.encode_key_small(probe);
    QV_TRY(tree::LeafGuard at, tree_.descend_guard(pool_, encoded.bytes()));
    QV_TRY(tree::LeafRef parsed, tree::LeafRef::parse(at.guard.bytes()));
    const tree::LeafRef leaf = tree_.ordered(parsed);
    if (clean(leaf)) {
      QV_TRY(tree::RowRange run, leaf.equal_run(probe, 8));
      if (inside(leaf, run)) {
        QV_TRY_VOID(keep_around(visit, at, leaf, probe));
        if (run.start < run.end) {
          QV_TRY(bool more, match_(leaf, run.start, run.end));
          (void)more;
        }
        return {};
      }
    }
  }
  // A run at either end of its leaf, a leaf with changes, or keys that keep
  // no leaf: the tree's own walk.
  QV_TRY_VOID(tree_.visit_equal(pool_, probe, match_));
  return {};
}

Result<void> IndexNestedLoopJoin::keep_around(const InnerVisit& visit, tree::LeafGuard& at, const tree::LeafRef& leaf,
                                              std::span<const Datum> probe) {
  kept_pushes_ = visit.pushes;
  if (kept_.size() >= most_kept()) {
    // The one let go goes round the list, so that no leaf stays kept for good.
    kept_next_ = kept_next_ % kept_.size();
    kept_.erase(kept_.begin() + static_cast<std::ptrdiff_t>(kept_next_++));
  }
  KeptLeaf entry{std::move(at.guard), at.page, leaf, 0, 0, {}, {}, {}};
  QV_TRY(tree::KeyView view, leaf.key_view());
  for (std::size_t c = 0; c < view.key_columns; ++c) {
    QV_TRY(Datum first, leaf.value(0, c));
    QV_TRY(Datum last, leaf.value(leaf.rows() - 1, c));
    entry.first.push_back(first);
    entry.last.push_back(last);
  }
  // The probe lies inside the leaf and no kept leaf holds it: the kept
  // leaves whose first key is smaller lie wholly before the leaf.
  const std::size_t below = kept_below(probe);
  kept_.insert(kept_.begin() + static_cast<std::ptrdiff_t>(below), std::move(entry));
  return {};
}

std::size_t IndexNestedLoopJoin::most_kept() const {
  // Some pinned pages of a large pool; one of a small pool.
  constexpr std::uint64_t kMostKept = 64;
  return static_cast<std::size_t>(std::clamp<std::uint64_t>(pool_.frame_total() / 16, 1, kMostKept));
}

IndexNestedLoopJoin::KeptLeaf* IndexNestedLoopJoin::kept_over(const InnerVisit& visit, std::int64_t key) {
  if (kept_pushes_ != visit.pushes) {
    kept_.clear();
    return nullptr;
  }
  // Kept in the order of their rowids, which no two leaves share: the last
  // one starting at or below the key is the only one that may reach over it.
  auto after = std::upper_bound(kept_.begin(), kept_.end(), key,
                                [](std::int64_t k, const KeptLeaf& kept) { return k < kept.low; });
  if (after == kept_.begin()) return nullptr;
  KeptLeaf& kept = *std::prev(after);
  return key <= kept.high ? &kept : nullptr;
}

IndexNestedLoopJoin::KeptLeaf* IndexNestedLoopJoin::keep(const InnerVisit& visit, tree::LeafGuard& at,
                                                         const tree::LeafRef& leaf, std::int64_t key) {
  if (!keeps_leaf_) return nullptr;
  if (kept_pushes_ != visit.pushes) kept_.clear();
  kept_pushes_ = visit.pushes;
  // Every rowid between two that reach a leaf reaches it too, so the kept
  // spans never overlap.
  for (KeptLeaf& kept : kept_)
    if (kept.page == at.page) {
      kept.low = std::min(kept.low, key);
      kept.high = std::max(kept.high, key);
      return &kept;
    }
  std::int64_t low = key, high = key;
  if (leaf.rows() > 0 && leaf.columns() > 0) {
    Result<Datum> first = leaf.value(0, 0);
    Result<Datum> last = leaf.value(leaf.rows() - 1, 0);
    if (!first || !last || !first->is_integer() || !last->is_integer()) return nullptr;
    low = std::min(low, first->as_integer());
    high = std::max(high, last->as_integer());
  }
  if (kept_.size() >= most_kept()) {
    // The one let go goes round the list, so that no leaf stays kept for good.
    kept_next_ = kept_next_ % kept_.size();
    kept_.erase(kept_.begin() + static_cast<std::ptrdiff_t>(kept_next_++));
  }
  auto place = std::upper_bound(kept_.begin(), kept_.end(), low,
                                [](std::int64_t k, const KeptLeaf& kept) { return k < kept.low; });
  place = kept_.insert(place, KeptLeaf{std::move(at.guard), at.page, leaf, low, high, {}, {}, {}});
  return &*place;
}

Result<void> IndexNestedLoopJoin::probe_point(InnerVisit& visit, Datum key) {
  const std::span<const Datum> probe(&key, 1);
  // A kept leaf whose known rowids reach over the key serves it: the key
  // lies in no other leaf.
  KeptLeaf* kept = kept_over(visit, key.as_integer());
  std::optional<paged::PointHit> found;
  tree::LeafHit hit;
  if (kept) {
    QV_TRY(hit, tree_.hit_in(kept->leaf, probe));
  } else {
    QV_TRY(paged::PointHit point, paged::find_point(tree_, pool_, probe));
    hit = point.hit;
    kept = keep(visit, point.at, point.leaf, key.as_integer());
    if (!kept) found.emplace(std::move(point));
  }
  const tree::LeafRef leaf = kept ? kept->leaf : found->leaf;
  std::vector<tree::MiniColumn>& readers = kept ? kept->columns : visit.point_columns;
  if (!kept) readers.clear();  // they were read for another leaf
  if (hit.kind == tree::LeafHit::Kind::Absent) return {};
  visit.matches = 1;
  // A semi or anti join only needs to know the row is there.
  if (kind_ == Kind::Semi || kind_ == Kind::Anti) return {};
  const bool delta = hit.kind == tree::LeafHit::Kind::Delta;
  if (!leaf.has_flag(tree::leaf_flag::kExtents)) {
    if (visit.gathered) {
      QV_TRY(bool more, gather_point(visit, leaf, delta, hit.index, readers));
      (void)more;
      return {};
    }
    QV_TRY(bool stop, point_match(visit, leaf, delta, hit.index));
    (void)stop;
    return {};
  }
  // Values out of line go on as a batch of their own, after the rows gathered before them.
  QV_TRY(bool more, push_gathered(visit));
  if (!more) return {};
  tree::Extents extents;
  if (delta) {
    QV_TRY(extents, tree_.read_extents_delta(pool_, leaf, hit.index));
  } else {
    QV_TRY(extents, tree_.read_extents_row(pool_, leaf, hit.index));
  }
  QV_TRY(bool stop, point_match(visit, leaf.with_extents(&extents), delta, hit.index));
  (void)stop;
  return {};
}

}  // namespace qv::exec::join::loops
