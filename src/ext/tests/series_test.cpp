// generate_series through the test host: the rows of the documented cases,
// planning refusals, and a model test of value bounds and order against the
// series walked by brute force.

#include <gtest/gtest.h>

#include <cstdio>
#include <limits>
#include <random>

#include "ext/testing/test_host.h"
#include "ext/vtab/series.h"

namespace qv::ext::testing {
namespace {

using vtab::ConstraintOp;

// Checks the integer series table at three levels: rows collected through a host call, plans read
// straight from best_index, and random queries compared with a plain loop. Fixture keeps one host,
// module and table together, and its values() reduces a call to the list of column 0 that the
// tests compare. Planning and scanning are linked by the index number, which best_index sets and
// filter takes. Columns count from 0 as value, start, stop and step, and -1 stands for the rowid.
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

// Member order matters: table is initialised from host and module, so both must be declared before
// it, and it is destroyed before them.
struct Fixture {
  TestHost host;
  vtab::SeriesModule module;
  std::unique_ptr<vtab::VirtualTable> table = *host.eponymous(module);

  Result<ScanResult> run(std::vector<Value> args, std::vector<Condition> more = {},
                         std::vector<vtab::IndexOrderTerm> order = {}) {
    return call_function(host, *table, args, std::move(more), order);
  }
  // limit caps only what is copied out, since run() has already gathered the rows by then.
  std::vector<std::int64_t> values(std::vector<Value> args, std::vector<Condition> more = {},
                                   std::vector<vtab::IndexOrderTerm> order = {}, std::size_t limit = 100) {
    auto r = run(std::move(args), std::move(more), std::move(order));
    EXPECT_TRUE(r) << r.error().to_string();
    std::vector<std::int64_t> out;
    // EXPECT_TRUE records a failure but carries on, so this return keeps the loop from reading
    // rows out of an error.
    if (!r) return out;
    for (std::size_t i = 0; i < r->rows.size() && i < limit; ++i) out.push_back(r->rows[i][0].as_integer());
    return out;
  }
};

Value i(std::int64_t v) { return Value::integer(v); }
Value r(double v) { return Value::real(v); }

TEST(Series, DocumentedRows) {
  Fixture f;
  using V = std::vector<std::int64_t>;
  EXPECT_EQ(f.values({i(1), i(5)}), (V{1, 2, 3, 4, 5}));
  // The stop is included when a step lands on it, as 1 + 3 * 3 = 10 does. In the next case 8 + 4 =
  // 12 passes 10, so 8 is the last row.
  EXPECT_EQ(f.values({i(1), i(10), i(3)}), (V{1, 4, 7, 10}));
  EXPECT_EQ(f.values({i(0), i(10), i(4)}), (V{0, 4, 8}));
  EXPECT_EQ(f.values({i(1), i(5), i(0)}), (V{1, 2, 3, 4, 5}));
  EXPECT_EQ(f.values({i(5), i(1), i(-2)}), (V{5, 3, 1}));
  // The direction comes from the step alone: -1 cannot lead from 1 up to 5, and the default step
  // does not turn negative for 5 down to 1. Both give no rows, not an error.
  EXPECT_EQ(f.values({i(1), i(5), i(-1)}), V{});
  EXPECT_EQ(f.values({i(5), i(1)}), V{});
  EXPECT_EQ(f.values({Value::null(), i(5)}), V{});
  EXPECT_EQ(f.values({i(1), i(5), Value::null()}), V{});
  EXPECT_EQ(f.values({i(1), i(100)}, {{0, ConstraintOp::Gt, i(10)}, {0, ConstraintOp::Le, i(20)}}),
            (V{11, 12, 13, 14, 15, 16, 17, 18, 19, 20}));
  // A real operand matches only when it equals an integer exactly, so 7.5 selects nothing while
  // 7.0 selects 7.
  EXPECT_EQ(f.values({i(1), i(100)}, {{0, ConstraintOp::Eq, r(7.5)}}), V{});
  EXPECT_EQ(f.values({i(1), i(100)}, {{0, ConstraintOp::Eq, r(7.0)}}), V{7});
  EXPECT_EQ(f.values({i(1), i(100)}, {{-1, ConstraintOp::Eq, *Value::owned_text("8")}}), V{8});
  EXPECT_EQ(f.values({i(1), i(10)}, {}, {{0, true}}), (V{10, 9, 8, 7, 6, 5, 4, 3, 2, 1}));
  EXPECT_EQ(f.values({i(1), i(10), i(3)}, {}, {{0, true}}), (V{10, 7, 4, 1}));
  // The members stay anchored at the start, 10, 7, 4, 1, and only their order is turned round.
  EXPECT_EQ(f.values({i(10), i(1), i(-3)}, {}, {{0, false}}), (V{1, 4, 7, 10}));
  // One more step would leave the 64-bit range: 9223372036854775805 + 5 is above kMax, and kMin -
  // 1 in the next case is below kMin. The series has to end there instead of wrapping.
  EXPECT_EQ(f.values({i(9223372036854775800), i(kMax), i(5)}), (V{9223372036854775800, 9223372036854775805}));
  EXPECT_EQ(f.values({i(kMin + 1), i(kMin), i(-1)}), (V{kMin + 1, kMin}));

  // generate_series(5) runs to the default stop (read from the cursor, not collected).
  vtab::IndexQuery q({{1, ConstraintOp::Eq, true}}, {});
  ASSERT_TRUE(f.table->best_index(q));
  auto cursor = f.table->open();
  ASSERT_TRUE(cursor);
  StoreHost host = f.host.read_host();
  // filter reads its arguments according to the plan, so it gets the index number best_index just
  // set and the one value that plan asked for.
  ASSERT_TRUE((*cursor)->filter(host, {q.index_number, {}, {i(5)}}));
  EXPECT_EQ((*cursor)->column(host, 0)->as_integer(), 5);
  // Reading on to this stop would take 4294967291 rows, so the test looks at the first row and one
  // step beyond it.
  EXPECT_EQ((*cursor)->column(host, 2)->as_integer(), 4294967295);
  ASSERT_TRUE((*cursor)->next());
  EXPECT_EQ(*(*cursor)->rowid(), 6);
}

TEST(Series, LowerBoundStandsInForTheStart) {
  Fixture f;
  auto r3 = f.host.scan(*f.table, {{0, ConstraintOp::Ge, i(3)}, {0, ConstraintOp::Le, i(5)}});
  ASSERT_TRUE(r3) << r3.error().to_string();
  ASSERT_EQ(r3->rows.size(), 3u);
  EXPECT_EQ(r3->rows[0][0].as_integer(), 3);
  EXPECT_EQ(r3->rows[0][1].as_integer(), kMin);  // the start column reports the minimum
  // The stop column keeps the maximum as well, although the condition on the value ended the rows
  // at 5.
  EXPECT_EQ(r3->rows[0][2].as_integer(), kMax);

  auto none = f.host.scan(*f.table, {});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().code(), PrimaryCode::Misuse);
  EXPECT_EQ(none.error().message(), "first argument to \"generate_series()\" missing or unusable");
  EXPECT_EQ(none.error().detail(), none.error().message());
  // An equality on start that is not usable still counts as seen.
  vtab::IndexQuery unusable({{1, ConstraintOp::Eq, false}}, {});
  EXPECT_TRUE(f.table->best_index(unusable));
  // An upper bound gives the series nowhere to begin, so it cannot replace the start as a lower
  // bound does.
  vtab::IndexQuery upper_only({{0, ConstraintOp::Lt, true}}, {});
  EXPECT_FALSE(f.table->best_index(upper_only));
}

TEST(Series, PlanBitsAndArgumentOrder) {
  Fixture f;
  vtab::IndexQuery q({{0, ConstraintOp::Le, true}, {3, ConstraintOp::Eq, true}, {2, ConstraintOp::Eq, true},
                      {1, ConstraintOp::Eq, true}, {-1, ConstraintOp::Gt, true}},
                     {{0, false}});
  ASSERT_TRUE(f.table->best_index(q));
  EXPECT_EQ(q.index_number, 0x0001 | 0x0002 | 0x0004 | 0x0010 | 0x0200 | 0x1000);
  // Each entry is a position in the constraint list above: start is at 3, stop at 2, step at 1,
  // then the lower bound at 4 and the upper bound at 0. The arguments thus reach filter in a fixed
  // order, however the query lists its constraints.
  EXPECT_EQ(q.argument_order(), (std::vector<std::size_t>{3, 2, 1, 4, 0}));
  EXPECT_EQ(q.estimated_cost, 1.0);
  EXPECT_EQ(q.estimated_rows, 1000);
  EXPECT_TRUE(q.order_by_consumed);
  vtab::IndexQuery open({{1, ConstraintOp::Eq, true}}, {{0, true}});
  ASSERT_TRUE(f.table->best_index(open));
  // With a start but no stop the row estimate is far larger, and the plan leaves the descending
  // order for the caller to produce.
  EXPECT_EQ(open.estimated_rows, 2147483647);
  EXPECT_FALSE(open.order_by_consumed);
}

// Every member of the series between the bounds, by walking it.
std::vector<std::int64_t> brute(std::int64_t start, std::int64_t stop, std::int64_t step, std::int64_t lo,
                                std::int64_t hi, bool desc_order) {
  std::vector<std::int64_t> out;
  // Mirrors the module's reading of a zero step; without it the loop would not advance.
  if (step == 0) step = 1;
  for (std::int64_t v = start; step > 0 ? v <= stop : v >= stop; v += step) {
    // The bounds filter the members and do not move the start: from 1 by 3 with a lower bound of
    // 5, the first member kept is 7.
    if (v >= lo && v <= hi) out.push_back(v);
  }
  // The walk yields the step's own direction, so it is reversed only when the wanted order
  // differs, such as ascending with step -3.
  if (desc_order != (step < 0)) std::reverse(out.begin(), out.end());
  return out;
}

TEST(Series, BoundsAndOrderAgainstBruteForce) {
  // Each run draws a new seed and prints it, so a failing run can be repeated by putting that
  // number here.
  const unsigned seed = std::random_device{}();
  std::printf("series model seed %u\n", seed);
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> small(-30, 30);
  std::uniform_int_distribution<int> coin(0, 3);
  Fixture f;
  for (int round = 0; round < 3000; ++round) {
    // Integer division truncates towards zero, giving steps from -7 to 7, with draws from -3 to 3
    // all becoming the zero step.
    const std::int64_t start = small(rng), stop = small(rng), step = small(rng) / 4;
    std::vector<Condition> more;
    std::int64_t lo = kMin, hi = kMax;
    const int lower_kind = coin(rng), upper_kind = coin(rng);
    const std::int64_t a = small(rng), b = small(rng);
    if (lower_kind == 1) {
      more.push_back({0, ConstraintOp::Ge, i(a)});
      lo = a;
    } else if (lower_kind == 2) {
      more.push_back({0, ConstraintOp::Gt, r(a + 0.5)});
      // The smallest integer above a + 0.5 is a + 1, for negative values too: above -2.5 comes -2
      // when a is -3.
      lo = a + 1;
    } else if (lower_kind == 3) {
      more.push_back({0, ConstraintOp::Eq, i(a)});
      lo = hi = a;
    }
    // An equality already fixes both ends, so no upper condition is added; setting hi from b here
    // would undo the single-value range.
    if (upper_kind == 1 && lower_kind != 3) {
      more.push_back({0, ConstraintOp::Lt, i(b)});
      hi = b - 1;
    } else if (upper_kind == 2 && lower_kind != 3) {
      more.push_back({0, ConstraintOp::Le, r(b - 0.25)});
      // b - 0.25 rounds down to b - 1, so with b = 4 the condition <= 3.75 admits 3 but not 4.
      hi = b - 1;
    }
    const int order = coin(rng) % 3;  // 0 none, 1 asc, 2 desc
    std::vector<vtab::IndexOrderTerm> terms;
    if (order != 0) terms.push_back({0, order == 2});
    const bool desc_order = order == 0 ? step < 0 : order == 2;
    const std::vector<std::int64_t> expected = brute(start, stop, step, lo, hi, desc_order);
    // At most 61 members fit between -30 and 30, so the limit of 1000 cannot hide a surplus row.
    const std::vector<std::int64_t> got = f.values({i(start), i(stop), i(step)}, more, terms, 1000);
    ASSERT_EQ(got, expected) << "seed " << seed << " round " << round << ": generate_series(" << start << ", "
                             << stop << ", " << step << ") lower " << lower_kind << " " << a << " upper "
                             << upper_kind << " " << b << " order " << order;
  }
}

}  // namespace
}  // namespace qv::ext::testing
