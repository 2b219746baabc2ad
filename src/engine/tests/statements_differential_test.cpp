// The engine's main road compared with SQLite through the public interface:
// CREATE and DROP of tables, views and triggers, INSERT, SELECT with joins,
// aggregates and ORDER BY, UPDATE, DELETE, transactions and errors.
//
// Deliberate differences, not compared here:
// - statements this engine does not run yet (a switch of the journal mode)
//   fail with a feature text naming them, where SQLite runs them;
// - sqlite_schema's rootpage column holds this engine's root page numbers.

#include <gtest/gtest.h>

#include "engine/tests/engine_pair.h"

namespace qv::engine {
namespace {

using testing::EnginePair;

EnginePair memory_pair() {
  auto db = connect::Database::open(":memory:");
  EXPECT_TRUE(db) << db.error().to_string();
  return EnginePair(std::move(*db));
}

// Each statement run on both and compared, then the named tables compared whole.
template <std::size_t N>
void run_comparing_tables(EnginePair& pair, const char* (&script)[N], const std::vector<std::string>& tables) {
  for (const char* sql : script) {
    EXPECT_TRUE(pair.same(sql)) << sql;
    EXPECT_TRUE(pair.same_tables(tables)) << "after " << sql;
  }
}

TEST(StatementsDifferential, MainRoad) {
  EnginePair pair = memory_pair();
  const char* script[] = {
      "CREATE TABLE t(a INTEGER PRIMARY KEY, b TEXT, c REAL)",
      "CREATE TABLE u(id INTEGER PRIMARY KEY, t_a INTEGER, note TEXT UNIQUE)",
      "INSERT INTO t VALUES(1, 'one', 1.5), (2, 'two', 2.5), (3, 'three', NULL)",
      "INSERT INTO t(b, c) VALUES('four', 4)",
      "INSERT INTO u(t_a, note) VALUES(1, 'x'), (1, 'y'), (3, 'z'), (9, 'w')",
      "SELECT * FROM t ORDER BY a",
      "SELECT t.b, u.note FROM t JOIN u ON u.t_a = t.a ORDER BY u.id",
      "SELECT t.a, count(u.id) AS n FROM t LEFT JOIN u ON u.t_a = t.a GROUP BY t.a ORDER BY t.a",
      "SELECT count(*), sum(c), max(b), min(a) FROM t",
      "SELECT b FROM t ORDER BY b DESC LIMIT 2",
      "WITH big AS (SELECT a FROM t WHERE a > 1) SELECT count(*) FROM big",
      "UPDATE t SET c = c * 2 WHERE a >= 2",
      "SELECT * FROM t ORDER BY a",
      "DELETE FROM u WHERE t_a = 1",
      "SELECT * FROM u ORDER BY id",
      "INSERT INTO u(t_a, note) VALUES(5, 'z')",
      "INSERT OR REPLACE INTO u(t_a, note) VALUES(6, 'z')",
      "SELECT * FROM u ORDER BY id",
      "INSERT INTO t VALUES(1, 'dup', 0)",
      "SELECT * FROM nowhere",
      "SELECT nope FROM t",
      "CREATE TABLE t(x)",
      "CREATE TABLE IF NOT EXISTS t(x)",
      "INSERT INTO t VALUES(1, 2)",
      "UPDATE t SET b = 'b' || a RETURNING a, b",
      "DELETE FROM t WHERE a = 4 RETURNING *",
      "SELECT * FROM t ORDER BY a",
  };
  for (const char* sql : script) EXPECT_TRUE(pair.same(sql)) << sql;
}

TEST(StatementsDifferential, ViewsTriggersAndDrops) {
  EnginePair pair = memory_pair();
  const char* script[] = {
      "CREATE TABLE item(id INTEGER PRIMARY KEY, name TEXT NOT NULL, qty INTEGER CHECK (qty >= 0))",
      "CREATE TABLE log(what TEXT)",
      "CREATE VIEW stocked AS SELECT name, qty FROM item WHERE qty > 0",
      "CREATE TRIGGER item_added AFTER INSERT ON item BEGIN INSERT INTO log VALUES('added ' || new.name); END",
      "INSERT INTO item(name, qty) VALUES('bolt', 5), ('nut', 0), ('gear', 2)",
      "SELECT * FROM stocked ORDER BY name",
      "SELECT * FROM log ORDER BY rowid",
      "INSERT INTO item(name, qty) VALUES(NULL, 1)",
      "INSERT INTO item(name, qty) VALUES('bad', -1)",
      "SELECT type, name, tbl_name, sql FROM sqlite_schema ORDER BY name",
      "DROP TRIGGER item_added",
      "INSERT INTO item(name, qty) VALUES('cog', 3)",
      "SELECT count(*) FROM log",
      "DROP VIEW stocked",
      "SELECT * FROM stocked",
      "DROP TABLE item",
      "SELECT * FROM item",
      "DROP TABLE item",
      "DROP TABLE IF EXISTS item",
      "CREATE TABLE item(x, y)",
      "INSERT INTO item VALUES(1, 2)",
      "SELECT * FROM item",
      "CREATE TABLE copy AS SELECT x + y AS s, 'k' AS k FROM item",
      "SELECT * FROM copy",
      "SELECT type, name, sql FROM sqlite_schema WHERE name = 'copy'",
      "CREATE TABLE seq(id INTEGER PRIMARY KEY AUTOINCREMENT, v)",
      "INSERT INTO seq(v) VALUES('a'), ('b')",
      "DELETE FROM seq WHERE id = 2",
      "INSERT INTO seq(v) VALUES('c')",
      "SELECT * FROM seq ORDER BY id",
      "SELECT * FROM sqlite_sequence",
      "DROP TABLE seq",
      "SELECT * FROM sqlite_sequence",
      // A CREATE TABLE AS whose query fails leaves no table.
      "CREATE TABLE bad AS SELECT abs(-9223372036854775807 - 1) AS v",
      "SELECT * FROM bad",
      "CREATE TABLE w(k TEXT PRIMARY KEY, v) WITHOUT ROWID",
      "INSERT INTO w VALUES('b', 1), ('a', 2)",
      "SELECT * FROM w",
  };
  for (const char* sql : script) EXPECT_TRUE(pair.same(sql)) << sql;
}

TEST(StatementsDifferential, Transactions) {
  EnginePair pair = memory_pair();
  const std::vector<std::string> tables = {"t"};
  const char* script[] = {
      "CREATE TABLE t(a INTEGER PRIMARY KEY, b TEXT UNIQUE)",
      "BEGIN",
      "INSERT INTO t VALUES(1, 'a')",
      "INSERT INTO t VALUES(2, 'b')",
      "COMMIT",
      "BEGIN",
      "INSERT INTO t VALUES(3, 'c')",
      "UPDATE t SET b = 'z' WHERE a = 1",
      "DELETE FROM t WHERE a = 2",
      "ROLLBACK",
      "COMMIT",
      "ROLLBACK",
      "BEGIN",
      "BEGIN",
      "INSERT INTO t VALUES(4, 'a')",
      "INSERT INTO t VALUES(5, 'e')",
      "INSERT OR ROLLBACK INTO t VALUES(6, 'e')",
      "COMMIT",
      "BEGIN",
      "CREATE TABLE later(x)",
      "INSERT INTO later VALUES(1)",
      "ROLLBACK",
      "SELECT * FROM later",
      "BEGIN",
      "INSERT INTO t VALUES(7, 'g')",
      "DROP TABLE t",
      "ROLLBACK",
      "INSERT INTO t VALUES(8, 'a'), (9, 'i')",
      "INSERT OR FAIL INTO t VALUES(10, 'j'), (11, 'a'), (12, 'l')",
  };
  run_comparing_tables(pair, script, tables);
}

TEST(StatementsDifferential, ChangesAndLastInsertRowid) {
  EnginePair pair = memory_pair();
  ASSERT_TRUE(pair.same("CREATE TABLE t(a INTEGER PRIMARY KEY, b)"));
  ASSERT_TRUE(pair.same("INSERT INTO t(b) VALUES(1), (2), (3)"));
  EXPECT_TRUE(pair.same("SELECT changes(), last_insert_rowid(), total_changes()"));
  ASSERT_TRUE(pair.same("UPDATE t SET b = b + 1 WHERE a > 1"));
  EXPECT_TRUE(pair.same("SELECT changes(), total_changes()"));
  EXPECT_EQ(pair.connection.changes(), 2);
  EXPECT_EQ(pair.connection.last_insert_rowid(), 3);
}

TEST(StatementsDifferential, BoundParameters) {
  EnginePair pair = memory_pair();
  ASSERT_TRUE(pair.same("CREATE TABLE t(a INTEGER PRIMARY KEY, b TEXT)"));
  auto insert = pair.connection.prepare("INSERT INTO t VALUES(?1, :name)");
  ASSERT_TRUE(insert) << insert.error().to_string();
  EXPECT_EQ(insert->parameter_count(), 2u);
  for (int i = 1; i <= 3; ++i) {
    insert->reset();
    ASSERT_TRUE(insert->bind(1, Value::integer(i)));
    ASSERT_TRUE(insert->bind_named(":name", *Value::owned_text("n" + std::to_string(i))));
    auto stepped = insert->step();
    ASSERT_TRUE(stepped) << stepped.error().to_string();
    EXPECT_FALSE(*stepped);
    ASSERT_TRUE(pair.sqlite.execute("INSERT INTO t VALUES(" + std::to_string(i) + ", 'n" + std::to_string(i) + "')").ok());
  }
  EXPECT_TRUE(pair.same("SELECT * FROM t"));
  auto select = pair.connection.prepare("SELECT b, a * 10 AS ten FROM t WHERE a >= ? ORDER BY a");
  ASSERT_TRUE(select);
  EXPECT_EQ(select->column_names(), (std::vector<std::string>{"b", "ten"}));
  ASSERT_TRUE(select->bind(1, Value::integer(2)));
  std::vector<std::int64_t> seen;
  while (true) {
    auto row = select->step();
    ASSERT_TRUE(row);
    if (!*row) break;
    seen.push_back(select->column(1)->as_integer());
  }
  EXPECT_EQ(seen, (std::vector<std::int64_t>{20, 30}));
  // A schema change since the prepare binds the statement again.
  ASSERT_TRUE(pair.connection.execute_batch("CREATE TABLE other(x)"));
  select->reset();
  auto again = select->step();
  ASSERT_TRUE(again) << again.error().to_string();
  EXPECT_TRUE(*again);
}

TEST(StatementsDifferential, LaterStatementsNameTheirFeature) {
  auto db = connect::Database::open(":memory:");
  ASSERT_TRUE(db);
  ASSERT_TRUE(db->execute_batch("CREATE TABLE t(a)"));
  for (const char* sql : {"PRAGMA journal_mode = delete"}) {
    auto done = db->execute_batch(sql);
    ASSERT_FALSE(done) << sql;
    EXPECT_TRUE(done.error().context_ptr() && done.error().context_ptr()->feature) << sql << ": " << done.error().to_string();
  }
}

// Foreign keys are enforced when the setting is on (set on the settings
// directly until PRAGMA runs), against the table's own database.
TEST(StatementsDifferential, ForeignKeys) {
  EnginePair pair = memory_pair();
  pair.ours.state().settings().foreign_keys = true;
  ASSERT_TRUE(pair.sqlite.execute("PRAGMA foreign_keys = ON").ok());
  const std::vector<std::string> tables = {"parent", "child"};
  const char* script[] = {
      "CREATE TABLE parent(id INTEGER PRIMARY KEY, name TEXT)",
      "CREATE TABLE child(id INTEGER PRIMARY KEY, pid INTEGER REFERENCES parent(id) ON DELETE CASCADE, v)",
      "INSERT INTO parent VALUES(1, 'p1'), (2, 'p2')",
      "INSERT INTO child VALUES(10, 1, 'a'), (11, 2, 'b'), (12, NULL, 'c')",
      "INSERT INTO child VALUES(13, 7, 'orphan')",
      "UPDATE child SET pid = 9 WHERE id = 10",
      "DELETE FROM parent WHERE id = 1",
      "BEGIN",
      "INSERT INTO child VALUES(14, 2, 'd')",
      "INSERT INTO child VALUES(15, 3, 'e')",
      "COMMIT",
      "DROP TABLE parent",
      // A deferred key waits for COMMIT, which fails while a violation stands
      // and leaves the transaction open.
      "CREATE TABLE dparent(id INTEGER PRIMARY KEY)",
      "CREATE TABLE dchild(pid REFERENCES dparent(id) DEFERRABLE INITIALLY DEFERRED)",
      "BEGIN",
      "INSERT INTO dchild VALUES(5)",
      "INSERT INTO dparent VALUES(5)",
      "COMMIT",
      "BEGIN",
      "INSERT INTO dchild VALUES(6)",
      "COMMIT",
      "ROLLBACK",
      "INSERT INTO dchild VALUES(7)",
      "SELECT * FROM dchild",
      // One statement that breaks a key and mends it again stands.
      "CREATE TABLE node(id INTEGER PRIMARY KEY, up REFERENCES node(id))",
      "INSERT INTO node VALUES(2, 1), (1, NULL)",
      "SELECT * FROM node",
  };
  run_comparing_tables(pair, script, tables);
}

// The actions of keys on a cycle of references reach every level: a tree
// of rows deleted through its own table, two tables referring to each
// other, SET NULL around a cycle, in a batch rolled back, and changes()
// counting the statement's own rows only.
TEST(StatementsDifferential, ForeignKeyActionsAroundCycles) {
  EnginePair pair = memory_pair();
  pair.ours.state().settings().foreign_keys = true;
  ASSERT_TRUE(pair.sqlite.execute("PRAGMA foreign_keys = ON").ok());
  const std::vector<std::string> tables = {"tree", "a", "b", "s"};
  const char* script[] = {
      "CREATE TABLE tree(id INTEGER PRIMARY KEY, up REFERENCES tree(id) ON DELETE CASCADE)",
      "INSERT INTO tree VALUES(1, NULL), (2, 1), (3, 2), (4, 3), (5, 1), (6, 5), (7, NULL), (8, 7)",
      "DELETE FROM tree WHERE id = 1",
      "SELECT changes()",
      "SELECT * FROM tree ORDER BY id",
      "CREATE TABLE a(id INTEGER PRIMARY KEY, b_id REFERENCES b(id) ON DELETE CASCADE)",
      "CREATE TABLE b(id INTEGER PRIMARY KEY, a_id REFERENCES a(id) ON DELETE CASCADE)",
      "INSERT INTO a VALUES(1, NULL), (2, NULL), (3, NULL)",
      "INSERT INTO b VALUES(1, 1), (2, 2), (3, 3)",
      "UPDATE a SET b_id = id % 3 + 1",
      "BEGIN",
      "DELETE FROM a WHERE id = 1",
      "SELECT (SELECT count(*) FROM a), (SELECT count(*) FROM b)",
      "ROLLBACK",
      "DELETE FROM b WHERE id = 2",
      "CREATE TABLE s(id INTEGER PRIMARY KEY, next REFERENCES s(id) ON DELETE SET NULL)",
      "INSERT INTO s VALUES(1, NULL), (2, 1), (3, 2)",
      "UPDATE s SET next = 3 WHERE id = 1",
      "DELETE FROM s WHERE id = 2",
      "SELECT * FROM s ORDER BY id",
  };
  run_comparing_tables(pair, script, tables);
}

// EXPLAIN QUERY PLAN: the plan's lines as SQLite words them, each under the
// line it hangs from (the ids are this engine's own).
TEST(StatementsDifferential, QueryPlans) {
  EnginePair pair = memory_pair();
  ASSERT_TRUE(pair.same("CREATE TABLE t(a INTEGER PRIMARY KEY, b TEXT UNIQUE, c)"));
  ASSERT_TRUE(pair.same("CREATE TABLE u(x, y)"));
  for (const char* query : {"SELECT * FROM t", "SELECT * FROM t WHERE a = 3", "SELECT c FROM t WHERE b = 'x'",
                            "SELECT * FROM t JOIN u ON u.x = t.a", "SELECT c FROM t ORDER BY c"}) {
    const std::string sql = std::string("EXPLAIN QUERY PLAN ") + query;
    const oracle::QueryResult theirs = pair.sqlite.query(sql);
    auto mine = pair.connection.query(sql);
    ASSERT_TRUE(mine) << sql << ": " << mine.error().to_string();
    EXPECT_EQ(mine->names, theirs.columns);
    std::vector<std::string> ours_detail, their_detail;
    for (const oracle::Row& row : testing::cells_of(mine->rows)) ours_detail.push_back(row.at(3).bytes);
    for (const oracle::Row& row : theirs.rows) their_detail.push_back(row.at(3).bytes);
    EXPECT_EQ(ours_detail, their_detail) << sql;
  }
}

// query_only refuses every statement that writes, as SQLite does.
TEST(StatementsDifferential, QueryOnly) {
  EnginePair pair = memory_pair();
  ASSERT_TRUE(pair.same("CREATE TABLE t(a)"));
  ASSERT_TRUE(pair.same("INSERT INTO t VALUES(1)"));
  pair.ours.state().settings().query_only = true;
  ASSERT_TRUE(pair.sqlite.execute("PRAGMA query_only = 1").ok());
  for (const char* sql : {"INSERT INTO t VALUES(2)", "UPDATE t SET a = 3", "DELETE FROM t", "CREATE TABLE u(b)",
                          "DROP TABLE t", "CREATE VIEW v AS SELECT 1", "SELECT * FROM t", "BEGIN", "COMMIT"})
    EXPECT_TRUE(pair.same(sql)) << sql;
}

TEST(StatementsDifferential, PlanCache) {
  auto db = connect::Database::open(":memory:");
  ASSERT_TRUE(db);
  connect::Connection c = db->connect();
  ASSERT_TRUE(c.execute_batch("CREATE TABLE t(a)"));
  db->clear_statement_cache();
  auto first = c.prepare("SELECT a FROM t");
  auto second = c.prepare("SELECT a FROM t");
  ASSERT_TRUE(first && second);
  EXPECT_EQ(db->cached_statements(), 1u);
  // A schema change empties the cache; the statement binds again at its next step.
  ASSERT_TRUE(c.execute_batch("CREATE TABLE u(b)"));
  EXPECT_EQ(db->cached_statements(), 0u);
  ASSERT_TRUE(first->step());
  // INSERT texts that differ only in their literals share one compiled statement.
  db->clear_statement_cache();
  ASSERT_TRUE(c.execute_batch("INSERT INTO t VALUES(1)"));
  ASSERT_TRUE(c.execute_batch("INSERT INTO t VALUES('two')"));
  EXPECT_EQ(db->cached_statements(), 1u);
  auto rows = c.query("SELECT a FROM t ORDER BY rowid");
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->rows.size(), 2u);
  EXPECT_EQ(rows->rows[1][0], tree::OwnedDatum::text("two"));
}

// The schema table is written only by schema statements: writes of it are
// refused with SQLite's texts, and the catalog stays as it was.
TEST(StatementsDifferential, TheSchemaTableIsNotWritten) {
  EnginePair pair = memory_pair();
  for (const char* sql : {"CREATE TABLE t(a)",
                          "INSERT INTO sqlite_schema VALUES('table', 'x', 'x', 0, 'CREATE TABLE x(y)')",
                          "UPDATE sqlite_master SET sql = 'CREATE TABLE t(b)'",
                          "DELETE FROM sqlite_schema",
                          "DELETE FROM temp.sqlite_master",
                          "SELECT type, name, tbl_name, sql FROM sqlite_schema",
                          "INSERT INTO t VALUES(1)",
                          "SELECT * FROM t"}) {
    EXPECT_TRUE(pair.same(sql)) << sql;
  }
}

}  // namespace
}  // namespace qv::engine

namespace qv::engine {
namespace {

// Shapes that once ran for ever or built gigabytes: each answers at once,
// as SQLite does.
TEST(StatementsDifferential, AnswersAtOnceWhereTheWorkIsBounded) {
  EnginePair pair = memory_pair();
  testing::run_script(pair, {
      // A size past the length limit is refused before it is built.
      "SELECT length(zeroblob(2147483648))",
      "SELECT length(randomblob(2147483648))",
      "SELECT length(zeroblob(1000000001))",
      "SELECT length(printf('%2147483647d', 1))",
      "SELECT length(printf('%.*d', 2147483647, 1))",
      "SELECT length(format('%*s', 2000000000, 'x'))",
      "SELECT length(hex(zeroblob(600000000)))",
      // A join stops at an empty source, wherever it stands.
      "CREATE TABLE a(x)",
      "CREATE TABLE b(y)",
      "CREATE TABLE c(z)",
      "CREATE TABLE e(w)",
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 400) INSERT INTO a SELECT i FROM n",
      "INSERT INTO b SELECT x FROM a",
      "INSERT INTO c SELECT x FROM a",
      "SELECT * FROM a, b, c, e WHERE x + y + z > 2",
      "SELECT * FROM a, b, c, e WHERE x = w",
      "SELECT count(*) FROM a, b, c JOIN e ON e.w = c.z",
      "SELECT * FROM a, b, c WHERE x + y + z > 2 AND EXISTS (SELECT 1 FROM e)",
      "SELECT count(*) FROM a LEFT JOIN e ON e.w = a.x",
      // A recursive arm of another width is refused.
      "WITH RECURSIVE r(x) AS (SELECT 1 UNION ALL SELECT x + 1, x FROM r WHERE x < 5) SELECT * FROM r",
      "WITH RECURSIVE r(x, y) AS (SELECT 1, 2 UNION ALL SELECT x + 1 FROM r) SELECT * FROM r",
      "WITH RECURSIVE r AS (SELECT 1 AS x UNION SELECT x + 1, 2 FROM r WHERE x < 5) SELECT * FROM r",
      "WITH RECURSIVE r(x, y) AS (SELECT 1 UNION ALL SELECT x + 1, 2 FROM r WHERE x < 3) SELECT * FROM r",
  });
}

// REPLACE with recursive triggers: a delete trigger that inserts the key
// again makes the replacement fail instead of repeat.
TEST(StatementsDifferential, ReplaceWhoseDeleteTriggerRestoresTheKey) {
  EnginePair pair = memory_pair();
  testing::run_script(pair, {
      "PRAGMA recursive_triggers = ON",
      "CREATE TABLE t(a PRIMARY KEY, b)",
      "CREATE TRIGGER again AFTER DELETE ON t BEGIN INSERT INTO t VALUES(old.a, 'again'); END",
      "INSERT INTO t VALUES(1, 'x')",
      "INSERT OR REPLACE INTO t VALUES(1, 'y')",
      "SELECT * FROM t",
      "CREATE TABLE r(a INTEGER PRIMARY KEY, b UNIQUE, c)",
      "CREATE TABLE log(x)",
      "CREATE TRIGGER noted AFTER DELETE ON r BEGIN INSERT INTO log VALUES(old.a); END",
      "INSERT INTO r VALUES(1, 'x', 1), (2, 'y', 2)",
      "REPLACE INTO r VALUES(1, 'y', 3)",
      "SELECT * FROM r",
      "SELECT * FROM log",
      "CREATE TRIGGER back AFTER DELETE ON r BEGIN INSERT INTO r VALUES(old.a, old.b, 9); END",
      "REPLACE INTO r VALUES(1, 'q', 4)",
      "SELECT * FROM r",
      "SELECT * FROM log",
  });
}

// LIMIT and OFFSET over a compound count the rows of an ordered subquery arm in its order.
TEST(StatementsDifferential, CompoundLimitOverAnOrderedArm) {
  EnginePair pair = memory_pair();
  testing::run_script(pair, {
      "CREATE TABLE t(a)",
      "INSERT INTO t VALUES(3), (1), (2), (5), (4)",
      "SELECT * FROM (SELECT a FROM t ORDER BY a) UNION ALL SELECT a FROM t LIMIT 3 OFFSET 2",
      "SELECT a FROM t UNION ALL SELECT * FROM (SELECT a FROM t ORDER BY a DESC) LIMIT 4 OFFSET 3",
      "SELECT * FROM (SELECT a FROM t ORDER BY a LIMIT 2) UNION ALL "
      "SELECT * FROM (SELECT a FROM t ORDER BY a DESC LIMIT 2) LIMIT 3 OFFSET 1",
      "SELECT * FROM (SELECT a FROM t ORDER BY a) UNION SELECT a + 10 FROM t LIMIT 3 OFFSET 2",
      "SELECT * FROM (SELECT a FROM t ORDER BY a DESC) EXCEPT SELECT 1 LIMIT 2 OFFSET 1",
  });
}

// last_insert_rowid() inside a trigger answers the firing row, then the
// trigger's own inserts; after the trigger it is the statement's again,
// also when a later row of the statement failed.
TEST(StatementsDifferential, LastInsertRowidInsideAndAfterTriggers) {
  EnginePair pair = memory_pair();
  testing::run_script(pair, {
      "CREATE TABLE t(a INTEGER PRIMARY KEY, b)",
      "CREATE TABLE log(id INTEGER PRIMARY KEY, r)",
      "CREATE TRIGGER ti AFTER INSERT ON t BEGIN INSERT INTO log(r) VALUES(last_insert_rowid()); "
      "INSERT INTO log(id, r) VALUES(100 + new.a, last_insert_rowid()); END",
      "INSERT INTO log(id, r) VALUES(50, 0)",
      "INSERT INTO t VALUES(7, 'x')",
      "SELECT last_insert_rowid()",
      "SELECT * FROM log",
      "INSERT INTO t(b) VALUES('y'), ('z')",
      "SELECT last_insert_rowid()",
      "CREATE TABLE u(x)",
      "CREATE TRIGGER tu BEFORE INSERT ON u BEGIN INSERT INTO log(r) VALUES(last_insert_rowid()); END",
      "INSERT INTO u VALUES(1), (2)",
      "SELECT last_insert_rowid(), (SELECT max(id) FROM log)",
      "CREATE TRIGGER tw AFTER UPDATE ON u WHEN last_insert_rowid() > 0 BEGIN "
      "INSERT INTO log(r) VALUES(last_insert_rowid()); INSERT INTO t(b) VALUES(last_insert_rowid()); END",
      "UPDATE u SET x = x + 1",
      "SELECT last_insert_rowid()",
      "SELECT * FROM log",
      "SELECT * FROM t",
  });
}

}  // namespace
}  // namespace qv::engine
