/*
 * Drives the filter, limit and projection operators directly, on hand-built rows and batches with
 * no SQL involved. Each operator takes ownership of the sink below it, so a test takes a raw
 * pointer to that sink before the move and reads through it what came out. Pushes carry data
 * downward, and the bool they return carries the wish to stop back up. The tests check both
 * directions, along with finish() and reset(). The last test also lets the sink below call back
 * into its own projection.
 */
#include "exec/sort/row.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/result.h"

namespace qv::exec {
namespace {

using expr::tree::ExprTree;

// Records the shape of each batch as well as its rows, so a test can tell a batch passed on with
// its selection from one rebuilt densely. Rows pile up across pushes, while selections and widths
// gain one entry per push.
struct Keep final : ops::collect::Sink {
  RowSet rows;
  std::vector<std::optional<std::vector<std::uint32_t>>> selections;
  std::vector<std::size_t> widths;
  // The answer push() gives once a batch is recorded: the batch that triggers the stop is itself
  // kept.
  bool stop = false;
  int finished = 0;
  Result<bool> push(const Batch& b) override {
    // The selection is a span that owns nothing, so its indices are copied to remain readable
    // after the push returns.
    selections.push_back(b.selection ? std::optional(std::vector<std::uint32_t>(b.selection->begin(), b.selection->end()))
                                     : std::nullopt);
    widths.push_back(b.width());
    QV_TRY(bool ignored, ops::collect::collect_rows(b, std::nullopt, rows));
    (void)ignored;
    return stop;
  }
  Result<void> finish() override {
    ++finished;
    return {};
  }
  Result<void> reset() override {
    // Clears the rows alone; selections, widths and the finish count run on.
    rows.clear();
    return {};
  }
};

expr::tree::EvalPtr compiled(const ExprTree& t) { return std::move(*expr::tree::compile(t, {})); }

TEST(RowOps, FilterKeepsRowsByTheTruthRule) {
  struct Case {
    OwnedDatum value;
    bool kept;
  };
  // Text counts by its leading number: "3abc" reads as 3 and is kept, "abc" has none and is
  // dropped. NULL is not true, -0.0 equals zero, and a negative number such as -1 is true.
  const Case cases[] = {{OwnedDatum::real(0.5), true},  {OwnedDatum::text("3abc"), true}, {OwnedDatum::text(""), false},
                        {OwnedDatum::text("abc"), false}, {OwnedDatum::null(), false},     {OwnedDatum::real(-0.0), false},
                        {OwnedDatum::integer(-1), true}};
  for (const Case& c : cases) {
    auto keep = std::make_unique<Keep>();
    keep->stop = true;
    // Valid as long as the filter lives, since the filter owns the sink from the next line on.
    Keep* seen = keep.get();
    ops::row::Filter filter(compiled(ExprTree::column(0)), std::move(keep));
    const RowSet rows{{c.value}};
    const Result<bool> stop = ops::collect::emit_rows(rows, filter);
    // A Result is true when it holds a value rather than an error, so this tests success; the stop
    // flag itself is *stop.
    ASSERT_TRUE(stop);
    EXPECT_EQ(seen->rows.size(), c.kept ? 1u : 0u);
    EXPECT_EQ(*stop, c.kept);  // nothing pushed: the stop flag stays clear
  }
}

TEST(RowOps, ConstantFilterEvaluatesOnceWhenNoRowCame) {
  const ExprTree failing = ExprTree::Raise{"no rows either", {}, code::kError, 0};
  auto keep = std::make_unique<Keep>();
  auto filter = ops::row::Filter::constant(compiled(failing), std::move(keep));
  // No batch was pushed, so the error can only come from finish() evaluating the constant.
  const Result<void> finished = filter->finish();
  ASSERT_FALSE(finished);
  EXPECT_EQ(finished.error().message(), "no rows either");

  auto keep2 = std::make_unique<Keep>();
  Keep* seen = keep2.get();
  auto zero = ops::row::Filter::constant(compiled(ExprTree::literal(OwnedDatum::integer(0))), std::move(keep2));
  EXPECT_TRUE(zero->finish());
  EXPECT_EQ(seen->finished, 1);
}

RowSet numbered(int from, int n) {
  RowSet rows;
  for (int i = 0; i < n; ++i) rows.push_back({OwnedDatum::integer(from + i)});
  return rows;
}

TEST(RowOps, LimitWithOffsetCountsAcrossBatches) {
  auto keep = std::make_unique<Keep>();
  keep->stop = true;
  Keep* seen = keep.get();
  // Passes 2 rows after skipping 3. Of 1 to 4 it skips 1, 2 and 3 and passes 4; of 5 to 8 it
  // passes 5, which uses up the limit and turns the answer to true.
  ops::row::Limit limit(std::move(keep), 2, 3);
  EXPECT_FALSE(*ops::collect::emit_rows(numbered(1, 4), limit));  // next asked to stop: ignored
  EXPECT_TRUE(*ops::collect::emit_rows(numbered(5, 4), limit));
  EXPECT_EQ(seen->rows, (RowSet{{OwnedDatum::integer(4)}, {OwnedDatum::integer(5)}}));

  auto keep0 = std::make_unique<Keep>();
  Keep* none = keep0.get();
  // With a limit of 0 the first push already asks to stop, and nothing reaches the sink.
  ops::row::Limit zero(std::move(keep0), 0, 0);
  EXPECT_TRUE(*ops::collect::emit_rows(numbered(1, 3), zero));
  EXPECT_TRUE(none->rows.empty());
  ASSERT_TRUE(limit.reset());
  // False again because reset() restarted both counts: three rows are skipped, one passes and one
  // is still allowed.
  EXPECT_FALSE(*ops::collect::emit_rows(numbered(1, 4), limit));
}

TEST(RowOps, ProjectionReusesVectorsOrComputesDenseColumns) {
  const std::vector<Datum> c0{Datum::integer(10), Datum::integer(11), Datum::integer(12)};
  const std::vector<Datum> c1{Datum::text("a"), Datum::text("b"), Datum::text("c")};
  const std::vector<Datum> c2{Datum::real(0.5), Datum::real(1.5), Datum::real(2.5)};
  // Out of order and without row 1, so the expected rows show that the selection's order is
  // followed: 12 comes before 10.
  const std::vector<std::uint32_t> selection{2, 0};
  const Batch input{{Vector::values(c0), Vector::values(c1), Vector::values(c2)}, 3,
                    std::span<const std::uint32_t>(selection)};
  {
    std::vector<expr::tree::EvalPtr> exprs;
    // Plain columns alone: the selection goes through untouched, and column 2 may fill two output
    // columns.
    for (std::uint64_t c : {2u, 0u, 2u}) exprs.push_back(compiled(ExprTree::column(c)));
    auto keep = std::make_unique<Keep>();
    Keep* seen = keep.get();
    ops::row::Project project(std::move(exprs), std::move(keep));
    ASSERT_TRUE(project.push(input));
    EXPECT_EQ(seen->selections[0], (std::vector<std::uint32_t>{2, 0}));
    EXPECT_EQ(seen->rows, (RowSet{{OwnedDatum::real(2.5), OwnedDatum::integer(12), OwnedDatum::real(2.5)},
                                  {OwnedDatum::real(0.5), OwnedDatum::integer(10), OwnedDatum::real(0.5)}}));
  }
  {
    std::vector<expr::tree::EvalPtr> exprs;
    exprs.push_back(compiled(ExprTree::column(1)));
    // One computed column makes the whole output dense. The selection is gone, and the plain text
    // column is gathered in the same order: "c" beside 12 + 1, then "a" beside 10 + 1.
    exprs.push_back(compiled(ExprTree::Arith{ExprTree::column(0), ExprTree::literal(OwnedDatum::integer(1)),
                                              expr::tree::ArithOp::Add}));
    auto keep = std::make_unique<Keep>();
    Keep* seen = keep.get();
    ops::row::Project project(std::move(exprs), std::move(keep));
    ASSERT_TRUE(project.push(input));
    EXPECT_FALSE(seen->selections[0]);
    EXPECT_EQ(seen->rows, (RowSet{{OwnedDatum::text("c"), OwnedDatum::integer(13)},
                                  {OwnedDatum::text("a"), OwnedDatum::integer(11)}}));
  }
  {
    std::vector<expr::tree::EvalPtr> none;
    auto keep = std::make_unique<Keep>();
    Keep* seen = keep.get();
    ops::row::Project project(std::move(none), std::move(keep));
    ASSERT_TRUE(project.push(input));
    EXPECT_EQ(seen->widths[0], 0u);
  }
}

TEST(RowOps, PickedProjectionHoldsEachPushToItsOwnBatch) {
  // One projection pushed batches in turn (with a selection, without one,
  // one that fails below it) and pushed again from below while its own push
  // is still out: each push passes on its own rows, selection and width.
  const std::vector<Datum> c0{Datum::integer(10), Datum::integer(11), Datum::integer(12)};
  const std::vector<Datum> c1{Datum::text("a"), Datum::text("b"), Datum::text("c")};
  const std::vector<std::uint32_t> selection{2, 0};
  const Batch selected{{Vector::values(c0), Vector::values(c1)}, 3, std::span<const std::uint32_t>(selection)};
  // Swaps the column order of the other batch and counts 2 rows of the 3 values, so a vector,
  // selection or count left over from an earlier push would show in the results.
  const Batch whole{{Vector::values(c1), Vector::values(c0)}, 2, std::nullopt};
  struct Below final : ops::collect::Sink {
    // Not owned: the projection owns this sink, so the pointer can be set only after the
    // projection is built.
    ops::collect::Sink* above = nullptr;
    const Batch* again = nullptr;  // pushed back up once, from inside the next push
    bool fail_next = false;
    Keep kept;
    Result<bool> push(const Batch& b) override {
      if (fail_next) {
        // Cleared before failing, so one push is refused, nothing of it is recorded and the next
        // gets through.
        fail_next = false;
        return fail(DbError::with_text(code::kError, "refused"));
      }
      QV_TRY(bool ignored, kept.push(b));
      (void)ignored;
      // Emptied before the nested push, which re-enters this method; otherwise it would push again
      // without end.
      if (const Batch* inner = std::exchange(again, nullptr)) {
        QV_TRY(bool stopped, above->push(*inner));
        (void)stopped;
        QV_TRY(bool stopped_again, kept.push(b));  // the outer batch, unchanged by the inner push
        (void)stopped_again;
      }
      return false;
    }
    Result<void> finish() override { return {}; }
    Result<void> reset() override { return {}; }
  };
  std::vector<expr::tree::EvalPtr> exprs;
  for (std::uint64_t c : {1u, 0u}) exprs.push_back(compiled(ExprTree::column(c)));
  auto below = std::make_unique<Below>();
  Below* seen = below.get();
  ops::row::Project project(std::move(exprs), std::move(below));
  seen->above = &project;
  ASSERT_TRUE(project.push(selected));
  ASSERT_TRUE(project.push(whole));
  seen->fail_next = true;
  EXPECT_FALSE(project.push(selected));
  seen->again = &whole;
  ASSERT_TRUE(project.push(selected));
  ASSERT_TRUE(project.push(whole));
  const std::vector<std::uint32_t> picked{2, 0};
  // Six entries from five pushes: one each for the first two, none for the refused one, three for
  // the nested one (outer, inner, outer again) and one for the last.
  EXPECT_EQ(seen->kept.selections,
            (std::vector<std::optional<std::vector<std::uint32_t>>>{picked, std::nullopt, picked, std::nullopt, picked,
                                                                     std::nullopt}));
  EXPECT_EQ(seen->kept.widths, (std::vector<std::size_t>{2, 2, 2, 2, 2, 2}));
  const OwnedRow c_12{OwnedDatum::text("c"), OwnedDatum::integer(12)};
  const OwnedRow a_10{OwnedDatum::text("a"), OwnedDatum::integer(10)};
  const OwnedRow ten_a{OwnedDatum::integer(10), OwnedDatum::text("a")};
  const OwnedRow eleven_b{OwnedDatum::integer(11), OwnedDatum::text("b")};
  // Two rows per recorded batch. The outer batch's c_12 and a_10 appear on both sides of the inner
  // ten_a and eleven_b.
  EXPECT_EQ(seen->kept.rows, (RowSet{c_12, a_10, ten_a, eleven_b, c_12, a_10, ten_a, eleven_b, c_12, a_10, ten_a,
                                     eleven_b}));
}

}  // namespace
}  // namespace qv::exec
