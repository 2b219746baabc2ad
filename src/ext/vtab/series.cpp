/*
 * Plans and walks an arithmetic series of 64-bit integers by computing its first and last members.
 * best_index turns the constraints into a bit mask and takes them over in a fixed order: start,
 * stop, step, lower bound, upper bound. filter reads its arguments back in that same order, guided
 * by the mask, so the two must change together. It narrows the range to its exact end members,
 * after which next only adds or subtracts the stride until the current value equals the last one.
 */
#include "ext/vtab/series.h"

#include <cmath>
#include <limits>
#include <optional>

#include "value/affinity.h"
#include "value/cast.h"

namespace qv::vtab {

namespace {

using namespace series_bits;

constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
// 2^63 is exact as a double, whereas kMax is not representable and would round up to it.
constexpr double kTwo63 = 9223372036854775808.0;

constexpr std::int32_t kValueBits = kValueEq | kValueGe | kValueGt | kValueLe | kValueLt;

// Casting a double outside the 64-bit range is undefined in C++, so the ends are clamped first:
// 1e300 gives kMax, -1e300 gives kMin. The cast cuts fractions toward zero, so callers floor, ceil
// or test for a whole number beforehand.
std::int64_t saturating_integer(double r) {
  if (std::isnan(r)) return 0;
  if (r < -kTwo63) return kMin;
  if (r >= kTwo63) return kMax;
  return static_cast<std::int64_t>(r);
}

// Returned by best_index when nothing fixes where the series begins: no start, and neither an
// equality nor a lower bound on the value. An upper bound alone is not enough.
DbError missing_start() {
  DbError e = DbError::with_text(code::kMisuse, "first argument to \"generate_series()\" missing or unusable");
  e.context_mut().detail = "first argument to \"generate_series()\" missing or unusable";
  return e;
}

}  // namespace

Result<std::unique_ptr<VirtualTable>> SeriesModule::connect(const ModuleArguments&, bool) const {
  return std::unique_ptr<VirtualTable>(std::make_unique<SeriesTable>());
}

SeriesTable::SeriesTable() {
  using sql::DeclaredColumn;
  // The positions matter: best_index and column both use 0 for value and 1 to 3 for start, stop
  // and step.
  declaration_.columns = {DeclaredColumn::visible("value"), DeclaredColumn::hidden_column("start"),
                          DeclaredColumn::hidden_column("stop"), DeclaredColumn::hidden_column("step")};
}

Result<void> SeriesTable::best_index(IndexQuery& query) {
  std::int32_t bits = 0;
  bool start_seen = false;
  std::optional<std::size_t> argument[3];
  std::optional<std::size_t> lower;
  std::optional<std::size_t> upper;
  for (std::size_t i = 0; i < query.constraints.size(); ++i) {
    const IndexConstraint& c = query.constraints[i];
    // A negative column is the rowid, which equals the value, so its constraints are handled as
    // ones on column 0.
    const std::int32_t column = c.column < 0 ? 0 : c.column;
    if (column >= 1 && column <= 3) {
      if (c.op != ConstraintOp::Eq) continue;
      if (column == 1) start_seen = true;
      if (!c.usable) continue;
      // Columns 1, 2 and 3 map to bits 1, 2 and 4, which are kStart, kStop and kStep; renumbering
      // either side breaks this shift.
      bits |= 1 << (column - 1);
      argument[column - 1] = i;
      continue;
    }
    if (column != 0 || !c.usable) continue;
    switch (c.op) {
      case ConstraintOp::Eq:
      case ConstraintOp::Is:
        // An equality makes range bounds redundant, so it drops those already noted, and the range
        // cases below skip themselves once kValueEq is set. Its index travels in the lower slot.
        bits |= kValueEq;
        bits &= ~(kValueGe | kValueGt | kValueLe | kValueLt);
        lower = i;
        upper.reset();
        start_seen = true;
        break;
      case ConstraintOp::Gt:
      case ConstraintOp::Ge:
        if ((bits & kValueEq) != 0) break;
        if (c.op == ConstraintOp::Ge) {
          // One lower bound is kept, the last one met: its bit replaces the other kind's, so that
          // the mask matches the constraint whose index is stored.
          bits = (bits | kValueGe) & ~kValueGt;
        } else {
          bits = (bits | kValueGt) & ~kValueGe;
        }
        lower = i;
        start_seen = true;
        break;
      case ConstraintOp::Le:
      case ConstraintOp::Lt:
        if ((bits & kValueEq) != 0) break;
        if (c.op == ConstraintOp::Le) {
          bits = (bits | kValueLe) & ~kValueLt;
        } else {
          bits = (bits | kValueLt) & ~kValueLe;
        }
        upper = i;
        break;
      default: break;
    }
  }
  // This order is the contract with filter, which takes its arguments by position. Bounds that
  // were replaced or skipped above are not claimed here.
  for (const std::optional<std::size_t>& used : {argument[0], argument[1], argument[2], lower, upper}) {
    if (used) query.use_constraint(*used, true);
  }
  if (!start_seen) return fail(missing_start());
  if ((bits & (kStart | kStop)) == (kStart | kStop)) {
    query.estimated_cost = (bits & kStep) != 0 ? 1.0 : 2.0;
    query.estimated_rows = 1000;
    // Values within one series are distinct, so an ordering that begins with value is settled by
    // it alone. The direction bit tells filter which end to start from.
    if (!query.order_by.empty() && query.order_by[0].column == 0) {
      query.order_by_consumed = true;
      bits |= query.order_by[0].desc ? kOrderDesc : kOrderAsc;
    }
  } else {
    // Without both ends the scan may be huge; the large row estimate steers the planner toward a
    // plan that supplies them.
    query.estimated_rows = 2147483647;
  }
  query.index_number = bits;
  return {};
}

Result<std::unique_ptr<VirtualCursor>> SeriesTable::open() {
  return std::unique_ptr<VirtualCursor>(std::make_unique<SeriesCursor>());
}

Result<void> SeriesCursor::filter(ModuleHost&, const FilterRequest& request) {
  // Set first so that each early return below leaves an empty result.
  at_end_ = true;
  const std::int32_t bits = request.index_number;
  const std::vector<Value>& args = request.arguments;
  // A null in any argument empties the result, since no comparison with null holds.
  for (const Value& v : args) {
    if (v.is_null()) return {};
  }
  std::size_t next_arg = 0;
  // Consumes an argument only if its bit is set, so the calls must run in the order start, stop,
  // step. What is left in the list belongs to the value bounds.
  auto integer_argument = [&](std::int32_t bit, std::int64_t fallback) {
    if ((bits & bit) == 0 || next_arg >= args.size()) return fallback;
    return cast::integer_value(args[next_arg++]);
  };
  const std::int64_t start = integer_argument(kStart, 0);
  const std::int64_t stop = integer_argument(kStop, 4294967295);
  std::int64_t step = integer_argument(kStep, 1);
  if (step == 0) step = 1;

  std::int64_t first = start;
  std::int64_t last = stop;
  // With neither start nor step given, a bound on the value defines the series, so the default
  // start of 0 must not cut it off: value = -5 has to find -5. The next line does the same for the
  // stop.
  if ((bits & (kStart | kStep)) == 0 && (bits & (kValueEq | kValueGe | kValueGt)) != 0) first = kMin;
  if ((bits & (kStop | kStep)) == 0 && (bits & (kValueEq | kValueLe | kValueLt)) != 0) last = kMax;
  start_ = first;
  stop_ = last;
  step_ = step;
  // |step| as unsigned, the minimum included.
  const std::uint64_t stride = step < 0 ? 0 - static_cast<std::uint64_t>(step) : static_cast<std::uint64_t>(step);
  stride_ = stride;
  bool descending = step < 0;
  if ((!descending && first > last) || (descending && first < last)) return {};

  if ((bits & kValueBits) != 0) {
    std::int64_t lo = kMin;
    std::int64_t hi = kMax;
    if ((bits & kValueEq) != 0) {
      if (next_arg >= args.size()) return {};
      const Value v = affinity::apply_numeric_affinity(args[next_arg++], true);
      if (v.is_real()) {
        const double r = v.as_real();
        // A value that is not a whole number, such as 4.5, equals no member.
        if (std::isnan(r) || std::floor(r) != r || std::fabs(r) > kTwo63) return {};
        lo = hi = saturating_integer(r);
      } else {
        lo = hi = cast::integer_value(v);
      }
    } else {
      if ((bits & (kValueGe | kValueGt)) != 0) {
        if (next_arg >= args.size()) return {};
        const bool gt = (bits & kValueGt) != 0;
        const Value x = affinity::apply_numeric_affinity(args[next_arg++], true);
        if (x.is_real()) {
          const double r = x.as_real();
          if (r <= -kTwo63) {
            // lo stays at the minimum
          } else if (r > kTwo63) {
            return {};
          } else {
            // The bound becomes an inclusive integer: value > 4.5 gives 5 through ceil alone,
            // while value > 4.0 gives 4 and needs the extra step to 5.
            lo = saturating_integer(std::ceil(r));
            if (gt && std::floor(r) == r) {
              if (lo == kMax) return {};
              ++lo;
            }
          }
        } else {
          lo = cast::integer_value(x);
          if (gt) {
            if (lo == kMax) return {};
            ++lo;
          }
        }
      }
      if ((bits & (kValueLe | kValueLt)) != 0) {
        if (next_arg >= args.size()) return {};
        const bool lt = (bits & kValueLt) != 0;
        const Value y = affinity::apply_numeric_affinity(args[next_arg++], true);
        if (y.is_real()) {
          const double r = y.as_real();
          if (r >= kTwo63) {
            // hi stays at the maximum
          } else if (r <= -kTwo63) {
            return {};
          } else {
            // Mirror of the lower bound: value < 4.5 gives 4, while value < 4.0 gives 4 and then
            // 3.
            hi = saturating_integer(std::floor(r));
            if (lt && std::floor(r) == r) {
              if (hi == kMin) return {};
              --hi;
            }
          }
        } else {
          hi = cast::integer_value(y);
          if (lt) {
            if (hi == kMin) return {};
            --hi;
          }
        }
      }
      if (lo > hi) return {};
    }
    if (!descending) {
      if (lo > first) {
        // The smallest member first + k * stride that is >= lo.
        const std::uint64_t gap = static_cast<std::uint64_t>(lo) - static_cast<std::uint64_t>(first);
        // Rounds the number of steps up so that first stays on the series. With first 1, stride 3
        // and lo 6 the gap is 5, k is 2 and first becomes 7.
        const std::uint64_t k = gap / stride + (gap % stride != 0 ? 1 : 0);
        // Rounding up can push the product beyond 64 bits, so it is formed in 128 and compared
        // with the distance left to kMax before first moves.
        const unsigned __int128 moved = static_cast<unsigned __int128>(k) * stride;
        const unsigned __int128 room = static_cast<unsigned __int128>(static_cast<std::uint64_t>(kMax) -
                                                                       static_cast<std::uint64_t>(first));
        if (moved > room) return {};
        first = static_cast<std::int64_t>(static_cast<std::uint64_t>(first) + static_cast<std::uint64_t>(moved));
      }
      if (hi < last) last = hi;
    } else {
      if (first > hi) {
        const std::uint64_t gap = static_cast<std::uint64_t>(first) - static_cast<std::uint64_t>(hi);
        // Same rounding downward: first 10, stride 3 and hi 8 give a gap of 2, k of 1 and a new
        // first of 7.
        const std::uint64_t k = gap / stride + (gap % stride != 0 ? 1 : 0);
        const unsigned __int128 moved = static_cast<unsigned __int128>(k) * stride;
        const unsigned __int128 room = static_cast<unsigned __int128>(static_cast<std::uint64_t>(first) -
                                                                       static_cast<std::uint64_t>(kMin));
        if (moved > room) return {};
        first = static_cast<std::int64_t>(static_cast<std::uint64_t>(first) - static_cast<std::uint64_t>(moved));
      }
      if (lo > last) last = lo;
    }
  }

  if (!descending) {
    if (last < first) return {};
    // Pulls last back onto a real member, because next stops on equality alone. From 1 to 9 by 3
    // the span is 8, the remainder 2, and last becomes 7.
    const std::uint64_t span = static_cast<std::uint64_t>(last) - static_cast<std::uint64_t>(first);
    last = static_cast<std::int64_t>(static_cast<std::uint64_t>(last) - span % stride);
  } else {
    if (first < last) return {};
    const std::uint64_t span = static_cast<std::uint64_t>(first) - static_cast<std::uint64_t>(last);
    last = static_cast<std::int64_t>(static_cast<std::uint64_t>(last) + span % stride);
  }
  // Both ends are members by now, so swapping them walks the same values backwards: 1, 4, 7
  // becomes 7, 4, 1.
  if (((bits & kOrderDesc) != 0 && !descending) || ((bits & kOrderAsc) != 0 && descending)) {
    std::swap(first, last);
    descending = !descending;
  }
  descending_ = descending;
  current_ = first;
  end_ = last;
  at_end_ = false;
  return {};
}

Result<void> SeriesCursor::next() {
  // The end is tested before stepping, so a series that ends at kMax or kMin does not wrap around.
  if (current_ == end_) {
    at_end_ = true;
  } else if (descending_) {
    current_ = static_cast<std::int64_t>(static_cast<std::uint64_t>(current_) - stride_);
  } else {
    current_ = static_cast<std::int64_t>(static_cast<std::uint64_t>(current_) + stride_);
  }
  return {};
}

Result<Value> SeriesCursor::column(ModuleHost&, std::size_t index) {
  switch (index) {
    case 0: return Value::integer(current_);
    // start, stop and step report the values settled before the value bounds narrowed the walk,
    // with a zero step shown as 1.
    case 1: return Value::integer(start_);
    case 2: return Value::integer(stop_);
    case 3: return Value::integer(step_);
    default: return Value::null();
  }
}

}  // namespace qv::vtab
