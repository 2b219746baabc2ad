#pragma once
// Arithmetic and concatenation over whole lanes of values at once: the batch
// plans of computed values run these kernels over their operands' lanes. A
// kernel takes the common typed pairs (integers, reals, texts and integers
// for ||) in a tight loop and hands any other pair to the very function the
// row-by-row node calls, so that every value is the one that node makes.

#include <cstddef>
#include <deque>
#include <memory>
#include <vector>

#include "base/bytes.h"
#include "base/result.h"
#include "exec/expr/tree.h"
#include "sql/operators.h"

namespace qv::exec::expr::vector_arith {

// The values a step made for its rows, one a row. Values that own bytes are
// held in a deque, which never moves what it holds.
struct Lane {
  std::vector<Datum> values;
  // Made on the first value that owns bytes: most lanes hold none, and an
  // empty deque already allocates.
  std::unique_ptr<std::deque<tree::Computed>> held;

  void hold(tree::Computed c) {
    values.emplace_back();
    hold_at(values.size() - 1, std::move(c));
  }
  // The value of slot `at` of a lane already that long.
  void hold_at(std::size_t at, tree::Computed c) {
    if (!held) held = std::make_unique<std::deque<tree::Computed>>();
    held->push_back(std::move(c));
    values[at] = held->back().get();
  }
  // Keeps a copy of the bytes for as long as the lane's values are read: the
  // bytes as kept.
  ByteSpan keep(ByteSpan bytes);
  // Room for `n` more values, NULL until written: the start of the room.
  Datum* extend(std::size_t n) {
    const std::size_t start = values.size();
    values.resize(start + n);
    return values.data() + start;
  }
};

// One pair of each kernel below, for a value computed over a single row.
Datum arith_pair(tree::ArithOp op, const Datum& a, const Datum& b);
Result<tree::Computed> divide_pair(sql::BinaryOp op, const Datum& a, const Datum& b, std::uint64_t length_limit);
Result<tree::Computed> concat_pair(const Datum& a, const Datum& b, std::uint64_t length_limit);

// `a op b` for + - * as the arithmetic node makes it: integers that overflow
// turn real, reals whose result is not a number turn NULL, texts and blobs
// go through their numeric prefix. One value a pair, appended to `out`.
void arith(tree::ArithOp op, const Lane& a, const Lane& b, Lane& out);

// `a / b` or `a % b` as the general arithmetic node makes it: by zero is
// NULL, integer by integer truncates, reals and texts as the row node has them.
Result<void> divide(sql::BinaryOp op, const Lane& a, const Lane& b, std::uint64_t length_limit, Lane& out);

// `a || b` as the general arithmetic node makes it: numbers rendered as
// text, NULL with either NULL, a result past the length limit refused.
Result<void> concat(const Lane& a, const Lane& b, std::uint64_t length_limit, Lane& out);

}  // namespace qv::exec::expr::vector_arith
