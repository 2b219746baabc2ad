// Computed values over whole batches: each lane kernel (+ - * / % and ||)
// against the row-by-row evaluator over every pair of a table of edge values
// in one batch (NULLs, the integer bounds, -0.0, huge reals, texts that look
// numeric, blobs), with columns and constants on either side, under a
// selection, past a length limit and over one row given as datums; then
// projections, INSERT ... SELECT and
// UPDATE SET lists against SQLite.
#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <cstring>
#include <deque>
#include <limits>
#include <string>
#include <vector>

#include "base/testing/sqlite_oracle.h"
#include "exec/batch.h"
#include "exec/expr/tree.h"
#include "exec/testing/dml_harness.h"
#include "exec/testing/oracle_pair.h"

namespace qv::exec {
namespace {

using expr::tree::ExprTree;
using E = ExprTree;

const std::uint8_t kBlobBytes[] = {'1', '2', 0x00, 'x'};

// The 32 values here become 32 × 32 = 1,024 rows once PairBatch pairs them, so a new entry costs
// rows quadratically. Several sit where a result leaves the 64-bit range: kMax + 1 is one past it,
// and 4294967296 squared is 2^64. The text '9223372036854775808' is one above kMax, and the real
// written as 9.223372036854775807e18 rounds to that same number.
std::vector<OwnedDatum> edge_values() {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  return {
      OwnedDatum::null(),       OwnedDatum::integer(0),         OwnedDatum::integer(1),
      OwnedDatum::integer(-1),  OwnedDatum::integer(7),         OwnedDatum::integer(-3),
      OwnedDatum::integer(kMax), OwnedDatum::integer(kMin),     OwnedDatum::integer(kMax - 1),
      OwnedDatum::integer(kMin + 1), OwnedDatum::integer(4294967296),
      OwnedDatum::real(0.0),    OwnedDatum::real(-0.0),         OwnedDatum::real(2.5),
      OwnedDatum::real(-7.75),  OwnedDatum::real(1e308),        OwnedDatum::real(-1e308),
      OwnedDatum::real(0.1),    OwnedDatum::real(9.223372036854775807e18),
      OwnedDatum::real(std::numeric_limits<double>::infinity()), OwnedDatum::real(1.0 / 3.0),
      OwnedDatum::text(" 12"),  OwnedDatum::text("1e3"),        OwnedDatum::text("0x10"),
      OwnedDatum::text("12.0"), OwnedDatum::text("abc"),        OwnedDatum::text(""),
      OwnedDatum::text("-0"),   OwnedDatum::text("9223372036854775808"), OwnedDatum::text("3 apples"),
      OwnedDatum::blob(ByteSpan(kBlobBytes)), OwnedDatum::blob(ByteSpan()),
  };
}

// Same type and same bytes: reals by their bits, so -0.0 is not 0.0.
bool identical(const Datum& a, const Datum& b) {
  // The kind is compared first, so the integer 1 and the real 1.0 differ here although SQL calls
  // them equal. Likewise a text and a blob of the same bytes differ.
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case DatumKind::Null: return true;
    case DatumKind::Integer: return a.as_integer() == b.as_integer();
    // Comparing bits also lets a NaN match a NaN with the same bits, which == on doubles would
    // refuse.
    case DatumKind::Real: return std::bit_cast<std::uint64_t>(a.as_real()) == std::bit_cast<std::uint64_t>(b.as_real());
    default: return std::ranges::equal(a.bytes(), b.bytes());
  }
}

std::string shown(const Datum& d) {
  switch (d.kind()) {
    case DatumKind::Null: return "NULL";
    case DatumKind::Integer: return std::to_string(d.as_integer());
    case DatumKind::Real: {
      char buf[40];
      // Seventeen significant digits tell any two finite doubles apart, so a mismatch in the last
      // bit shows up in the message. The longest such output, like -1.7976931348623157e+308, is 24
      // characters and fits the buffer.
      std::snprintf(buf, sizeof buf, "%.17g", d.as_real());
      return buf;
    }
    // Built from a pointer and a length, so a zero byte inside the text does not cut the message
    // short.
    case DatumKind::Text: return "'" + std::string(reinterpret_cast<const char*>(d.bytes().data()), d.bytes().size()) + "'";
    case DatumKind::Blob: return "blob(" + std::to_string(d.bytes().size()) + ")";
  }
  return "?";
}

// Every pair of edge values, one a row: column 0 the left, column 1 the right.
struct PairBatch {
  // Declared before the vectors, so it is filled before the constructor body runs and destroyed
  // after the views that left and right hold of it.
  std::vector<OwnedDatum> values = edge_values();
  std::vector<Datum> left, right;
  Batch batch;
  PairBatch() {
    // The left value changes slowest: row 32 * i + j holds values[i] and values[j]. Rows 0 to 31
    // therefore have NULL on the left, and row 33 pairs the integer 0 with itself.
    for (const OwnedDatum& a : values)
      for (const OwnedDatum& b : values) {
        left.push_back(a.view());
        right.push_back(b.view());
      }
    // The columns are made after both vectors are complete, because a later push_back could move
    // their storage or leave rows out of the batch.
    batch.columns = {Vector::values(left), Vector::values(right)};
    batch.rows = left.size();
  }
};

// Builds one node and takes both operands by value, so callers move subtrees in or pass
// temporaries. The limit reaches the GeneralArith node alone: for Add, Subtract and Multiply it is
// dropped. Divide, Modulo and Concat all take the default branch, which passes the operator along.
ExprTree operation(sql::BinaryOp op, ExprTree l, ExprTree r, std::uint64_t limit = 0) {
  switch (op) {
    case sql::BinaryOp::Add: return E::Arith{std::move(l), std::move(r), expr::tree::ArithOp::Add};
    case sql::BinaryOp::Subtract: return E::Arith{std::move(l), std::move(r), expr::tree::ArithOp::Subtract};
    case sql::BinaryOp::Multiply: return E::Arith{std::move(l), std::move(r), expr::tree::ArithOp::Multiply};
    default: return E::GeneralArith{std::move(l), std::move(r), limit, op};
  }
}

// The batch plan's values against the row evaluator's, row for row; false
// when the tree has no batch plan.
bool same_as_rows(const ExprTree& tree, const Batch& batch, const std::string& what) {
  const std::vector<std::uint8_t> kinds{3, 3};
  // Both plans come from the same tree and the same kinds, so a difference in their results lies
  // in how they evaluate.
  auto batched = expr::tree::compile(tree, kinds);
  auto single = expr::tree::compile_rows(tree, kinds);
  EXPECT_TRUE(batched && single);
  if (!batched || !single) return false;
  std::vector<Datum> got;
  // Kept in scope until the last comparison, since values in got may refer to what it holds. A
  // deque leaves its existing elements in place while it grows at the end; a vector could move
  // them.
  std::deque<expr::tree::Computed> held;
  auto whole = (*batched)->values_batch(batch, got, held);
  EXPECT_TRUE(whole) << what << ": " << whole.error().to_string();
  // Two cases end here: an error, already reported above, and a false result without an error,
  // which means no batch plan. The second is reported by the caller's EXPECT_TRUE on the return
  // value.
  if (!whole || !*whole) return false;
  EXPECT_EQ(got.size(), batch.logical_rows()) << what;
  // EXPECT_EQ does not stop the function, so the size is tested again before got[r] is indexed.
  if (got.size() != batch.logical_rows()) return false;
  // Here r counts logical rows, those left by the selection, and not positions in the column
  // vectors.
  for (std::uint64_t r = 0; r < batch.logical_rows(); ++r) {
    auto v = (*single)->value(batch, r);
    EXPECT_TRUE(v) << what << ": " << v.error().to_string();
    // A row evaluator error ends the comparison, so this helper suits trees that succeed on every
    // row of the batch.
    if (!v) return false;
    const Datum x = *batch.value(r, 0);
    const Datum y = *batch.value(r, 1);
    EXPECT_TRUE(identical(got[r], v->get()))
        << what << " over " << shown(x) << ", " << shown(y) << ": batch " << shown(got[r]) << ", row "
        << shown(v->get());
    // The same row given as datums alone, as an UPDATE's stored row is.
    const Datum columns[] = {x, y};
    // Declared inside the loop, so a value from the previous row cannot pass for this one's.
    OwnedDatum one;
    auto over = (*batched)->value_over(columns, one);
    EXPECT_TRUE(over && *over) << what;
    if (over && *over) {
      EXPECT_TRUE(identical(one.view(), v->get()))
          << what << " over " << shown(x) << ", " << shown(y) << " as datums: " << shown(one.view());
    }
  }
  // True means that the plan ran over all the rows, not that they matched: a mismatch has already
  // failed the test through its own EXPECT.
  return true;
}

struct Kernel {
  const char* name;
  sql::BinaryOp op;
};
const Kernel kKernels[] = {{"+", sql::BinaryOp::Add},      {"-", sql::BinaryOp::Subtract},
                           {"*", sql::BinaryOp::Multiply}, {"/", sql::BinaryOp::Divide},
                           {"%", sql::BinaryOp::Modulo},   {"||", sql::BinaryOp::Concat}};

TEST(VectorArith, EveryKernelGivesTheRowEvaluatorsValuesOverEveryPairOfEdgeValues) {
  PairBatch pairs;
  std::vector<std::uint32_t> odd;
  // Takes rows 1, 3, 5 and so on, 512 of the 1,024. Logical row 0 of the selected batch is thus
  // row 1 of the pairs, which exposes a kernel that mixes up the two numberings.
  for (std::uint32_t r = 1; r < pairs.batch.rows; r += 2) odd.push_back(r);
  for (const Kernel& k : kKernels) {
    SCOPED_TRACE(k.name);
    EXPECT_TRUE(same_as_rows(operation(k.op, ExprTree::column(0), ExprTree::column(1)), pairs.batch, "columns"));
    // A copy carries the selection, so the later checks still see pairs.batch whole. The selection
    // is a span over odd, which has to outlive it.
    Batch selected = pairs.batch;
    selected.selection = std::span<const std::uint32_t>(odd);
    EXPECT_TRUE(same_as_rows(operation(k.op, ExprTree::column(0), ExprTree::column(1)), selected, "selected"));
    // Each edge value as a constant on either side of a column.
    for (const OwnedDatum& c : pairs.values) {
      const std::string what = "constant " + shown(c.view());
      EXPECT_TRUE(same_as_rows(operation(k.op, ExprTree::column(1), ExprTree::literal(c)), pairs.batch, what));
      EXPECT_TRUE(same_as_rows(operation(k.op, ExprTree::literal(c), ExprTree::column(0)), pairs.batch, what));
    }
    // Nested under each other kernel, as value lists are written.
    for (const Kernel& outer : kKernels) {
      // Rebuilt on every pass because it is moved into the outer node. With || inside and +
      // outside, the tree is (column 0 || column 1) + column 0, so the outer kernel reads computed
      // values instead of stored ones.
      ExprTree inner = operation(k.op, ExprTree::column(0), ExprTree::column(1));
      const ExprTree tree = operation(outer.op, std::move(inner), ExprTree::column(0));
      EXPECT_TRUE(same_as_rows(tree, pairs.batch, std::string("under ") + outer.name));
    }
  }
}

TEST(VectorArith, ConcatenationRendersNumbersAsTheRowEvaluatorDoes) {
  // Reals and integers of every shape the renderer meets, joined to texts.
  std::vector<OwnedDatum> numbers;
  for (const double r : {1.0, -1.5, 1e15, 1e16, 1.2345678901234567e-5, 123456789012345.67, 5e-324, -0.0, 1e100,
                         0.30000000000000004, 2.5e-7, 100.0})
    numbers.push_back(OwnedDatum::real(r));
  for (const std::int64_t i : {std::int64_t{0}, std::int64_t{-9}, std::int64_t{1000000},
                               std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max()})
    numbers.push_back(OwnedDatum::integer(i));
  std::vector<Datum> left, right;
  const OwnedDatum name = OwnedDatum::text("name");
  // Each number gives two rows, ('name', n) and (n, n), so it is rendered on the right of a text
  // and on both sides at once. Column 1 is the number in both rows, which the nested tree below
  // relies on.
  for (const OwnedDatum& n : numbers) {
    left.push_back(name.view());
    right.push_back(n.view());
    left.push_back(n.view());
    right.push_back(n.view());
  }
  Batch batch{{Vector::values(left), Vector::values(right)}, left.size(), std::nullopt};
  EXPECT_TRUE(same_as_rows(operation(sql::BinaryOp::Concat, ExprTree::column(0), ExprTree::column(1)), batch, "||"));
  // 'name' || (x % 100003) || '-' || (x % 17), as a load script writes it.
  ExprTree tree = operation(
      sql::BinaryOp::Concat,
      operation(sql::BinaryOp::Concat,
                operation(sql::BinaryOp::Concat, ExprTree::literal(OwnedDatum::text("name")),
                          operation(sql::BinaryOp::Modulo, ExprTree::column(1), ExprTree::literal(OwnedDatum::integer(100003)))),
                ExprTree::literal(OwnedDatum::text("-"))),
      operation(sql::BinaryOp::Modulo, ExprTree::column(1), ExprTree::literal(OwnedDatum::integer(17))));
  // For the integer 1000000 the text is 'name99973-9', as 1000000 % 100003 is 99973 and 1000000 %
  // 17 is 9.
  EXPECT_TRUE(same_as_rows(tree, batch, "a load script's text"));
}

TEST(VectorArith, ConcatenationPastTheLengthLimitFailsAsTheRowEvaluatorDoes) {
  PairBatch pairs;
  const std::vector<std::uint8_t> kinds{3, 3};
  // Limits under which some rows fit and some do not, and one every row fits.
  for (const std::uint64_t limit : {std::uint64_t{2}, std::uint64_t{40}, std::uint64_t{64}, std::uint64_t{1000}}) {
    SCOPED_TRACE("limit " + std::to_string(limit));
    const ExprTree tree = operation(sql::BinaryOp::Concat, ExprTree::column(0), ExprTree::column(1), limit);
    auto batched = expr::tree::compile(tree, kinds);
    auto single = expr::tree::compile_rows(tree, kinds);
    ASSERT_TRUE(batched && single);
    std::optional<DbError> first;
    // The scan stops at the first row that fails. Its error decides which branch below applies, so
    // no outcome is written down per limit.
    for (std::uint64_t r = 0; r < pairs.batch.rows && !first; ++r) {
      auto v = (*single)->value(pairs.batch, r);
      if (!v) first = v.error();
    }
    std::vector<Datum> got;
    std::deque<expr::tree::Computed> held;
    auto whole = (*batched)->values_batch(pairs.batch, got, held);
    if (first) {
      // An ASSERT, because whole.error() may be read only when there is an error.
      ASSERT_FALSE(whole);
      EXPECT_EQ(whole.error().extended_code, first->extended_code) << whole.error().to_string();
    } else {
      ASSERT_TRUE(whole && *whole);
      // The rows are compared here and not in the failing case, since same_as_rows counts any
      // evaluation error as a failure.
      EXPECT_TRUE(same_as_rows(tree, pairs.batch, "within the limit"));
    }
  }
}

// The typed table of the projections, SET lists and INSERT ... SELECT.
const char* const kTable = "CREATE TABLE t(id INTEGER PRIMARY KEY, i INTEGER, r REAL, s TEXT, x, big INTEGER)";
// Has to stay in step with table_rows() below, value for value: x'3132' in row 4 is the blob "12"
// there.
const char* const kRows =
    "INSERT INTO t VALUES (1, 3, 2.5, 'abc', ' 12', 9223372036854775807), (2, -7, -0.0, '12', '1e3', -9223372036854775808),"
    " (3, 0, 1e308, '', '0x10', 4611686018427387904), (4, NULL, 0.1, NULL, x'3132', 0), (5, 12, NULL, ' 7', 2.5, -1),"
    " (6, 100003, -1e308, 'name', NULL, 9223372036854775806), (7, -1, 3.0, '-0', 'x', 17)";
// The same rows, for a harness that takes rows.
std::vector<std::vector<oracle::Cell>> table_rows() {
  using oracle::Cell;
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  return {
      {Cell::of_integer(1), Cell::of_integer(3), Cell::of_real(2.5), Cell::of_text("abc"), Cell::of_text(" 12"),
       Cell::of_integer(kMax)},
      {Cell::of_integer(2), Cell::of_integer(-7), Cell::of_real(-0.0), Cell::of_text("12"), Cell::of_text("1e3"),
       Cell::of_integer(std::numeric_limits<std::int64_t>::min())},
      {Cell::of_integer(3), Cell::of_integer(0), Cell::of_real(1e308), Cell::of_text(""), Cell::of_text("0x10"),
       Cell::of_integer(4611686018427387904)},
      {Cell::of_integer(4), Cell::null(), Cell::of_real(0.1), Cell::null(), Cell::of_blob("12"), Cell::of_integer(0)},
      {Cell::of_integer(5), Cell::of_integer(12), Cell::null(), Cell::of_text(" 7"), Cell::of_real(2.5),
       Cell::of_integer(-1)},
      {Cell::of_integer(6), Cell::of_integer(100003), Cell::of_real(-1e308), Cell::of_text("name"), Cell::null(),
       Cell::of_integer(kMax - 1)},
      {Cell::of_integer(7), Cell::of_integer(-1), Cell::of_real(3.0), Cell::of_text("-0"), Cell::of_text("x"),
       Cell::of_integer(17)},
  };
}
// These expressions name columns of t, and both the projections and the INSERT ... SELECT test run
// them. With the rows above, big + 1 overflows in row 1, and big / -1 and big % -1 meet the
// smallest integer in row 2. In row 6, where i is 100003, the long concatenation gives 'n0-9'.
const char* const kValues[] = {
    "i + 1",     "i - r",      "i * big",   "big + 1",   "big - i",    "big * 2",   "big * -1",  "r * r",
    "x + 1",     "s * 2",      "x - r",     "i / 0",     "i % 0",      "i / r",     "r / i",     "big / -1",
    "big % -1",  "big / i",    "i % i",     "x / 2",     "x % 3",      "r % 2",     "s / x",     "i / 2.0",
    "s || i",    "s || r",     "r || x",    "x || s",    "i || big",   "'n' || (i * 31) % 100003 || '-' || (i % 17)",
    "s || NULL", "x || x",     "r || ''",   "(i + r) || (big % 7)",      "-i || s",   "(i / 3) || (r / 3)",
};

TEST(VectorArith, ProjectionsMatchSqlite) {
  testing::OraclePair db({kTable});
  for (const auto& row : table_rows()) db.insert("t", row);
  // The ids are unique, so ORDER BY id leaves one possible row order.
  for (const char* value : kValues) db.check(std::string("SELECT id, ") + value + " FROM t ORDER BY id", true);
  // A longer run than one batch, over generated rows.
  db.check("WITH RECURSIVE s(k) AS (SELECT 1 UNION ALL SELECT k + 1 FROM s WHERE k < 5000) "
           "SELECT k, (k * 7919) % 1000003, 'name' || ((k * 31) % 100003) || '-' || (k % 17), k / 7.0, k * 1e300 FROM s",
           true);
}

TEST(VectorArith, InsertSelectAndUpdateSetListsMatchSqlite) {
  testing::BasicOraclePair<testing::DmlHarness> db({kTable, "CREATE TABLE u(a INTEGER PRIMARY KEY, b, c TEXT, d REAL)"});
  // Runs a statement in both engines and compares the change counts; SQLite's is read before
  // another statement can replace it. A failed ASSERT leaves the lambda alone, and the test
  // continues with the next statement.
  auto both = [&](const std::string& sql) {
    SCOPED_TRACE(sql);
    const oracle::QueryResult theirs = db.sqlite.query(sql);
    auto mine = db.ours.exec(sql);
    ASSERT_TRUE(theirs.status.ok()) << theirs.status;
    ASSERT_TRUE(mine) << mine.error().to_string();
    EXPECT_EQ(mine->changes, db.sqlite.changes());
  };
  auto same = [&](const std::string& sql) {
    SCOPED_TRACE(sql);
    const oracle::QueryResult theirs = db.sqlite.query(sql);
    auto mine = db.ours.exec(sql);
    ASSERT_TRUE(theirs.status.ok()) << theirs.status;
    ASSERT_TRUE(mine) << mine.error().to_string();
    EXPECT_TRUE(oracle::same_rows_in_order(testing::oracle_rows(mine->rows), theirs.rows));
  };
  // The typeof columns catch a value stored under the wrong type, such as an integer where a real
  // belongs, even if the two compare equal.
  const char* const u = "SELECT a, b, typeof(b), c, d, typeof(d) FROM u ORDER BY a";
  both(kRows);
  for (const char* value : kValues) {
    // Every pass inserts the ids 1 to 7 again as the primary key, so the rows of the previous one
    // must go first.
    both("DELETE FROM u");
    // The same value goes to b, c and d, and so through an untyped, a TEXT and a REAL column.
    both(std::string("INSERT INTO u SELECT id, ") + value + ", " + value + ", " + value + " FROM t");
    same(u);
  }
  // Adds the keys 100 to 4100, 4,001 rows, beside the seven left by the last pass above, whose
  // keys do not collide. The integer k / 3 lands in a REAL column: 33 for k = 100 is stored as
  // 33.0.
  both("INSERT INTO u WITH RECURSIVE s(k) AS (SELECT 100 UNION ALL SELECT k + 1 FROM s WHERE k < 4100) "
       "SELECT k, (k * 7919) % 1000003, 'name' || ((k * 31) % 100003) || '-' || (k % 17), k / 3 FROM s");
  same(u);
  // The updates build on one another, so their order matters. For example, d / (a % 5) divides by
  // zero where a is a multiple of 5, and the NULL it leaves there is what the later d % 3 reads.
  for (const char* set : {"b = b + 1", "b = b * 9223372036854775807", "c = c || a", "d = d / (a % 5)",
                          "b = c || '-' || b, d = d % 3", "b = a / 0, c = NULL || c"}) {
    // The rows with keys 3, 103, 113 and so on are skipped, so the comparison also shows whether
    // rows outside the WHERE stay as they were.
    both(std::string("UPDATE u SET ") + set + " WHERE a % 10 <> 3");
    same(u);
  }
  // These also accumulate in x: x / 2 reads the text that s || i just stored. In row 2 that is
  // '12-7', whose numeric prefix 12 gives 6.
  for (const char* value : {"i + 1", "r * 2", "s || i", "x / 2", "big + big"}) {
    both(std::string("UPDATE t SET x = ") + value);
    same("SELECT * FROM t ORDER BY id");
  }
}

}  // namespace
}  // namespace qv::exec
