// The lateral module join over scripted virtual-table rows: guards, LEFT
// joins with and without a residual condition, padding and cutting of module
// rows, early stop, and a table the connection does not have.
#include <gtest/gtest.h>

#include "exec/expr/nodes.h"
#include "exec/lateral/lateral_module.h"
#include "exec/testing/sql_harness.h"

namespace qv::exec {
namespace {

using expr::tree::ExprTree;

// series(n): the rows (i, i * i) for i below n, one of them with an extra value; nothing for a non-integer.
RowSet series(std::span<const OwnedDatum> arguments) {
  RowSet rows;
  if (arguments.empty() || arguments[0].kind() != DatumKind::Integer) return rows;
  for (std::int64_t i = 0; i < arguments[0].view().as_integer(); ++i) {
    OwnedRow row{OwnedDatum::integer(i), OwnedDatum::integer(i * i)};
    if (i == 2) row.insert(row.end(), {OwnedDatum::integer(-1), OwnedDatum::integer(-2)});
    rows.push_back(std::move(row));
  }
  return rows;
}

struct Outcome {
  RowSet rows;
  std::size_t calls = 0;
  Result<void> status;
};

// Outer rows (n, g): n the argument, g the guard's value.
Outcome run(bool left, bool guarded, std::optional<ExprTree> residual, const std::vector<std::pair<Datum, Datum>>& outer,
        std::optional<std::uint64_t> limit = std::nullopt, std::string table = "series") {
  testing::TestCatalog catalog;
  catalog.lateral_rows["series"] = series;
  auto collect = std::make_unique<ops::collect::Collect>(limit);
  ops::collect::Collect* rows = collect.get();
  std::vector<expr::tree::EvalPtr> guards, arguments;
  if (guarded) guards.push_back(expr::nodes::column(1));
  arguments.push_back(expr::nodes::column(0));
  expr::tree::EvalPtr test;
  if (residual) test = std::move(*expr::tree::compile(*residual, std::vector<std::uint8_t>(5, 3)));
  lateral::LateralModule join(VirtualCall{std::move(table), {0, 1, 2}, {0}}, std::move(guards), std::move(arguments),
                              std::move(test), 3, left, catalog, std::move(collect));
  std::vector<Datum> ns, gs;
  for (const auto& [n, g] : outer) {
    ns.push_back(n);
    gs.push_back(g);
  }
  const Batch batch{{Vector::values(ns), Vector::values(gs)}, ns.size(), std::nullopt};
  Outcome out;
  auto pushed = join.push(batch);
  if (!pushed) {
    out.status = fail(pushed.error());
    return out;
  }
  out.rows = rows->rows();
  out.calls = catalog.virtual_calls.size();
  return out;
}

std::vector<std::vector<std::int64_t>> ints(const RowSet& rows) {
  std::vector<std::vector<std::int64_t>> out;
  for (const OwnedRow& r : rows) {
    std::vector<std::int64_t> row;
    for (const OwnedDatum& d : r) row.push_back(d.kind() == DatumKind::Integer ? d.view().as_integer() : -99);
    out.push_back(std::move(row));
  }
  return out;
}

TEST(LateralModule, JoinsEveryOuterRowWithItsModuleRows) {
  const Datum one = Datum::integer(1);
  const std::vector<std::pair<Datum, Datum>> outer{{Datum::integer(3), one}, {Datum::integer(0), one}, {Datum::text("x"), one}};
  using Rows = std::vector<std::vector<std::int64_t>>;
  // Inner: outer rows without module rows are dropped; the row with four values is cut to three.
  EXPECT_EQ(ints(run(false, false, std::nullopt, outer).rows),
            (Rows{{3, 1, 0, 0, -99}, {3, 1, 1, 1, -99}, {3, 1, 2, 4, -1}}));
  // Left: they stay, NULL-extended.
  EXPECT_EQ(ints(run(true, false, std::nullopt, outer).rows),
            (Rows{{3, 1, 0, 0, -99}, {3, 1, 1, 1, -99}, {3, 1, 2, 4, -1}, {0, 1, -99, -99, -99}, {-99, 1, -99, -99, -99}}));
  // A residual condition that rejects every module row still leaves one NULL-extended row.
  const ExprTree never = ExprTree::Compare{expr::tree::Child(ExprTree::column(2)),
                                           expr::tree::Child(ExprTree::literal(OwnedDatum::integer(9))),
                                           expr::tree::CompareOp::Equal};
  EXPECT_EQ(ints(run(true, false, never, {{Datum::integer(3), one}}).rows), (Rows{{3, 1, -99, -99, -99}}));
  // Guards that are NULL or the text '0' suppress the outer row, also in a LEFT join, before the module is asked.
  const Outcome guarded = run(true, true, std::nullopt, {{Datum::integer(2), Datum::null()}, {Datum::integer(2), Datum::text("0")},
                                                     {Datum::integer(1), Datum::text("1")}});
  EXPECT_EQ(ints(guarded.rows), (Rows{{1, -99, 0, 0, -99}}));
  EXPECT_EQ(guarded.calls, 1u);
  // A next operator that stops ends the join before later outer rows are evaluated.
  const Outcome stopped = run(false, false, std::nullopt, {{Datum::integer(3), one}, {Datum::integer(3), one}}, 2);
  EXPECT_EQ(stopped.rows.size(), 2u);
  EXPECT_EQ(stopped.calls, 1u);
  // A table the connection does not have.
  const Outcome missing = run(false, false, std::nullopt, {{Datum::integer(1), one}}, std::nullopt, "nowhere");
  ASSERT_FALSE(missing.status);
  EXPECT_NE(missing.status.error().message().find("a virtual table the caller does not have"), std::string_view::npos);
}

}  // namespace
}  // namespace qv::exec
