// Virtual tables compared with SQLite through the public interface: CREATE
// VIRTUAL TABLE with fts5 and rtree, writes through the modules (OR REPLACE,
// OR IGNORE, a failing multi-row INSERT, RETURNING), MATCH and range
// queries, IN lists, constraints left to the engine, batches rolled back
// with module writes, DROP, and json_each joined to a table.
//
// Deliberate differences, not compared here:
// - a row skipped by OR IGNORE or whose write failed is not among the
//   RETURNING rows (SQLite returns the inserted rows only, as here);
// - sqlite_schema lists the shadow tables with this engine's root pages;
// - RETURNING gives an inserted row's values as the statement gave them
//   (SQLite gives an rtree's coordinates as reals);
// - total_changes() counts the rows of the statements and their triggers,
//   not the writes the modules make to their shadow tables (SQLite counts
//   those too);
// - the rtree's duplicate id is "UNIQUE constraint failed: id" (SQLite
//   names the table: "r.id"); such statements compare their codes only;
// - fts5's sentences for a faulty tokenizer are the module's own, and an
//   unknown tokenizer is refused with code 21, not 1;
// - the rtree's sentence for a minimum above its maximum names no columns
//   ("rtree constraint failed: a minimum is greater than its maximum").

#include <gtest/gtest.h>

#include "engine/tests/engine_pair.h"

namespace qv::engine {
namespace {

using testing::EnginePair;
using testing::run_module_script;

EnginePair memory_pair() {
  auto db = connect::Database::open(":memory:");
  EXPECT_TRUE(db) << db.error().to_string();
  return EnginePair(std::move(*db));
}

TEST(VtabDifferential, Fts5WritesAndMatch) {
  EnginePair pair = memory_pair();
  run_module_script(pair, {
      "CREATE VIRTUAL TABLE docs USING fts5(title, body)",
      "INSERT INTO docs(title, body) VALUES('one', 'the quick brown fox'), ('two', 'lazy dogs sleep')",
      "INSERT INTO docs(rowid, title, body) VALUES(10, 'ten', 'quick thinking')",
      "SELECT title FROM docs WHERE docs MATCH 'quick' ORDER BY title",
      "SELECT title FROM docs WHERE docs MATCH 'qu*' ORDER BY title",
      "SELECT title FROM docs WHERE rowid = 10",
      "SELECT rowid, title FROM docs WHERE docs MATCH 'quick' ORDER BY rowid DESC",
      "SELECT title FROM docs WHERE rowid > 1 ORDER BY title",
      "SELECT title, body FROM docs ORDER BY title",
      "UPDATE docs SET body = 'slow turtle' WHERE title = 'one'",
      "SELECT title FROM docs WHERE docs MATCH 'quick' ORDER BY title",
      "DELETE FROM docs WHERE rowid = 10",
      "SELECT title FROM docs WHERE docs MATCH 'quick OR slow' ORDER BY title",
      "SELECT count(*) FROM docs",
      "SELECT title FROM docs WHERE title IN ('two', 'none', 'one') ORDER BY title",
      "SELECT title FROM docs WHERE title LIKE 'T%' ORDER BY title",
      "CREATE VIRTUAL TABLE docs USING fts5(x)",
      "CREATE VIRTUAL TABLE IF NOT EXISTS docs USING nosuchmodule(x)",
      "CREATE VIRTUAL TABLE other USING nosuchmodule(x)",
      "!SELECT title FROM docs WHERE docs MATCH '\"unterminated'",
      "!SELECT title FROM docs WHERE docs MATCH 'nosuchcolumn : quick'",
      "INSERT INTO docs(title, body) VALUES('three', 'x') RETURNING title, body",
      "create virtual table if not exists Lower_t using fts5(a);  ",
      "SELECT type, name, tbl_name, sql FROM sqlite_schema WHERE name = 'Lower_t'",
      "SELECT changes()",
      // The shadow tables, those WITHOUT ROWID among them, are listed as
      // tables alone: their primary keys are their own trees.
      "SELECT type, name, tbl_name, typeof(rootpage) FROM sqlite_schema ORDER BY name",
  });
}

TEST(VtabDifferential, RtreeWritesConflictsAndConstraints) {
  EnginePair pair = memory_pair();
  run_module_script(pair, {
      "CREATE VIRTUAL TABLE r USING rtree(id, x0, x1, y0, y1)",
      "INSERT INTO r VALUES(1, 0, 10, 0, 10), (2, 5, 15, 5, 15), (3, 20, 30, 20, 30)",
      "SELECT * FROM r WHERE x0 >= 5 ORDER BY id",
      "SELECT id FROM r WHERE id IN (1, 3, 7) ORDER BY id",
      "SELECT id FROM r WHERE x0 IN (0, 20) ORDER BY id",
      "SELECT id FROM r WHERE id IN (3, 1, 3, NULL, 1.0) ORDER BY id",
      "SELECT id FROM r WHERE id IN (1, 2, 3) AND x0 IN (0, 5) ORDER BY id",
      "SELECT id FROM r WHERE id IN (SELECT 2 UNION SELECT 3) ORDER BY id DESC",
      "SELECT id FROM r WHERE id IN (NULL)",
      "!INSERT INTO r VALUES(2, 1, 2, 1, 2)",
      "INSERT OR REPLACE INTO r VALUES(2, 1, 2, 1, 2)",
      "SELECT * FROM r ORDER BY id",
      "INSERT OR IGNORE INTO r VALUES(3, 0, 0, 0, 0), (4, 1, 1, 1, 1)",
      "SELECT * FROM r ORDER BY id",
      // The second row fails: the statement leaves nothing behind.
      "!INSERT INTO r VALUES(5, 1, 1, 1, 1), (1, 0, 0, 0, 0)",
      "SELECT id FROM r ORDER BY id",
      "INSERT INTO r VALUES(6, 1, 2, 3, 4) RETURNING id",
      "SELECT changes()",
      // Constraints the module does not take are checked by the engine.
      "SELECT id FROM r WHERE x1 - x0 > 5 ORDER BY id",
      "SELECT id FROM r WHERE y0 IS NULL",
      "SELECT id FROM r WHERE y0 IS NOT NULL ORDER BY id",
      "SELECT id FROM r WHERE x0 <> 1 ORDER BY id",
      "UPDATE r SET x1 = 100 WHERE id = 6",
      "SELECT * FROM r WHERE x0 < 3 AND x1 > 50",
      // OR FAIL keeps the rows written before the failing one.
      "!INSERT OR FAIL INTO r VALUES(8, 0, 1, 0, 1), (6, 0, 1, 0, 1)",
      "SELECT id FROM r ORDER BY id",
      "DELETE FROM r WHERE x0 >= 20",
      "SELECT id FROM r ORDER BY id",
  });
}

TEST(VtabDifferential, BatchesWithModuleWrites) {
  EnginePair pair = memory_pair();
  run_module_script(pair, {
      "CREATE VIRTUAL TABLE docs USING fts5(body)",
      "CREATE VIRTUAL TABLE r USING rtree(id, x0, x1)",
      "CREATE TABLE plain(a)",
      "INSERT INTO docs VALUES('kept words')",
      "BEGIN",
      "INSERT INTO docs VALUES('abcde'), ('abxyz')",
      "INSERT INTO r VALUES(1, 0, 1)",
      "INSERT INTO plain VALUES(1)",
      // A prefix query inside the batch that wrote through the module.
      "SELECT body FROM docs WHERE docs MATCH 'ab*' ORDER BY body",
      "ROLLBACK",
      "SELECT body FROM docs WHERE docs MATCH 'ab*'",
      "SELECT count(*) FROM r",
      "SELECT count(*) FROM plain",
      "BEGIN",
      "INSERT INTO docs VALUES('first statement')",
      "INSERT INTO r VALUES(5, 0, 1)",
      // Fails on its second row: the earlier statements' rows stay, its own go.
      "!INSERT INTO r VALUES(6, 0, 1), (5, 3, 4)",
      "INSERT INTO docs VALUES('third statement')",
      "COMMIT",
      "SELECT body FROM docs WHERE docs MATCH 'statement' ORDER BY body",
      "SELECT body FROM docs ORDER BY body",
      "SELECT * FROM r ORDER BY id",
      // OR ROLLBACK undoes the whole batch, module writes with it.
      "BEGIN",
      "INSERT INTO r VALUES(9, 0, 1)",
      "!INSERT OR ROLLBACK INTO r VALUES(10, 0, 1), (9, 0, 1)",
      "COMMIT",
      "SELECT id FROM r ORDER BY id",
      "DROP TABLE docs",
      "SELECT name FROM sqlite_schema ORDER BY name",
      "SELECT * FROM docs",
  });
}

// Savepoints over module writes: ROLLBACK TO undoes the module's rows
// since the mark, RELEASE keeps them, a savepoint-opened batch commits them.
TEST(VtabDifferential, SavepointsWithModuleWrites) {
  EnginePair pair = memory_pair();
  run_module_script(pair, {
      "CREATE VIRTUAL TABLE docs USING fts5(body)",
      "CREATE VIRTUAL TABLE r USING rtree(id, x0, x1)",
      "BEGIN",
      "INSERT INTO docs VALUES('alpha one')",
      "SAVEPOINT a",
      "INSERT INTO docs VALUES('alpha two')",
      "INSERT INTO r VALUES(1, 0, 1)",
      "SELECT body FROM docs WHERE docs MATCH 'alpha' ORDER BY body",
      "ROLLBACK TO a",
      "SELECT body FROM docs WHERE docs MATCH 'alpha' ORDER BY body",
      "SELECT count(*) FROM r",
      "INSERT INTO docs VALUES('alpha three')",
      "SAVEPOINT b",
      "INSERT INTO r VALUES(2, 3, 4)",
      "RELEASE b",
      "COMMIT",
      "SELECT body FROM docs WHERE docs MATCH 'alpha' ORDER BY body",
      "SELECT * FROM r",
      "SAVEPOINT outer_mark",
      "INSERT INTO docs VALUES('beta')",
      "SAVEPOINT inner_mark",
      "DELETE FROM docs WHERE docs MATCH 'alpha'",
      "ROLLBACK TO inner_mark",
      "RELEASE outer_mark",
      "SELECT body FROM docs ORDER BY body",
      "SELECT body FROM docs WHERE docs MATCH 'beta OR alpha' ORDER BY body",
  });
}

TEST(VtabDifferential, TriggersWriteThroughModules) {
  EnginePair pair = memory_pair();
  run_module_script(pair, {
      "CREATE TABLE notes(id INTEGER PRIMARY KEY, body TEXT)",
      "CREATE VIRTUAL TABLE notes_fts USING fts5(body)",
      "CREATE TRIGGER notes_ai AFTER INSERT ON notes BEGIN "
      "INSERT INTO notes_fts(rowid, body) VALUES(new.id, new.body); END",
      "CREATE TRIGGER notes_ad AFTER DELETE ON notes BEGIN DELETE FROM notes_fts WHERE rowid = old.id; END",
      "CREATE TRIGGER notes_au AFTER UPDATE ON notes BEGIN "
      "UPDATE notes_fts SET body = new.body WHERE rowid = old.id; END",
      "INSERT INTO notes VALUES(1, 'red apple'), (2, 'green apple'), (3, 'red car')",
      "SELECT rowid FROM notes_fts WHERE notes_fts MATCH 'apple' ORDER BY rowid",
      "UPDATE notes SET body = 'blue car' WHERE id = 3",
      "DELETE FROM notes WHERE id = 1",
      "SELECT rowid, body FROM notes_fts WHERE notes_fts MATCH 'car OR red' ORDER BY rowid",
      "SELECT changes()",
      "BEGIN",
      "INSERT INTO notes VALUES(4, 'red wine')",
      "ROLLBACK",
      "SELECT rowid FROM notes_fts WHERE notes_fts MATCH 'red'",
  });
}

// Rows a trigger writes into a virtual table are trigger rows: changes()
// counts the statement's own rows as SQLite's does, and total_changes()
// moves by as much (the count `exec` reports), as for a trigger writing a table.
TEST(VtabDifferential, TriggerWritesThroughAModuleCountAsTriggerRows) {
  EnginePair pair = memory_pair();
  for (const char* sql : {
           "CREATE VIRTUAL TABLE boxes USING rtree(id, x0, x1)",
           "CREATE TABLE t(a INTEGER PRIMARY KEY, w)",
           "CREATE TABLE log(a)",
           "CREATE TRIGGER t_ai AFTER INSERT ON t BEGIN INSERT INTO boxes VALUES(new.a, new.a, new.a + new.w); END",
           "CREATE TRIGGER t_au AFTER UPDATE ON t BEGIN UPDATE boxes SET x1 = new.a + new.w WHERE id = new.a; "
           "INSERT INTO log VALUES(new.a); END",
           "CREATE TRIGGER t_ad AFTER DELETE ON t BEGIN DELETE FROM boxes WHERE id = old.a; END",
       })
    ASSERT_TRUE(pair.same(sql)) << sql;
  // changes() counts the statement's own rows, as SQLite's does;
  // total_changes() grows by those and the rows its triggers write, through
  // the module too (SQLite's grows by the module's shadow-table rows besides).
  const struct {
    const char* sql;
    std::int64_t trigger_rows;
  } kWrites[] = {
      {"INSERT INTO t VALUES(1, 2)", 1},         {"INSERT INTO t SELECT 2, 3 UNION ALL SELECT 3, 4", 2},
      {"UPDATE t SET w = w + 1", 6},             {"UPDATE t SET w = 0 WHERE a = 2", 2},
      {"DELETE FROM t WHERE a < 3", 2},          {"INSERT INTO boxes VALUES(10, 1, 2)", 0},
  };
  for (const auto& write : kWrites) {
    SCOPED_TRACE(write.sql);
    const std::int64_t before = pair.connection.total_changes();
    ASSERT_TRUE(pair.same(write.sql));
    ASSERT_TRUE(pair.same("SELECT changes()"));
    const oracle::QueryResult theirs = pair.sqlite.query("SELECT changes()");
    ASSERT_EQ(theirs.rows.size(), 1u);
    EXPECT_EQ(pair.connection.total_changes() - before, theirs.rows[0][0].integer + write.trigger_rows);
  }
  EXPECT_TRUE(pair.same("SELECT id, x0, x1 FROM boxes ORDER BY id"));
}

// A query of a module that still holds the statement's rows (a prefix
// query makes fts5 write them out first) runs inside the write. The row
// just written is counted: SQLite's RETURNING subquery does not see it
// (a deliberate difference).
TEST(VtabDifferential, QueryWhileTheModuleHoldsRows) {
  EnginePair pair = memory_pair();
  run_module_script(pair, {"CREATE VIRTUAL TABLE docs USING fts5(body)", "INSERT INTO docs VALUES('abc'), ('abd')", "BEGIN"});
  auto counted =
      pair.connection.query("INSERT INTO docs VALUES('abq') RETURNING (SELECT count(*) FROM docs WHERE docs MATCH 'ab*')");
  ASSERT_TRUE(counted) << counted.error().to_string();
  EXPECT_EQ(counted->rows.at(0).at(0).view().as_integer(), 3);
}

TEST(VtabDifferential, JsonEachJoinedToATable) {
  EnginePair pair = memory_pair();
  run_module_script(pair, {
      "CREATE TABLE t(a INTEGER PRIMARY KEY, j TEXT)",
      "INSERT INTO t VALUES(1, '[10,20]'), (2, '{\"k\":3,\"m\":[4]}'), (3, '[]')",
      "SELECT t.a, e.key, e.value, e.type FROM t, json_each(t.j) AS e ORDER BY t.a, e.id",
      "SELECT t.a, e.fullkey FROM t JOIN json_tree(t.j) AS e ORDER BY t.a, e.id",
      "SELECT value FROM json_each('[1,2,3]') WHERE value > 1 ORDER BY value",
      "SELECT count(*) FROM t, json_each(t.j) WHERE json_each.value > 5",
  });
}

}  // namespace
}  // namespace qv::engine
