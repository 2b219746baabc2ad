// ALTER TABLE compared with SQLite through the public interface: the stored
// texts of every entry after RENAME TO and RENAME COLUMN (views, triggers,
// foreign keys, automatic index names, AUTOINCREMENT counters), the rows
// after ADD COLUMN (defaults under the column's affinity, NOT NULL, CHECK,
// generated columns) and DROP COLUMN, the NOT NULL and constraint changes,
// and the messages of the refusals and of the re-checks.
//
// Deliberate differences, not compared here:
// - sqlite_schema's rootpage column holds this engine's root page numbers;
// - triggers are not prepared again around the change: DROP COLUMN finds
//   the mentions of the column in the triggers that name the table, and
//   other changes that break a trigger are not reported;
// - an ALTER TABLE that checks the rows has result column names in SQLite
//   (those of its internal query) and none here: ALTER statements are
//   compared by their outcome and error text only;
// - a WITHOUT ROWID table's primary key has a catalog row of its own here;
// - generated columns are left out: the executor does not read them yet.

#include <gtest/gtest.h>

#include "engine/tests/engine_pair.h"

namespace qv::engine {
namespace {

using testing::EnginePair;

// EXPECT rather than ASSERT, because a gtest ASSERT returns void and this function has to return a
// pair. The database starts empty, so each test builds its whole schema in its own script.
EnginePair memory_pair() {
  auto db = connect::Database::open(":memory:");
  EXPECT_TRUE(db) << db.error().to_string();
  return EnginePair(std::move(*db));
}

// Sorted by name, so the order of the catalog rows does not count. The one excluded index is named
// literally: a WITHOUT ROWID table in a script that reads this must be called w, or its primary
// key's row shows up as a difference.
constexpr const char* kSchemaRows =
    "SELECT type, name, tbl_name, sql FROM sqlite_schema WHERE name <> 'sqlite_autoindex_w_1' ORDER BY name";

// Success or failure, and the error's code and text, compared.
::testing::AssertionResult same_outcome(EnginePair& pair, const std::string& sql) {
  // Both sides run the statement before anything is compared, so after a mismatch each has still
  // had its turn. Calling this twice for one statement would apply it twice.
  const oracle::QueryResult theirs = pair.sqlite.query(sql);
  Result<Outcome> mine = pair.connection.query(sql);
  if (theirs.status.ok() && mine) return ::testing::AssertionSuccess();
  // Past the line above, success in SQLite means failure here, so mine.error() exists. The next
  // check likewise leaves only the case where both failed.
  if (theirs.status.ok()) return ::testing::AssertionFailure() << sql << ": " << mine.error().to_string();
  if (mine) return ::testing::AssertionFailure() << sql << " succeeded where SQLite failed: " << theirs.status;
  // The low byte of an SQLite extended code is its primary code: a CHECK failure is 275, and 275 &
  // 0xFF = 19, the general constraint code. Only that byte is compared, while the message must
  // match exactly.
  if ((mine.error().extended_code & 0xFF) != theirs.status.code ||
      std::string(mine.error().message()) != theirs.status.message)
    return ::testing::AssertionFailure() << sql << ": ours " << mine.error().to_string() << ", SQLite "
                                         << theirs.status;
  return ::testing::AssertionSuccess();
}

// Each statement works on what the earlier ones left, so their order matters. A refused ALTER
// passes when both sides refuse it with the same code and text. A mismatch does not stop the
// script, so later failures may only follow from the first one.
void run_alter_script(EnginePair& pair, std::initializer_list<const char*> script) {
  for (const char* sql : script) {
    // The test is case-sensitive and looks at the very first characters: an ALTER written in lower
    // case or after a space would go to pair.same() instead.
    if (std::string_view(sql).starts_with("ALTER")) EXPECT_TRUE(same_outcome(pair, sql));
    else EXPECT_TRUE(pair.same(sql)) << sql;
  }
}

// Deleting id 3 before the rename tests the AUTOINCREMENT counter: 'd' must get id 4, and would
// get 3 if the counter were lost with the old name. That insert and the later delete from c also
// fire both triggers, whose bodies must by then name people. The next four renames are refused: a
// name in use, a reserved prefix, a missing table and a view.
TEST(AlterDifferential, RenameTableWithEverythingNamingIt) {
  EnginePair pair = memory_pair();
  run_alter_script(pair, {
      "CREATE TABLE p(id INTEGER PRIMARY KEY AUTOINCREMENT, name TEXT UNIQUE, n INT)",
      "CREATE TABLE c(x INTEGER REFERENCES p(id), y TEXT, FOREIGN KEY(y) REFERENCES \"p\"(name))",
      "CREATE INDEX p_n ON p(n)",
      "CREATE VIEW pv AS SELECT p.id, p.name FROM p JOIN c ON c.x = p.id WHERE p.n > 0",
      "CREATE TRIGGER p_ins AFTER INSERT ON p BEGIN INSERT INTO c VALUES(new.id, new.name); END",
      "CREATE TRIGGER c_del AFTER DELETE ON c BEGIN UPDATE p SET n = n - 1 WHERE id = old.x; END",
      "INSERT INTO p(name, n) VALUES('a', 1), ('b', 2), ('c', 3)",
      "DELETE FROM p WHERE id = 3",
      "ALTER TABLE p RENAME TO people",
      kSchemaRows,
      "SELECT * FROM sqlite_sequence",
      "INSERT INTO people(name, n) VALUES('d', 4)",
      "SELECT * FROM people ORDER BY id",
      "SELECT * FROM pv ORDER BY id",
      "SELECT * FROM c ORDER BY rowid",
      "DELETE FROM c WHERE x = 1",
      "SELECT * FROM people ORDER BY id",
      "ALTER TABLE people RENAME TO c",
      "ALTER TABLE people RENAME TO sqlite_people",
      "ALTER TABLE nowhere RENAME TO x",
      "ALTER TABLE pv RENAME TO pv2",
      "ALTER TABLE \"people\" RENAME TO \"Odd Name\"",
      kSchemaRows,
      "SELECT * FROM \"Odd Name\" ORDER BY id",
  });
}

// Column b is named in a CHECK, a UNIQUE, another table's foreign key, two indexes, a view and a
// trigger, so one rename has to reach all of them. The second new name contains a space and must
// be quoted wherever it is written. The UPDATE then fires the trigger, leaving ('z', 'x') in r.
// The last two renames fail: no column zz, and a is taken.
TEST(AlterDifferential, RenameColumn) {
  EnginePair pair = memory_pair();
  run_alter_script(pair, {
      "CREATE TABLE t(a INTEGER PRIMARY KEY, b TEXT CHECK (length(b) < 10), c, UNIQUE(b, c))",
      "CREATE TABLE r(k REFERENCES t(b), v)",
      "CREATE INDEX tc ON t(c, b DESC)",
      "CREATE INDEX tx ON t(lower(b)) WHERE c > 0",
      "CREATE VIEW tv(one, two) AS SELECT b, t.c FROM t WHERE b IS NOT NULL",
      "CREATE TRIGGER tt AFTER UPDATE OF b ON t BEGIN INSERT INTO r VALUES(new.b, old.b); END",
      "INSERT INTO t VALUES(1, 'x', 1), (2, 'y', 2)",
      "ALTER TABLE t RENAME COLUMN b TO bee",
      kSchemaRows,
      "ALTER TABLE t RENAME bee TO \"Be e\"",
      kSchemaRows,
      "UPDATE t SET \"Be e\" = 'z' WHERE a = 1",
      "SELECT * FROM r",
      "SELECT * FROM tv ORDER BY 1",
      "ALTER TABLE t RENAME COLUMN zz TO q",
      "ALTER TABLE t RENAME COLUMN c TO a",
  });
}

// The rows of t exist before the columns do, so their values come from the defaults under each
// column's affinity: '5' reads as integer 5, 7 as text '7', -2 as real -2.0. The name i is reused
// because each attempt to add it is refused. NOT NULL without a default is refused for t, which
// has rows, but accepted for e, which is empty.
TEST(AlterDifferential, AddColumn) {
  EnginePair pair = memory_pair();
  run_alter_script(pair, {
      "CREATE TABLE t(a INTEGER PRIMARY KEY, b TEXT, UNIQUE(b))",
      "CREATE INDEX tb ON t(b)",
      "INSERT INTO t VALUES(1, 'x'), (2, 'y'), (3, NULL)",
      "ALTER TABLE t ADD COLUMN c INTEGER DEFAULT '5'",
      "ALTER TABLE t ADD d TEXT DEFAULT 7",
      "ALTER TABLE t ADD COLUMN e REAL DEFAULT (-2)  ;",
      "ALTER TABLE t ADD COLUMN f",
      "ALTER TABLE t ADD COLUMN h NOT NULL DEFAULT 'h' CHECK (h <> 'z')",
      kSchemaRows,
      "SELECT * FROM t ORDER BY a",
      "SELECT typeof(c), typeof(d), typeof(e) FROM t ORDER BY a",
      "INSERT INTO t(a, b) VALUES(4, 'w')",
      "SELECT * FROM t INDEXED BY tb WHERE b > 'a' ORDER BY b",
      "ALTER TABLE t ADD COLUMN i NOT NULL",
      "ALTER TABLE t ADD COLUMN i DEFAULT (random())",
      "ALTER TABLE t ADD COLUMN i AS (a) STORED",
      "ALTER TABLE t ADD COLUMN i PRIMARY KEY",
      "ALTER TABLE t ADD COLUMN i UNIQUE",
      "ALTER TABLE t ADD COLUMN b",
      "ALTER TABLE t ADD COLUMN j DEFAULT 'z' CHECK (j <> 'z')",
      "CREATE TABLE s(a INTEGER PRIMARY KEY, b INTEGER) STRICT",
      "INSERT INTO s VALUES(1, 10), (2, 20)",
      "ALTER TABLE s ADD COLUMN c TEXT DEFAULT 'x'",
      "ALTER TABLE s ADD COLUMN d REAL DEFAULT 1",
      "ALTER TABLE s ADD COLUMN e FOO",
      "SELECT a, b, c, d, typeof(d) FROM s ORDER BY a",
      "INSERT INTO s VALUES(3, 30, 'y', 'not real')",
      "ALTER TABLE s ADD COLUMN e",
      "CREATE TABLE w(k TEXT PRIMARY KEY, v) WITHOUT ROWID",
      "INSERT INTO w VALUES('b', 1), ('a', 2)",
      "ALTER TABLE w ADD COLUMN x DEFAULT 'dx'",
      "INSERT INTO w VALUES('c', 3, 'cx')",
      "SELECT * FROM w",
      "SELECT * FROM w WHERE k = 'b'",
      "CREATE TABLE e(x)",
      "ALTER TABLE e ADD COLUMN y NOT NULL",
      "INSERT INTO e VALUES(1, 2)",
      "SELECT * FROM e",
      kSchemaRows,
      "SELECT * FROM t ORDER BY a",
  });
}

// The first six drops are refused, so t is still whole when its indexes and view go; only then can
// c and b be dropped. The three-value INSERT fits just a, d and e. In gt, b cannot go while g is
// computed from it, and goes once g is dropped. A table's last column cannot be dropped.
TEST(AlterDifferential, DropColumn) {
  EnginePair pair = memory_pair();
  run_alter_script(pair, {
      "CREATE TABLE t(a INTEGER PRIMARY KEY, b TEXT, c REAL, d UNIQUE, e, CHECK (e > 0))",
      "CREATE INDEX tc ON t(c)",
      "CREATE INDEX tx ON t(a) WHERE b > 'a'",
      "CREATE VIEW tv AS SELECT a, c FROM t",
      "INSERT INTO t VALUES(1, 'x', 1.5, 1, 1), (2, 'y', 2.5, 2, 2), (3, NULL, NULL, 3, 3)",
      "ALTER TABLE t DROP COLUMN a",
      "ALTER TABLE t DROP COLUMN d",
      "ALTER TABLE t DROP COLUMN c",
      "ALTER TABLE t DROP COLUMN b",
      "ALTER TABLE t DROP COLUMN e",
      "ALTER TABLE t DROP COLUMN zz",
      "DROP INDEX tc",
      "DROP INDEX tx",
      "DROP VIEW tv",
      "ALTER TABLE t DROP COLUMN c",
      "ALTER TABLE t DROP b",
      kSchemaRows,
      "SELECT * FROM t ORDER BY a",
      "INSERT INTO t VALUES(4, 4, 4)",
      "SELECT * FROM t WHERE d = 4",
      "CREATE TABLE w(k PRIMARY KEY, x, y) WITHOUT ROWID",
      "INSERT INTO w VALUES('b', 1, 2), ('a', 3, 4)",
      "ALTER TABLE w DROP COLUMN x",
      "SELECT * FROM w",
      "CREATE TABLE p(id INTEGER PRIMARY KEY, u UNIQUE)",
      "CREATE TABLE f(a, x REFERENCES p(id), y, z, FOREIGN KEY(y) REFERENCES p(u))",
      "ALTER TABLE f DROP COLUMN x",
      "ALTER TABLE f DROP COLUMN y",
      "CREATE TABLE g(k REFERENCES f(z))",
      "ALTER TABLE f DROP COLUMN z",
      "CREATE TABLE gt(a, b, g AS (b * 2))",
      "ALTER TABLE gt DROP COLUMN b",
      "ALTER TABLE gt DROP COLUMN g",
      "ALTER TABLE gt DROP COLUMN b",
      "CREATE TABLE one(only_column)",
      "ALTER TABLE one DROP COLUMN only_column",
      kSchemaRows,
  });
}

// Existing rows decide what may be added: b holds a NULL, so SET NOT NULL fails, yet c2 is
// accepted because a CHECK that yields NULL passes. c3 fails on the row where a is 1. For the same
// reason c1 never stopped a NULL in a; the final INSERT succeeds because NOT NULL was dropped.
TEST(AlterDifferential, NotNullAndConstraints) {
  EnginePair pair = memory_pair();
  run_alter_script(pair, {
      "CREATE TABLE t(a, b, CONSTRAINT c1 CHECK (a > 0))",
      "INSERT INTO t VALUES(1, 1), (2, NULL)",
      "ALTER TABLE t ALTER COLUMN a SET NOT NULL",
      "ALTER TABLE t ALTER COLUMN b SET NOT NULL",
      "ALTER TABLE t ADD CONSTRAINT c2 CHECK (b <> 0)",
      "ALTER TABLE t ADD CONSTRAINT c3 CHECK (a > 1)",
      kSchemaRows,
      "INSERT INTO t VALUES(NULL, 5)",
      "INSERT INTO t VALUES(3, 0)",
      "ALTER TABLE t DROP CONSTRAINT c1",
      "ALTER TABLE t DROP CONSTRAINT nope",
      "ALTER TABLE t ALTER COLUMN a DROP NOT NULL",
      kSchemaRows,
      "INSERT INTO t VALUES(NULL, 5)",
      "SELECT * FROM t ORDER BY rowid",
  });
}

// ROLLBACK must restore the old name, the two-column shape and the rows together, with index tb
// still usable. In the second transaction the first DROP COLUMN is refused because tb covers b,
// but the transaction stays open, so the retry after DROP INDEX is committed.
TEST(AlterDifferential, UndoneWithItsTransaction) {
  EnginePair pair = memory_pair();
  run_alter_script(pair, {
      "CREATE TABLE t(a INTEGER PRIMARY KEY, b)",
      "CREATE INDEX tb ON t(b)",
      "INSERT INTO t VALUES(1, 'x'), (2, 'y')",
      "BEGIN",
      "ALTER TABLE t ADD COLUMN c DEFAULT 3",
      "ALTER TABLE t RENAME TO u",
      "INSERT INTO u VALUES(3, 'z', 4)",
      "SELECT * FROM u ORDER BY a",
      "ROLLBACK",
      kSchemaRows,
      "SELECT * FROM t ORDER BY a",
      "SELECT a FROM t INDEXED BY tb WHERE b = 'y'",
      "BEGIN",
      "ALTER TABLE t DROP COLUMN b",
      "DROP INDEX tb",
      "ALTER TABLE t DROP COLUMN b",
      "COMMIT",
      "SELECT * FROM t ORDER BY a",
      kSchemaRows,
  });
}

// Each trigger that reads t.b blocks the drop, whether it is on t or on another table, and has to
// be dropped before the next case. With tr left in place, inserting (5, 6) into t sets r's b to
// new.a, turning (1, 1) into (1, 5).
TEST(AlterDifferential, DropColumnReadByATrigger) {
  EnginePair pair = memory_pair();
  run_alter_script(pair, {
      "CREATE TABLE t(a, b, c)",
      "CREATE TABLE r(x, b)",
      "CREATE TABLE q(y)",
      "CREATE TRIGGER tt AFTER INSERT ON t BEGIN INSERT INTO q VALUES(new.b); END",
      "ALTER TABLE t DROP COLUMN b",
      "DROP TRIGGER tt",
      "CREATE TRIGGER tu AFTER INSERT ON q BEGIN UPDATE t SET c = 1 WHERE b = 2; END",
      "ALTER TABLE t DROP COLUMN b",
      "DROP TRIGGER tu",
      // Here b is r's column.
      "CREATE TRIGGER tr AFTER INSERT ON t BEGIN UPDATE r SET b = new.a; END",
      "ALTER TABLE t DROP COLUMN b",
      kSchemaRows,
      "INSERT INTO r VALUES(1, 1)",
      "INSERT INTO t VALUES(5, 6)",
      "SELECT * FROM r",
  });
}

// Dropping b is refused because view w reads it, while renaming zz rewrites view v, so the later
// drop of zz finds no such column. Once xv is broken, the refused rename leaves the table called
// t, which the statements after it rely on. Column d is added but cannot be dropped again, though
// no view reads it.
TEST(AlterDifferential, ViewsRecheckedAroundTheChange) {
  EnginePair pair = memory_pair();
  run_alter_script(pair, {
      "CREATE TABLE t(a, b)",
      "CREATE TABLE s(zz)",
      "CREATE VIEW v AS SELECT zz FROM s",
      "CREATE VIEW w AS SELECT b FROM t",
      "ALTER TABLE t DROP COLUMN b",
      "ALTER TABLE s RENAME COLUMN zz TO yy",
      kSchemaRows,
      "SELECT * FROM v",
      "ALTER TABLE s DROP COLUMN zz",
      // A view broken already stops the renames and DROP COLUMN, not the rest.
      "CREATE TABLE x(y)",
      "CREATE VIEW xv AS SELECT y FROM x",
      "DROP TABLE x",
      "ALTER TABLE t RENAME TO t2",
      "ALTER TABLE t RENAME COLUMN a TO aa",
      "ALTER TABLE t ADD COLUMN d",
      "ALTER TABLE t DROP COLUMN d",
      "ALTER TABLE t ALTER COLUMN a SET NOT NULL",
      "ALTER TABLE t ADD CONSTRAINT k CHECK (a > 0)",
      kSchemaRows,
  });
}

}  // namespace
}  // namespace qv::engine
