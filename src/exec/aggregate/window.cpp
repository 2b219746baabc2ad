/*
 * Computes window calls over rows collected in full: Window buffers its input, and finish appends
 * one value per call to every row. compute_values takes the calls one by one, cuts the rows into
 * partitions and fills a grid by window functions, a sliding or growing accumulator, or a new
 * accumulator for each row. Partitions and peer groups are found by comparing rows in sequence, so
 * the input must already be ordered by partition keys, then order keys. Row numbers are indexes
 * into the whole input; partitions and peer groups exclude their end, while frames include their
 * last row.
 */
#include "exec/aggregate/window.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "exec/errors.h"
#include "exec/expr/tree.h"
#include "scalar/window.h"
#include "tree/types.h"
#include "value/cast.h"

namespace qv::exec::window {
namespace {

using aggregate::Accumulator;
using aggregate::KindCode;

// Reading past the rows or past a row's columns gives NULL, so callers pass column numbers on
// without checking them.
Datum at(std::span<const OwnedRow> rows, std::uint64_t r, std::uint64_t c) {
  if (r >= rows.size() || c >= rows[r].size()) return Datum::null();
  return rows[r][c].view();
}

// NULL 0; integers as they are; reals truncated and saturated (NaN 0); text and blob through the cast.
std::int64_t integer_of(const Datum& d) {
  switch (d.kind()) {
    case DatumKind::Null: return 0;
    case DatumKind::Integer: return d.as_integer();
    case DatumKind::Real: {
      const double x = d.as_real();
      if (std::isnan(x)) return 0;
      // As a double this limit rounds up to 2^63, so the test catches every large real that the
      // cast below could not represent.
      if (x >= 9223372036854775807.0) return std::numeric_limits<std::int64_t>::max();
      if (x <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
      return static_cast<std::int64_t>(x);
    }
    default: return cast::integer_value(expr::value_of(d));
  }
}

// A FILTER condition holds as WHERE would have it.
bool holds(const Datum& d) { return expr::truth(d).value_or(false); }

// Two NULLs count as the same here, unlike under SQL's equals sign, so rows with NULL keys share
// one partition or peer group.
bool same(const Collation& c, const Datum& a, const Datum& b) {
  if (a.is_null() || b.is_null()) return a.is_null() && b.is_null();
  return tree::types::compare_under(c, a, b) == 0;
}

// Each partition runs from its first row for as long as the following rows match that row's keys.
// With no partition keys the match always holds and all rows form one partition; with no rows the
// result is empty.
std::vector<WindowPartition> partitions(std::span<const OwnedRow> rows, const WindowSpec& spec,
                                        const WindowAggregate& call) {
  std::vector<WindowPartition> out;
  const std::uint64_t n = rows.size();
  for (std::uint64_t s = 0; s < n;) {
    std::uint64_t e = s + 1;
    while (e < n && std::ranges::all_of(spec.partition_keys, [&](const auto& key) {
             return same(key.second, at(rows, e, key.first), at(rows, s, key.first));
           }))
      ++e;
    WindowPartition p;
    p.start = s;
    p.end = e;
    // Until order keys split it, the whole partition is one peer group, which is also the final
    // answer for a call without ORDER BY.
    p.peers.assign(e - s, {s, e});
    if (!call.order_keys.empty()) {
      std::uint64_t group = s;
      // Gives every row of the finished group the same bounds, stored relative to the partition's
      // start. With a partition of rows 10 to 13 and keys 5, 5, 7, 7, close(12) writes {10, 12}
      // for rows 10 and 11, and close(14) writes {12, 14} for the other two.
      auto close = [&](std::uint64_t end) {
        for (std::uint64_t r = group; r < end; ++r) p.peers[r - s] = {group, end};
        group = end;
      };
      // Stopping one row early keeps the comparison with the next row inside the partition.
      for (std::uint64_t k = s; k + 1 < e; ++k) {
        const bool peers = std::ranges::all_of(call.order_keys, [&](const WindowOrderKey& key) {
          return same(key.collation, at(rows, k, key.column), at(rows, k + 1, key.column));
        });
        if (!peers) close(k + 1);
      }
      // The last group has no differing row behind it, so it is closed here.
      close(e);
    }
    out.push_back(std::move(p));
    s = e;
  }
  return out;
}

std::pair<std::uint64_t, std::uint64_t> peers_of(const WindowPartition& p, std::uint64_t j) {
  if (j < p.start || j >= p.end) return {j, j + 1};
  return p.peers[j - p.start];
}

// There is one entry per row, not per group: from row 0, a group of two rows followed by a single
// row gives 2, 2, 3.
std::vector<std::uint64_t> peer_ends(const WindowPartition& p) {
  std::vector<std::uint64_t> ends;
  ends.reserve(p.peers.size());
  for (const auto& [first, end] : p.peers) ends.push_back(end);
  return ends;
}

// The key a RANGE offset measures from: numbers as reals; none for anything else.
std::optional<double> range_key(const Datum& d) {
  if (d.is_integer()) return static_cast<double>(d.as_integer());
  if (d.is_real() && !std::isnan(d.as_real())) return d.as_real();
  return std::nullopt;
}

// Finds where a RANGE offset lands: for a frame's start the first row whose key has reached the
// target, for its end the last row whose key has not gone past it. The flag is false when there is
// no such row, and the frame is then empty.
std::pair<bool, std::uint64_t> range_offset(std::span<const OwnedRow> rows, const WindowPartition& p, std::uint64_t j,
                                            double offset, bool preceding, bool is_start,
                                            const std::optional<WindowOrderKey>& order) {
  const auto [first, end] = peers_of(p, j);
  const std::uint64_t last = p.end - 1;
  const bool descending = order && order->descending;
  double key = 0.0;
  if (order) {
    const std::optional<double> k = range_key(at(rows, j, order->column));
    // A key that is not a number has no distance to measure, so the bound falls back to the edge
    // of the row's own peer group.
    if (!k) return {true, is_start ? first : end - 1};
    key = *k;
  }
  // Preceding means towards smaller keys in ascending order and towards larger ones in descending
  // order. From key 10, 3 PRECEDING aims at 7 ascending and 13 descending; 3 FOLLOWING aims at 13
  // and 7.
  const double d = preceding == descending ? offset : -offset;
  const double t = key + d;
  // Without a sort key each row's key counts as 0, so the bound takes in the whole partition or
  // nothing: a start at 3 PRECEDING has target -3 and begins at p.start, while a start at 3
  // FOLLOWING has target 3 and finds no row.
  if (!order) {
    if (is_start) return {descending ? t >= 0 : t <= 0, p.start};
    return {descending ? t <= 0 : t >= 0, last};
  }
  // A NULL key sorts before every value or after it; which, the rows' order
  // says: NULLs ahead of the partition's first value lie before any target,
  // NULLs behind its last value after it.
  auto value = [&](std::uint64_t r) -> std::optional<double> {
    const Datum v = at(rows, r, order->column);
    if (v.is_null()) return std::nullopt;
    if (v.is_integer()) return static_cast<double>(v.as_integer());
    // NaN and values that are not numbers rank above every finite target, so they stay comparable
    // without an error.
    if (v.is_real()) return std::isnan(v.as_real()) ? INFINITY : v.as_real();
    return INFINITY;
  };
  if (is_start) {
    // Once a value has been seen, a NULL means the rows have passed all values, so the frame
    // starts there; NULLs before the first value are skipped. For ascending keys 1, 4, 6 and
    // target 3, the row with 4 is returned.
    bool valued = false;
    for (std::uint64_t r = p.start; r < p.end; ++r) {
      const auto v = value(r);
      if (!v) {
        if (valued) return {true, r};
        continue;
      }
      valued = true;
      if (descending ? *v <= t : *v >= t) return {true, r};
    }
    return {false, 0};
  }
  bool valued = false;
  // The test comes before the decrement, so the body sees p.end - 1 down to p.start and the
  // unsigned counter does no harm when p.start is 0.
  for (std::uint64_t r = p.end; r-- > p.start;) {
    const auto v = value(r);
    if (!v) {
      // This mirrors the start: walking backwards, NULLs behind the values are skipped and a NULL
      // ahead of them ends the search. Keys 1, 4, 6 with target 5 give the row with 4.
      if (valued) return {true, r};
      continue;
    }
    valued = true;
    if (descending ? *v >= t : *v <= t) return {true, r};
  }
  return {false, 0};
}

// A RANGE offset is measured on a single column, so just the first order key is handed on.
std::optional<WindowOrderKey> order_access(const WindowAggregate& call) {
  if (call.order_keys.empty()) return std::nullopt;
  return call.order_keys.front();
}

// The offset is read from row j itself, so it can differ from row to row; other kinds of bound
// give 0.
std::int64_t offset_at(std::span<const OwnedRow> rows, const FrameBound& bound, std::uint64_t j) {
  return bound.kind == FrameBound::Offset ? integer_of(at(rows, j, bound.offset_column)) : 0;
}

// The frame as an inclusive range before exclusion; none when empty.
std::optional<std::pair<std::uint64_t, std::uint64_t>> frame_span(std::span<const OwnedRow> rows,
                                                                   const WindowAggregate& call,
                                                                   const WindowPartition& p, std::uint64_t j) {
  const std::optional<WindowOrderKey> order = order_access(call);
  const auto s = frame_bound(rows, p, j, call.unit, call.start, true, order);
  const auto e = frame_bound(rows, p, j, call.unit, call.end, false, order);
  // The two bounds are worked out separately and may cross: at row 5, a frame from 2 FOLLOWING to
  // 1 FOLLOWING runs from 7 to 6 and is empty.
  if (!s.first || !e.first || s.second > e.second) return std::nullopt;
  return std::pair{s.second, e.second};
}

Datum argument(std::span<const OwnedRow> rows, const WindowAggregate& call, std::size_t i, std::uint64_t r) {
  return i < call.arguments.size() ? at(rows, r, call.arguments[i]) : Datum::null();
}

bool passes(std::span<const OwnedRow> rows, const WindowAggregate& call, std::uint64_t r) {
  return !call.filter || holds(at(rows, r, *call.filter));
}

Accumulator fresh(const WindowAggregate& call) {
  return call.distinct ? Accumulator::distinct(call.kind, call.collation, call.collation)
                       : Accumulator(call.kind, call.collation);
}

void feed(Accumulator& a, std::span<const OwnedRow> rows, const WindowAggregate& call, std::uint64_t r) {
  if (!passes(rows, call, r)) return;
  if (call.kind.code == KindCode::JsonGroupArray || call.kind.code == KindCode::JsonGroupObject) {
    // Every row goes in, NULLs too, with its arguments together.
    OwnedRow values;
    for (std::size_t i = 0; i < call.arguments.size(); ++i)
      values.push_back(OwnedDatum::from_datum(argument(rows, call, i, r)));
    a.push_values_marked(std::move(values), call.json_arguments);
    return;
  }
  // A count passes over NULLs, so a call without arguments pushes a 1 to have the row counted.
  a.push(call.arguments.empty() ? Datum::integer(1) : argument(rows, call, 0, r));
}

// Builds the value from nothing for row j. This handles exclusion, DISTINCT and any frame shape,
// at the price of reading the whole frame again for each row.
Result<OwnedDatum> aggregate_by_rows(std::span<const OwnedRow> rows, const WindowAggregate& call,
                                     const WindowPartition& p, std::uint64_t j) {
  Accumulator a = fresh(call);
  for (std::uint64_t r : frame_rows(rows, call, p, j)) feed(a, rows, call, r);
  return a.finish();
}

DbError ntile_error() { return errors::engine_error("argument of ntile must be a positive integer"); }

// `dense_rank` is the number of peer groups of the partition up to row j's.
Result<OwnedDatum> window_function(std::span<const OwnedRow> rows, const WindowAggregate& call,
                                   const WindowPartition& p, std::uint64_t j, std::span<const std::uint64_t> ends,
                                   std::int64_t dense_rank) {
  using F = sql::WindowFunction;
  const auto [first, end] = peers_of(p, j);
  const std::uint64_t size = p.end - p.start;
  const std::size_t argc = call.arguments.size();
  switch (call.function) {
    case F::RowNumber: return OwnedDatum::integer(static_cast<std::int64_t>(j - p.start + 1));
    // Rank is the position of the first peer, so ties share it and the next group skips ahead:
    // groups of two rows and one row get 1, 1, 3.
    case F::Rank: return OwnedDatum::integer(static_cast<std::int64_t>(first - p.start + 1));
    case F::DenseRank: return OwnedDatum::integer(dense_rank);
    case F::PercentRank:
      // A partition of one row would divide by zero below.
      if (size < 2) return OwnedDatum::real(0.0);
      return OwnedDatum::real(static_cast<double>(first - p.start) / static_cast<double>(size - 1));
    // Counts the rows up to the end of the peer group: in a partition of three, two tied first
    // rows both get 2/3 and the last row gets 1.
    case F::CumeDist: return OwnedDatum::real(static_cast<double>(end - p.start) / static_cast<double>(size));
    case F::Ntile: {
      if (argc == 0) return OwnedDatum::null();
      const ::qv::window::PartitionView view{p.start, p.end, ends};
      const std::optional<std::uint64_t> bucket = ::qv::window::ntile(view, j, integer_of(argument(rows, call, 0, j)));
      if (!bucket) return fail(ntile_error());
      return OwnedDatum::integer(static_cast<std::int64_t>(*bucket));
    }
    case F::Lag:
    case F::Lead: {
      if (argc == 0) return OwnedDatum::null();
      const std::int64_t offset = argc >= 2 ? integer_of(argument(rows, call, 1, j)) : 1;
      std::int64_t target = 0;
      const auto here = static_cast<std::int64_t>(j);
      const bool overflow = call.function == F::Lag ? __builtin_sub_overflow(here, offset, &target)
                                                    : __builtin_add_overflow(here, offset, &target);
      // An overflowing target is treated like one outside the partition. The default comes from
      // the current row, while a found value comes from the target row: lag by 2 on a partition's
      // second row gives the third argument as that second row has it, or NULL without one. A
      // negative offset reverses the direction.
      if (overflow || target < static_cast<std::int64_t>(p.start) || target >= static_cast<std::int64_t>(p.end))
        return argc >= 3 ? OwnedDatum::from_datum(argument(rows, call, 2, j)) : OwnedDatum::null();
      return OwnedDatum::from_datum(argument(rows, call, 0, static_cast<std::uint64_t>(target)));
    }
    case F::FirstValue:
    case F::LastValue:
    case F::NthValue: {
      if (argc == 0) return OwnedDatum::null();
      if (call.exclude == 0) {
        // Without exclusion the frame is a plain range of rows.
        const auto span = frame_span(rows, call, p, j);
        if (call.function == F::FirstValue || call.function == F::LastValue) {
          if (!span) return OwnedDatum::null();
          return OwnedDatum::from_datum(
              argument(rows, call, 0, call.function == F::FirstValue ? span->first : span->second));
        }
        if (argc < 2 || argument(rows, call, 1, j).is_null() || !span) return OwnedDatum::null();
        const std::int64_t nth = integer_of(argument(rows, call, 1, j));
        // Positions count from 1: a frame of rows 4 to 8 holds five, so 5 reads row 8 and 6 gives
        // NULL. Zero must be refused first, since it would read the row ahead of the frame.
        if (nth <= 0 || static_cast<std::uint64_t>(nth) > span->second - span->first + 1) return OwnedDatum::null();
        return OwnedDatum::from_datum(argument(rows, call, 0, span->first + static_cast<std::uint64_t>(nth) - 1));
      }
      // Exclusion leaves gaps, so positions are counted in the list of remaining rows, not by
      // arithmetic on the bounds.
      const std::vector<std::uint64_t> frame = frame_rows(rows, call, p, j);
      if (call.function == F::FirstValue)
        return frame.empty() ? OwnedDatum::null() : OwnedDatum::from_datum(argument(rows, call, 0, frame.front()));
      if (call.function == F::LastValue)
        return frame.empty() ? OwnedDatum::null() : OwnedDatum::from_datum(argument(rows, call, 0, frame.back()));
      if (argc < 2 || argument(rows, call, 1, j).is_null()) return OwnedDatum::null();
      const std::int64_t nth = integer_of(argument(rows, call, 1, j));
      if (nth <= 0 || static_cast<std::uint64_t>(nth) > frame.size()) return OwnedDatum::null();
      return OwnedDatum::from_datum(argument(rows, call, 0, frame[static_cast<std::size_t>(nth - 1)]));
    }
    case F::None: break;
  }
  return fail(errors::internal("a window call names no window function"));
}

// sum, total and avg over frames that move: rows leaving are pulled, rows
// entering pushed. Without exclusion a frame is a range of rows, so what
// left and what entered are ranges too.
Result<void> sliding(std::span<const OwnedRow> rows, const WindowAggregate& call, const WindowPartition& p,
                     std::vector<OwnedDatum>& grid, std::size_t calls, std::size_t c) {
  if (call.arguments.empty()) return {};
  // Made without DISTINCT, which compute_values keeps away from here: pulling one of two equal
  // values could not tell that the other is still in the frame.
  Accumulator a(call.kind, call.collation);
  auto each = [&](std::uint64_t from, std::uint64_t to, bool push) {  // rows from..to inclusive
    // The second test ends the loop before r could wrap to 0 if the range reached the largest
    // number.
    for (std::uint64_t r = from; r <= to && r != UINT64_MAX; ++r) {
      if (!passes(rows, call, r)) continue;
      if (push)
        a.push(argument(rows, call, 0, r));
      else
        a.pull(argument(rows, call, 0, r));
    }
  };
  std::optional<std::pair<std::uint64_t, std::uint64_t>> previous;
  for (std::uint64_t j = p.start; j < p.end; ++j) {
    const auto frame = frame_span(rows, call, p, j);
    if (previous) {
      const auto [ps, pe] = *previous;
      if (!frame) {
        // The frame became empty, so everything held is taken out; previous then becomes none, and
        // the next frame with rows is pushed whole.
        each(ps, pe, false);
      } else {
        const auto [s, e] = *frame;
        // Moving from rows 2..5 to 4..8 pulls 2..3 and pushes 6..8, leaving 4..5 alone. The min
        // and max calls keep each range inside its own frame when the two do not overlap: from
        // 2..3 to 6..7, rows 4 and 5 are never touched. Each subtraction of 1 follows a test that
        // its operand is above another row number, so it cannot wrap below 0.
        if (s > ps) each(ps, std::min(pe, s - 1), false);
        if (e < pe) each(std::max(ps, e + 1), pe, false);
        if (s < ps) each(s, std::min(e, ps - 1), true);
        if (e > pe) each(std::max(s, pe + 1), e, true);
      }
    } else if (frame) {
      each(frame->first, frame->second, true);
    }
    // The result is taken after every row while the same accumulator goes on to the next frame.
    QV_TRY(grid[j * calls + c], a.finish());
    previous = frame;
  }
  return {};
}

// Frames that start at the partition's first row and exclude nothing only
// grow: one accumulator takes each row as it enters. A frame that shrinks
// (which the bounds here do not make) is computed from scratch.
Result<void> growing(std::span<const OwnedRow> rows, const WindowAggregate& call, const WindowPartition& p,
                     std::vector<OwnedDatum>& grid, std::size_t calls, std::size_t c) {
  Accumulator a = fresh(call);
  // The next row the accumulator has not taken; everything from p.start up to it is already in.
  std::uint64_t fed = p.start;
  for (std::uint64_t j = p.start; j < p.end; ++j) {
    const auto span = frame_span(rows, call, p, j);
    // One past the frame's last row. An empty frame gives p.start, so as long as nothing has been
    // fed the untouched accumulator supplies the result.
    const std::uint64_t until = span ? span->second + 1 : p.start;
    // Rows already fed are not taken back out, so such a frame is computed apart, leaving the
    // accumulator and fed as they were for later rows.
    if (until < fed || (span && span->first != p.start)) {
      QV_TRY(grid[j * calls + c], aggregate_by_rows(rows, call, p, j));
      continue;
    }
    // Each row enters once, however many frames contain it. With keys 5, 5, 7 and a frame ending
    // at the current peer group, the three steps feed two rows, none and one.
    for (; fed < until; ++fed) feed(a, rows, call, fed);
    QV_TRY(grid[j * calls + c], a.finish());
  }
  return {};
}

}  // namespace

// Turns one edge of a frame into a row number within the partition; a false flag means that the
// edge makes the frame empty. Unit 0 counts rows, unit 1 measures the sort key, and any other unit
// counts peer groups.
std::pair<bool, std::uint64_t> frame_bound(std::span<const OwnedRow> rows, const WindowPartition& p, std::uint64_t j,
                                           std::uint8_t unit, const FrameBound& bound, bool is_start,
                                           std::optional<WindowOrderKey> order) {
  const std::uint64_t last = p.end - 1;
  const auto [first, end] = peers_of(p, j);
  switch (bound.kind) {
    case FrameBound::UnboundedPreceding: return {true, p.start};
    case FrameBound::UnboundedFollowing: return {true, last};
    case FrameBound::CurrentRow:
      // Only when counting rows is the current row taken alone; otherwise the edge widens to the
      // first or last of its peers.
      if (unit == 0) return {true, j};
      return {true, is_start ? first : end - 1};
    default: break;
  }
  const std::int64_t offset = offset_at(rows, bound, j);
  if (unit == 0) {
    const auto here = static_cast<std::int64_t>(j);
    std::int64_t v = 0;
    // An overflowing sum is pinned to the limit it was heading for: at row 5, an offset of the
    // largest integer FOLLOWING becomes that integer, so a frame's end then clamps to the last
    // row.
    if (bound.preceding ? __builtin_sub_overflow(here, offset, &v) : __builtin_add_overflow(here, offset, &v))
      v = (bound.preceding ? offset > 0 : offset < 0) ? std::numeric_limits<std::int64_t>::min()
                                                      : std::numeric_limits<std::int64_t>::max();
    // A start behind the partition or an end ahead of it leaves no rows; any other overshoot is
    // clamped. With rows 0 to 4, 3 PRECEDING at row 1 gives -2: as a start it becomes 0, as an end
    // it empties the frame. These tests must precede the clamp, which would hide the difference.
    if (is_start && v > static_cast<std::int64_t>(last)) return {false, 0};
    if (!is_start && v < static_cast<std::int64_t>(p.start)) return {false, 0};
    const std::int64_t clamped = std::clamp(v, static_cast<std::int64_t>(p.start), static_cast<std::int64_t>(last));
    return {true, static_cast<std::uint64_t>(clamped)};
  }
  if (unit == 1) {
    // A RANGE offset measures the sort key, so it may be a fraction.
    const Datum written = at(rows, j, bound.offset_column);
    // A real offset is used as written, because the integer form would cut 0.5 to 0.
    const double measure = written.is_real() ? written.as_real() : static_cast<double>(offset);
    return range_offset(rows, p, j, measure, bound.preceding, is_start, order);
  }
  const std::vector<std::uint64_t> ends = peer_ends(p);
  const ::qv::window::PartitionView view{p.start, p.end, ends};
  const std::optional<std::uint64_t> row = ::qv::window::group_bound(view, j, offset, bound.preceding, is_start);
  if (!row) return {false, 0};
  return {true, *row};
}

std::vector<std::uint64_t> frame_rows(std::span<const OwnedRow> rows, const WindowAggregate& call,
                                      const WindowPartition& p, std::uint64_t j) {
  std::vector<std::uint64_t> out;
  const auto span = frame_span(rows, call, p, j);
  if (!span) return out;
  const auto [first, end] = peers_of(p, j);
  for (std::uint64_t r = span->first; r <= span->second; ++r) {
    const bool peer = r >= first && r < end;
    // Exclusion 1 drops the current row, 2 its whole peer group, and 3 its peers but not the row
    // itself. For frame 0..4 at row 2 with peers 1..3, they leave 0, 1, 3, 4, then 0, 4, then 0,
    // 2, 4.
    if ((call.exclude == 1 && r == j) || (call.exclude == 2 && peer) || (call.exclude == 3 && peer && r != j))
      continue;
    out.push_back(r);
  }
  return out;
}

Result<std::vector<OwnedDatum>> compute_values(std::span<const OwnedRow> rows, const WindowSpec& spec, Method method) {
  const std::size_t calls = spec.calls.size();
  // The grid is laid out row by row, so call c of row j sits at j * calls + c: with three calls,
  // call 1 of row 2 is cell 7. The loops below fill it one call at a time.
  std::vector<OwnedDatum> grid(rows.size() * calls);
  for (std::size_t c = 0; c < calls; ++c) {
    const WindowAggregate& call = spec.calls[c];
    // The partitions are cut again for each call because the peer groups inside them depend on
    // that call's order keys.
    for (const WindowPartition& p : partitions(rows, spec, call)) {
      if (call.kind.code == KindCode::Window) {
        const std::vector<std::uint64_t> ends = peer_ends(p);
        std::int64_t dense_rank = 0;
        for (std::uint64_t j = p.start; j < p.end; ++j) {
          // A row that opens its peer group raises the rank, so keys 5, 5, 7 get 1, 1, 2. This
          // needs the rows visited in order and the count raised before the function reads it.
          if (peers_of(p, j).first == j) ++dense_rank;
          QV_TRY(grid[j * calls + c], window_function(rows, call, p, j, ends, dense_rank));
        }
        continue;
      }
      const bool summed = call.kind.code == KindCode::Sum || call.kind.code == KindCode::Total ||
                          call.kind.code == KindCode::Avg;
      const bool unbounded = call.start.kind == FrameBound::UnboundedPreceding;
      // Sliding needs a contiguous frame and values that can be taken out one by one, hence no
      // exclusion and no DISTINCT. It is chosen whatever the method; just the growing path below
      // asks for Fastest.
      if (summed && !unbounded && call.exclude == 0 && !call.distinct) {
        QV_TRY_VOID(sliding(rows, call, p, grid, calls, c));
      } else if (unbounded && call.exclude == 0 && method == Method::Fastest) {
        QV_TRY_VOID(growing(rows, call, p, grid, calls, c));
      } else {
        // What is left, such as min or max over a moving start, or any aggregate with exclusion,
        // is computed afresh for each row.
        for (std::uint64_t j = p.start; j < p.end; ++j) {
          QV_TRY(grid[j * calls + c], aggregate_by_rows(rows, call, p, j));
        }
      }
    }
  }
  return grid;
}

Result<RowSet> compute(std::span<const OwnedRow> rows, const WindowSpec& spec) {
  QV_TRY(std::vector<OwnedDatum> grid, compute_values(rows, spec));
  const std::size_t calls = spec.calls.size();
  RowSet out;
  out.reserve(rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    OwnedRow row = rows[i];
    // Values are appended in call order behind the input columns. Each grid cell is read once, so
    // it can be moved out.
    for (std::size_t c = 0; c < calls; ++c) row.push_back(std::move(grid[i * calls + c]));
    out.push_back(std::move(row));
  }
  return out;
}

std::optional<aggregate::AggregateKind> kind_of(std::uint8_t code, std::string_view separator) {
  // The position in this list is the code, from 0 for Count to 6 for GroupConcat, so the order
  // must not change; 7 and above give no kind.
  static constexpr KindCode kCodes[] = {KindCode::Count, KindCode::Sum, KindCode::Total, KindCode::Avg,
                                        KindCode::Min,   KindCode::Max, KindCode::GroupConcat};
  if (code >= std::size(kCodes)) return std::nullopt;
  aggregate::AggregateKind kind = aggregate::AggregateKind::of(kCodes[code]);
  if (kind.code == KindCode::GroupConcat) kind.separator = std::string(separator);
  return kind;
}

Result<bool> Window::push(const Batch& batch) {
  // The charge comes before the copy, so a batch it refuses adds nothing to the buffer.
  QV_TRY_VOID(ops::collect::charge(batch));
  QV_TRY(bool full, ops::collect::collect_rows(batch, std::nullopt, rows_));
  (void)full;
  // It does not ask to stop, since even the first row's value may depend on the last row to
  // arrive.
  return false;
}

Result<void> Window::finish() {
  // The buffer is emptied before computing, so the collected rows do not stay in the sink even if
  // the computation fails.
  const RowSet rows = std::exchange(rows_, {});
  QV_TRY(RowSet computed, compute(rows, spec_));
  QV_TRY(bool stopped, ops::collect::emit_rows(computed, *next_));
  (void)stopped;
  // The next sink is finished even when it asked to stop during the output.
  return next_->finish();
}

Result<void> Window::reset() {
  rows_.clear();
  return next_->reset();
}

}  // namespace qv::exec::window
