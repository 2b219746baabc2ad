#include "exec/plan/source.h"

#include <algorithm>
#include <unordered_set>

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

// Table rows fetched by row id, `kBatchRows` at a time, until the sink asks to stop.
class RowidFetch {
 public:
  RowidFetch(tree::PagedTree& tree, pool::Pool& pool, std::uint64_t width, Sink& sink)
      : tree_(tree), pool_(pool), width_(width), sink_(sink) {}

  // False once the sink asked to stop.
  Result<bool> add(std::int64_t rowid) {
    if (stopped_) return false;
    pending_.push_back(rowid);
    if (pending_.size() >= kBatchRows) QV_TRY_VOID(flush());
    return !stopped_;
  }
  Result<void> flush() {
    if (stopped_ || pending_.empty()) return {};
    QV_TRY(RowSet found, exec::chain::rows_by_rowid(tree_, pool_, width_, pending_));
    pending_.clear();
    QV_TRY(stopped_, ops::collect::emit_rows(found, sink_));
    return {};
  }
  bool stopped() const { return stopped_; }

 private:
  tree::PagedTree& tree_;
  pool::Pool& pool_;
  std::uint64_t width_;
  Sink& sink_;
  std::vector<std::int64_t> pending_;
  bool stopped_ = false;
};

// The row ids of the entries a range reaches. A walk that is one of several
// keeps to its range exactly: the entries a leaf with changes pending hands
// over beside it would match another key's terms, out of its order.
Result<void> entries_of(const EntryWalk& walk, pool::Pool& pool, const joins::KeyRange& range,
                        std::vector<std::int64_t>& rowids, bool backwards = false, bool exact = false) {
  std::vector<Datum> low, high;
  return exec::source::entry_rowids(*walk.index, pool, *walk.layout, range.lower(low), range.upper(high), rowids,
                                    backwards, exact);
}

Result<void> run_span(Source::SpanScan& scan, std::optional<std::uint64_t> cap, bool backwards, pool::Pool& pool,
                      Sink& head) {
  return through_terms(scan.terms, head, [&](Sink& sink) -> Result<void> {
    if (scan.entries) {
      std::vector<std::int64_t> rowids;
      QV_TRY_VOID(entries_of(*scan.entries, pool, scan.range, rowids, backwards));
      RowidFetch fetch(*scan.tree, pool, scan.options.width, sink);
      for (std::int64_t rowid : rowids) {
        QV_TRY(bool more, fetch.add(rowid));
        if (!more) return {};
      }
      return fetch.flush();
    }
    std::vector<Datum> low, high;
    const std::optional<tree::SpanBound> lower = scan.range.lower(low);
    const std::optional<tree::SpanBound> upper = scan.range.upper(high);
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
      RowidFetch fetch(*set.tree, pool, set.width, sink);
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
      RowidFetch fetch(*ranges.tree, pool, ranges.options.width, sink);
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
  RowidFetch fetch(*arms.tree, pool, arms.width, head);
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
            const std::vector<Datum> key = tree::datum::borrow_row(probe.key);
            QV_TRY_VOID(paged::probe_point(*probe.tree, *pool, probe.options, key, head));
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
