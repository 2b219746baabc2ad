/*
 * Computes aggregate results from single values, whole rows or runs of integers. Counts, sums,
 * extremes and plain concatenation keep running state, while kinds that need complete rows gather
 * them until finish. A sum stays exact in a 64-bit integer until it overflows or meets a
 * non-integer, then moves for good to a compensated real sum. Ordering terms must be set before
 * rows arrive; finish then sorts the kept rows and replays them into a fresh accumulator. Reading
 * a result leaves the state unchanged, so values can still be pushed or pulled afterwards.
 */
#include "exec/aggregate/accumulator.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

#include "exec/errors.h"
#include "exec/expr/tree.h"
#include "scalar/geopoly.h"
#include "scalar/json/aggregate.h"
#include "tree/key.h"
#include "tree/types.h"
#include "value/affinity.h"
#include "value/cast.h"
#include "value/numeric.h"

namespace qv::exec::aggregate {
namespace {

constexpr std::int64_t kExactLimit = 4503599627370496;  // 2^52
// 2^14. A 64-bit integer less its remainder by this is a multiple of 2^14 and needs at most 50
// significant bits, so both parts convert to double without rounding.
constexpr std::int64_t kSplit = 16384;

// Compares n with the room left below the maximum before adding: with 5 left, an n of 7 gives the
// maximum instead of wrapping.
std::int64_t saturating_add(std::int64_t a, std::uint64_t n) {
  const std::uint64_t room = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max() - a);
  return n >= room ? std::numeric_limits<std::int64_t>::max() : a + static_cast<std::int64_t>(n);
}

double atof_bytes(ByteSpan bytes) { return numeric::atof(bytes, TextEncoding::Utf8).value; }

Value value_of(const Datum& d) { return expr::value_of(d); }

double real_of(const Datum& d) {
  if (d.is_integer()) return static_cast<double>(d.as_integer());
  if (d.is_real()) return d.as_real();
  return cast::real_value(value_of(d));
}

// Rows may be shorter than the kind expects; a missing column reads as NULL.
Datum at_or_null(const OwnedRow& row, std::size_t i) { return i < row.size() ? row[i].view() : Datum::null(); }

// The integer a sum adds for the value: an integer, or a text that numeric
// affinity makes one; none for everything else.
std::optional<std::int64_t> summed_integer(const Datum& value) {
  // A real never counts as an integer here, even a whole one: 2.0 gives none and so turns the sum
  // approximate.
  if (value.is_integer()) return value.as_integer();
  if (!value.is_text()) return std::nullopt;
  const Value numeric = affinity::apply_numeric_affinity(value_of(value), false);
  if (numeric.is_integer()) return numeric.as_integer();
  return std::nullopt;
}

// The total order of 64-bit reals: -NaN, -inf, negatives, -0, +0, positives, +inf, NaN.
std::int64_t total_order_key(double x) {
  const std::int64_t bits = std::bit_cast<std::int64_t>(x);
  // Negative reals have the sign bit set and grow in bits as they fall in value, so their other
  // bits are flipped. -0.0 becomes -1 and +0.0 stays 0, which puts them side by side in that
  // order.
  return bits < 0 ? bits ^ std::numeric_limits<std::int64_t>::max() : bits;
}

}  // namespace

// NULL adds nothing, and text and blob bytes are appended as they are, without any conversion.
void append_text_form(const Datum& value, std::string& out) {
  switch (value.kind()) {
    case DatumKind::Null: return;
    case DatumKind::Integer: out += numeric::integer_to_text(value.as_integer()); return;
    case DatumKind::Real: out += numeric::real_to_text(value.as_real()); return;
    case DatumKind::Text:
    case DatumKind::Blob: out.append(reinterpret_cast<const char*>(value.bytes().data()), value.bytes().size()); return;
  }
}

// The set of values already seen has a collation of its own, apart from the one min and max
// compare under.
Accumulator Accumulator::distinct(AggregateKind kind, Collation collation, Collation distinct_collation) {
  Accumulator a(std::move(kind), collation);
  a.extra().distinct.emplace(std::vector<Collation>{distinct_collation});
  return a;
}

// The extra state sits behind a unique pointer, so it is copied deeply; two accumulators never
// share rows, text or the set of seen values.
Accumulator::Accumulator(const Accumulator& other)
    : current_(other.current_), bare_(other.bare_), kind_(other.kind_), collation_(other.collation_),
      count_(other.count_), int_sum_(other.int_sum_), real_sum_(other.real_sum_), real_err_(other.real_err_),
      approx_(other.approx_), overflow_(other.overflow_), non_integer_(other.non_integer_),
      extra_(other.extra_ ? std::make_unique<AccumulatorExtra>(*other.extra_) : nullptr) {}

Accumulator& Accumulator::operator=(const Accumulator& other) {
  // The copy is complete before anything here is replaced, so a copy that throws leaves this
  // accumulator as it was.
  if (this != &other) *this = Accumulator(other);
  return *this;
}

// Made on first use, so plain counts and sums carry no extra state. Const readers must test extra_
// for null themselves.
AccumulatorExtra& Accumulator::extra() {
  if (!extra_) extra_ = std::make_unique<AccumulatorExtra>();
  return *extra_;
}

// Each pushed row holds values_per_row argument values followed by one value per term: with 2
// values and 1 term, the term is column 2. Only push_values_marked keeps rows for the sort, so
// ordered input has to come through it.
void Accumulator::sort_by(std::uint64_t values_per_row, std::vector<AggregateOrderTerm> terms) {
  extra().values_per_row = values_per_row;
  extra().order_by = std::move(terms);
}

void Accumulator::push_count(std::uint64_t n) {
  if (kind_.code == KindCode::CountStar) count_ = saturating_add(count_, n);
}

// Carries the exact sum into the real pair and must run before the first real_step, since it
// overwrites both parts. It sets overflow_ whatever the cause; sum_step's non_integer_ later tells
// a true overflow from a mere change to reals.
void Accumulator::start_approx() {
  approx_ = true;
  overflow_ = true;
  const std::int64_t i = int_sum_;
  if (i <= -kExactLimit || i >= kExactLimit) {
    // The remainder takes the sign of i, so i - r cannot overflow. For 2^52 + 1 the remainder is
    // 1: real_sum_ gets 2^52 and real_err_ gets 1.
    const std::int64_t r = i % kSplit;
    real_sum_ = static_cast<double>(i - r);
    real_err_ = static_cast<double>(r);
  } else {
    real_sum_ = static_cast<double>(i);
    real_err_ = 0;
  }
}

// Compensated addition: what rounding drops from the sum is gathered in real_err_. Adding 1 to
// 1e16 leaves the sum at 1e16 and puts 1 into the error term.
void Accumulator::real_step(double x) {
  const double s = real_sum_;
  const double t = s + x;
  // The lost part can be recovered only by subtracting from the larger operand first. The order of
  // these operations matters; simplified as algebra, both would come to zero.
  if (std::fabs(x) > std::fabs(s))
    real_err_ += (x - t) + s;
  else
    real_err_ += (s - t) + x;
  real_sum_ = t;
}

// Adds a large integer as two exactly converted parts. 2^53 + 1 has no double of its own, but goes
// in as 2^53 and 1.
void Accumulator::integer_step(std::int64_t v) {
  if (v <= -kExactLimit || v >= kExactLimit) {
    const std::int64_t r = v % kSplit;
    real_step(static_cast<double>(v - r));
    real_step(static_cast<double>(r));
  } else {
    real_step(static_cast<double>(v));
  }
}

void Accumulator::sum_step(const Datum& value) {
  const std::optional<std::int64_t> integer = summed_integer(value);
  if (integer) {
    if (!approx_) {
      std::int64_t out = 0;
      // The result goes to a separate variable, so on overflow int_sum_ still holds the sum
      // without this value. start_approx carries that over and integer_step below then adds the
      // value once.
      if (!__builtin_add_overflow(int_sum_, *integer, &out)) {
        int_sum_ = out;
        return;
      }
      start_approx();
    }
    integer_step(*integer);
    return;
  }
  if (!approx_) start_approx();
  // Stays set from here on: a sum that has met a non-integer answers a real and no longer reports
  // integer overflow.
  non_integer_ = true;
  // Text that is no integer, and blobs, are read as a number from their bytes. NULL must not get
  // here; push and pull turn it away first.
  real_step(value.is_real() ? value.as_real() : atof_bytes(value.bytes()));
}

void Accumulator::min_max_step(const Datum& value, int direction) {
  if (!current_) {
    current_ = OwnedDatum::from_datum(value);
    return;
  }
  const std::weak_ordering c = tree::types::compare_under(collation_, value, current_->view());
  // Only a strictly better value replaces the current one, so of values equal under the collation
  // the first stays.
  if ((direction < 0 && c < 0) || (direction > 0 && c > 0)) current_ = OwnedDatum::from_datum(value);
}

void Accumulator::push(const Datum& value) {
  if (kind_.code == KindCode::CountStar) {
    count_ = saturating_add(count_, 1);
    return;
  }
  // Every kind but CountStar ignores NULL, and must do so before the count and the duplicate set
  // see it.
  if (value.is_null()) return;
  if (extra_ && extra_->distinct) {
    const Datum one[] = {value};
    // find and insert work on the key given to probe, so the three calls belong together.
    // Duplicates leave before the count: 3, 3, 4 counts 2 and sums to 7.
    extra_->distinct->probe(one);
    if (extra_->distinct->find()) return;
    extra_->distinct->insert(0);
  }
  count_ = saturating_add(count_, 1);
  switch (kind_.code) {
    case KindCode::Sum:
    case KindCode::Total:
    case KindCode::Avg: sum_step(value); return;
    case KindCode::Min: min_max_step(value, -1); return;
    case KindCode::Max: min_max_step(value, 1); return;
    case KindCode::GroupConcat: {
      AccumulatorExtra& state = extra();
      // Once over the limit the text is gone and later values are only counted; finish reports the
      // error.
      if (state.too_long) return;
      std::string& text = state.text;
      // The count, not the text, decides on the separator, so an empty first value still gets one
      // after it: an empty text and then a, with a comma, give ",a".
      if (count_ > 1) text += kind_.separator;
      append_text_form(value, text);
      if (kind_.length_limit > 0 && text.size() > kind_.length_limit) {
        state.too_long = true;
        // Swapping with an empty string gives the memory back, which clear() need not do. A limit
        // of 0 means none.
        std::string().swap(text);
      }
      return;
    }
    case KindCode::Percentile:
    case KindCode::GeopolyBbox:
    case KindCode::VectorElementwise:
    case KindCode::Registered: {
      OwnedRow row;
      // These kinds need all their values at once, so each is kept as a one-column row for finish.
      row.push_back(OwnedDatum::from_datum(value));
      extra().collected.push_back(std::move(row));
      return;
    }
    default: return;
  }
}

void Accumulator::push_all(std::span<const Datum> values) {
  const bool sums = kind_.code == KindCode::Sum || kind_.code == KindCode::Total || kind_.code == KindCode::Avg;
  if (!sums || (extra_ && extra_->distinct)) {
    for (const Datum& d : values) push(d);
    return;
  }
  // An integer that keeps the exact sum in range is added here; anything
  // else goes through push.
  for (const Datum& d : values) {
    std::int64_t out = 0;
    // On overflow int_sum_ is untouched, and push repeats the addition and makes the change to the
    // real sum.
    if (d.is_integer() && !approx_ && !__builtin_add_overflow(int_sum_, d.as_integer(), &out)) {
      int_sum_ = out;
      count_ = saturating_add(count_, 1);
      continue;
    }
    push(d);
  }
}

// Column 0 is the bare column's value and column 1 the value whose minimum or maximum it follows.
// A follow of 2 ignores column 1 and keeps the first row's value.
void Accumulator::bare_step(const OwnedRow& row) {
  const Datum b = at_or_null(row, 0);
  if (kind_.follow == 2) {
    if (!bare_) bare_ = OwnedDatum::from_datum(b);
    return;
  }
  const Datum m = at_or_null(row, 1);
  // The first row is taken even when its followed value is NULL, so a group with only NULLs still
  // has a bare value. Following a minimum, (a, NULL), (b, 5), (c, 5), (d, 3) selects a, then b,
  // keeps b on the tie, and ends with d.
  if (!current_) {
    current_ = OwnedDatum::from_datum(m);
    bare_ = OwnedDatum::from_datum(b);
    return;
  }
  if (m.is_null()) return;
  if (current_->view().is_null() ||
      tree::types::compare_under(collation_, m, current_->view()) == (kind_.follow < 0 ? std::weak_ordering::less
                                                                                        : std::weak_ordering::greater)) {
    current_ = OwnedDatum::from_datum(m);
    bare_ = OwnedDatum::from_datum(b);
  }
}

void Accumulator::push_values_marked(OwnedRow row, std::uint32_t mark) {
  count_ = saturating_add(count_, 1);
  if (kind_.code == KindCode::BareColumn) {
    bare_step(row);
    return;
  }
  AccumulatorExtra& x = extra();
  if (x.distinct && !row.empty()) {
    // Only the first column decides what is a duplicate; a repeated value is dropped even if its
    // other columns differ.
    const Datum one[] = {row[0].view()};
    x.distinct->probe(one);
    if (x.distinct->find()) return;
    x.distinct->insert(0);
  }
  if (kind_.code == KindCode::JsonGroupArray || kind_.code == KindCode::JsonGroupObject || x.order_by) {
    // rows and marks grow together and are read by the same index, so neither may be changed
    // alone.
    x.rows.push_back(std::move(row));
    x.marks.push_back(mark);
    return;
  }
  x.collected.push_back(std::move(row));
}

// Takes a run of integers without NULLs. Apart from GroupConcat, which goes through push, the
// kinds here do not consult the set of seen values, so a distinct accumulator must not be fed this
// way. Kinds not listed ignore the run.
void Accumulator::push_dense_ints(const DenseInts& view) {
  const std::uint64_t n = view.slots();
  auto value = [&](std::uint64_t i) { return batch::read_slot(view.data, view.length, view.width, view.base, i); };
  switch (kind_.code) {
    case KindCode::CountStar:
    case KindCode::Count: count_ = saturating_add(count_, n); return;
    case KindCode::Sum:
    case KindCode::Total:
    case KindCode::Avg: {
      count_ = saturating_add(count_, n);
      if (approx_) {
        for (std::uint64_t i = 0; i < n; ++i) integer_step(value(i));
        return;
      }
      // Exact in 128 bits: four running sums, one range test at the end.
      __int128 s0 = int_sum_, s1 = 0, s2 = 0, s3 = 0;
      std::uint64_t i = 0;
      // With int_sum_ 10 and values 1 to 6, the loop handles 1 to 4 and the tail adds 5 and 6 to
      // s0, giving 22, 2, 3 and 4, together 31.
      for (; i + 4 <= n; i += 4) {
        s0 += value(i);
        s1 += value(i + 1);
        s2 += value(i + 2);
        s3 += value(i + 3);
      }
      for (; i < n; ++i) s0 += value(i);
      const __int128 s = s0 + s1 + s2 + s3;
      if (s >= std::numeric_limits<std::int64_t>::min() && s <= std::numeric_limits<std::int64_t>::max()) {
        int_sum_ = static_cast<std::int64_t>(s);
        return;
      }
      approx_ = true;
      overflow_ = true;
      // The total is split as in start_approx, but in 128 bits because it no longer fits 64. It
      // already includes int_sum_, which is not read again once approx_ is set.
      const __int128 r = s % kSplit;
      real_err_ = static_cast<double>(r);
      real_sum_ = static_cast<double>(s - r);
      return;
    }
    case KindCode::Min:
    case KindCode::Max: {
      // An empty run has no value(0) to start from and must not change the result.
      if (n == 0) return;
      count_ = saturating_add(count_, n);
      std::int64_t m = value(0);
      for (std::uint64_t i = 1; i < n; ++i) m = kind_.code == KindCode::Min ? std::min(m, value(i)) : std::max(m, value(i));
      // The run is reduced to its own extreme first, so the current value is compared just once.
      min_max_step(Datum::integer(m), kind_.code == KindCode::Min ? -1 : 1);
      return;
    }
    case KindCode::GroupConcat:
      for (std::uint64_t i = 0; i < n; ++i) push(Datum::integer(value(i)));
      return;
    default: return;
  }
}

// Takes back a value pushed earlier; other kinds are left alone. NULL was never counted, so it is
// not taken out either. When the count is back at 0, Sum and Avg answer NULL again.
void Accumulator::pull(const Datum& value) {
  if (kind_.code != KindCode::Sum && kind_.code != KindCode::Total && kind_.code != KindCode::Avg) return;
  if (value.is_null()) return;
  auto decrement = [&] {
    if (count_ > std::numeric_limits<std::int64_t>::min()) --count_;
  };
  const std::optional<std::int64_t> integer = summed_integer(value);
  decrement();
  if (!integer) {
    // A non-integer that was pushed has already made the sum approximate, so there is no exact sum
    // to correct here.
    if (approx_) real_step(-(value.is_real() ? value.as_real() : atof_bytes(value.bytes())));
    return;
  }
  const std::int64_t v = *integer;
  if (!approx_) {
    std::int64_t out = 0;
    if (!__builtin_sub_overflow(int_sum_, v, &out)) {
      int_sum_ = out;
      return;
    }
    start_approx();
  }
  // The negation of the smallest integer does not fit 64 bits, so 2^63 is added in three exact
  // parts: 2^63 - 16384, 16383 and 1.
  if (v == std::numeric_limits<std::int64_t>::min()) {
    real_step(9223372036854775808.0 - 16384.0);
    real_step(16383.0);
    real_step(1.0);
  } else {
    integer_step(-v);
  }
}

double Accumulator::real_total() const {
  if (!approx_) return static_cast<double>(int_sum_);
  // Once an infinity is added the error term becomes NaN; leaving it out keeps the sum infinite.
  return std::isfinite(real_err_) ? real_sum_ + real_err_ : real_sum_;
}

// Called only when order_by is set. Sorts row positions by their encoded keys and feeds the
// argument values, in that order, to a new accumulator.
Result<OwnedDatum> Accumulator::finish_ordered() const {
  const AccumulatorExtra& x = *extra_;
  const std::vector<AggregateOrderTerm>& terms = *x.order_by;
  const std::uint64_t base = x.values_per_row;
  // Each row's ordering values as key bytes, NULL kept apart.
  struct Keyed {
    std::vector<std::optional<ByteVec>> keys;
    std::size_t position;
  };
  std::vector<Keyed> keyed;
  keyed.reserve(x.rows.size());
  for (std::size_t r = 0; r < x.rows.size(); ++r) {
    Keyed k{{}, r};
    for (std::size_t j = 0; j < terms.size(); ++j) {
      const Datum v = at_or_null(x.rows[r], base + j);
      if (v.is_null()) {
        k.keys.emplace_back();
        continue;
      }
      ByteVec bytes;
      tree::key::encode_into_with(v, terms[j].collation, bytes);
      k.keys.emplace_back(std::move(bytes));
    }
    keyed.push_back(std::move(k));
  }
  auto less = [&](const Keyed& a, const Keyed& b) {
    for (std::size_t j = 0; j < terms.size(); ++j) {
      const auto& ka = a.keys[j];
      const auto& kb = b.keys[j];
      if (!ka && !kb) continue;
      // Where NULLs go depends on nulls_first alone; descending does not turn it round.
      if (!ka || !kb) return terms[j].nulls_first ? !ka : !kb;
      const auto c = std::lexicographical_compare_three_way(ka->begin(), ka->end(), kb->begin(), kb->end());
      if (c == 0) continue;
      return terms[j].descending ? c > 0 : c < 0;
    }
    return false;
  };
  // Rows with equal keys must stay in the order they arrived, hence the stable sort.
  std::ranges::stable_sort(keyed, less);
  // The replay has neither ordering terms, so its finish does not come back here, nor a set of
  // seen values, as duplicates were dropped when the rows came in.
  Accumulator replay(kind_, collation_);
  const bool rows_form = kind_.code == KindCode::GroupConcatComputed || kind_.code == KindCode::JsonGroupArray ||
                         kind_.code == KindCode::JsonGroupObject || kind_.code == KindCode::Registered ||
                         kind_.code == KindCode::Percentile || kind_.code == KindCode::BareColumn || base > 1;
  for (const Keyed& k : keyed) {
    const OwnedRow& row = x.rows[k.position];
    if (rows_form) {
      // Cuts off the ordering values, which are not arguments: with a base of 1, the row (v, t) is
      // replayed as (v).
      OwnedRow values(row.begin(), row.begin() + static_cast<std::ptrdiff_t>(std::min<std::uint64_t>(base, row.size())));
      replay.push_values_marked(std::move(values), x.marks[k.position]);
    } else {
      replay.push(at_or_null(row, 0));
    }
  }
  return replay.finish();
}

Result<OwnedDatum> Accumulator::finish() const {
  if (extra_ && extra_->order_by) return finish_ordered();
  static const std::vector<OwnedRow> kNoRows;
  const std::vector<OwnedRow>& collected = extra_ ? extra_->collected : kNoRows;
  // SQL has no NaN, so a sum such as infinity plus minus infinity answers NULL.
  auto real_or_null = [](double r) { return std::isnan(r) ? OwnedDatum::null() : OwnedDatum::real(r); };
  switch (kind_.code) {
    case KindCode::CountStar:
    case KindCode::Count: return OwnedDatum::integer(count_);
    case KindCode::Sum:
      if (count_ == 0) return OwnedDatum::null();
      // Must come before the approximate answer. The largest integer plus 1 fails here, but with
      // 0.5 also in the group the sum is given as a real.
      if (overflow_ && !non_integer_) return fail(errors::engine_error("integer overflow"));
      if (approx_) return real_or_null(real_total());
      return OwnedDatum::integer(int_sum_);
    // Unlike Sum, this answers 0.0 for no values and never fails on overflow.
    case KindCode::Total: return real_or_null(real_total());
    case KindCode::Avg:
      if (count_ == 0) return OwnedDatum::null();
      return real_or_null(real_total() / static_cast<double>(count_));
    case KindCode::Min:
    case KindCode::Max: return current_ ? *current_ : OwnedDatum::null();
    case KindCode::BareColumn: return bare_ ? *bare_ : OwnedDatum::null();
    case KindCode::GroupConcat:
      if (count_ == 0) return OwnedDatum::null();
      if (extra_ && extra_->too_long) return fail(DbError::primary(PrimaryCode::TooBig));
      return OwnedDatum::text(std::string_view(extra_ ? extra_->text : std::string()));
    case KindCode::GroupConcatComputed: {
      std::string text;
      bool any = false;
      for (const OwnedRow& row : collected) {
        if (row.empty() || row[0].view().is_null()) continue;
        // The separator comes from the row being added, and the first kept row's goes unused. (a,
        // -), (NULL, +), (b, /) gives a/b: a NULL value is skipped together with its separator.
        if (any && row.size() > 1 && !row[1].view().is_null()) append_text_form(row[1].view(), text);
        append_text_form(row[0].view(), text);
        any = true;
        if (kind_.length_limit > 0 && text.size() > kind_.length_limit) return fail(DbError::primary(PrimaryCode::TooBig));
      }
      if (!any) return OwnedDatum::null();
      return OwnedDatum::text(std::string_view(text));
    }
    case KindCode::JsonGroupArray: {
      json::GroupArrayState state;
      if (extra_)
        for (std::size_t r = 0; r < extra_->rows.size(); ++r) {
          QV_TRY(Value v, tree::datum::owned_value(extra_->rows[r].empty() ? OwnedDatum::null() : extra_->rows[r][0]));
          // The lowest mark bit belongs to the array's value; for objects the next bit belongs to
          // the second column, and the key's flag is always false.
          QV_TRY_VOID(json::group_array_step(state, json::JsonValue(std::move(v), (extra_->marks[r] & 1) != 0)));
        }
      QV_TRY(json::JsonValue out, json::group_array_final(state, kind_.jsonb));
      return OwnedDatum::from(out.value);
    }
    case KindCode::JsonGroupObject: {
      json::GroupObjectState state;
      if (extra_)
        for (std::size_t r = 0; r < extra_->rows.size(); ++r) {
          const OwnedRow& row = extra_->rows[r];
          QV_TRY(Value k, tree::datum::owned_value(row.empty() ? OwnedDatum::null() : row[0]));
          QV_TRY(Value v, tree::datum::owned_value(row.size() < 2 ? OwnedDatum::null() : row[1]));
          QV_TRY_VOID(json::group_object_step(state, json::JsonValue(std::move(k), false),
                                              json::JsonValue(std::move(v), (extra_->marks[r] & 2) != 0)));
        }
      QV_TRY(json::JsonValue out, json::group_object_final(state, kind_.jsonb));
      return OwnedDatum::from(out.value);
    }
    case KindCode::Percentile: {
      double p = 0.5;
      if (kind_.variant != 0) {
        // The fraction is read from the first row only. Variant 0 takes no fraction and uses the
        // middle, 0.5.
        if (collected.empty() || collected[0].size() < 2 || collected[0][1].view().is_null()) return OwnedDatum::null();
        p = real_of(collected[0][1].view());
        if (kind_.variant == 1) p /= 100.0;
      }
      // Written as a negated range test so that NaN is refused too.
      if (!(p >= 0.0 && p <= 1.0)) return OwnedDatum::null();
      std::vector<double> numbers;
      for (const OwnedRow& row : collected)
        if (!row.empty() && !row[0].view().is_null()) numbers.push_back(real_of(row[0].view()));
      if (numbers.empty()) return OwnedDatum::null();
      std::ranges::stable_sort(numbers, [](double a, double b) { return total_order_key(a) < total_order_key(b); });
      const std::size_t n = numbers.size();
      // For 10, 20, 40 and p 0.25 the position is 0.5, between indexes 0 and 1: variant 3 answers
      // the lower value, 10, and the others interpolate to 15.
      const double ix = p * static_cast<double>(n - 1);
      const std::size_t lo = std::min<std::size_t>(static_cast<std::size_t>(std::max(0.0, std::floor(ix))), n - 1);
      if (kind_.variant == 3) return OwnedDatum::real(numbers[lo]);
      const std::size_t hi = std::min<std::size_t>(static_cast<std::size_t>(std::ceil(ix)), n - 1);
      return OwnedDatum::real(numbers[lo] + (ix - static_cast<double>(lo)) * (numbers[hi] - numbers[lo]));
    }
    case KindCode::GeopolyBbox: {
      std::optional<BoundingBox> box;
      for (const OwnedRow& row : collected) {
        if (row.empty()) continue;
        QV_TRY(Value v, tree::datum::owned_value(row[0]));
        const std::optional<Polygon> polygon = Polygon::parse(&v);
        if (!polygon) continue;
        const BoundingBox b = polygon->bounds();
        if (!box) {
          box = b;
          continue;
        }
        // A NaN bound gives way to the next polygon's, while a NaN coming in fails the comparison
        // and changes nothing.
        auto lower = [](float& at, float with) { if (std::isnan(at) || with < at) at = with; };
        auto upper = [](float& at, float with) { if (std::isnan(at) || with > at) at = with; };
        lower(box->min_x, b.min_x);
        upper(box->max_x, b.max_x);
        lower(box->min_y, b.min_y);
        upper(box->max_y, b.max_y);
      }
      if (!box) return OwnedDatum::null();
      const std::optional<ByteVec> blob = geopoly::box_polygon(*box).to_blob();
      if (!blob) return OwnedDatum::null();
      return OwnedDatum::blob(ByteSpan(*blob));
    }
    case KindCode::VectorElementwise: {
      std::vector<double> sums;
      std::uint64_t n = 0;
      for (const OwnedRow& row : collected) {
        if (row.empty() || !row[0].view().is_blob()) continue;
        const ByteSpan bytes = row[0].view().bytes();
        if (bytes.empty() || bytes.size() % 4 != 0) continue;
        // The first usable blob fixes the length. Blobs of another length are skipped and left out
        // of n, so they do not affect the average.
        if (n == 0) sums.assign(bytes.size() / 4, 0.0);
        if (bytes.size() / 4 != sums.size()) continue;
        for (std::size_t i = 0; i < sums.size(); ++i) {
          float f;
          // The bytes are put together by shifts, lowest first, so the stored format does not
          // depend on the machine's byte order.
          std::uint32_t bits = static_cast<std::uint32_t>(bytes[4 * i]) | static_cast<std::uint32_t>(bytes[4 * i + 1]) << 8 |
                               static_cast<std::uint32_t>(bytes[4 * i + 2]) << 16 |
                               static_cast<std::uint32_t>(bytes[4 * i + 3]) << 24;
          std::memcpy(&f, &bits, 4);
          sums[i] += static_cast<double>(f);
        }
        ++n;
      }
      if (n == 0) return OwnedDatum::null();
      ByteVec out(sums.size() * 4);
      for (std::size_t i = 0; i < sums.size(); ++i) {
        // Sums are kept as doubles and narrowed only here. [1, 2] and [3, 4] sum to [4, 6], or
        // average to [2, 3].
        const float f = static_cast<float>(sums[i] / (kind_.average ? static_cast<double>(n) : 1.0));
        std::uint32_t bits;
        std::memcpy(&bits, &f, 4);
        for (int b = 0; b < 4; ++b) out[4 * i + static_cast<std::size_t>(b)] = static_cast<std::uint8_t>(bits >> (8 * b));
      }
      return OwnedDatum::blob(ByteSpan(out));
    }
    case KindCode::Registered: {
      if (!kind_.body) return fail(errors::unhandled("a registered aggregate the catalog does not have"));
      std::vector<std::vector<Value>> rows;
      for (const OwnedRow& row : collected) {
        QV_TRY(std::vector<Value> values, tree::datum::owned_row_values(row));
        rows.push_back(std::move(values));
      }
      // The body gets all rows in one call, in the order kept, and a failure in it becomes the
      // aggregate's failure.
      QV_TRY(Value v, (*kind_.body)(rows));
      return OwnedDatum::from(v);
    }
    case KindCode::Window: break;
  }
  return fail(errors::internal("an accumulator was asked for a window function's value"));
}

}  // namespace qv::exec::aggregate
