// Prepared stages and their descriptions, pipelines' description lines,
// statements run again with new values (and refused when building folded a
// value), plan-forcing hints, the recursive step's catalog and the joined
// row's positions.
#include "exec/plan/statement.h"

#include <gtest/gtest.h>

#include "exec/plan/positions.h"
#include "exec/plan/force_plan.h"
#include "exec/plan/run.h"
#include "exec/plan/with_queue.h"
#include "exec/testing/sql_harness.h"

namespace qv::exec {
namespace {

using physical::catalog::ForcePlan;
using physical::stages::Stage;
using physical::stages::StageKind;

// Fifty rows with a = id % 7, so a runs from 0 to 6 and each value has at least seven rows, and b
// is the id behind a letter, from b1 to b50. Tests below rely on these ranges to get results that
// are not empty.
testing::SqlHarness loaded() {
  testing::SqlHarness h({"CREATE TABLE t(id INTEGER PRIMARY KEY, a INTEGER, b TEXT)", "CREATE INDEX t_a ON t(a)"});
  for (int i = 1; i <= 50; ++i)
    EXPECT_TRUE(h.insert("t", {Value::integer(i), Value::integer(i % 7), *Value::owned_text("b" + std::to_string(i))}));
  return h;
}

std::vector<std::int64_t> firsts(const RowSet& rows) {
  std::vector<std::int64_t> out;
  for (const OwnedRow& r : rows) out.push_back(r.at(0).view().as_integer());
  return out;
}

TEST(ForcePlan, ParsesCommaSeparatedNames) {
  struct Case {
    const char* text;
    ForcePlan want;
  };
  // Blank items between commas count for nothing, case is ignored, and an operator may have a
  // second spelling: tablescan sets the same flag as scan, hashaggregate the same as hashgroup.
  // Naming an operator twice is harmless. The bytes outside ASCII around noskipscan are trimmed
  // like blanks.
  const Case cases[] = {
      {"", {}},
      {" , ,", {}},
      {"SCAN, HashAggregate", {.scan = true, .hashgroup = true}},
      {"tablescan,scan", {.scan = true}},
      {"\xE3\x80\x80noskipscan\xC2\xA0,hashdistinct,sort", {.sort = true, .distinct = true, .noskip = true}},
  };
  for (const Case& c : cases) {
    const Result<ForcePlan> parsed = ForcePlan::parse(c.text);
    ASSERT_TRUE(parsed) << c.text;
    EXPECT_EQ(*parsed, c.want) << c.text;
  }
  // Only a comma separates names, so "sort;distinct" is one unknown name. The message shows the
  // name trimmed and in lower case, and one unknown name refuses the whole list, even after a
  // known one.
  for (const auto& [text, named] : {std::pair{"sort;distinct", "sort;distinct"}, std::pair{" Bogus ", "bogus"},
                                    std::pair{"scan,default", "default"}}) {
    const Result<ForcePlan> refused = ForcePlan::parse(text);
    ASSERT_FALSE(refused) << text;
    EXPECT_EQ(refused.error().extended_code, code::kMisuse);
    EXPECT_EQ(refused.error().message(), std::string("force_plan does not know the operator '") + named + "'");
  }
  const auto alternatives = ForcePlan::alternatives();
  ASSERT_EQ(alternatives.size(), 6u);
  const char* names[] = {"default", "scan", "sort", "distinct", "hashgroup", "noskip"};
  for (std::size_t i = 0; i < 6; ++i) {
    EXPECT_EQ(alternatives[i].first, names[i]);
    const ForcePlan& f = alternatives[i].second;
    // Adding the flags as integers counts those that are set: none for the default plan, exactly
    // one for each alternative, so no two operators are forced together.
    EXPECT_EQ(f.scan + f.sort + f.distinct + f.hashgroup + f.noskip, i == 0 ? 0 : 1);
    // The default entry is left out because parse refuses that word; an empty text is the way to
    // ask for no forcing.
    if (i > 0) {
      EXPECT_EQ(*ForcePlan::parse(names[i]), f);
    }
  }
}

TEST(Stages, KindsAndDescriptions) {
  testing::SqlHarness h = loaded();
  struct Case {
    const char* sql;
    std::vector<StageKind> kinds;
    bool lookup_last;
  };
  // The index t_a does not carry b, so a = 3 needs two stages: a range over the index, then a
  // fetch of the table row by its row id. A constant SELECT has no source and so no stage.
  const Case cases[] = {
      {"SELECT b FROM t", {StageKind::Scan}, false},
      {"SELECT b FROM t WHERE id = 3", {StageKind::PointProbe}, false},
      {"SELECT b FROM t WHERE id > 3", {StageKind::Range}, false},
      {"SELECT b FROM t WHERE id IN (1, 2)", {StageKind::SeekUnion}, false},
      {"SELECT b FROM t WHERE a = 3", {StageKind::Range, StageKind::IndexNestedLoop}, true},
      {"SELECT 1", {}, false},
  };
  for (const Case& c : cases) {
    auto plan = h.plan(c.sql);
    ASSERT_TRUE(plan) << c.sql;
    auto prepared = physical::stages::prepare(*plan, h.catalog());
    ASSERT_TRUE(prepared) << c.sql << ": " << prepared.error().to_string();
    // Stops the test on a wrong count, since the loop below indexes both lists by the expected
    // length.
    ASSERT_EQ(prepared->stages.size(), c.kinds.size()) << c.sql;
    for (std::size_t i = 0; i < c.kinds.size(); ++i) EXPECT_EQ(prepared->stages[i].kind, c.kinds[i]) << c.sql;
    const std::vector<std::string> lines = prepared->describe();
    if (c.lookup_last) {
      EXPECT_TRUE(lines.back().ends_with(" (rowid lookup)")) << c.sql;
    }
    // For the constant query c.kinds is empty, so its first element may be read only when there
    // are lines to describe.
    if (!lines.empty()) {
      EXPECT_TRUE(lines.front().starts_with(std::string(physical::stages::kind_name(c.kinds[0])) + " tree ")) << c.sql;
    }
  }
  // A table the catalog has no layout for is refused.
  auto plan = h.plan("SELECT b FROM t");
  // The plan shares its table information as const, so the root is changed in a copy. The lambda
  // finishes reading the old table before the assignment replaces it.
  plan->sources[0].table = std::make_shared<const sql::TableInfo>([&] {
    sql::TableInfo copy = *plan->sources[0].table;
    copy.root = 999;
    return copy;
  }());
  const auto refused = physical::stages::prepare(*plan, h.catalog());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "no layout imported for root page 999");
}

TEST(Pipeline, DescriptionLinesRunFromTheSourceToTheSink) {
  testing::SqlHarness h = loaded();
  struct Case {
    const char* sql;
    ForcePlan force;
    std::vector<std::string> tail;  // the lines after the stage's
  };
  // TOP keeps 10 + 5 = 15 rows, because the five that OFFSET drops must first be known; forcing a
  // sort puts SORT in its place. The sort key b is not selected, so it travels with the row until
  // TRIM removes it. LIMIT -1 means no limit and shows as the largest unsigned 64-bit number.
  // Where a walk already delivers the order, neither TOP nor SORT appears.
  const Case cases[] = {
      {"SELECT id FROM t ORDER BY b LIMIT 10 OFFSET 5", {}, {"PROJECT", "TOP 15", "TRIM", "LIMIT 10 OFFSET 5"}},
      {"SELECT id FROM t ORDER BY b LIMIT 10 OFFSET 5", {.sort = true}, {"PROJECT", "SORT", "TRIM", "LIMIT 10 OFFSET 5"}},
      {"SELECT a FROM t ORDER BY a, id LIMIT 10 OFFSET 5", {}, {"PROJECT", "LIMIT 10 OFFSET 5"}},  // the index walk's order
      {"SELECT a FROM t LIMIT -1 OFFSET 3", {}, {"PROJECT", "LIMIT 18446744073709551615 OFFSET 3"}},
      {"SELECT a FROM t WHERE b LIKE 'b1%'", {}, {"FILTER RESIDUAL", "PROJECT"}},
      {"SELECT id FROM t ORDER BY id", {}, {"PROJECT"}},
  };
  for (const Case& c : cases) {
    auto plan = h.plan(c.sql);
    ASSERT_TRUE(plan);
    auto prepared = physical::stages::prepare(*plan, h.catalog(), c.force);
    ASSERT_TRUE(prepared);
    // The sink and the test share this set, so the rows can still be read here after the sink has
    // moved into the pipeline.
    auto rows = std::make_shared<RowSet>();
    auto pipeline = chain::build_prepared_described(*plan, h.catalog(), *prepared, h.params(),
                                                    std::make_unique<ops::collect::CollectInto>(std::nullopt, rows));
    ASSERT_TRUE(pipeline) << c.sql << ": " << pipeline.error().to_string();
    ASSERT_TRUE(pipeline->description);
    // The stage's own line comes from the prepared stages, which keeps tree numbers out of the
    // table of cases.
    std::vector<std::string> want{prepared->describe().front()};
    want.insert(want.end(), c.tail.begin(), c.tail.end());
    EXPECT_EQ(*pipeline->description, want) << c.sql;
    ASSERT_TRUE(pipeline->run(h.params()));
    // The plain query plans without forcing, so this also shows that a forced sort returns the
    // same rows in the same order as TOP.
    const auto direct = h.query(c.sql);
    ASSERT_TRUE(direct);
    EXPECT_EQ(firsts(*rows), firsts(direct->rows)) << c.sql;
  }
  // Without a source an empty Prepared is enough, and the description still starts with a line for
  // the one constant row.
  auto constant = h.plan("SELECT 1");
  auto pipeline = chain::build_prepared_described(*constant, h.catalog(), {}, h.params(),
                                                  std::make_unique<ops::collect::Collect>(std::nullopt));
  ASSERT_TRUE(pipeline);
  EXPECT_EQ(pipeline->description->front(), "SCAN CONSTANT ROW");
}

TEST(Statement, RunsAgainWithNewValues) {
  testing::SqlHarness h = loaded();
  // The parameter appears as an index key, as a row id, inside a list with arithmetic, and in both
  // a text filter and a row id bound. In each place it must be evaluated per run for the statement
  // to stay reusable.
  for (const char* sql : {"SELECT id FROM t WHERE a = ?1 ORDER BY id", "SELECT id FROM t WHERE id = ?1",
                          "SELECT id FROM t WHERE id IN (?1, ?1 + 7) ORDER BY id",
                          "SELECT id FROM t WHERE b = 'b' || ?1 AND id > ?1 - 1"}) {
    auto plan = h.plan(sql);
    ASSERT_TRUE(plan);
    auto prepared = physical::stages::prepare(*plan, h.catalog());
    ASSERT_TRUE(prepared);
    auto rows = std::make_shared<RowSet>();
    // The statement is built while ?1 is 3; a value kept from building would show up in the runs
    // with 5 and 6.
    h.params().set(1, Value::integer(3));
    auto statement = chain::build_statement(*plan, h.catalog(), *prepared, h.params(),
                                            std::make_unique<ops::collect::CollectInto>(std::nullopt, rows));
    ASSERT_TRUE(statement) << sql;
    EXPECT_TRUE(statement->reusable()) << sql;
    // Going back to 3 at the end shows that nothing is left from the runs between. All runs fill
    // the same set, so the comparison would also fail if earlier rows were not cleared.
    for (int value : {3, 5, 6, 3}) {
      // Values reach the statement through its own parameters or through other ones.
      physical::params::Params other;
      other.set(1, Value::integer(value));
      // The harness's parameters are set even when the statement runs with the other ones, because
      // the direct query below reads them from the harness.
      h.params().set(1, Value::integer(value));
      ASSERT_TRUE(statement->run(value == 5 ? other : h.params())) << sql;
      const auto direct = h.query(sql);
      ASSERT_TRUE(direct);
      EXPECT_EQ(firsts(*rows), firsts(direct->rows)) << sql << " with " << value;
      // Two empty results would compare equal, so each value is chosen to match at least one row:
      // for 5, the list query finds 5 and 12.
      EXPECT_FALSE(rows->empty()) << sql << " with " << value;
    }
  }
}

TEST(Statement, FoldedValuesAndOtherSettingsForbidReuse) {
  testing::SqlHarness h = loaded();
  // Hands back the plan and its stages together, so the caller keeps both alive while it uses the
  // statement. It uses EXPECT because the ASSERT macros return without a value, which a lambda
  // returning a pair cannot do.
  auto build = [&](const char* sql) {
    auto plan = h.plan(sql);
    EXPECT_TRUE(plan);
    auto prepared = physical::stages::prepare(*plan, h.catalog());
    EXPECT_TRUE(prepared);
    return std::pair(std::move(*plan), std::move(*prepared));
  };
  // A LIMIT is worked out while the chain is built, so its parameter is fixed there. The other
  // three have no parameter but depend on the clock, on random numbers or on the change count, and
  // are refused with the same message.
  for (const char* sql : {"SELECT id FROM t LIMIT ?1", "SELECT id FROM t LIMIT ?1 + 1", "SELECT date('now'), id FROM t",
                          "SELECT random() FROM t", "SELECT id FROM t WHERE b = changes()"}) {
    const auto [plan, prepared] = build(sql);
    h.params().set(1, Value::integer(2));
    auto statement = chain::build_statement(plan, h.catalog(), prepared, h.params(),
                                            std::make_unique<ops::collect::Collect>(std::nullopt));
    ASSERT_TRUE(statement) << sql;
    EXPECT_FALSE(statement->reusable()) << sql;
    // Nothing has changed since building and the run is still refused: the check goes by what was
    // folded, not by comparing values.
    const auto refused = statement->run(h.params());
    ASSERT_FALSE(refused) << sql;
    EXPECT_EQ(refused.error().extended_code, code::kMisuse);
    EXPECT_EQ(refused.error().message(),
              "this statement folded a parameter into its operator chain and cannot be re-run against different values");
  }
  const auto [plan, prepared] = build("SELECT id FROM t WHERE b LIKE ?1");
  // Must be set before building, since the statement remembers the LIKE setting it was built
  // under. The first run has the same setting and passes; the fresh parameters after it have the
  // default one and are refused.
  h.params().context.case_sensitive_like = true;
  auto statement = chain::build_statement(plan, h.catalog(), prepared, h.params(),
                                          std::make_unique<ops::collect::Collect>(std::nullopt));
  ASSERT_TRUE(statement);
  EXPECT_TRUE(statement->run(h.params()));
  physical::params::Params other;
  const auto refused = statement->run(other);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "this statement was built under a different length limit or LIKE setting and cannot be re-run under this one");
  // Values from slots a holder left half-changed are not copied in: the run fails.
  other.context.case_sensitive_like = true;
  // The exception leaves the block while the lock is held, so the lock is released by unwinding
  // and not by a normal end. With the LIKE setting now equal, the state of the slots is what makes
  // the next run fail.
  try {
    auto held = other.slots()->lock();
    throw 1;
  } catch (int) {
  }
  const auto broken = statement->run(other);
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().extended_code, code::kNoMem);
}

TEST(Run, RowidSeekKey) {
  testing::SqlHarness h = loaded();
  h.params().set(1, Value::integer(9));
  struct Case {
    const char* sql;
    std::optional<std::int64_t> key;
  };
  // A key is given only when the row id equality is the whole query: a LIMIT, a second condition
  // or a column other than the row id each give none. The key is already evaluated, so ?1 comes
  // back as 9.
  for (const Case& c : {Case{"SELECT b FROM t WHERE id = ?1", 9}, Case{"SELECT b FROM t WHERE rowid = 4", 4},
                        Case{"SELECT b FROM t WHERE id = 4 LIMIT 1", std::nullopt},
                        Case{"SELECT b FROM t WHERE id = 4 AND b = 'x'", std::nullopt},
                        Case{"SELECT b FROM t WHERE a = 4", std::nullopt}}) {
    auto plan = h.plan(c.sql);
    ASSERT_TRUE(plan);
    const std::optional<Value> key = physical::run::rowid_seek_key(*plan, h.params());
    // Stops on a mismatch, so that when a key is present the expected one can be dereferenced too.
    ASSERT_EQ(key.has_value(), c.key.has_value()) << c.sql;
    if (key) {
      EXPECT_EQ(key->as_integer(), *c.key) << c.sql;
    }
  }
}

// A catalog that holds one recursive queue and a spill target.
struct Inner : testing::TestCatalog {
  RowSet queued{{OwnedDatum::integer(8)}};
  // Knows only the number 8 and answers null for others; the pointer leads to this object's own
  // member, so it is good only as long as the catalog lives.
  const RowSet* recursive_rows(std::uint64_t cte) override { return cte == 8 ? &queued : nullptr; }
  std::shared_ptr<spill::Spill> spill() override { return std::shared_ptr<spill::Spill>(nullptr); }
};

TEST(WithQueue, AnswersItsOwnExpressionAndPassesTreesOn) {
  testing::SqlHarness h = loaded();
  const RowSet queue{{OwnedDatum::integer(7)}, {OwnedDatum::integer(70)}};
  Inner inner;
  // Lays the queue for expression 7 over another catalog, which the step then asks for whatever it
  // does not hold itself.
  physical::catalog::WithQueue step(h.catalog(), queue, 7);
  // Compares addresses: the step must hand out the caller's queue itself, not a copy. Number 8 is
  // not its own, so it asks the catalog beneath, which has none here but does have one in the
  // nested case below.
  EXPECT_EQ(step.recursive_rows(7), &queue);
  EXPECT_EQ(step.recursive_rows(8), nullptr);
  physical::catalog::WithQueue over_inner(inner, queue, 7);
  EXPECT_EQ(over_inner.recursive_rows(8), &inner.queued);
  // The LIKE setting is not passed through: the catalog beneath says true and the step still
  // answers false.
  h.catalog().case_sensitive = true;
  EXPECT_FALSE(step.case_sensitive_like());
  EXPECT_EQ(step.spill(), nullptr);
  auto plan = h.plan("SELECT b FROM t WHERE id = 5");
  ASSERT_TRUE(plan);
  // A run through the step's catalog reads the inner catalog's trees.
  const auto out = physical::run::run(*plan, step, h.params());
  ASSERT_TRUE(out) << out.error().to_string();
  ASSERT_EQ(out->rows.size(), 1u);
  const auto rows = step.virtual_rows(*plan->sources[0].table, plan->sources[0].access, h.params(), {});
  // For an ordinary table the answer is a success without rows, which differs from both an error
  // and an empty set of rows.
  ASSERT_TRUE(rows);
  EXPECT_FALSE(rows->has_value());
}

TEST(Positions, ALookupStageWinsColumnsAndTheFirstStageTheRowid) {
  // An index on (a) carrying a and the row id, then the table row it leads to.
  testing::SqlHarness h = loaded();
  auto plan = h.plan("SELECT a, b FROM t WHERE a = 3");
  ASSERT_TRUE(plan);
  auto prepared = physical::stages::prepare(*plan, h.catalog());
  ASSERT_TRUE(prepared);
  ASSERT_EQ(prepared->stages.size(), 2u);
  auto layout = physical::stages::row_layout(prepared->stages, h.catalog());
  ASSERT_TRUE(layout);
  const std::vector<Stage>& stages = prepared->stages;
  const sql::SourceId t = plan->sources[0].id;
  // The joined row puts the index entry first, with a at 0 and the row id at 1, and the table row
  // after it from this offset on. Inside the table row the columns keep their declared order: id,
  // a, b.
  const std::uint64_t lookup = stages[1].offset;
  EXPECT_EQ(chain::column_position(stages, *layout, t, 1), lookup + 1);  // a: the table row's
  EXPECT_EQ(chain::column_position(stages, *layout, t, 2), lookup + 2);
  EXPECT_EQ(chain::rowid_position(stages, *layout, t), 1u);  // the index entry's row id
  // A source that no stage reads has no position, which is an empty answer and not an error.
  EXPECT_EQ(chain::column_position(stages, *layout, t + 1, 1), std::nullopt);
  EXPECT_EQ(chain::rowid_position(stages, *layout, t + 1), std::nullopt);
  sql::BoundExpr::Column a;
  a.source = t;
  a.column = 1;
  sql::BoundExpr::Rowid rowid;
  rowid.source = t;
  // An expression passes when what it reads lies before the given position. Column a resolves to
  // lookup + 1, so it fails at lookup and passes once the limit lies behind the table row; the row
  // id at 1 passes from the start.
  EXPECT_FALSE(chain::reads_before(stages, *layout, lookup)(sql::BoundExpr(a)));
  EXPECT_TRUE(chain::reads_before(stages, *layout, lookup)(sql::BoundExpr(rowid)));
  EXPECT_TRUE(chain::reads_before(stages, *layout, lookup + stages[1].width)(sql::BoundExpr(a)));
  // Without the lookup stage the index entry's column is the answer.
  const std::vector<Stage> index_only{stages[0]};
  // The layout still describes both stages; only the list of stages passed in decides which of
  // them may answer.
  EXPECT_EQ(chain::column_position(index_only, *layout, t, 1), 0u);
  // The delivered order stops at a stage that is not a table lookup.
  EXPECT_EQ(layout->delivered.size(), 2u);
}

}  // namespace
}  // namespace qv::exec

namespace qv::exec {
namespace {

// A virtual table's rows come from the catalog's cursor with the columns read.
TEST(HeldSources, VirtualTableRowsComeFromTheCatalog) {
  // The schema fixture holds no modules: a plain table's plan made a virtual table's.
  testing::SqlHarness h({"CREATE TABLE vt(x, y, z)"});
  auto plan = h.plan("SELECT z, x FROM vt WHERE x > 1 ORDER BY z");
  ASSERT_TRUE(plan) << plan.error().to_string();
  // Kind, root and access path are changed together, so that preparing sees a virtual table with
  // no tree of its own to scan.
  sql::TableInfo table = *plan->sources[0].table;
  table.kind = sql::TableKind::Virtual;
  table.root = 0;
  plan->sources[0].table = std::make_shared<const sql::TableInfo>(std::move(table));
  plan->sources[0].access = sql::AccessPath::VirtualScan{};
  auto prepared = physical::stages::prepare(*plan, h.catalog());
  ASSERT_TRUE(prepared) << prepared.error().to_string();
  EXPECT_EQ(prepared->stages[0].kind, StageKind::ScanSubquery);
  // Column y is not used by the query, so the stage's rows leave it out although the catalog's
  // rows carry all three.
  EXPECT_EQ(prepared->stages[0].width, 2u);  // x and z
  // A catalog without the table gives no rows.
  auto none = physical::run::run_prepared(*plan, h.catalog(), *prepared, h.params());
  ASSERT_TRUE(none) << none.error().to_string();
  EXPECT_TRUE(none->rows.empty());
  // The condition x > 1 leaves the rows with x 2 and 3, whose z are 1 and 2, so ordering by z
  // gives 1, 2 and the first row's x is 2.
  h.catalog().virtual_tables["vt"] = {{OwnedDatum::integer(1), OwnedDatum::integer(10), OwnedDatum::integer(3)},
                                      {OwnedDatum::integer(2), OwnedDatum::integer(20), OwnedDatum::integer(1)},
                                      {OwnedDatum::integer(3), OwnedDatum::integer(30), OwnedDatum::integer(2)}};
  auto out = physical::run::run_prepared(*plan, h.catalog(), *prepared, h.params());
  ASSERT_TRUE(out) << out.error().to_string();
  ASSERT_EQ(out->rows.size(), 2u);
  EXPECT_EQ(firsts(out->rows), (std::vector<std::int64_t>{1, 2}));
  EXPECT_EQ(out->rows[0][1].view().as_integer(), 2);
  // Read as a set of rows, the same table through virtual_rows.
  const auto rows = h.catalog().virtual_rows(*plan->sources[0].table, plan->sources[0].access, h.params(),
                                             plan->select.columns_read(plan->sources[0].id));
  ASSERT_TRUE(rows && *rows);
  // All three rows come back because the WHERE clause belongs to the plan and is not applied by
  // the catalog.
  EXPECT_EQ((*rows)->size(), 3u);
}

// A vector-index stage probes the candidates the index gives; with a filter
// it asks for four times as many until enough pass or the index runs out.
TEST(HeldSources, VectorSearchWidensWhileFiltersPassTooFew) {
  testing::SqlHarness h({"CREATE TABLE t(id INTEGER PRIMARY KEY, a INTEGER, e BLOB)"});
  std::vector<std::int64_t> best;
  for (int i = 1; i <= 500; ++i) {
    ASSERT_TRUE(h.insert("t", {Value::integer(i), Value::integer(i % 50), Value()}));
    // The index ranks the highest id first: 500, 499 and so on down to 1.
    best.push_back(501 - i);
  }
  h.catalog().vectors["t_vec"] = best;
  struct Case {
    const char* sql;
    std::vector<std::uint64_t> asks;
    std::size_t rows;
  };
  // Rows with a = 7 have ids 457, 407 and so on down to 7, ten in all. Asks for 10 and 40 reach
  // only down to 461 and find none, 160 reaches 341 and finds three, and 640 covers all 500 rows.
  // In the last case only 457 passes, and the search ends because the index has nothing more to
  // give.
  const Case cases[] = {
      {"SELECT id FROM t LIMIT 10", {10}, 10},
      {"SELECT id FROM t WHERE a = 7 LIMIT 10", {10, 40, 160, 640}, 10},
      {"SELECT id FROM t WHERE a = 7 AND id + 0 > 450 LIMIT 10", {10, 40, 160, 640}, 1},
  };
  for (const Case& c : cases) {
    auto plan = h.plan(c.sql);
    ASSERT_TRUE(plan);
    // The planner gives this path only over a vector index the schema declares: put it in place.
    plan->sources[0].access = sql::AccessPath::VectorIndex{"t_vec", sql::box(sql::BoundExpr(sql::BoundExpr::Null{})), 10,
                                                           plan->sources[0].table->root};
    auto prepared = physical::stages::prepare(*plan, h.catalog());
    ASSERT_TRUE(prepared) << prepared.error().to_string();
    EXPECT_EQ(prepared->stages[0].kind, StageKind::VectorSearch);
    // The catalog serves all cases, so asks from the case before must be dropped before this one
    // is compared.
    h.catalog().vector_asks.clear();
    auto out = physical::run::run_prepared(*plan, h.catalog(), *prepared, h.params());
    ASSERT_TRUE(out) << c.sql << ": " << out.error().to_string();
    EXPECT_EQ(h.catalog().vector_asks, c.asks) << c.sql;
    EXPECT_EQ(out->rows.size(), c.rows) << c.sql;
  }
  auto plan = h.plan("SELECT id FROM t LIMIT 10");
  plan->sources[0].access = sql::AccessPath::VectorIndex{"nope", sql::box(sql::BoundExpr(sql::BoundExpr::Null{})), 10,
                                                         plan->sources[0].table->root};
  const auto refused = physical::run::run(*plan, h.catalog(), h.params());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "no vector index named nope");
  // LIMIT 0 reads nothing: the index is not asked.
  auto none = h.plan("SELECT id FROM t LIMIT 0");
  // This path names the index that does not exist, so asking it would fail with the error above; a
  // successful run shows that LIMIT 0 ends the work earlier.
  none->sources[0].access = plan->sources[0].access;
  h.catalog().vector_asks.clear();
  const auto empty = physical::run::run(*none, h.catalog(), h.params());
  ASSERT_TRUE(empty) << empty.error().to_string();
  EXPECT_TRUE(empty->rows.empty());
  EXPECT_TRUE(h.catalog().vector_asks.empty());
}

}  // namespace
}  // namespace qv::exec

namespace qv::exec {
namespace {

// Seeks of partial and expression indexes walk the index's tree (the harness
// computes their entries) and fetch the rows it names.
TEST(IndexWalks, PartialAndExpressionIndexTreesAreWalked) {
  testing::SqlHarness h({"CREATE TABLE t(id INTEGER PRIMARY KEY, a INTEGER, b TEXT)",
                         "CREATE INDEX t_lower ON t(lower(b))", "CREATE INDEX t_pos ON t(a) WHERE a > 0"});
  const char* texts[] = {"Abc", "abc", "ABD", "x"};
  for (int i = 1; i <= 40; ++i)
    ASSERT_TRUE(h.insert("t", {Value::integer(i), Value::integer(i % 7 - 2), *Value::owned_text(texts[i % 4])}));
  // Row 5 held 'abc' and 3 before. Its old index entries must go with it, otherwise the search for
  // 'abc' would still return 5.
  ASSERT_TRUE(h.insert("t", {Value::integer(5), Value::integer(-1), *Value::owned_text("zz")}));  // replaces row 5
  std::vector<std::int64_t> abc, zz{5}, four;
  for (std::int64_t i = 1; i <= 40; ++i) {
    // Remainders 0 and 1 select 'Abc' and 'abc', which are equal once lowered; row 5 is left out
    // because it was replaced. Below, a is 4 when i % 7 is 6: ids 6, 13, 20, 27 and 34.
    if (i != 5 && i % 4 < 2) abc.push_back(i);
    if (i % 7 == 6) four.push_back(i);
  }
  struct Case {
    const char* sql;
    const char* index;
    std::vector<std::int64_t> ids;
  };
  // The extra term a > 0 repeats the condition of the partial index, which shows that every wanted
  // row is in it.
  const Case cases[] = {
      {"SELECT id FROM t WHERE lower(b) = 'abc'", "t_lower", abc},
      {"SELECT id FROM t WHERE lower(b) = 'zz'", "t_lower", zz},
      {"SELECT id FROM t WHERE a = 4 AND a > 0", "t_pos", four},
  };
  for (const Case& c : cases) {
    // Zero stands for not found, so a misspelt index name stops the test instead of counting asks
    // for a wrong tree.
    std::uint64_t root = 0;
    for (const sql::TableInfo* table : h.schema().every_table())
      for (const sql::IndexInfo& index : table->indexes)
        if (index.name == c.index) root = index.root;
    ASSERT_NE(root, 0u);
    h.catalog().tree_asks.clear();
    const auto out = h.query(c.sql);
    ASSERT_TRUE(out) << c.sql << ": " << out.error().to_string();
    std::vector<std::int64_t> ids = firsts(out->rows);
    // The queries have no ORDER BY, so the ids are sorted before comparing; a row returned twice
    // would still show.
    std::ranges::sort(ids);
    EXPECT_EQ(ids, c.ids) << c.sql;
    // A full table scan would give the same ids, so only the count of asks for the index's own
    // tree proves that it was walked.
    EXPECT_GT(h.catalog().tree_asks[root], 0u) << c.sql;
  }
}

}  // namespace
}  // namespace qv::exec
