#pragma once
// The running state of one aggregate call for one group: fed argument values
// (one value, one row of values, or a whole column of dense integers), read
// by finish any number of times, and for sums taken back out by pull (the
// window pass drops rows leaving a frame that way).

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/result.h"
#include "exec/aggregate/row_keys.h"
#include "exec/batch.h"
#include "scalar/user_function_body.h"
#include "value/collation.h"

namespace qv::exec::aggregate {

enum class KindCode : std::uint8_t {
  CountStar = 0,
  Count = 1,
  Sum = 2,
  Total = 3,
  Avg = 4,
  Min = 5,
  Max = 6,
  GroupConcat = 7,
  GroupConcatComputed = 8,
  JsonGroupArray = 9,
  JsonGroupObject = 10,
  Percentile = 11,
  BareColumn = 12,
  GeopolyBbox = 13,
  VectorElementwise = 14,
  Registered = 15,
  Window = 16,
};

// Which aggregate, with what its code carries: the separator of
// group_concat, the jsonb flag, the percentile variant (0 median,
// 1 percentile, 2 percentile_cont, 3 percentile_disc), the bare column's
// follow byte (-1 min, 1 max, 2 none), the vector average flag, the
// registered aggregate's body.
struct AggregateKind {
  KindCode code = KindCode::CountStar;
  std::string separator = ",";
  bool jsonb = false;
  std::uint8_t variant = 0;
  std::int8_t follow = 2;
  bool average = false;
  // group_concat's text may not grow past it (0: no limit).
  std::uint64_t length_limit = 0;
  ::qv::expr::tree::AggregateBody body;

  static AggregateKind of(KindCode code) {
    AggregateKind k;
    k.code = code;
    return k;
  }
};

struct AggregateOrderTerm {
  Collation collation;
  bool descending = false;
  bool nulls_first = false;
};

struct AccumulatorExtra {
  ByteVec key_scratch;
  std::vector<OwnedRow> rows;
  std::vector<std::uint32_t> marks;
  std::string text;
  // Set once the text grew past the length limit: it is dropped and the
  // result is "string or blob too big".
  bool too_long = false;
  std::vector<OwnedRow> collected;
  std::uint64_t values_per_row = 1;
  std::optional<std::vector<AggregateOrderTerm>> order_by;
  std::optional<rowkey::KeyedRows<char>> distinct;
};

class Accumulator {
 public:
  Accumulator() = default;
  Accumulator(AggregateKind kind, Collation collation) : kind_(std::move(kind)), collation_(collation) {}
  static Accumulator distinct(AggregateKind kind, Collation collation, Collation distinct_collation);
  Accumulator(const Accumulator& other);
  Accumulator& operator=(const Accumulator& other);
  Accumulator(Accumulator&&) noexcept = default;
  Accumulator& operator=(Accumulator&&) noexcept = default;

  void sort_by(std::uint64_t values_per_row, std::vector<AggregateOrderTerm> terms);

  void push(const Datum& value);
  // Each value in turn, as push takes it.
  void push_all(std::span<const Datum> values);
  void push_count(std::uint64_t n);
  void push_values_marked(OwnedRow row, std::uint32_t mark);
  void push_values(OwnedRow row) { push_values_marked(std::move(row), 0); }
  void push_dense_ints(const DenseInts& view);
  void pull(const Datum& value);
  Result<OwnedDatum> finish() const;

  const AggregateKind& kind() const { return kind_; }
  bool has_distinct() const { return extra_ && extra_->distinct.has_value(); }
  bool has_order_by() const { return extra_ && extra_->order_by.has_value(); }
  std::int64_t count() const { return count_; }

 private:
  AccumulatorExtra& extra();
  void sum_step(const Datum& value);
  void integer_step(std::int64_t v);
  void real_step(double x);
  void start_approx();
  void min_max_step(const Datum& value, int direction);
  void bare_step(const OwnedRow& row);
  double real_total() const;
  Result<OwnedDatum> finish_ordered() const;

  std::optional<OwnedDatum> current_;
  std::optional<OwnedDatum> bare_;
  AggregateKind kind_;
  Collation collation_;
  std::int64_t count_ = 0;
  std::int64_t int_sum_ = 0;
  double real_sum_ = 0;
  double real_err_ = 0;
  bool approx_ = false;
  bool overflow_ = false;
  bool non_integer_ = false;
  std::unique_ptr<AccumulatorExtra> extra_;
};

// The text group_concat appends for a value: NULL empty, numbers as SQL text,
// text and blob bytes.
void append_text_form(const Datum& value, std::string& out);

}  // namespace qv::exec::aggregate
