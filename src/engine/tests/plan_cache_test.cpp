// The plan cache's keys and limits, the statement seed and the state's
// accessors, through a database in memory.
#include <gtest/gtest.h>

#include "engine/accessors.h"
#include "engine/connect.h"
#include "engine/plan_cache.h"
#include "engine/state.h"
#include "engine/state/build_stages.h"
#include "engine/statement_seed.h"
#include "engine/statements.h"
#include "engine/tests/query_lines.h"
#include "engine/vtab/modules.h"

namespace qv::engine {
namespace {

struct Fixture {
  connect::Database db = *connect::Database::open(":memory:");
  connect::Connection c = db.connect();
  DatabaseState& state() { return db.state(); }
  std::uint64_t compiles() { return state().plans().compile_count(); }
};

TEST(PlanCache, KeysAndLimits) {
  Fixture f;
  ASSERT_TRUE(f.c.execute_batch("CREATE TABLE t(a)"));
  f.db.clear_statement_cache();
  const std::uint64_t before = f.compiles();
  ASSERT_TRUE(f.c.prepare("SELECT a FROM t"));
  ASSERT_TRUE(f.c.prepare("SELECT a FROM t"));
  EXPECT_EQ(f.compiles(), before + 1) << "the second prepare is a hit";
  // Another lever word is another key: the text compiles again and both stay.
  f.state().settings().levers = 0x01;
  ASSERT_TRUE(f.c.prepare("SELECT a FROM t"));
  EXPECT_EQ(f.compiles(), before + 2);
  EXPECT_EQ(f.db.cached_statements(), 2u);
  f.state().settings().levers = 0;
  ASSERT_TRUE(f.c.prepare("SELECT a FROM t"));
  EXPECT_EQ(f.compiles(), before + 2);

  // A key holding the limit is emptied before it takes another text.
  f.db.clear_statement_cache();
  f.db.set_statement_cache_limit(2);
  for (const char* sql : {"SELECT 1", "SELECT 2", "SELECT 3"}) ASSERT_TRUE(f.c.prepare(sql));
  EXPECT_EQ(f.db.cached_statements(), 1u);
  EXPECT_EQ(f.state().plans().texts(), std::vector<std::string>{"SELECT 3"});

  // A failed compile counts and keeps nothing.
  const std::uint64_t failing = f.compiles();
  EXPECT_FALSE(f.c.prepare("SELECT * FROM nowhere"));
  EXPECT_EQ(f.compiles(), failing + 1);
  EXPECT_EQ(f.db.cached_statements(), 1u);

  // Limit 0 keeps nothing; the bypass switch compiles every time.
  f.db.set_statement_cache_limit(0);
  EXPECT_EQ(f.db.cached_statements(), 0u);
  ASSERT_TRUE(f.c.prepare("SELECT 1"));
  EXPECT_EQ(f.db.cached_statements(), 0u);
  f.db.set_statement_cache_limit(PlanCache::kDefaultStatementLimit);
  f.state().settings().levers = PlanCache::kBypassLever;
  const std::uint64_t bypassed = f.compiles();
  ASSERT_TRUE(f.c.prepare("SELECT 1"));
  ASSERT_TRUE(f.c.prepare("SELECT 1"));
  EXPECT_EQ(f.compiles(), bypassed + 2);
  EXPECT_EQ(f.db.cached_statements(), 0u);
}

TEST(PlanCache, DefensiveEmptiesTheCacheWhenItChanges) {
  Fixture f;
  ASSERT_TRUE(f.c.prepare("SELECT 1"));
  set_defensive(f.state(), false);
  EXPECT_EQ(f.db.cached_statements(), 1u) << "no change, nothing emptied";
  set_defensive(f.state(), true);
  EXPECT_EQ(f.db.cached_statements(), 0u);
  EXPECT_TRUE(f.state().settings().defensive);
  EXPECT_TRUE(f.state().modules().registry.policy().defensive);
}

// Each run of a statement draws from a new seed, a cached one too.
// A setting statements are bound under, changed on the settings directly
// rather than by its pragma, still empties the cache: a statement bound with
// foreign keys off does not keep skipping them once they are on.
TEST(PlanCache, SettingsChangedDirectlyEmptyTheCache) {
  Fixture f;
  ASSERT_TRUE(f.c.execute_batch("CREATE TABLE p(id INTEGER PRIMARY KEY); CREATE TABLE c(p REFERENCES p(id))"));
  const char* orphan = "INSERT INTO c VALUES (?1)";
  auto first = f.c.query_with(orphan, {Value::integer(7)});
  ASSERT_TRUE(first) << first.error().to_string();
  ASSERT_GT(f.db.cached_statements(), 0u);
  f.state().settings().foreign_keys = true;
  auto second = f.c.query_with(orphan, {Value::integer(8)});
  ASSERT_FALSE(second);
  EXPECT_EQ(std::string(second.error().message()), "FOREIGN KEY constraint failed");

  // Every flag and limit the binder reads counts; an unchanged value keeps the cache.
  const auto recompiles = [&](auto change) {
    EXPECT_TRUE(f.c.prepare("SELECT id FROM p"));
    const std::uint64_t before = f.compiles();
    change(f.state().settings());
    EXPECT_TRUE(f.c.prepare("SELECT id FROM p"));
    return f.compiles() - before;
  };
  EXPECT_EQ(recompiles([](EngineSettings&) {}), 0u);
  EXPECT_EQ(recompiles([](EngineSettings& s) { s.foreign_keys = true; }), 0u);
  EXPECT_EQ(recompiles([](EngineSettings& s) { s.foreign_keys = false; }), 1u);
  EXPECT_EQ(recompiles([](EngineSettings& s) { s.recursive_triggers = !s.recursive_triggers; }), 1u);
  EXPECT_EQ(recompiles([](EngineSettings& s) { s.trusted_schema = !s.trusted_schema; }), 1u);
  EXPECT_EQ(recompiles([](EngineSettings& s) { s.ignore_check_constraints = !s.ignore_check_constraints; }), 1u);
  EXPECT_EQ(recompiles([](EngineSettings& s) { s.case_sensitive_like = !s.case_sensitive_like; }), 1u);
  EXPECT_EQ(recompiles([](EngineSettings& s) { s.defer_foreign_keys = !s.defer_foreign_keys; }), 1u);
  EXPECT_EQ(recompiles([](EngineSettings& s) { s.limits.set(Limit::ExprDepth, 50); }), 1u);
  EXPECT_EQ(recompiles([](EngineSettings& s) { s.limits.set(Limit::ExprDepth, 50); }), 0u);
  // Statements over a limit the cache was filled under are bound anew.
  f.state().settings().limits.set(Limit::SqlLength, 10);
  EXPECT_FALSE(f.c.prepare("SELECT id FROM p"));
}

// A statement's compiled SELECT, INSERT and UPDATE are kept after their first
// run and reused by later ones, which still see every change of the rows, a
// rolled-back batch and a new schema.
TEST(PlanCache, CompiledFormsAreReusedAndFollowTheRows) {
  Fixture f;
  ASSERT_TRUE(f.c.execute_batch("CREATE TABLE t(id INTEGER PRIMARY KEY, a TEXT)"));
  auto compiled = [&](const char* sql) { return *statements::prepare(f.state(), sql); };
  auto run = [&](const std::shared_ptr<const CompiledStatement>& statement, std::vector<Value> values) {
    exec::physical::params::Params params;
    for (std::size_t i = 0; i < values.size(); ++i) params.set(static_cast<std::uint32_t>(i + 1), values[i]);
    return statements::execute(f.state(), *statement, params);
  };
  auto text = [](std::string_view s) { return *Value::owned_text(s); };
  auto read = [&](std::int64_t id) -> std::string {
    auto out = run(compiled("SELECT a FROM t WHERE id = ?1"), {Value::integer(id)});
    if (!out) return "error: " + std::string(out.error().message());
    if (out->rows.empty()) return "none";
    return testing::shown(out->rows[0][0]);
  };
  const auto insert = compiled("INSERT INTO t VALUES (?1, ?2)");
  for (std::int64_t i = 1; i <= 3; ++i) ASSERT_TRUE(run(insert, {Value::integer(i), text("v" + std::to_string(i))}));
  EXPECT_TRUE(insert->insert_cell.entry);
  EXPECT_EQ(read(2), "v2");
  EXPECT_EQ(read(3), "v3");
  EXPECT_EQ(read(9), "none");
  EXPECT_TRUE(compiled("SELECT a FROM t WHERE id = ?1")->point_cell.compiled());

  const auto update = compiled("UPDATE t SET a = ?2 WHERE id = ?1");
  ASSERT_TRUE(run(update, {Value::integer(2), text("w2")}));
  ASSERT_TRUE(run(update, {Value::integer(3), text("w3")}));
  EXPECT_TRUE(update->update_slot.prepared);
  EXPECT_EQ(read(2), "w2");
  EXPECT_EQ(read(3), "w3");

  ASSERT_TRUE(f.c.execute_batch("BEGIN"));
  ASSERT_TRUE(run(insert, {Value::integer(4), text("v4")}));
  EXPECT_EQ(read(4), "v4");
  ASSERT_TRUE(f.c.execute_batch("ROLLBACK"));
  EXPECT_EQ(read(4), "none");
  ASSERT_TRUE(run(insert, {Value::integer(4), text("again")}));
  EXPECT_EQ(read(4), "again");

  // A new schema: a statement prepared before it binds again.
  auto held = f.c.prepare("SELECT a FROM t WHERE id = ?1");
  ASSERT_TRUE(held);
  ASSERT_TRUE(held->bind(1, Value::integer(2)));
  ASSERT_TRUE(held->step());
  ASSERT_TRUE(f.c.execute_batch("DROP TABLE t; CREATE TABLE t(id INTEGER PRIMARY KEY, a TEXT); "
                                "INSERT INTO t VALUES (2, 'new')"));
  held->reset();
  Result<bool> again = held->step();
  ASSERT_TRUE(again && *again) << (again ? "no row" : again.error().to_string());
  const Value value = *held->column(0);
  const TextValue shown_text = value.as_text();
  const ByteSpan bytes = shown_text.span();
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size()), "new");
  EXPECT_EQ(read(2), "new");
}

// A compiled SELECT that fails mid-run delivers the rows of the batches
// before the failure and then the error, on its first run and later ones alike.
TEST(PlanCache, ACompiledRunThatFailsKeepsItsEarlierRows) {
  Fixture f;
  ASSERT_TRUE(f.c.execute_batch(
      "CREATE TABLE t(id INTEGER PRIMARY KEY, a TEXT); "
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 6000) "
      "INSERT INTO t SELECT i, 'aaaa' FROM n; UPDATE t SET a = 'cccccccccccccccccccc' WHERE id = 5000"));
  f.state().settings().limits.set(Limit::Length, 30);
  auto statement = f.c.prepare("SELECT a || a FROM t WHERE id > ?1");
  ASSERT_TRUE(statement);
  std::optional<std::size_t> first;
  for (int round = 0; round < 3; ++round) {
    statement->reset();
    ASSERT_TRUE(statement->bind(1, Value::integer(0)));
    std::size_t seen = 0;
    Result<bool> step = statement->step();
    for (; step && *step; step = statement->step()) ++seen;
    ASSERT_FALSE(step) << "round " << round;
    EXPECT_EQ(std::string(step.error().message()), "string or blob too big");
    EXPECT_GT(seen, 0u);
    EXPECT_LT(seen, 5000u);
    if (!first) first = seen;
    EXPECT_EQ(seen, *first) << "round " << round;
  }
}

TEST(StatementSeed, EveryRunDrawsAfresh) {
  Fixture f;
  auto first = f.c.query("SELECT random()");
  auto second = f.c.query("SELECT random()");
  ASSERT_TRUE(first && second);
  EXPECT_NE(first->rows.at(0).at(0).view().as_integer(), second->rows.at(0).at(0).view().as_integer());
  // The same state advances the same way; the seed is the new state.
  std::uint64_t a = 42, b = 42;
  const std::uint64_t seed = statement_seed::advance(a);
  EXPECT_EQ(seed, a);
  EXPECT_EQ(statement_seed::advance(b), seed);
  EXPECT_NE(statement_seed::advance(a), seed);
}

TEST(StateAccessors, TreesStatsAndStages) {
  Fixture f;
  EXPECT_EQ(f.state().build_stages().text(),
            "scan 0.0 ms, sort 0.0 ms, unique 0.0 ms, flatten 0.0 ms, pack 0.0 ms, catalog 0.0 ms, seal 0.0 ms");
  f.state().build_stages() = BuildStages{{1'500'000, 0, 49'999, 50'000, 12'345'678'901, 0, 1}};
  EXPECT_EQ(f.state().build_stages().text(),
            "scan 1.5 ms, sort 0.0 ms, unique 0.0 ms, flatten 0.1 ms, pack 12345.7 ms, catalog 0.0 ms, seal 0.0 ms");

  const tree::WriteCounters empty = f.state().catalog_trees().write_stats();
  ASSERT_TRUE(f.c.execute_batch("CREATE TABLE t(a INTEGER PRIMARY KEY, b)"));
  ASSERT_TRUE(f.c.execute_batch("INSERT INTO t VALUES(1, 'x'), (2, 'y'), (3, 'z'); DELETE FROM t WHERE a = 2"));
  const tree::WriteCounters after = f.state().catalog_trees().write_stats();
  EXPECT_GE(after.writes, empty.writes + 3);
  EXPECT_GE(after.deletes, empty.deletes + 1);

  const std::vector<std::uint64_t> roots = f.state().catalog_trees().roots();
  ASSERT_FALSE(roots.empty());
  EXPECT_TRUE(std::is_sorted(roots.begin(), roots.end()));
  for (std::uint64_t id : roots) {
    const std::optional<std::uint64_t> leaves = f.state().catalog_trees().leaf_count(id, f.state().database().pool());
    ASSERT_TRUE(leaves);
    EXPECT_EQ(byte_size(f.state(), id), *leaves * f.state().database().page_size());
  }
  EXPECT_FALSE(f.state().catalog_trees().leaf_count(987654321, f.state().database().pool()));
  EXPECT_FALSE(byte_size(f.state(), 987654321));
}

}  // namespace
}  // namespace qv::engine
