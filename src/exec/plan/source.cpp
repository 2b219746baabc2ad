#include "exec/plan/source.h"

#include <algorithm>
#include <cstdint>
#include <unordered_set>
#include <utility>

#include "exec/plan/materialise.h"
#include "exec/plan/vector_search.h"
#include "exec/sort/row.h"
#include "exec/scan/point_probe.h"
#include "exec/scan/skip_scan.h"
#include "exec/scan/span_scan.h"
#include "exec/scan/entry_rowids.h"
#include "exec/scan/span_union.h"

namespace qv::exec::physical::stages {
namespace {

using ops::collect::Sink;

// Runs `body` into the head through the terms, if any, then finishes.
template <typename Body>
Result<void> through_terms(expr::tree::EvalPtr& terms, Sink& head, Body&& body) {
  if (!terms) {
    QV_TRY_VOID(body(head));
    return head.finish();
  }
  ops::row::Filter filter(std::move(terms), std::make_unique<compiled::Borrowed>(head));
  QV_TRY_VOID(body(filter));
  return filter.finish();
}

// Table rows fetched by row id and pushed up to `kBatchRows` at a time. A
// row found, sorted or delta, in a leaf holding no out-of-line values is read
// in place, only the columns the options keep, its text and blob bytes copied
// once into the batch's own store; any other row found is copied whole first.
// Columns left out read NULL, as a scan's do.
class RowidFetch {
 public:
  RowidFetch(tree::PagedTree& tree, pool::Pool& pool, const paged::ScanOptions& options, Sink& sink)
      : tree_(tree), pool_(pool), options_(options), sink_(sink) {}

  // False once the sink asked to stop.
  Result<bool> add(std::int64_t rowid) {
    if (stopped_) return false;
    pending_.push_back(rowid);
    if (pending_.size() >= kBatchRows) QV_TRY_VOID(flush());
    return !stopped_;
  }
  Result<void> flush() {
    if (stopped_ || pending_.empty()) return {};
    const std::size_t width = static_cast<std::size_t>(options_.width);
    cells_.clear();
    bytes_.clear();
    copied_.clear();
    // The rows are read in row id order, so that rows under one leaf are
    // found there without a descent each, and pushed in the order asked.
    by_rowid_.clear();
    for (std::size_t i = 0; i < pending_.size(); ++i) by_rowid_.emplace_back(pending_[i], i);
    std::ranges::sort(by_rowid_);
    first_cell_.assign(pending_.size(), kNotFound);
    std::uint64_t rows = 0;
    {
      paged::LeafFinger finger;
      for (const auto& [rowid, asked] : by_rowid_) {
        const std::size_t first = cells_.size();
        QV_TRY(bool found, read_row(finger, rowid, width));
        if (!found) continue;
        first_cell_[asked] = first;
        ++rows;
      }
    }
    pending_.clear();
    if (rows == 0 || width == 0) return {};
    // Column by column, now that the store of bytes no longer grows.
    values_.resize(width * rows);
    Batch batch;
    batch.rows = rows;
    batch.columns.reserve(width);
    for (std::size_t c = 0; c < width; ++c) {
      if (!kept(c)) {
        batch.columns.push_back(Vector::constant(Datum::null()));
        continue;
      }
      Datum* column = values_.data() + c * rows;
      std::uint64_t r = 0;
      for (const std::size_t first : first_cell_)
        if (first != kNotFound) column[r++] = cells_[first + c].datum(bytes_);
      batch.columns.push_back(Vector::values(std::span<const Datum>(column, rows)));
    }
    QV_TRY(stopped_, sink_.push(batch));
    return {};
  }

 private:
  // One value of a fetched row: a datum, or the place of its bytes in the store.
  struct Cell {
    Datum value;
    std::uint32_t at = 0;
    std::uint32_t length = 0;
    DatumKind stored = DatumKind::Null;  // Text or Blob when the bytes are in the store
    Datum datum(const ByteVec& bytes) const {
      if (stored == DatumKind::Null) return value;
      const ByteSpan span(bytes.data() + at, length);
      return stored == DatumKind::Text ? Datum::text(span) : Datum::blob(span);
    }
  };

  bool kept(std::size_t c) const { return c >= 64 || (options_.mask >> c & 1) != 0; }

  // Adds the row under the row id to the cells, `width` of them; false when there is none.
  Result<bool> read_row(paged::LeafFinger& finger, std::int64_t rowid, std::size_t width) {
    std::optional<OwnedRow> row;
    {
      QV_TRY(const paged::PointHit* hit, finger.find(tree_, pool_, rowid));
      const paged::PointHit& found = *hit;
      const tree::LeafRef& leaf = found.leaf;
      if (found.hit.kind == tree::LeafHit::Kind::Absent) return false;
      if (!leaf.has_flag(tree::leaf_flag::kExtents)) {
        const bool sorted = found.hit.kind == tree::LeafHit::Kind::Sorted;
        for (std::size_t c = 0; c < width; ++c) {
          Cell& cell = cells_.emplace_back();
          if (!kept(c) || c >= leaf.columns()) continue;
          QV_TRY(Datum v, sorted ? leaf.value(found.hit.index, c) : leaf.delta_value(found.hit.index, c));
          if (!v.has_bytes()) {
            cell.value = v;
            continue;
          }
          const ByteSpan b = v.bytes();
          cell.at = static_cast<std::uint32_t>(bytes_.size());
          cell.length = static_cast<std::uint32_t>(b.size());
          cell.stored = v.kind();
          bytes_.insert(bytes_.end(), b.begin(), b.end());
        }
        return true;
      }
      // A row with values out of line: copied from the leaf still held.
      const tree::Location::Kind kind = found.hit.kind == tree::LeafHit::Kind::Sorted ? tree::Location::Kind::Sorted
                                                                                       : tree::Location::Kind::Delta;
      QV_TRY(row, tree_.read_row_at(pool_, leaf, kind, found.hit.index));
    }
    if (!row) return false;
    if (copied_.empty()) copied_.reserve(pending_.size());  // the cells borrow these rows' values: they never move
    const OwnedRow& held = copied_.emplace_back(std::move(*row));
    for (std::size_t c = 0; c < width; ++c)
      cells_.push_back(Cell{c < held.size() && kept(c) ? held[c].view() : Datum::null()});
    return true;
  }

  tree::PagedTree& tree_;
  pool::Pool& pool_;
  paged::ScanOptions options_;
  Sink& sink_;
  static constexpr std::size_t kNotFound = SIZE_MAX;

  std::vector<std::int64_t> pending_;
  std::vector<std::pair<std::int64_t, std::size_t>> by_rowid_;  // each pending row id and its place
  std::vector<std::size_t> first_cell_;  // each pending row's first cell, kNotFound for a row not there
  std::vector<Cell> cells_;  // row after row, in the order read
  ByteVec bytes_;
  RowSet copied_;
  std::vector<Datum> values_;  // column after column
  bool stopped_ = false;
};

// The row ids of the entries a range reaches. A walk that is one of several
// keeps to its range exactly: the entries a leaf with changes pending hands
// over beside it would match another key's terms, out of its order.
// The ends' values are borrowed into `low` and `high`.
Result<void> entries_of(const EntryWalk& walk, pool::Pool& pool, const joins::KeyRange& range,
                        std::vector<std::int64_t>& rowids, std::vector<Datum>& low, std::vector<Datum>& high,
                        bool backwards = false, bool exact = false) {
  return exec::source::entry_rowids(*walk.index, pool, *walk.layout, range.lower(low), range.upper(high), rowids,
                                    backwards, exact);
}

Result<void> entries_of(const EntryWalk& walk, pool::Pool& pool, const joins::KeyRange& range,
                        std::vector<std::int64_t>& rowids, bool backwards = false, bool exact = false) {
  std::vector<Datum> low, high;
  return entries_of(walk, pool, range, rowids, low, high, backwards, exact);
}

Result<void> run_span(Source::SpanScan& scan, std::optional<std::uint64_t> cap, bool backwards, pool::Pool& pool,
                      Sink& head) {
  // A kept range's ends borrow into the room kept beside it.
  std::vector<Datum> own_low, own_high;
  std::vector<std::int64_t> own_rowids;
  const joins::KeyRange& range = scan.kept ? scan.kept->range : scan.range;
  std::vector<Datum>& low = scan.kept ? scan.kept->low : own_low;
  std::vector<Datum>& high = scan.kept ? scan.kept->high : own_high;
  return through_terms(scan.terms, head, [&](Sink& sink) -> Result<void> {
    if (scan.entries) {
      std::vector<std::int64_t>& rowids = scan.kept ? scan.kept->rowids : own_rowids;
      rowids.clear();
      QV_TRY_VOID(entries_of(*scan.entries, pool, range, rowids, low, high, backwards, true));
      if (rowids.size() == 1) {
        // One entry (an equality on a unique key, most often): its row is
        // probed as a point, read in place where it can be.
        const Datum key = Datum::integer(rowids.front());
        return paged::probe_point(*scan.tree, pool, scan.options, std::span<const Datum>(&key, 1), sink);
      }
      RowidFetch fetch(*scan.tree, pool, scan.options, sink);
      for (std::int64_t rowid : rowids) {
        QV_TRY(bool more, fetch.add(rowid));
        if (!more) return {};
      }
      return fetch.flush();
    }
    const std::optional<tree::SpanBound> lower = range.lower(low);
    const std::optional<tree::SpanBound> upper = range.upper(high);
    QV_TRY(bool stopped, backwards ? paged::reverse_scan(*scan.tree, pool, scan.options, lower, upper, cap, sink)
                                   : paged::span_scan(*scan.tree, pool, scan.options, lower, upper, sink));
    (void)stopped;
    return {};
  });
}

Result<void> run_key_set(Source::KeySet& set, pool::Pool& pool, Sink& head) {
  return through_terms(set.terms, head, [&](Sink& sink) -> Result<void> {
    if (set.entries) {
      // Each key is a prefix of the index's entries: every entry under it.
      RowidFetch fetch(*set.tree, pool, paged::ScanOptions{set.width}, sink);
      std::vector<std::int64_t> rowids;
      for (const OwnedRow& key : set.keys) {
        joins::KeyRange prefix;
        prefix.start = key;
        prefix.end = key;
        rowids.clear();
        QV_TRY_VOID(entries_of(*set.entries, pool, prefix, rowids, false, true));
        for (std::int64_t rowid : rowids) {
          QV_TRY(bool more, fetch.add(rowid));
          if (!more) return {};
        }
      }
      return fetch.flush();
    }
    RowSet found;
    for (const OwnedRow& key : set.keys) {
      const std::vector<Datum> borrowed = tree::datum::borrow_row(key);
      QV_TRY(std::optional<OwnedRow> row, set.tree->point(pool, borrowed));
      if (!row) continue;
      row->resize(set.width);
      found.push_back(std::move(*row));
    }
    QV_TRY(bool stopped, ops::collect::emit_rows(found, sink));
    (void)stopped;
    return {};
  });
}

Result<void> run_range_union(Source::RangeUnion& ranges, pool::Pool& pool, Sink& head) {
  return through_terms(ranges.terms, head, [&](Sink& sink) -> Result<void> {
    if (ranges.entries) {
      // Range after range; a row two ranges reach comes with the first.
      RowidFetch fetch(*ranges.tree, pool, ranges.options, sink);
      std::unordered_set<std::int64_t> seen;
      std::vector<std::int64_t> rowids;
      for (const joins::KeyRange& range : ranges.ranges) {
        rowids.clear();
        QV_TRY_VOID(entries_of(*ranges.entries, pool, range, rowids, false, true));
        for (std::int64_t rowid : rowids) {
          if (!seen.insert(rowid).second) continue;
          QV_TRY(bool more, fetch.add(rowid));
          if (!more) return {};
        }
      }
      return fetch.flush();
    }
    std::vector<std::vector<Datum>> keys(2 * ranges.ranges.size());  // the ends' values, borrowed by the walk
    std::vector<exec::source::SpanEnds> ends;
    for (std::size_t i = 0; i < ranges.ranges.size(); ++i)
      ends.push_back({ranges.ranges[i].lower(keys[2 * i]), ranges.ranges[i].upper(keys[2 * i + 1])});
    return exec::source::push_span_union(*ranges.tree, pool, ranges.options, ends, sink);
  });
}

Result<void> run_or_union(Source::OrUnion& arms, pool::Pool& pool, Sink& head) {
  std::vector<std::int64_t> rowids = std::move(arms.seeks.points);
  for (const joins::IndexRange& range : arms.seeks.ranges)
    QV_TRY_VOID(entries_of(EntryWalk{range.tree, range.layout}, pool, range.range, rowids));
  std::ranges::sort(rowids);
  rowids.erase(std::unique(rowids.begin(), rowids.end()), rowids.end());
  RowidFetch fetch(*arms.tree, pool, paged::ScanOptions{arms.width}, head);
  for (std::int64_t rowid : rowids) {
    QV_TRY(bool more, fetch.add(rowid));
    if (!more) break;
  }
  QV_TRY_VOID(fetch.flush());
  return head.finish();
}

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

}  // namespace

Result<void> Source::run(pool::Pool* pool, ops::collect::Sink& head) {
  const bool reads_tree = !std::holds_alternative<Rows>(form) && !std::holds_alternative<VirtualTable>(form) &&
                          !std::holds_alternative<ConstantRows>(form);
  if (reads_tree && !pool) return fail(refusal("this source reads a tree no attached database holds"));
  return std::visit(
      Overloaded{
          [&](FullScan& scan) -> Result<void> {
            return through_terms(scan.terms, head, [&](Sink& sink) -> Result<void> {
              QV_TRY(bool stopped, paged::scan(*scan.tree, *pool, scan.options, sink));
              (void)stopped;
              return {};
            });
          },
          [&](SpanScan& scan) { return run_span(scan, std::nullopt, false, *pool, head); },
          [&](ReverseScan& scan) { return run_span(scan.span, scan.cap, true, *pool, head); },
          [&](SkipScan& scan) -> Result<void> {
            QV_TRY_VOID(paged::skip_scan(*scan.tree, *pool, scan.prefix, head));
            return head.finish();
          },
          [&](PointProbe& probe) -> Result<void> {
            const Datum key = Datum::integer(probe.rowid);
            QV_TRY_VOID(paged::probe_point(*probe.tree, *pool, probe.options, std::span<const Datum>(&key, 1), head));
            return head.finish();
          },
          [&](KeySet& set) { return run_key_set(set, *pool, head); },
          [&](RangeUnion& ranges) { return run_range_union(ranges, *pool, head); },
          [&](OrUnion& arms) { return run_or_union(arms, *pool, head); },
          [&](VectorSearch& search) -> Result<void> {
            QV_TRY(RowSet found, exec::chain::rows_by_rowid(*search.tree, *pool, search.width, search.candidates));
            QV_TRY(bool stopped, ops::collect::emit_rows(found, head));
            (void)stopped;
            return head.finish();
          },
          [&](Rows& rows) -> Result<void> {
            QV_TRY(bool stopped, ops::collect::emit_rows(rows.rows, head));
            (void)stopped;
            return head.finish();
          },
          [&](VirtualTable& table) {
            return exec::chain::run_held_stage(*table.plan, *table.catalog, *table.params, table.stage, head);
          },
          [&](ConstantRows& rows) -> Result<void> {
            if (rows.count > 0) {
              QV_TRY(bool stopped, head.push(Batch{{}, rows.count, std::nullopt}));
              (void)stopped;
            }
            return head.finish();
          },
      },
      form);
}

}  // namespace qv::exec::physical::stages
