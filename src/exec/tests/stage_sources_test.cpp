// How a plan's first stage is read: walks from the highest key down that
// stand for an ORDER BY ... DESC, the row cap of a lone stage, full scans
// moved to a narrower covering index, and the correlated subqueries kept
// with the stages; the reader a first stage becomes for one run (its key
// lists, unions and bounds). Rows are compared with SQLite; each query's stage is
// checked to be the one intended, and a sort is seen by the test catalog's
// spill asks.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <variant>

#include "exec/plan/build_source.h"
#include "exec/plan/outer_position.h"
#include "exec/plan/row_cap.h"
#include "exec/plan/run.h"
#include "exec/plan/stages.h"
#include "exec/testing/oracle_pair.h"

namespace qv::exec {
namespace {

using physical::stages::StageKind;
using testing::OraclePair;

oracle::Cell integer(std::int64_t v) { return oracle::Cell::of_integer(v); }
oracle::Cell text(std::string v) { return oracle::Cell::of_text(v); }

// t: 3,000 rows over many leaves, with gaps, NULLs and texts in INTEGER
// columns; w: a WITHOUT ROWID table of 1,000 rows.
const std::vector<std::string> kSchema{
    "CREATE TABLE t(id INTEGER PRIMARY KEY, a INTEGER, b TEXT, c REAL, pad TEXT)",
    "CREATE INDEX i_a ON t(a)", "CREATE INDEX i_ab ON t(a, b)", "CREATE INDEX i_p ON t(b) WHERE a > 10",
    "CREATE TABLE w(k TEXT PRIMARY KEY, n INT, pad TEXT) WITHOUT ROWID", "CREATE INDEX w_n ON w(n)",
    "CREATE TABLE u(t INTEGER, v INTEGER)"};

void load(OraclePair& db) {
  for (std::int64_t i = 1; i <= 3000; ++i) {
    if (i % 7 == 3) continue;
    const oracle::Cell a = i % 11 == 0 ? oracle::Cell::null() : i % 13 == 0 ? text("x" + std::to_string(i % 5))
                                                                           : integer((i * 37) % 50);
    db.insert("t", {integer(i), a, i % 5 == 0 ? oracle::Cell::null() : text("b" + std::to_string(i % 17)),
                    oracle::Cell::of_real(static_cast<double>(i) / 4), text(std::string(40, 'p'))});
  }
  for (std::int64_t i = 0; i < 1000; ++i)
    db.insert("w", {text("k" + std::to_string((i * 7919) % 1000)), integer(i % 23), text(std::string(30, 'q'))});
  for (std::int64_t i = 0; i < 400; ++i) db.insert("u", {integer(i % 60), integer(i)});
}

StageKind first_kind(OraclePair& db, const std::string& sql, std::uint64_t* tree = nullptr) {
  auto plan = db.ours.plan(sql);
  EXPECT_TRUE(plan) << sql;
  if (!plan) return StageKind::Scan;
  auto prepared = physical::stages::prepare(*plan, db.ours.catalog());
  EXPECT_TRUE(prepared) << sql;
  if (!prepared || prepared->stages.empty()) return StageKind::Scan;
  if (tree) *tree = prepared->stages[0].tree;
  return prepared->stages[0].kind;
}

TEST(StageSources, BackwardWalksStandForADescendingOrder) {
  OraclePair db(kSchema);
  load(db);
  struct Case {
    const char* sql;
    bool sorts;
  };
  const Case cases[] = {
      {"SELECT id, b FROM t ORDER BY id DESC", false},
      {"SELECT id, b FROM t ORDER BY id DESC LIMIT 7 OFFSET 3", false},
      {"SELECT id FROM t ORDER BY rowid DESC LIMIT 2500", false},
      {"SELECT id FROM t WHERE id < 1500 AND id >= 20 ORDER BY id DESC LIMIT 5", false},
      {"SELECT id FROM t WHERE id > 2990 ORDER BY id DESC", false},
      {"SELECT id FROM t WHERE id > 2.5 AND id <= 40.5 ORDER BY id DESC", false},
      {"SELECT id FROM t WHERE id < '100' ORDER BY id DESC LIMIT 9", false},
      {"SELECT id FROM t WHERE id < 'abc' ORDER BY id DESC LIMIT 3", false},
      {"SELECT id FROM t WHERE id > 100 AND b = 'b3' ORDER BY id DESC LIMIT 4", false},
      {"SELECT a, id FROM t WHERE a > 40 ORDER BY a DESC, id DESC", false},
      {"SELECT a, id FROM t WHERE a > 40 ORDER BY a DESC, id DESC LIMIT 6", false},
      {"SELECT k, n FROM w WHERE k > 'k5' AND k < 'k7' ORDER BY k DESC", false},
  };
  // Terms in mixed directions are sorted whatever the walk.
  EXPECT_TRUE(db.check("SELECT a, id FROM t WHERE a > 40 ORDER BY a DESC, id", true));
  for (const Case& c : cases) {
    EXPECT_EQ(first_kind(db, c.sql), StageKind::RangeReverse) << c.sql;
    const std::size_t asks = db.ours.catalog().spill_asks;
    EXPECT_TRUE(db.check(c.sql, true)) << c.sql;
    EXPECT_EQ(db.ours.catalog().spill_asks > asks, c.sorts) << c.sql;
  }
}

TEST(StageSources, OnlyALoneStageWithNothingBetweenGetsARowCap) {
  OraclePair db(kSchema);
  load(db);
  struct Case {
    const char* sql;
    bool satisfied;  // the stages deliver the ORDER BY
    std::optional<std::uint64_t> cap;
  };
  const Case cases[] = {
      {"SELECT id FROM t ORDER BY id DESC LIMIT 7 OFFSET 3", true, 10},
      {"SELECT id FROM t LIMIT 5", false, 5},
      {"SELECT id FROM t ORDER BY b LIMIT 5", false, std::nullopt},
      {"SELECT id FROM t WHERE b = 'b1' ORDER BY id DESC LIMIT 5", true, std::nullopt},
      {"SELECT DISTINCT a FROM t LIMIT 5", false, std::nullopt},
      {"SELECT count(*) FROM t LIMIT 5", false, std::nullopt},
      {"SELECT id FROM t ORDER BY id DESC", true, std::nullopt},
      {"SELECT b, id FROM t WHERE a = 3 LIMIT 2", false, 2},              // a covering index seek
      {"SELECT pad, id FROM t WHERE a = 3 LIMIT 2", false, std::nullopt},  // the index, then the table
  };
  for (const Case& c : cases) {
    auto plan = db.ours.plan(c.sql);
    ASSERT_TRUE(plan) << c.sql;
    auto prepared = physical::stages::prepare(*plan, db.ours.catalog(), {.scan = true});
    ASSERT_TRUE(prepared) << c.sql;
    const std::optional<std::uint64_t> limit =
        plan->select.limit ? std::optional<std::uint64_t>(plan->select.limit->as<sql::BoundExpr::Integer>()->value)
                           : std::nullopt;
    const std::uint64_t offset = plan->select.offset ? 3 : 0;
    EXPECT_EQ(exec::chain::row_cap_allowed(*plan, prepared->stages, limit, offset, c.satisfied), c.cap) << c.sql;
  }
}

// The planner makes most covering scans itself; a plan left with a full
// scan (made so here) is moved by the stages to the first narrower index of
// the catalog's candidates over whose entries the query's chain builds.
TEST(StageSources, AFullScanMovesToANarrowerCoveringIndex) {
  OraclePair db(kSchema);
  load(db);
  struct Case {
    const char* sql;
    const char* index;  // the index scanned in the table's place; none: the table
  };
  const Case cases[] = {
      {"SELECT count(*) FROM t", "i_a"},
      {"SELECT a, b FROM t", "i_ab"},
      {"SELECT id, a FROM t", "i_a"},  // the row id read from the entry
      {"SELECT sum(a), min(b), max(id), avg(id), count(a), total(1) FROM t", "i_ab"},
      {"SELECT a, count(*) FROM t GROUP BY a", "i_a"},
      {"SELECT DISTINCT a FROM t", "i_a"},
      {"SELECT a FROM t ORDER BY b", "i_ab"},
      {"SELECT sum(c) FROM t", nullptr},           // a sum of reals keeps the table's order
      {"SELECT sum(b) FROM t", nullptr},           // ... as a sum of texts may
      {"SELECT group_concat(a) FROM t", nullptr},  // ... and so does group_concat
      {"SELECT a, pad FROM t", nullptr},           // no index carries pad
      {"SELECT count(*) FROM w", "w_n"},
      {"SELECT k, n FROM w", "w_n"},  // the key read from the entry
  };
  for (const Case& c : cases) {
    auto plan = db.ours.plan(c.sql);
    ASSERT_TRUE(plan) << c.sql;
    const sql::TableInfo& table = *plan->sources[0].table;
    plan->sources[0].access = sql::AccessPath::FullScan{table.root};
    auto prepared = physical::stages::prepare(*plan, db.ours.catalog());
    ASSERT_TRUE(prepared) << c.sql;
    ASSERT_EQ(prepared->stages.size(), 1u) << c.sql;
    EXPECT_EQ(prepared->stages[0].kind, StageKind::Scan) << c.sql;
    const std::uint64_t tree = prepared->stages[0].tree;
    const auto index = std::ranges::find(table.indexes, tree, [](const sql::IndexInfo& i) { return std::uint64_t{i.root}; });
    if (c.index) {
      ASSERT_NE(index, table.indexes.end()) << c.sql;
      EXPECT_EQ(index->name, c.index) << c.sql;
    } else {
      EXPECT_EQ(tree, table.root) << c.sql;
    }
    auto rows = physical::run::run_any_prepared(*plan, db.ours.catalog(), *prepared, db.ours.params());
    ASSERT_TRUE(rows) << c.sql << ": " << rows.error().to_string();
    // SQLite scans a covering index too (group_concat shows its order).
    if (c.index) {
      EXPECT_TRUE(oracle::same_rows_in_any_order(testing::oracle_rows(rows->rows), db.sqlite.query(c.sql).rows)) << c.sql;
    }
    EXPECT_TRUE(db.check(c.sql, false)) << c.sql;  // as the planner plans it
    // Forced, or with the planner's covering switch off, the scan stays on the table.
    auto forced = physical::stages::prepare(*plan, db.ours.catalog(), {.scan = true});
    ASSERT_TRUE(forced);
    EXPECT_EQ(forced->stages[0].tree, table.root) << c.sql;
    plan->levers = sql::Levers(sql::Levers::kCoveringIndex);
    auto switched_off = physical::stages::prepare(*plan, db.ours.catalog());
    ASSERT_TRUE(switched_off);
    EXPECT_EQ(switched_off->stages[0].tree, table.root) << c.sql;
  }
  // An ORDER BY the table's order answers keeps the table.
  auto ordered = db.ours.plan("SELECT id, a FROM t ORDER BY id");
  ASSERT_TRUE(ordered);
  ordered->sources[0].access = sql::AccessPath::FullScan{ordered->sources[0].table->root};
  auto kept = physical::stages::prepare(*ordered, db.ours.catalog());
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->stages[0].tree, ordered->sources[0].table->root);
}

TEST(StageSources, CorrelatedSubqueriesArePreparedOnceForTheStages) {
  OraclePair db(kSchema);
  load(db);
  const std::string sql = "SELECT id, (SELECT count(*) FROM u WHERE u.t = t.id), "
                          "EXISTS (SELECT 1 FROM u WHERE u.v = t.id + ?1) FROM t WHERE id < 60 ORDER BY id";
  auto plan = db.ours.plan(sql);
  ASSERT_TRUE(plan);
  auto prepared = physical::stages::prepare(*plan, db.ours.catalog());
  ASSERT_TRUE(prepared);
  EXPECT_FALSE(prepared->correlations->list);
  const physical::stages::Prepared copy = *prepared;
  EXPECT_EQ(copy.correlations, prepared->correlations);  // copies share the slot
  for (const std::int64_t shift : {0, 350, 1000}) {
    db.ours.params().set(1, Value::integer(shift));
    auto again = physical::run::run_any_prepared(*plan, db.ours.catalog(), copy, db.ours.params());
    ASSERT_TRUE(again) << again.error().to_string();
    ASSERT_TRUE(prepared->correlations->list);
    EXPECT_EQ(prepared->correlations->list->size(), 2u);
    auto fresh = db.ours.query(sql);  // prepared anew
    ASSERT_TRUE(fresh);
    EXPECT_EQ(again->rows, fresh->rows) << "shift " << shift;
    const std::vector<oracle::Cell> values{integer(shift)};
    const oracle::QueryResult theirs = db.sqlite.query(sql, values);
    EXPECT_TRUE(oracle::same_rows_in_order(testing::oracle_rows(again->rows), theirs.rows)) << "shift " << shift;
  }
}

TEST(StageSources, OuterColumnsResolveToTheStageThatCarriesThem) {
  OraclePair db(kSchema);
  load(db);
  auto plan = db.ours.plan("SELECT b, c FROM t WHERE a = 3");
  ASSERT_TRUE(plan);
  auto prepared = physical::stages::prepare(*plan, db.ours.catalog(), {.scan = true});
  ASSERT_TRUE(prepared);
  ASSERT_EQ(prepared->stages.size(), 2u);  // the index, then the table row by its row id
  auto layout = physical::stages::row_layout(prepared->stages, db.ours.catalog());
  ASSERT_TRUE(layout);
  const correlate::Resolver position = exec::chain::outer_column_position(prepared->stages, *layout);
  const sql::SourceId t = plan->sources[0].id;
  const TreeLayout& index = *layout->layouts[0];
  const TreeLayout& table = *layout->layouts[1];
  const std::uint64_t table_offset = prepared->stages[1].offset;
  EXPECT_EQ(position(t, std::nullopt), index.rowid);              // the row id: the first stage carrying it
  EXPECT_EQ(position(t, 1), table_offset + *table.column_map[1]);  // a: the table lookup wins
  EXPECT_EQ(position(t, 2), table_offset + *table.column_map[2]);
  EXPECT_EQ(position(t + 100, 1), std::nullopt);
}

// The reader a first stage becomes for one run: key lists, range unions and
// multi-index ORs read through their index (each row once, in the order of
// their keys or ranges), a WITHOUT ROWID table's own key sought and walked
// in both directions, the full scan of any table walked backwards where that
// answers ORDER BY ... DESC, and a rowid range whose bound is evaluated once.
//
// t: 3,000 rows over many leaves with NULLs and texts in an INTEGER column;
// n: case-differing names under a NOCASE index; w and wd: WITHOUT ROWID
// tables, wd's key declared descending (stored ascending).
const std::vector<std::string> kUnionSchema{
    "CREATE TABLE t(id INTEGER PRIMARY KEY, a INTEGER, b TEXT, c INTEGER, pad TEXT)",
    "CREATE INDEX i_a ON t(a)",
    "CREATE INDEX i_ab ON t(a, b)",
    "CREATE INDEX i_c ON t(c)",
    "CREATE TABLE n(id INTEGER PRIMARY KEY, name TEXT COLLATE NOCASE, m INTEGER)",
    "CREATE INDEX n_nm ON n(name, m)",
    "CREATE TABLE w(k TEXT PRIMARY KEY, v INT, pad TEXT) WITHOUT ROWID",
    "CREATE TABLE wd(k INTEGER, j INTEGER, v TEXT, PRIMARY KEY(k DESC, j)) WITHOUT ROWID"};

void load_unions(OraclePair& db) {
  for (std::int64_t i = 1; i <= 3000; ++i) {
    if (i % 7 == 3) continue;
    const oracle::Cell a = i % 11 == 0 ? oracle::Cell::null() : i % 13 == 0 ? text("x" + std::to_string(i % 5))
                                                                           : integer((i * 37) % 50);
    db.insert("t", {integer(i), a, i % 5 == 0 ? oracle::Cell::null() : text("b" + std::to_string(i % 17)),
                    integer(i % 97), text(std::string(40, 'p'))});
  }
  const char* names[] = {"ab", "AB", "Ab", "cd", "CD", "ef"};
  for (std::int64_t i = 1; i <= 600; ++i) db.insert("n", {integer(i), text(names[i % 6]), integer(i % 9)});
  for (std::int64_t i = 0; i < 1000; ++i)
    db.insert("w", {text("k" + std::to_string((i * 7919) % 1000)), integer(i % 23), text(std::string(30, 'q'))});
  for (std::int64_t i = 0; i < 1200; ++i)
    db.insert("wd", {integer((i * 31) % 400), integer(i % 3), text("v" + std::to_string(i))});
}

struct FormCase {
  const char* sql;
  StageKind kind;
  bool ordered;  // compared in order (SQLite's order without ORDER BY is its index's)
  bool sorts;
};

void check_cases(OraclePair& db, std::span<const FormCase> cases) {
  for (const FormCase& c : cases) {
    EXPECT_EQ(first_kind(db, c.sql), c.kind) << c.sql;
    const std::size_t asks = db.ours.catalog().spill_asks;
    EXPECT_TRUE(db.check(c.sql, c.ordered)) << c.sql;
    EXPECT_EQ(db.ours.catalog().spill_asks > asks, c.sorts) << c.sql;
  }
}

// Key lists come in the index's order and ranges one after the other in the
// order of their starts; a row two ranges or keys reach comes once (1 and
// 1.0, or 'ab' and 'AB' under NOCASE, are one key).
TEST(StageSources, UnionsReadEachRowOnceInTheirKeysOrder) {
  OraclePair db(kUnionSchema);
  load_unions(db);
  const FormCase cases[] = {
      {"SELECT a, id FROM t WHERE a IN (17, 3, 30, 3.0, 17)", StageKind::SeekUnion, true, false},
      {"SELECT a, id FROM t WHERE a IN (17, 3, 30) ORDER BY a", StageKind::SeekUnion, true, false},
      {"SELECT a, id FROM t WHERE a IN (17, 3, 30) ORDER BY a DESC", StageKind::SeekUnion, false, false},
      {"SELECT a, b, id FROM t WHERE a IN (30, 3, 17) AND b > 'b1'", StageKind::RangeUnion, true, false},
      {"SELECT a, b, id FROM t WHERE a IN (3, 3.0, 3) AND b >= 'b12'", StageKind::RangeUnion, true, false},
      {"SELECT a, b, id FROM t WHERE a IN (30, NULL, 3) AND b < 'b2'", StageKind::RangeUnion, true, false},
      {"SELECT a, b, id FROM t WHERE a IN (30, 3) AND b > 'b1' ORDER BY a, b, id", StageKind::RangeUnion, true, false},
      {"SELECT name, m, id FROM n WHERE name IN ('ab', 'AB', 'cd') AND m > 4", StageKind::RangeUnion, false, false},
      {"SELECT id FROM t WHERE a = 3 OR id = 17 OR id IN (5, 6, 17) OR c = 3", StageKind::SeekUnion, false, false},
      {"SELECT id FROM t WHERE (a = 3 OR c = 40) AND b IS NOT NULL", StageKind::SeekUnion, false, false},
  };
  check_cases(db, cases);
}

TEST(StageSources, WithoutRowidKeysAreSoughtAndWalkedBothWays) {
  OraclePair db(kUnionSchema);
  load_unions(db);
  const FormCase cases[] = {
      {"SELECT k, v FROM w ORDER BY k DESC", StageKind::RangeReverse, true, false},
      {"SELECT k FROM w ORDER BY k DESC LIMIT 4 OFFSET 2", StageKind::RangeReverse, true, false},
      {"SELECT k, j, v FROM wd ORDER BY k DESC, j DESC", StageKind::RangeReverse, true, false},
      {"SELECT k, j FROM wd ORDER BY k, j", StageKind::Scan, true, false},
      {"SELECT k, j FROM wd ORDER BY k DESC, j", StageKind::Scan, true, true},
      {"SELECT k, j FROM wd WHERE k > 390 ORDER BY k, j", StageKind::Range, true, false},
      {"SELECT k, j FROM wd WHERE k < 7 ORDER BY k, j", StageKind::Range, true, false},
      {"SELECT k, j FROM wd WHERE k = 8 AND j > 0 ORDER BY k, j", StageKind::Range, true, false},
      {"SELECT k, j FROM wd WHERE k IN (9, 1, 399, 9.0) AND j = 1", StageKind::RangeUnion, false, false},
      {"SELECT k, v FROM w WHERE k IN ('k5', 'k17', 'k5', 'none')", StageKind::SeekUnion, false, false},
      {"SELECT k, j FROM wd WHERE k IN (9, 1, 399) AND j > 0", StageKind::RangeUnion, false, false},
      {"SELECT k FROM w WHERE k > 'k5' AND k < 'k6' ORDER BY k DESC", StageKind::RangeReverse, true, false},
  };
  check_cases(db, cases);
}

// A volatile bound decides the span once; evaluated again per row it would
// keep a scattered set of rows instead of every row above one value.
TEST(StageSources, AVolatileRowidBoundIsEvaluatedOnce) {
  OraclePair db(kUnionSchema);
  load_unions(db);
  const std::string sql = "SELECT id FROM t WHERE id > abs(random()) % 2900";
  ASSERT_EQ(first_kind(db, sql), StageKind::Range);
  auto all = db.ours.query("SELECT id FROM t");
  ASSERT_TRUE(all);
  for (int round = 0; round < 5; ++round) {
    auto some = db.ours.query(sql);
    ASSERT_TRUE(some);
    ASSERT_FALSE(some->rows.empty());
    const std::int64_t lowest = some->rows.front()[0].view().as_integer();
    std::size_t above = 0;
    for (const OwnedRow& row : all->rows) above += row[0].view().as_integer() >= lowest;
    EXPECT_EQ(some->rows.size(), above) << "rows from " << lowest;
  }
}

// The forms a stage becomes: LIMIT 0 and a NULL key read nothing; a rowid
// list keeps its integer keys, sorted, each once.
TEST(StageSources, KeysAreEvaluatedIntoTheForm) {
  OraclePair db(kUnionSchema);
  load_unions(db);
  auto form_of = [&](const std::string& sql) -> std::optional<physical::stages::Source> {
    auto plan = db.ours.plan(sql);
    EXPECT_TRUE(plan) << sql;
    if (!plan) return std::nullopt;
    auto prepared = physical::stages::prepare(*plan, db.ours.catalog());
    EXPECT_TRUE(prepared) << sql;
    if (!prepared) return std::nullopt;
    chain::SourceInputs inputs;
    inputs.plan = &*plan;
    inputs.catalog = &db.ours.catalog();
    inputs.stages = prepared->stages;
    inputs.context.catalog = &db.ours.catalog();
    auto layout = db.ours.catalog().layout(plan->sources[0].table->root);
    inputs.context.sources[plan->sources[0].id] = physical::SourceColumns{layout, 0, false};
    inputs.kinds = layout->classes;
    if (plan->select.limit) inputs.limit = 0;
    auto source = chain::build_source(inputs, db.ours.params());
    EXPECT_TRUE(source) << sql;
    if (!source) return std::nullopt;
    return std::move(*source);
  };
  using Source = physical::stages::Source;
  auto limited = form_of("SELECT id FROM t LIMIT 0");
  ASSERT_TRUE(limited);
  EXPECT_TRUE(std::holds_alternative<Source::Rows>(limited->form));
  auto null_key = form_of("SELECT id FROM t WHERE a = abs(NULL)");
  ASSERT_TRUE(null_key);
  ASSERT_TRUE(std::holds_alternative<Source::Rows>(null_key->form));
  EXPECT_TRUE(std::get<Source::Rows>(null_key->form).rows.empty());
  auto listed = form_of("SELECT id FROM t WHERE id IN (3, 1, 'x', 3.0, 2)");
  ASSERT_TRUE(listed);
  ASSERT_TRUE(std::holds_alternative<Source::KeySet>(listed->form));
  std::vector<std::int64_t> keys;
  for (const OwnedRow& key : std::get<Source::KeySet>(listed->form).keys) keys.push_back(key[0].view().as_integer());
  EXPECT_EQ(keys, (std::vector<std::int64_t>{1, 2, 3}));
  auto point = form_of("SELECT id FROM t WHERE id = '12'");
  ASSERT_TRUE(point);
  EXPECT_TRUE(std::holds_alternative<Source::PointProbe>(point->form));
}

}  // namespace
}  // namespace qv::exec
