// The lateral module join over scripted virtual-table rows: guards, LEFT
// joins with and without a residual condition, padding and cutting of module
// rows, early stop, and a table the connection does not have; and in a
// SELECT's chain, against the same rows held in a stored table.
#include <gtest/gtest.h>

#include "exec/expr/nodes.h"
#include "exec/join/lateral_module.h"
#include "exec/plan/compiled.h"
#include "exec/testing/shown_rows.h"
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
  lateral::LateralModule join(VirtualCall{.table = std::move(table), .columns = {0, 1, 2}, .constrained = {0}},
                              std::move(guards), std::move(arguments),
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

// series(n) as a table-valued function joined to t: each outer row asks for
// its own rows. The same rows stored in a plain table give the expected
// answer: the plan over the stored table, its series source then made a
// virtual table whose argument is the outer row's n.
TEST(LateralModule, RunsInTheChainOfAJoin) {
  testing::SqlHarness h({"CREATE TABLE t(id INTEGER PRIMARY KEY, n)", "CREATE TABLE s(value, square, arg)"});
  const std::vector<Value> ns{Value::integer(3), Value::integer(0), *Value::owned_text("x"), Value::integer(2), Value()};
  for (std::size_t i = 0; i < ns.size(); ++i) ASSERT_TRUE(h.insert("t", {Value::integer(static_cast<std::int64_t>(i + 1)), ns[i]}));
  // The stored copy: for each n its series rows (padded to three columns), tagged with n.
  auto scripted = [](std::span<const OwnedDatum> arguments) {
    RowSet rows = series(arguments);
    for (OwnedRow& row : rows) {
      row.resize(2);
      row.push_back(arguments.empty() ? OwnedDatum::null() : arguments[0]);
    }
    return rows;
  };
  // Every argument a query below passes: the n values and n + 1, n + 2.
  std::vector<Value> arguments{*Value::owned_text("x")};
  for (std::int64_t i = 0; i <= 5; ++i) arguments.push_back(Value::integer(i));
  for (const Value& n : arguments) {
    const OwnedDatum argument = OwnedDatum::from(n);
    for (const OwnedRow& row : scripted(std::span<const OwnedDatum>(&argument, 1))) {
      std::vector<Value> values;
      for (const OwnedDatum& d : row) values.push_back(expr::value_of(d.view()));
      ASSERT_TRUE(h.insert("s", std::move(values)));
    }
  }
  // The module answers the columns the call asks for, in their order.
  h.catalog().lateral_rows["s"] = [&h, scripted](std::span<const OwnedDatum> arguments) {
    RowSet rows;
    for (const OwnedRow& row : scripted(arguments)) {
      OwnedRow asked;
      for (std::uint64_t c : h.catalog().virtual_calls.back().columns) asked.push_back(row.at(c));
      rows.push_back(std::move(asked));
    }
    return rows;
  };
  for (const char* sql : {"SELECT t.id, s.value, s.square, s.arg FROM t JOIN s ON s.arg = t.n",
                          "SELECT t.id, s.value, s.square, s.arg FROM t LEFT JOIN s ON s.arg = t.n",
                          "SELECT t.id, s.value, s.square, s.arg FROM t LEFT JOIN s ON s.arg = t.n AND s.square > 0",
                          "SELECT t.id, s.value, s.arg FROM t, s WHERE s.arg = t.n AND s.value < t.id",
                          "SELECT t.id, s.value, s.arg FROM t JOIN s ON s.arg = t.n + ?1"}) {
    SCOPED_TRACE(sql);
    h.params().set(1, Value::integer(1));
    auto plan = h.plan(sql);
    ASSERT_TRUE(plan) << plan.error().to_string();
    ASSERT_EQ(plan->sources.size(), 2u);
    ASSERT_EQ(plan->sources[1].alias, "s");
    auto stored = physical::run::run(*plan, h.catalog(), h.params());
    ASSERT_TRUE(stored) << stored.error().to_string();
    // The series source as a virtual table constrained by its argument.
    sql::TableInfo table = *plan->sources[1].table;
    table.kind = sql::TableKind::Virtual;
    table.root = 0;
    plan->sources[1].table = std::make_shared<const sql::TableInfo>(std::move(table));
    sql::AccessPath::VirtualScan scan;
    sql::VirtualConstraint constraint;
    sql::BoundExpr::Column n;
    n.source = plan->sources[0].id;
    n.column = 1;
    constraint.value = sql::BoundExpr(n);
    if (std::string_view(sql).find("?1") != std::string_view::npos) {
      sql::BoundExpr::Arithmetic plus;
      plus.op = sql::BinaryOp::Add;
      plus.left = sql::Box<sql::BoundExpr>(sql::BoundExpr(n));
      plus.right = sql::Box<sql::BoundExpr>(sql::BoundExpr(sql::BoundExpr::Parameter{1}));
      constraint.value = sql::BoundExpr(std::move(plus));
    }
    constraint.column = 2;
    constraint.usable = true;
    scan.constraints.push_back(std::move(constraint));
    plan->sources[1].access = std::move(scan);
    h.catalog().virtual_calls.clear();
    auto prepared = physical::run::prepare_any(*plan, h.catalog());
    ASSERT_TRUE(prepared) << prepared.error().to_string();
    auto asked = physical::run::run_any_prepared(*plan, h.catalog(), *prepared, h.params());
    ASSERT_TRUE(asked) << asked.error().to_string();
    EXPECT_EQ(testing::shown(asked->rows), testing::shown(stored->rows));
    EXPECT_EQ(h.catalog().virtual_calls.size(), ns.size());
    ASSERT_FALSE(h.catalog().virtual_calls.empty());
    EXPECT_EQ(h.catalog().virtual_calls[0].constrained, std::vector<std::int32_t>{2});
    // Kept compiled, each run asks again with the run's values.
    auto statement = compiled::try_compile(*plan, h.catalog(), *prepared, h.params());
    ASSERT_TRUE(statement && *statement);
    for (int value : {1, 2, 1}) {
      h.params().set(1, Value::integer(value));
      ASSERT_TRUE((*statement)->run(*plan, h.catalog(), h.params()));
      auto direct = physical::run::run_any_prepared(*plan, h.catalog(), *prepared, h.params());
      ASSERT_TRUE(direct);
      EXPECT_EQ(testing::shown((*statement)->take_rows()), testing::shown(direct->rows)) << "with " << value;
    }
  }
  // A virtual table whose constraints read no earlier row is read whole once,
  // then joined like any held rows.
  RowSet held;
  for (const Value& n : arguments) {
    const OwnedDatum argument = OwnedDatum::from(n);
    for (OwnedRow& row : scripted(std::span<const OwnedDatum>(&argument, 1))) held.push_back(std::move(row));
  }
  h.catalog().virtual_tables["s"] = held;
  for (const char* sql : {"SELECT t.id, s.value, s.arg FROM t JOIN s ON s.arg = t.n",
                          "SELECT t.id, s.square FROM t LEFT JOIN s ON s.arg = t.n AND s.value > 0"}) {
    SCOPED_TRACE(sql);
    auto plan = h.plan(sql);
    ASSERT_TRUE(plan);
    ASSERT_EQ(plan->sources[1].alias, "s");
    auto stored = physical::run::run(*plan, h.catalog(), h.params());
    ASSERT_TRUE(stored);
    sql::TableInfo table = *plan->sources[1].table;
    table.kind = sql::TableKind::Virtual;
    table.root = 0;
    plan->sources[1].table = std::make_shared<const sql::TableInfo>(std::move(table));
    plan->sources[1].access = sql::AccessPath::VirtualScan{};
    auto whole = physical::run::run(*plan, h.catalog(), h.params());
    ASSERT_TRUE(whole) << whole.error().to_string();
    EXPECT_EQ(testing::shown(whole->rows), testing::shown(stored->rows));
  }
}

}  // namespace
}  // namespace qv::exec
