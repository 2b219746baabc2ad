// Predicates over whole batches: the batch plan's rows against the row-by-row
// evaluator's over the same trees (random trees over typed columns, with and
// without a selection), and filters run through the executor against SQLite
// (affinity, collations, NULLs, overflow, every comparison, IS, BETWEEN, IN,
// LIKE and GLOB).
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "base/testing/sqlite_oracle.h"
#include "exec/batch.h"
#include "exec/expr/tree.h"
#include "exec/sort/row.h"
#include "exec/testing/oracle_pair.h"

namespace qv::exec {
namespace {

using expr::tree::CompareOp;
using expr::tree::ExprTree;
using E = ExprTree;

// Compiles each expression tree, random or listed by hand, twice, once for batches and once for
// single rows, and demands equal answers from both. One TreeMaker's generator fills a RandomBatch
// first and then shapes the trees, so the number of rows and the data influence which trees
// follow. select_batch and values_batch answer false when they leave the work to the row
// evaluator, and the tests count or check that answer so that skipped trees cannot pass for
// agreement. The SQLite tests fill a Pair with random_row and then hand it one statement after
// another. Seeds start at QV_SEED, or at 1 when it is unset.
std::uint64_t first_seed() {
  const char* s = std::getenv("QV_SEED");
  return s ? std::strtoull(s, nullptr, 10) : 1;
}
// An unset QV_ROUNDS gives the caller's fallback. Text that does not start with a number parses as
// 0, and the seed loops then run no round at all.
std::uint64_t rounds(std::uint64_t fallback) {
  const char* s = std::getenv("QV_ROUNDS");
  return s ? std::strtoull(s, nullptr, 10) : fallback;
}

// Random predicate trees over seven columns: 0 integers (or NULL), 1 reals,
// 2 texts, 3 anything, and as a scan lays them out 4 integers in slots, 5
// texts in slots over a heap and 6 reals in slots.
struct TreeMaker {
  // The one source of chance for data and trees alike. Adding or removing a draw anywhere shifts
  // every later one, so a seed noted earlier then stands for a different case.
  std::mt19937_64 rng;
  explicit TreeMaker(std::uint64_t seed) : rng(seed) {}
  // Gives 0 to n - 1. n must not be 0, since the remainder would be undefined.
  std::size_t pick(std::size_t n) { return static_cast<std::size_t>(rng() % n); }

  // Columns 4 to 6 return before the NULL draw because RandomBatch reads their values straight as
  // integers, texts and reals. The others are NULL one time in six, and column 3 draws its kind
  // anew for each value.
  OwnedDatum datum(std::size_t column) {
    if (column == 4) return datum_of_kind(0);
    if (column == 5) return datum_of_kind(2);
    if (column == 6) return datum_of_kind(1);
    if (pick(6) == 0) return OwnedDatum::null();
    return datum_of_kind(column == 3 ? pick(3) : column);
  }
  // Kind 0 is an integer, 1 a real and anything else a text. The texts are near misses of each
  // other: "abc" and "ABC" differ by case, "abc " by a trailing space, and "12" and "12.0" are
  // equal only as numbers.
  OwnedDatum datum_of_kind(std::size_t kind) {
    static const char* const texts[] = {"abc", "ABC", "abc ", "Abd", "b", "12", "12.0", " 7", "", "name1-3", "NAME1x"};
    switch (kind) {
      case 0: {
        static const std::int64_t edges[] = {INT64_MAX, INT64_MIN, INT64_MAX - 1, INT64_MIN + 1};
        // One integer in eight lies at or next to an end of the 64-bit range, where a single
        // addition can overflow. The rest run from -10 to 10, so that equal values are frequent.
        if (pick(8) == 0) return OwnedDatum::integer(edges[pick(4)]);
        return OwnedDatum::integer(static_cast<std::int64_t>(pick(21)) - 10);
      }
      // Quarters from -5.0 to 5.0, so that some reals equal integers of column 0. The cast to int
      // comes before the subtraction because pick is unsigned: 0 - 20 would otherwise wrap to a
      // huge number.
      case 1: return OwnedDatum::from_datum(Datum::real(static_cast<double>(static_cast<int>(pick(41)) - 20) / 4.0));
      default: return OwnedDatum::text(texts[pick(std::size(texts))]);
    }
  }
  // A third of the constants come from the text column and the others from the integer or real
  // one. All pass through datum, so one in six is NULL.
  ExprTree literal() {
    if (pick(3) == 0) return ExprTree::literal(datum(2));
    return ExprTree::literal(datum(pick(2)));
  }
  // At depth 0 the draw stops at 3, which leaves columns and constants and ends the recursion. The
  // operands stand in braces, which C++ evaluates left to right; as plain function arguments their
  // order, and so the tree of a seed, could vary by compiler.
  ExprTree value(int depth) {
    const std::size_t k = pick(depth > 0 ? 5 : 3);
    if (k == 0 || k == 1) return ExprTree::column(pick(7));
    if (k == 2) return literal();
    if (k == 3) return E::Arith{value(depth - 1), value(depth - 1), static_cast<expr::tree::ArithOp>(pick(3))};
    // No divisor is 0 or -1, so these trees neither divide by zero nor ask for INT64_MIN / -1, the
    // one integer quotient that does not fit in 64 bits. The -2 brings in the signs of quotient
    // and remainder.
    static const std::int64_t divisors[] = {3, 7, -2, 1000};
    return E::GeneralArith{value(depth - 1), ExprTree::literal(OwnedDatum::integer(divisors[pick(4)])), 0,
                           pick(2) ? sql::BinaryOp::Divide : sql::BinaryOp::Modulo};
  }
  // One time in three the comparison carries no affinity at all, which is a different case from
  // carrying Blob.
  std::optional<Affinity> affinity() {
    static const Affinity all[] = {Affinity::Blob, Affinity::Text, Affinity::Numeric, Affinity::Integer, Affinity::Real};
    if (pick(3) == 0) return std::nullopt;
    return all[pick(5)];
  }
  Collation collation() {
    static const Collation all[] = {Collation::Binary, Collation::NoCase, Collation::RTrim};
    return all[pick(3)];
  }
  // Cases 0 to 7 are leaves and 8 to 11 join smaller predicates, so drawing from 8 at depth 0 ends
  // the recursion. The operator is drawn before the switch even where a case does not use it;
  // moving that draw would change the tree of every seed.
  ExprTree predicate(int depth) {
    const auto op = static_cast<CompareOp>(pick(6));
    switch (pick(depth > 0 ? 12 : 8)) {
      case 0: return E::Compare{value(1), value(1), op};
      case 1: return E::AffinityCompare{collation(), value(1), value(1), op, affinity()};
      case 2: return pick(2) ? ExprTree(E::IsNull{value(1)}) : ExprTree(E::NotNull{value(1)});
      case 3: return E::Is{collation(), value(1), value(1), pick(2) == 1, affinity()};
      case 4: {
        // Drawn once and given twice, so both bounds are compared under the same affinity, while
        // their collations are drawn separately and may differ.
        const std::optional<Affinity> a = affinity();
        return E::Between{collation(), collation(), value(1), value(0), value(0), pick(2) == 1, a, a};
      }
      case 5: {
        E::In in;
        // One to nine items, so the list is never empty. Repeated items can occur.
        const std::size_t n = 1 + pick(9);
        // Four items in five are integers or NULL and the fifth may be of any kind, so lists of
        // one kind and mixed lists both occur. A NULL item matters most when negated: a value that
        // matches nothing then gives NULL, not true.
        for (std::size_t i = 0; i < n; ++i)
          in.items.push_back(pick(5) == 0 ? literal() : ExprTree::literal(datum(0)));
        in.collation = collation();
        in.operand = value(1);
        in.negated = pick(2) == 1;
        in.affinity = affinity();
        return in;
      }
      case 6: {
        static const char* const patterns[] = {"ab%", "AB%", "%c", "%BC%", "abc", "%", "a_c", "name1%", "*c", "A*", "[a]*"};
        E::Pattern p;
        // Columns 5, 2 and 3 each come up a third of the time. Column 3 may hold numbers, so
        // patterns also meet operands that are not text.
        p.operand = ExprTree::column(pick(3) == 0 ? 5 : pick(2) ? 2 : 3);
        p.pattern = ExprTree::literal(OwnedDatum::text(patterns[pick(std::size(patterns))]));
        p.negated = pick(2) == 1;
        // The kind is drawn apart from the pattern, so LIKE also gets "A*" and GLOB also gets
        // "ab%", where those signs are ordinary characters.
        p.kind = pick(3) == 0 ? expr::tree::PatternKind::Glob : expr::tree::PatternKind::Like;
        p.case_sensitive_like = pick(4) == 0;
        return p;
      }
      case 7: {
        // A column against a constant, either side, as filters mostly are.
        const std::size_t column = std::array<std::size_t, 5>{0, 2, 4, 5, 6}[pick(5)];
        ExprTree c = ExprTree::column(column);
        // Integer columns get an integer that is not NULL and the real column a real that is not
        // NULL. The text columns take any constant, so text against a number or NULL occurs too.
        ExprTree k = column == 0 || column == 4 ? ExprTree::literal(datum(4))
                     : column == 6              ? ExprTree::literal(datum(6))
                                                : literal();
        // The swap puts the constant on the left without turning the operator round, so 3 < column
        // is a case of its own and not column < 3.
        if (pick(2)) std::swap(c, k);
        if (pick(2)) return E::Compare{std::move(c), std::move(k), op};
        return E::AffinityCompare{collation(), std::move(c), std::move(k), op, affinity()};
      }
      case 8:
      case 9: return E::And{predicate(depth - 1), predicate(depth - 1)};
      case 10: return E::Or{predicate(depth - 1), predicate(depth - 1)};
      default: return E::Not{predicate(depth - 1)};
    }
  }
};

// A batch of the seven columns: the first four as borrowed values, the
// integers of column 4 in slots of the narrowest width that holds them (from
// a base or signed), the texts of column 5 in slots of offset and length, the
// reals of column 6 in 8-byte slots.
struct RandomBatch {
  // Seven empty columns: an int does not convert implicitly to a vector, so the braces give a size
  // here and not a first element. These values back the views below and must live as long as the
  // batch.
  std::vector<std::vector<OwnedDatum>> owned{7};
  std::vector<std::vector<Datum>> views{4};
  std::vector<std::uint8_t> ints, slots, heap, reals;
  Batch batch;

  RandomBatch(TreeMaker& m, std::size_t rows) {
    for (std::size_t c = 0; c < 7; ++c)
      for (std::size_t r = 0; r < rows; ++r) owned[c].push_back(m.datum(c));
    for (std::size_t c = 0; c < 4; ++c) {
      // Views are taken once owned[c] holds all its rows, because a later push could move the
      // values they borrow.
      for (const OwnedDatum& d : owned[c]) views[c].push_back(d.view());
      batch.columns.push_back(Vector::values(views[c]));
    }
    std::int64_t low = INT64_MAX, high = INT64_MIN;
    for (const OwnedDatum& d : owned[4]) {
      low = std::min(low, d.view().as_integer());
      high = std::max(high, d.view().as_integer());
    }
    // Subtracted as unsigned because the distance may not fit a signed integer: from INT64_MIN to
    // INT64_MAX it is 2^64 - 1.
    const std::uint64_t span = static_cast<std::uint64_t>(high) - static_cast<std::uint64_t>(low);
    const bool based = m.pick(2) == 0;
    std::size_t width = 8;
    // Only slots with a base are narrowed; signed ones keep all 8 bytes. For values from -10 to 10
    // the span is 20, so one byte is enough, and -3 is stored as 7 above the base -10. One value
    // near the end of the range among small ones makes the span need 8 bytes.
    if (based) width = span < 0x100 ? 1 : span < 0x10000 ? 2 : span < 0x100000000 ? 4 : 8;
    for (const OwnedDatum& d : owned[4]) {
      const std::uint64_t v = based ? static_cast<std::uint64_t>(d.view().as_integer()) - static_cast<std::uint64_t>(low)
                                    : static_cast<std::uint64_t>(d.view().as_integer());
      // Lowest byte first, whatever the byte order of the machine.
      for (std::size_t b = 0; b < width; ++b) ints.push_back(static_cast<std::uint8_t>(v >> (8 * b)));
    }
    batch.columns.push_back(Vector(Vector::Ints{ints, width, based ? low : 0, {}}));
    // Half of a slot is the offset and half the length. With 4-byte slots each has 16 bits, which
    // is ample for this test data: 200 rows of at most 7 bytes make 1400. Longer texts or many
    // more rows would need this checked again.
    const std::size_t slot = m.pick(2) ? 8 : 4;
    for (const OwnedDatum& d : owned[5]) {
      const ByteSpan bytes = d.view().bytes();
      // The offset is the heap's size before this text is appended, so the append must come after.
      // "abc" followed by "b" gives the slots (0, 3) and (3, 1).
      for (const std::uint64_t part : {std::uint64_t{heap.size()}, std::uint64_t{bytes.size()}})
        for (std::size_t b = 0; b < slot / 2; ++b) slots.push_back(static_cast<std::uint8_t>(part >> (8 * b)));
      heap.insert(heap.end(), bytes.begin(), bytes.end());
    }
    batch.columns.push_back(Vector(Vector::Bytes{slots, heap, slot, true}));
    for (const OwnedDatum& d : owned[6]) {
      // The real's bits are copied unchanged, not converted to an integer value.
      const auto bits = std::bit_cast<std::uint64_t>(d.view().as_real());
      for (std::size_t b = 0; b < 8; ++b) reals.push_back(static_cast<std::uint8_t>(bits >> (8 * b)));
    }
    batch.columns.push_back(Vector(Vector::Reals{reals, {}}));
    batch.rows = rows;
  }
};

// Walks logical rows but records physical ones, the form in which select_batch reports its rows.
// Order counts in the comparison as well. A row that fails to evaluate is reported and left out,
// and the walk goes on.
std::vector<std::uint32_t> row_by_row(const expr::tree::Eval& eval, const Batch& batch) {
  std::vector<std::uint32_t> out;
  for (std::uint64_t r = 0; r < batch.logical_rows(); ++r) {
    auto v = eval.value(batch, r);
    EXPECT_TRUE(v) << v.error().to_string();
    if (v && ops::row::is_true(v->get())) out.push_back(static_cast<std::uint32_t>(batch.physical(r)));
  }
  return out;
}

TEST(VectorFilter, RandomTreesSelectTheRowsOfTheRowEvaluator) {
  std::uint64_t planned = 0;
  for (std::uint64_t seed = first_seed(); seed < first_seed() + rounds(300); ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    TreeMaker m(seed);
    const std::size_t rows = 1 + m.pick(200);
    RandomBatch random(m, rows);
    const Batch& batch = random.batch;
    // Ascending row numbers, each kept two times in three. For a batch of very few rows the list
    // can come out empty.
    std::vector<std::uint32_t> some;
    for (std::uint32_t r = 0; r < rows; ++r)
      if (m.pick(3) != 0) some.push_back(r);
    // One kind code per column in column order, with the numbering of datum_of_kind and 3 for
    // mixed values. It must change together with the columns of RandomBatch.
    const std::vector<std::uint8_t> kinds{0, 1, 2, 3, 0, 2, 1};
    for (int round = 0; round < 8; ++round) {
      const ExprTree tree = m.predicate(3);
      auto batched = expr::tree::compile(tree, kinds);
      auto single = expr::tree::compile_rows(tree, kinds);
      ASSERT_TRUE(batched && single);
      for (const bool selected : {false, true}) {
        // A copy, so that the selection set for the second pass does not stay on the shared batch.
        Batch b = batch;
        if (selected) b.selection = std::span<const std::uint32_t>(some);
        std::vector<std::uint32_t> got;
        auto whole = (*batched)->select_batch(b, got);
        ASSERT_TRUE(whole) << whole.error().to_string();
        // False means the tree was left to the row evaluator. That is allowed here, so the pass is
        // skipped and not counted.
        if (!*whole) continue;
        ++planned;
        EXPECT_EQ(got, row_by_row(**single, b)) << "round " << round << (selected ? " with a selection" : "");
      }
    }
  }
  // The floor is sized for the default 300 rounds, which can count up to 300 * 8 * 2 = 4800
  // passes. Fewer than 63 rounds cannot reach it, so a rerun of one seed is judged by the row
  // comparisons alone.
  EXPECT_GT(planned, 1000u);  // the plans were chosen, not passed over
}

// Arithmetic over whole batches (integer overflow to real, division and
// remainder by constants, every other type through the shared arithmetic)
// gives the row evaluator's values, type for type.
TEST(VectorFilter, RandomArithmeticGivesTheRowEvaluatorsValues) {
  std::uint64_t planned = 0;
  for (std::uint64_t seed = first_seed(); seed < first_seed() + rounds(300); ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    TreeMaker m(seed);
    const std::size_t rows = 1 + m.pick(100);
    RandomBatch random(m, rows);
    const Batch& batch = random.batch;
    const std::vector<std::uint8_t> kinds{0, 1, 2, 3, 0, 2, 1};
    for (int round = 0; round < 8; ++round) {
      const ExprTree tree = m.value(3);
      auto batched = expr::tree::compile(tree, kinds);
      auto single = expr::tree::compile_rows(tree, kinds);
      ASSERT_TRUE(batched && single);
      std::vector<Datum> got;
      // Storage handed to values_batch beside the datums. A deque keeps references to its elements
      // valid while it grows at the end, and it has to outlive the comparison of got below.
      std::deque<expr::tree::Computed> held;
      auto whole = (*batched)->values_batch(batch, got, held);
      ASSERT_TRUE(whole) << whole.error().to_string();
      if (!*whole) continue;
      ++planned;
      // The batch has no selection, so one value is due for each physical row, and the index r
      // serves both sides.
      ASSERT_EQ(got.size(), rows);
      for (std::uint64_t r = 0; r < rows; ++r) {
        auto v = (*single)->value(batch, r);
        ASSERT_TRUE(v) << v.error().to_string();
        EXPECT_TRUE(got[r] == v->get()) << "round " << round << " row " << r;
      }
    }
  }
  // Without a second pass for a selection, the default rounds count at most 300 * 8 = 2400 trees.
  EXPECT_GT(planned, 300u);
}

// Every predicate shape the batch steps answer gets its batch plan, and a
// tree whose top is of another kind is left to the row evaluator (no plan is
// built for it); both select the rows the row evaluator selects.
TEST(VectorFilter, OnlyPredicateShapesGetABatchPlan) {
  TreeMaker m(7);
  RandomBatch random(m, 64);
  const std::vector<std::uint8_t> kinds{0, 1, 2, 3, 0, 2, 1};
  auto column = [](std::size_t c) { return ExprTree::column(c); };
  auto integer = [](std::int64_t v) { return ExprTree::literal(OwnedDatum::integer(v)); };
  auto text = [](const char* v) { return ExprTree::literal(OwnedDatum::text(v)); };
  // Column 4 holds no NULL, so these comparisons are plainly true or false on each row.
  auto compare = [&](std::int64_t v, CompareOp op) { return ExprTree(E::Compare{column(4), integer(v), op}); };
  struct Shape {
    const char* name;
    ExprTree tree;
    // The answer select_batch must give: true for a batch plan, false for a tree left to the row
    // evaluator.
    bool planned;
  };
  std::vector<Shape> shapes;
  shapes.push_back({"compare", compare(3, CompareOp::Less), true});
  shapes.push_back({"affinity compare", E::AffinityCompare{{}, column(5), text("b"), CompareOp::Equal, {}}, true});
  shapes.push_back({"and", E::And{compare(0, CompareOp::Greater), compare(9, CompareOp::Less)}, true});
  shapes.push_back({"or", E::Or{compare(-5, CompareOp::Less), compare(5, CompareOp::Greater)}, true});
  shapes.push_back({"not", E::Not{compare(1, CompareOp::Equal)}, true});
  shapes.push_back({"is null", E::IsNull{column(0)}, true});
  shapes.push_back({"not null", E::NotNull{column(0)}, true});
  shapes.push_back({"is", E::Is{{}, column(4), integer(2), false, {}}, true});
  shapes.push_back({"between", E::Between{{}, {}, column(4), integer(-3), integer(3), false, {}, {}}, true});
  E::In in;
  // Fields not set here keep their defaults, so this is a plain IN and not a negated one.
  in.operand = column(4);
  in.affinity = Affinity::Integer;
  for (std::int64_t v : {-2, 0, 2}) in.items.push_back(integer(v));
  shapes.push_back({"in", std::move(in), true});
  E::Pattern like;
  like.operand = column(5);
  like.pattern = text("a%");
  shapes.push_back({"like", std::move(like), true});
  shapes.push_back({"column", column(4), false});
  shapes.push_back({"literal", integer(1), false});
  shapes.push_back({"cast", E::Cast{column(4), Affinity::Text}, false});
  E::Case choice;
  choice.arms.emplace_back(compare(0, CompareOp::Less), integer(1));
  choice.otherwise = integer(0);
  shapes.push_back({"case", std::move(choice), false});
  for (const Shape& shape : shapes) {
    SCOPED_TRACE(shape.name);
    auto batched = expr::tree::compile(shape.tree, kinds);
    auto single = expr::tree::compile_rows(shape.tree, kinds);
    ASSERT_TRUE(batched && single);
    std::vector<std::uint32_t> got;
    auto whole = (*batched)->select_batch(random.batch, got);
    ASSERT_TRUE(whole) << whole.error().to_string();
    EXPECT_EQ(*whole, shape.planned);
    // Rows are compared only when a plan ran; for the other shapes the false answer is the whole
    // check.
    if (*whole) {
      EXPECT_EQ(got, row_by_row(**single, random.batch));
    }
  }
}

// A table over typed columns and collations on both sides.
struct Pair : testing::OraclePair {
  // Column x has no declared type, so SQLite stores integers, reals and texts in it as given,
  // whereas text that looks like a number becomes one in i or r.
  Pair()
      : testing::OraclePair({"CREATE TABLE t(id INTEGER PRIMARY KEY, i INTEGER, r REAL, s TEXT, n TEXT COLLATE NOCASE, "
                             "m TEXT COLLATE RTRIM, x, big INTEGER)"}) {
    replace = true;
  }
};

// The cells must follow the column order of the table: id, i, r, s, n, m, x, big. NULL comes up
// one time in seven in i, r and the texts, while id and big are never NULL.
std::vector<oracle::Cell> random_row(std::mt19937_64& rng, std::int64_t id) {
  auto pick = [&](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
  static const char* const texts[] = {"abc", "ABC", "abc ", "Abd", "b", "12", "12.0", " 7", "", "name1-3", "NAME1x", "zz"};
  auto text = [&] { return pick(7) == 0 ? oracle::Cell::null() : oracle::Cell::of_text(texts[pick(std::size(texts))]); };
  auto integer = [&] {
    return pick(7) == 0 ? oracle::Cell::null() : oracle::Cell::of_integer(static_cast<std::int64_t>(pick(41)) - 20);
  };
  oracle::Cell any;
  // For x: a quarter integers, a quarter reals in steps of a half, and half texts, with NULLs
  // among the integers and the texts.
  switch (pick(4)) {
    case 0: any = integer(); break;
    case 1: any = oracle::Cell::of_real(static_cast<double>(static_cast<int>(pick(21)) - 10) / 2.0); break;
    default: any = text(); break;
  }
  // Chosen for the arithmetic on big in the queries. 4611686018427387904 is 2^62, so big * 2 is
  // 2^63, one past the integer range, and the result has to be a real. INT64_MAX - 5 overflows
  // with + 10, and INT64_MIN + 5 with - 10.
  static const std::int64_t edges[] = {INT64_MAX, INT64_MIN, INT64_MAX - 5, INT64_MIN + 5, 4611686018427387904, 0};
  return {oracle::Cell::of_integer(id),
          integer(),
          pick(7) == 0 ? oracle::Cell::null() : oracle::Cell::of_real(static_cast<double>(static_cast<int>(pick(41)) - 20) / 4.0),
          text(),
          text(),
          text(),
          any,
          oracle::Cell::of_integer(edges[pick(std::size(edges))])};
}

TEST(VectorFilter, FiltersMatchSqlite) {
  Pair db;
  // A fixed seed, so the table is the same on every run whatever QV_SEED says.
  std::mt19937_64 rng(7);
  for (std::int64_t id = 1; id <= 300; ++id) db.insert("t", random_row(rng, id));
  // Several entries hang on one rule. i / 3 = -2 holds for -8, -7 and -6, as division truncates
  // towards zero. i % -2 = -1 holds for odd negative i, as the remainder takes the sign of the
  // dividend. i NOT IN (1, NULL) selects no row, since it is false for 1 and NULL otherwise. big +
  // big = 0 holds for 0 but not for INT64_MIN, whose double becomes a real instead of wrapping to
  // 0.
  const char* queries[] = {
      "SELECT id FROM t WHERE i = 3", "SELECT id FROM t WHERE i <> 3", "SELECT id FROM t WHERE i < 3",
      "SELECT id FROM t WHERE i <= 3", "SELECT id FROM t WHERE i > 3", "SELECT id FROM t WHERE i >= 3",
      "SELECT id FROM t WHERE i = '3'", "SELECT id FROM t WHERE i < '3'", "SELECT id FROM t WHERE r > 2",
      "SELECT id FROM t WHERE r = i", "SELECT id FROM t WHERE s = 'abc'", "SELECT id FROM t WHERE s > 'ab'",
      "SELECT id FROM t WHERE s = 12", "SELECT id FROM t WHERE s < 12", "SELECT id FROM t WHERE n = 'abc'",
      "SELECT id FROM t WHERE n < 'ABD'", "SELECT id FROM t WHERE m = 'abc'", "SELECT id FROM t WHERE m >= 'abc '",
      "SELECT id FROM t WHERE s = n", "SELECT id FROM t WHERE n = s", "SELECT id FROM t WHERE s COLLATE NOCASE = 'ABC'",
      "SELECT id FROM t WHERE x = 12", "SELECT id FROM t WHERE x = '12'", "SELECT id FROM t WHERE x > 1",
      "SELECT id FROM t WHERE x < 'b'", "SELECT id FROM t WHERE x IS NULL", "SELECT id FROM t WHERE x IS NOT NULL",
      "SELECT id FROM t WHERE i IS 3", "SELECT id FROM t WHERE i IS NOT 3", "SELECT id FROM t WHERE i IS NULL",
      "SELECT id FROM t WHERE s IS n", "SELECT id FROM t WHERE x IS '12'",
      "SELECT id FROM t WHERE i BETWEEN -5 AND 5", "SELECT id FROM t WHERE i NOT BETWEEN -5 AND 5",
      "SELECT id FROM t WHERE i BETWEEN NULL AND 5", "SELECT id FROM t WHERE i BETWEEN -5 AND NULL",
      "SELECT id FROM t WHERE x BETWEEN 1 AND 'b'", "SELECT id FROM t WHERE s BETWEEN 'a' AND 'b'",
      "SELECT id FROM t WHERE n BETWEEN 'a' AND 'b'", "SELECT id FROM t WHERE i BETWEEN '1' AND '5'",
      "SELECT id FROM t WHERE i IN (1, 2, 3)", "SELECT id FROM t WHERE i NOT IN (1, 2, 3)",
      "SELECT id FROM t WHERE i IN (1, NULL)", "SELECT id FROM t WHERE i NOT IN (1, NULL)",
      "SELECT id FROM t WHERE i IN (1, 2, 3, 4, 5, 6, 7, 8, 9, 10)", "SELECT id FROM t WHERE x IN (12, 'abc', 2.5)",
      "SELECT id FROM t WHERE s IN ('12', 'b')", "SELECT id FROM t WHERE n IN ('ABC', 'B')",
      "SELECT id FROM t WHERE x IN (1, 2, 3)", "SELECT id FROM t WHERE i IN ('1', '2')",
      "SELECT id FROM t WHERE i + 1 > 3", "SELECT id FROM t WHERE i * 3 - 2 = 7", "SELECT id FROM t WHERE i % 3 = 1",
      "SELECT id FROM t WHERE i / 3 = -2", "SELECT id FROM t WHERE i % -2 = -1", "SELECT id FROM t WHERE x % 7 = 5",
      "SELECT id FROM t WHERE big + 10 > 0", "SELECT id FROM t WHERE big - 10 < 0", "SELECT id FROM t WHERE big * 2 > 0",
      "SELECT id FROM t WHERE big + big = 0", "SELECT id FROM t WHERE big + 1 = 9223372036854775807",
      "SELECT id FROM t WHERE big * 2 = 9223372036854775808.0", "SELECT id FROM t WHERE big / 7 > 1",
      "SELECT id FROM t WHERE r + i > 0", "SELECT id FROM t WHERE s + 1 = 13", "SELECT id FROM t WHERE x * 2 = 24",
      "SELECT id FROM t WHERE i > 0 AND s = 'abc'", "SELECT id FROM t WHERE i > 0 OR s = 'abc'",
      "SELECT id FROM t WHERE NOT (i > 0)", "SELECT id FROM t WHERE NOT (i > 0 AND r < 1)",
      "SELECT id FROM t WHERE i > 0 AND (r < 1 OR x IS NULL)", "SELECT id FROM t WHERE (i IS NULL OR i < 0) AND NOT s > 'b'",
      "SELECT id FROM t WHERE i AND r", "SELECT id FROM t WHERE s OR x", "SELECT id FROM t WHERE NOT x",
      "SELECT id FROM t WHERE s LIKE 'ab%'", "SELECT id FROM t WHERE s LIKE 'AB%'", "SELECT id FROM t WHERE s LIKE '%c'",
      "SELECT id FROM t WHERE s LIKE '%BC%'", "SELECT id FROM t WHERE s LIKE 'abc'", "SELECT id FROM t WHERE s NOT LIKE 'a%'",
      "SELECT id FROM t WHERE s LIKE '%'", "SELECT id FROM t WHERE s LIKE 'a_c'", "SELECT id FROM t WHERE x LIKE '1%'",
      "SELECT id FROM t WHERE n LIKE 'name1%'", "SELECT id FROM t WHERE i LIKE '-%'", "SELECT id FROM t WHERE r LIKE '%.5'",
      "SELECT id FROM t WHERE s GLOB 'a*'", "SELECT id FROM t WHERE s GLOB '*C'", "SELECT id FROM t WHERE s NOT GLOB '[a-b]*'",
      "SELECT id FROM t WHERE s GLOB '*b*'", "SELECT id FROM t WHERE x GLOB '1*'", "SELECT id FROM t WHERE s GLOB 'abc'",
      "SELECT id FROM t WHERE n GLOB 'A*'",
      "SELECT id FROM t WHERE s LIKE 'a%' ESCAPE '\\'", "SELECT id FROM t WHERE s LIKE 'ab%' AND i > 0",
      "SELECT id FROM t WHERE i = 1 OR i = 3 OR i = -7 OR i = 20", "SELECT id FROM t WHERE s = 'abc' OR s = 'b' OR s = 'zz'",
      "SELECT id FROM t WHERE n = 'abc' OR n = 'B'", "SELECT id FROM t WHERE x = 12 OR x = 'abc' OR x = 2.5",
      "SELECT id FROM t WHERE big = 9223372036854775807 OR big = -9223372036854775808", "SELECT id FROM t WHERE 3 < i",
      "SELECT id FROM t WHERE -2 >= i", "SELECT id FROM t WHERE 'abc' >= s", "SELECT id FROM t WHERE 'ABC' = n",
      "SELECT id FROM t WHERE '12' = i", "SELECT id FROM t WHERE 2.5 < r", "SELECT id FROM t WHERE r >= -1.25",
      "SELECT id FROM t WHERE r = 3.0 OR r <> 1.5", "SELECT id FROM t WHERE NULL = i OR s = 'b'",
  };
  for (const char* sql : queries) db.check(sql, false);
  // Both sides must switch together, and after the queries above, which expect LIKE to ignore
  // ASCII case. From here 'AB%' no longer matches "abc". Column n is affected too, because LIKE
  // does not go by the column's NOCASE collation.
  ASSERT_TRUE(db.sqlite.execute("PRAGMA case_sensitive_like = 1").ok());
  db.ours.catalog().case_sensitive = true;
  for (const char* sql : {"SELECT id FROM t WHERE s LIKE 'ab%'", "SELECT id FROM t WHERE s LIKE 'AB%'",
                          "SELECT id FROM t WHERE n LIKE '%c'"})
    db.check(sql, false);
}

// Random WHERE clauses over the typed table, against SQLite.
TEST(VectorFilter, RandomFiltersMatchSqlite) {
  Pair db;
  // The table has its own generator, so every seed below queries the same 200 rows.
  std::mt19937_64 rows(11);
  for (std::int64_t id = 1; id <= 200; ++id) db.insert("t", random_row(rows, id));
  const char* columns[] = {"i", "r", "s", "n", "m", "x", "big", "id"};
  const char* literals[] = {"1", "-3", "0", "2.5", "'abc'", "'ABC'", "'abc '", "'12'", "NULL", "9223372036854775807"};
  const char* ops[] = {"=", "<>", "<", "<=", ">", ">=", "IS", "IS NOT"};
  const char* arith[] = {"+", "-", "*", "/", "%"};
  const char* patterns[] = {"'ab%'", "'%C'", "'%b%'", "'abc'", "'a_%'", "'1%'"};
  for (std::uint64_t seed = first_seed(); seed < first_seed() + rounds(200); ++seed) {
    std::mt19937_64 rng(seed);
    auto pick = [&](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
    // Half the operands are bare columns, a quarter constants and a quarter arithmetic on a
    // column.
    auto operand = [&]() -> std::string {
      switch (pick(4)) {
        case 0: return literals[pick(std::size(literals))];
        // The spaces matter: minus followed by -3 must come out as "- -3", since "--" would start
        // an SQL comment. pick(3) limits the constants here to 1, -3 and 0, so division and
        // remainder by zero do arise, and SQLite gives NULL for them.
        case 1: return std::string(columns[pick(std::size(columns))]) + " " + arith[pick(std::size(arith))] + " " +
                       (pick(2) ? literals[pick(3)] : columns[pick(std::size(columns))]);
        default: return columns[pick(std::size(columns))];
      }
    };
    // A std::function because the predicate calls itself, which a lambda held in an auto variable
    // cannot do by name. At depth 0 the draw leaves out the last three cases, which ends the
    // recursion.
    std::function<std::string(int)> predicate = [&](int depth) -> std::string {
      switch (pick(depth > 0 ? 9 : 6)) {
        case 0:
        case 1: return operand() + " " + ops[pick(std::size(ops))] + " " + operand();
        case 2: return operand() + (pick(2) ? " NOT" : "") + " BETWEEN " + operand() + " AND " + operand();
        // The last item is always a number from 0 to 4. The two before it may be NULL, of another
        // type or equal to each other.
        case 3: return operand() + (pick(2) ? " NOT" : "") + " IN (" + literals[pick(std::size(literals))] + ", " +
                       literals[pick(std::size(literals))] + ", " + std::to_string(pick(5)) + ")";
        case 4: return std::string(columns[pick(std::size(columns))]) + (pick(2) ? " NOT" : "") + " LIKE " +
                       patterns[pick(std::size(patterns))];
        case 5: return operand() + (pick(2) ? " IS NULL" : " NOTNULL");
        // The parentheses keep the grouping that was drawn. Without them an OR inside an AND would
        // be regrouped, because AND binds tighter.
        case 6: return "(" + predicate(depth - 1) + " AND " + predicate(depth - 1) + ")";
        case 7: return "(" + predicate(depth - 1) + " OR " + predicate(depth - 1) + ")";
        default: return "NOT (" + predicate(depth - 1) + ")";
      }
    };
    const std::string sql = "SELECT id FROM t WHERE " + predicate(3);
    SCOPED_TRACE("seed " + std::to_string(seed));
    // Runs while the seed's trace is in scope, so a mismatch is reported with the seed that built
    // the statement.
    db.check(sql, false);
  }
}

}  // namespace
}  // namespace qv::exec
