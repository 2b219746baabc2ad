// ATTACH and DETACH compared with SQLite, on databases in memory (the two
// engines' files differ): names qualified and not, writes and joins across
// databases, transactions and savepoints over both, and the refusals.
//
// Deliberate differences, not compared here:
// - sqlite_schema's rootpage column holds this engine's root page numbers,
//   and a WITHOUT ROWID table's primary key has an index row of its own;
// - ATTACH ... KEY with a key text is refused with a feature text;
// - CREATE VIEW and CREATE TRIGGER in an attached database are refused
//   with a feature text;
// - a foreign-key check that the write path defers names its child table
//   without its database: a statement's rows are refused when the key of any
//   database's child table of that name stands broken.

#include <gtest/gtest.h>

#include "engine/tests/engine_pair.h"

namespace qv::engine {
namespace {

using testing::EnginePair;
using testing::memory_pair;
using testing::run_script;

TEST(AttachDifferential, TablesOfAttachedDatabases) {
  EnginePair pair = memory_pair();
  run_script(pair, {
      "CREATE TABLE t(a INTEGER PRIMARY KEY, b TEXT)",
      "ATTACH ':memory:' AS aux",
      "ATTACH '' AS other",
      "CREATE TABLE aux.t(a INTEGER PRIMARY KEY, b TEXT UNIQUE)",
      "CREATE TABLE aux.only_here(x, y)",
      "CREATE TABLE other.w(k TEXT PRIMARY KEY, v) WITHOUT ROWID",
      "INSERT INTO t VALUES(1, 'main one'), (2, 'main two')",
      "INSERT INTO aux.t VALUES(1, 'aux one'), (3, 'aux three')",
      "INSERT INTO only_here VALUES(1, 2)",
      "INSERT INTO other.w VALUES('k1', 1), ('k0', 0)",
      "SELECT * FROM t ORDER BY a",
      "SELECT * FROM aux.t ORDER BY a",
      "SELECT * FROM main.t JOIN aux.t USING (a)",
      "SELECT * FROM only_here",
      "SELECT * FROM other.w",
      "INSERT INTO t SELECT a + 10, b FROM aux.t",
      "UPDATE aux.t SET b = b || '!' WHERE a IN (SELECT a FROM main.t)",
      "DELETE FROM other.w WHERE k = 'k0'",
      "SELECT * FROM t ORDER BY a",
      "SELECT * FROM aux.t ORDER BY a",
      "SELECT * FROM other.w",
      // A failing statement in the attached database undoes its own rows.
      "INSERT INTO aux.t VALUES(4, 'four'), (5, 'aux three')",
      "SELECT * FROM aux.t ORDER BY a",
      "SELECT type, name, tbl_name FROM aux.sqlite_schema ORDER BY name",
      "SELECT name FROM other.sqlite_master WHERE type = 'table'",
      "SELECT * FROM aux.nowhere",
      "SELECT * FROM nodb.t",
  });
}

TEST(AttachDifferential, TransactionsAndSavepointsOverBoth) {
  EnginePair pair = memory_pair();
  run_script(pair, {
      "CREATE TABLE t(a INTEGER PRIMARY KEY, b)",
      "ATTACH ':memory:' AS aux",
      "CREATE TABLE aux.u(a INTEGER PRIMARY KEY, b)",
      "BEGIN",
      "INSERT INTO t VALUES(1, 'm')",
      "INSERT INTO aux.u VALUES(1, 'a')",
      "ROLLBACK",
      "SELECT * FROM t",
      "SELECT * FROM aux.u",
      "BEGIN",
      "INSERT INTO t VALUES(2, 'm')",
      "SAVEPOINT s",
      "INSERT INTO aux.u VALUES(2, 'a')",
      "INSERT INTO t VALUES(3, 'm')",
      "SAVEPOINT s2",
      "INSERT INTO aux.u VALUES(3, 'a')",
      "ROLLBACK TO s2",
      "SELECT * FROM aux.u",
      "ROLLBACK TO s",
      "SELECT * FROM aux.u",
      "SELECT * FROM t",
      "INSERT INTO aux.u VALUES(4, 'a')",
      "COMMIT",
      "SELECT * FROM t",
      "SELECT * FROM aux.u",
      // Work of the attached database alone, in a batch SAVEPOINT opened.
      "SAVEPOINT only",
      "INSERT INTO aux.u VALUES(5, 'b')",
      "RELEASE only",
      "SELECT * FROM aux.u",
      "SAVEPOINT again",
      "CREATE TABLE aux.gone(x)",
      "INSERT INTO aux.gone VALUES(1)",
      "ROLLBACK TO again",
      "SELECT * FROM aux.gone",
      "RELEASE again",
      "SELECT name FROM aux.sqlite_schema",
  });
}

TEST(AttachDifferential, Refusals) {
  EnginePair pair = memory_pair();
  run_script(pair, {
      "ATTACH ':memory:' AS Foo",
      "ATTACH ':memory:' AS foo",
      "ATTACH ':memory:' AS main",
      "ATTACH ':memory:' AS TEMP",
      "DETACH MAIN",
      "DETACH nothing",
      "CREATE TABLE foo.t(a)",
      "BEGIN",
      "ATTACH ':memory:' AS bar",
      "INSERT INTO foo.t VALUES(1)",
      "DETACH foo",
      "COMMIT",
      "BEGIN",
      "DETACH foo",
      "COMMIT",
      "SELECT * FROM foo.t",
      "ATTACH ':memory:' AS a1",
      "ATTACH ':memory:' AS a2",
      "ATTACH ':memory:' AS a3",
      "ATTACH ':memory:' AS a4",
      "ATTACH ':memory:' AS a5",
      "ATTACH ':memory:' AS a6",
      "ATTACH ':memory:' AS a7",
      "ATTACH ':memory:' AS a8",
      "ATTACH ':memory:' AS a9",
      "ATTACH ':memory:' AS a10",
      "ATTACH ':memory:' AS a11",
      "DETACH a3",
      "ATTACH ':memory:' AS a11",
      "CREATE TABLE a4.t(x)",
      "CREATE TABLE a11.t(x)",
      "INSERT INTO a4.t VALUES('four')",
      "INSERT INTO a11.t VALUES('eleven')",
      "DETACH a1",
      "SELECT * FROM a4.t",
      "SELECT * FROM a11.t",
  });
}

}  // namespace
}  // namespace qv::engine

namespace qv::engine {
namespace {

// Foreign keys between the tables of one attached database are enforced
// there as in the main database: refused children, actions on the parent,
// deferred keys settled at COMMIT.
TEST(AttachDifferential, ForeignKeysInsideAnAttachedDatabase) {
  EnginePair pair = testing::memory_pair();
  testing::run_script(pair, {
      "PRAGMA foreign_keys = 1",
      "ATTACH ':memory:' AS aux",
      "CREATE TABLE aux.p(id INTEGER PRIMARY KEY, name TEXT)",
      "CREATE TABLE aux.c(x INTEGER REFERENCES p(id) ON DELETE CASCADE, y)",
      "CREATE TABLE aux.d(x INTEGER REFERENCES p(id) DEFERRABLE INITIALLY DEFERRED)",
      "INSERT INTO aux.p VALUES(1, 'one'), (2, 'two')",
      "INSERT INTO aux.c VALUES(1, 'a'), (2, 'b')",
      "INSERT INTO aux.c VALUES(5, 'orphan')",
      "UPDATE aux.c SET x = 9 WHERE y = 'a'",
      "DELETE FROM aux.p WHERE id = 2",
      "SELECT * FROM aux.c ORDER BY y",
      "BEGIN",
      "INSERT INTO aux.d VALUES(7)",
      "COMMIT",
      "ROLLBACK",
      "SELECT count(*) FROM aux.d",
      "PRAGMA aux.foreign_key_check",
      // The same names in main: each database's key holds over its own rows.
      "CREATE TABLE p(id INTEGER PRIMARY KEY)",
      "CREATE TABLE c(x INTEGER REFERENCES p(id) ON DELETE CASCADE, y)",
      "INSERT INTO p VALUES(3)",
      "INSERT INTO c VALUES(3, 'main')",
      "INSERT INTO c VALUES(1, 'main orphan')",
      "INSERT INTO aux.c VALUES(3, 'aux orphan')",
      "INSERT INTO aux.c VALUES(1, 'aux')",
      "DELETE FROM aux.p",
      "SELECT * FROM c",
      "SELECT * FROM aux.c",
  });
}

}  // namespace
}  // namespace qv::engine
