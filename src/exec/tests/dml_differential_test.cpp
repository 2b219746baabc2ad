// INSERT, UPDATE and DELETE run through the write entries and through SQLite
// on the same schema: after every statement the error (code and text) or the
// change count and RETURNING rows are compared, then every table's rows and
// every index's entries.
//
// Deliberate differences (none of these are generated below):
// - Statements whose SELECT shape the executor does not handle yet (joins,
//   aggregates, subqueries, compounds, UPDATE ... FROM) fail with code 21.
// - A foreign-key check left deferred at the end of a statement fails it in
//   the harness, which stands in for the engine's count of violations.
// - recursive_triggers: trigger programs are expanded by the binder; under
//   the setting a trigger firing inside its own program runs it again.
// - Deferred foreign-key checks are counted by the engine at the end of the
//   statement; the harness only records them.
// - ORDER BY and LIMIT on UPDATE and DELETE: the oracle is built without
//   them, so its parser refuses them; they are not generated.
// - The trigger depth message is the binder's "too many levels of trigger
//   recursion: the limit is {limit}".
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "base/testing/sqlite_oracle.h"
#include "exec/testing/dml_harness.h"
#include "exec/testing/oracle_pair.h"

namespace qv::exec {
namespace {

// Turns rows into text so that a mismatch prints readably. With sort set, two results compare
// equal when they hold the same rows in whatever order; duplicates still count, because sorting
// keeps them.
std::vector<std::string> shown(const std::vector<oracle::Row>& rows, bool sort) {
  std::vector<std::string> out;
  for (const oracle::Row& r : rows) out.push_back(oracle::show(r));
  if (sort) std::ranges::sort(out);
  return out;
}

// The name goes in as it is, so it must not contain a double quote itself: that would end the
// identifier early.
std::string quoted(const std::string& name) { return "\"" + name + "\""; }

// The list is taken by value, so the caller's own list, which goes to SQLite, stays without the
// extra table; SQLite reserves names that begin with sqlite_ and would refuse the CREATE. The
// search is case-sensitive, so a schema has to spell AUTOINCREMENT in capitals. The autoincrement
// script's single CREATE becomes two for our side, the sequence table first.
std::vector<std::string> with_sequence(std::vector<std::string> creates) {
  const bool autoincrement = std::ranges::any_of(creates, [](const std::string& c) { return c.find("AUTOINCREMENT") != std::string::npos; });
  if (autoincrement) creates.insert(creates.begin(), "CREATE TABLE sqlite_sequence(name, seq)");
  return creates;
}

// Keeps one database on each side for as long as it lives. Statements build on what earlier ones
// left behind, so a difference that is once let in shows up again in the comparisons after it.
struct Pair : testing::BasicOraclePair<testing::DmlHarness> {
  // Our side holds the sequence table that SQLite makes with the first
  // AUTOINCREMENT table.
  explicit Pair(const std::vector<std::string>& creates) : BasicOraclePair(with_sequence(creates), creates) {}

  // One statement on both sides, then every table and index compared.
  void run(const std::string& sql) {
    SCOPED_TRACE(sql);
    const oracle::QueryResult theirs = sqlite.query(sql);
    // Both sides run the statement before anything is asserted, so a mismatch does not leave one
    // of them a statement behind.
    auto mine = ours.exec(sql);
    if (!theirs.status.ok()) {
      // A failing ASSERT leaves only this function: the contents are not compared for this
      // statement, and the caller's loop goes on with the next one.
      ASSERT_FALSE(mine) << "succeeded where SQLite failed: " << theirs.status;
      EXPECT_EQ(mine.error().extended_code, theirs.status.extended_code) << mine.error().to_string();
      EXPECT_EQ(std::string(mine.error().message()), theirs.status.message);
    } else {
      ASSERT_TRUE(mine) << mine.error().to_string() << " | detail: " << mine.error().detail();
      // What does not begin with SELECT in capitals counts as a write. The flag is passed on
      // negated: RETURNING rows are compared in the order they came out, while the rows of a
      // SELECT are sorted first, since the SELECT statements run here have no outer ORDER BY.
      const bool write = !sql.starts_with("SELECT");
      EXPECT_EQ(shown(testing::oracle_rows(mine->rows), !write), shown(theirs.rows, !write)) << "rows";
      // A SELECT leaves SQLite's change counter at the value of the write before it, so the counts
      // are compared only after a write.
      if (write) {
        EXPECT_EQ(mine->changes, sqlite.changes()) << "changes";
      }
    }
    // Reached after matching failures as well, which is how partial effects are checked. In
    // conflicts_rowid the OR FAIL insert of ids 7, 1 and 8 stops at 1 and must leave 7 but not 8,
    // whereas the OR ABORT insert of 9 and 1 must leave neither.
    compare_contents();
  }

  // Reads our trees directly and asks SQLite for the same columns by query, so an entry that is
  // stale, missing or doubled in one of our trees shows up even when no statement would have read
  // it. The list of tables comes from our schema.
  void compare_contents() {
    for (const sql::TableInfo* table : ours.schema().every_table()) {
      // Without a root there is no tree to read, and what is not a plain table, such as a view, is
      // covered through the tables its triggers write.
      if (table->kind != sql::TableKind::Table || table->root == 0) continue;
      // The sequence table is compared because AUTOINCREMENT inserts change it. It exists on both
      // sides whenever it exists on ours through with_sequence, which adds it only for schemas
      // where SQLite makes one too.
      if (table->name.starts_with("sqlite_") && table->name != "sqlite_sequence") continue;
      const std::shared_ptr<const TreeLayout> layout = ours.layout(table->root);
      ASSERT_TRUE(layout);
      // The rowid leads the query because it also leads each row that tree_rows gives for a rowid
      // table. A WITHOUT ROWID table has none, so its list starts empty.
      std::string columns = table->without_rowid ? "" : "rowid";
      std::vector<std::size_t> stored;
      for (std::size_t c = 0; c < table->columns.size(); ++c) {
        // Skips columns that have no place in the stored row, and the INTEGER PRIMARY KEY column,
        // whose value is the rowid already selected. For t(id INTEGER PRIMARY KEY, v) the query
        // becomes SELECT rowid, "v" and stored holds only column 1.
        if (!layout->column_map[c] || (!table->without_rowid && table->rowid_alias == c)) continue;
        stored.push_back(c);
        columns += (columns.empty() ? "" : ", ") + quoted(table->columns[c].name);
      }
      // This query also runs after a failed statement, which is fine for the change counter: run
      // has read it by now, and a SELECT would not alter it.
      const oracle::QueryResult theirs = sqlite.query("SELECT " + columns + " FROM " + quoted(table->name));
      ASSERT_TRUE(theirs.status.ok()) << theirs.status;
      auto rows = ours.tree_rows(table->root);
      ASSERT_TRUE(rows) << rows.error().to_string();
      std::vector<OwnedRow> mine;
      for (const OwnedRow& r : *rows) {
        OwnedRow row;
        if (!table->without_rowid) row.push_back(r[0]);
        // column_map gives each column's position in the stored row, which need not be its
        // position in the declaration. Going through stored, in the order the query was built,
        // puts both sides' columns in the same order.
        for (std::size_t c : stored) row.push_back(r[*layout->column_map[c]]);
        mine.push_back(std::move(row));
      }
      // Both sides are sorted because the query has no ORDER BY. This checks which rows a tree
      // holds and not the order in which it holds them.
      EXPECT_EQ(shown(testing::oracle_rows(mine), true), shown(theirs.rows, true)) << "table " << table->name;
      for (const sql::IndexInfo& index : table->indexes) {
        // An index that shares its root with the table, as the primary key of a WITHOUT ROWID
        // table can, has no entries of its own: its tree was compared as the table above.
        if (index.root == 0 || index.root == table->root) continue;
        std::string keys;
        for (const sql::IndexColumnInfo& k : index.columns)
          keys += (keys.empty() ? "" : ", ") + (k.expr_sql ? *k.expr_sql : quoted(table->columns[*k.column].name));
        // An entry ends with what identifies its row, the primary key columns in a WITHOUT ROWID
        // table and the rowid otherwise. The index wc on w(c), with the primary key (a, b), is
        // compared with SELECT "c", "a", "b"; ta on t(a) is compared with SELECT "a", rowid.
        if (table->without_rowid) {
          for (sql::ColumnNumber c : table->primary_key()) keys += ", " + quoted(table->columns[c].name);
        } else {
          keys += ", rowid";
        }
        std::string q = "SELECT " + keys + " FROM " + quoted(table->name);
        // Only rows for which the predicate is true have an entry in a partial index. With the
        // same condition on the query, an entry left behind by a row that no longer matches counts
        // as a difference, and so does one missing for a row that now does.
        if (index.partial_sql) q += " WHERE " + *index.partial_sql;
        const oracle::QueryResult expected = sqlite.query(q);
        ASSERT_TRUE(expected.status.ok()) << q << ": " << expected.status;
        auto entries = ours.tree_rows(index.root);
        ASSERT_TRUE(entries);
        // Entries with equal keys still differ in their row's identity, so an entry that points at
        // the wrong row is caught even where the keys repeat.
        EXPECT_EQ(shown(testing::oracle_rows(*entries), true), shown(expected.rows, true)) << "index " << index.name;
      }
    }
  }
};

// The name only labels failures. The statements run in order on one database, so moving or
// removing one changes what the later ones meet.
struct Script {
  const char* name;
  std::vector<std::string> schema;
  std::vector<std::string> statements;
};

// The list is a local static: it is built on the first call, and the reference handed out stays
// valid until the program ends.
const std::vector<Script>& scripts() {
  // Many statements are meant to fail, and their error is then compared like any other result.
  // What a statement does follows from the rows before it: in upserts, key 'a' already belongs to
  // row 1 with n = 1, so inserting (3, 'a', 5, 5) updates that row to n = 1 + 5 = 6 and returns id
  // 1, not 3.
  static const std::vector<Script> all = {
      {"values_defaults_affinity",
       {"CREATE TABLE t(a INTEGER, b TEXT DEFAULT 'x', c REAL, d)"},
       {"INSERT INTO t VALUES(1, 'one', 1, 1)", "INSERT INTO t(a) VALUES('7')", "INSERT INTO t(c, d) VALUES('2.5', '3')",
        "INSERT INTO t VALUES(2, 5, 6, x'00ff') RETURNING a, b, c, d, rowid", "INSERT INTO t DEFAULT VALUES",
        "INSERT INTO t(rowid, a) VALUES(100, 1), (NULL, 2) RETURNING rowid", "INSERT INTO t(rowid) VALUES('abc')",
        "INSERT INTO t(rowid) VALUES(3.0)", "INSERT INTO t(rowid) VALUES('12')",
        "INSERT INTO t SELECT a + 10, b, c, d FROM t WHERE a < 3"}},
      {"conflicts_rowid",
       {"CREATE TABLE t(id INTEGER PRIMARY KEY, v TEXT NOT NULL DEFAULT 'dv')"},
       {"INSERT INTO t VALUES(1, 'a'), (2, 'b')", "INSERT INTO t VALUES(1, 'c')", "INSERT OR IGNORE INTO t VALUES(1, 'c'), (3, 'c')",
        "INSERT OR REPLACE INTO t VALUES(2, 'r')", "REPLACE INTO t VALUES(4, NULL)", "INSERT INTO t VALUES(5, NULL)",
        "INSERT OR IGNORE INTO t VALUES(6, NULL)", "INSERT OR FAIL INTO t VALUES(7, 'f'), (1, 'g'), (8, 'h')",
        "INSERT OR ABORT INTO t VALUES(9, 'f'), (1, 'g')", "INSERT OR ROLLBACK INTO t VALUES(10, 'x'), (1, 'y')",
        "INSERT INTO t(v) VALUES('auto') RETURNING id", "INSERT INTO t(v) VALUES('l1'), ('l2') RETURNING last_insert_rowid(), id"}},
      {"unique_indexes",
       {"CREATE TABLE t(a, b, c)", "CREATE UNIQUE INDEX ta ON t(a)", "CREATE UNIQUE INDEX tb ON t(b)",
        "CREATE INDEX tc ON t(c)"},
       {"INSERT INTO t VALUES(1, 1, 1), (2, 2, 2), (NULL, NULL, 3), (NULL, NULL, 4)", "INSERT INTO t VALUES(1, 9, 9)",
        "INSERT INTO t VALUES(9, 2, 9)", "INSERT OR REPLACE INTO t VALUES(1, 2, 5)",
        "INSERT OR IGNORE INTO t VALUES(3, 3, 3), (3, 4, 4)", "UPDATE t SET a = 3 WHERE b = 4",
        "UPDATE OR REPLACE t SET a = 3, b = 9 WHERE c = 4", "UPDATE OR IGNORE t SET c = c + 1, a = 3",
        "UPDATE t SET b = b", "DELETE FROM t WHERE c > 3", "UPDATE t SET c = NULL RETURNING a, b, c",
        "DELETE FROM t RETURNING *"}},
      {"upserts",
       {"CREATE TABLE t(id INTEGER PRIMARY KEY, k TEXT UNIQUE, n INT DEFAULT 0, m)"},
       {"INSERT INTO t VALUES(1, 'a', 1, 1), (2, 'b', 2, 2)",
        "INSERT INTO t VALUES(3, 'a', 5, 5) ON CONFLICT(k) DO UPDATE SET n = n + excluded.n RETURNING *",
        "INSERT INTO t VALUES(2, 'z', 5, 5) ON CONFLICT(k) DO NOTHING",
        "INSERT INTO t VALUES(2, 'z', 5, 5) ON CONFLICT(id) DO NOTHING",
        "INSERT INTO t VALUES(9, 'b', 7, 7) ON CONFLICT DO UPDATE SET m = excluded.m WHERE n > 100",
        "INSERT INTO t VALUES(9, 'b', 7, 7) ON CONFLICT(id) DO UPDATE SET m = 0 ON CONFLICT DO UPDATE SET n = excluded.n",
        "INSERT INTO t VALUES(1, 'q', 7, 7) ON CONFLICT(id) DO UPDATE SET k = excluded.k ON CONFLICT DO UPDATE SET m = excluded.m",
        "INSERT INTO t VALUES(4, 'q', 0, 0) ON CONFLICT(id) DO UPDATE SET k = 'b'",
        "INSERT INTO t(k) VALUES('new'), ('b') ON CONFLICT(k) DO UPDATE SET n = -1 RETURNING id, k, n"}},
      {"truth_of_checks_and_when",
       {"CREATE TABLE k(x CHECK (x))", "CREATE TABLE w(x)", "CREATE TABLE seen(x)",
        "CREATE TRIGGER wt AFTER INSERT ON w WHEN NEW.x BEGIN INSERT INTO seen VALUES(NEW.x); END"},
       {"INSERT INTO k VALUES('1abc')", "INSERT INTO k VALUES('abc')", "INSERT INTO k VALUES('0.0')",
        "INSERT INTO k VALUES(NULL)", "INSERT INTO k VALUES(0.5)", "INSERT INTO k VALUES(x'00')",
        "INSERT INTO w VALUES('0.5'), ('abc'), ('0'), (NULL), (2), ('7up'), (0.0), (x'31')"}},
      {"blind_upserts",
       {"CREATE TABLE b(id INTEGER PRIMARY KEY, x, y)"},
       {"INSERT INTO b VALUES(1, 1, 1), (2, 2, 2)",
        "INSERT INTO b VALUES(1, 10, 10) ON CONFLICT(id) DO UPDATE SET x = excluded.x, y = excluded.y RETURNING *",
        "INSERT INTO b VALUES(2, 20, 20) ON CONFLICT(id) DO UPDATE SET x = excluded.x ON CONFLICT DO UPDATE SET y = excluded.y",
        "INSERT INTO b VALUES(2, 30, 30) ON CONFLICT(id) DO UPDATE SET x = excluded.x, y = 7 ON CONFLICT DO UPDATE SET y = 0",
        "INSERT INTO b VALUES(2, 40, 40) ON CONFLICT(id) DO UPDATE SET x = excluded.x, y = y + 1"}},
      {"checks_strict_generated",
       {"CREATE TABLE s(a INTEGER, b TEXT, c REAL, d ANY, CHECK (a > 0)) STRICT",
        "CREATE TABLE g(a INT, b INT GENERATED ALWAYS AS (a * 2) STORED, c CHECK (c <> 'bad') NOT NULL ON CONFLICT IGNORE)"},
       {"INSERT INTO s VALUES(1, 'x', 2, x'00')", "INSERT INTO s VALUES('2', 'x', 3, 1)", "INSERT INTO s VALUES('x', 'x', 3, 1)",
        "INSERT INTO s VALUES(0, 'x', 3, 1)", "INSERT OR IGNORE INTO s VALUES(0, 'x', 3, 1), (5, 'y', 1, 1)",
        "INSERT INTO s VALUES(3, 4, 3, 1)", "UPDATE s SET a = -a WHERE a = 5", "INSERT INTO g(a, c) VALUES(2, 'ok'), (3, NULL)",
        "INSERT INTO g(a, c) VALUES(4, 'bad')", "UPDATE g SET a = a + 1 RETURNING a, b", "UPDATE g SET c = NULL"}},
      {"autoincrement",
       {"CREATE TABLE a(id INTEGER PRIMARY KEY AUTOINCREMENT, v)"},
       {"INSERT INTO a(v) VALUES('x'), ('y')", "DELETE FROM a WHERE id = 2", "INSERT INTO a(v) VALUES('z') RETURNING id",
        "INSERT INTO a VALUES(50, 'w')", "DELETE FROM a", "INSERT INTO a(v) VALUES('after') RETURNING id",
        "SELECT name, seq FROM sqlite_sequence", "INSERT INTO a SELECT NULL, v FROM a WHERE 0",
        "UPDATE sqlite_sequence SET seq = 1000", "INSERT INTO a(v) VALUES('big') RETURNING id"}},
      {"without_rowid",
       {"CREATE TABLE w(a TEXT COLLATE NOCASE, b INT, c, PRIMARY KEY(a, b)) WITHOUT ROWID", "CREATE UNIQUE INDEX wc ON w(c)"},
       {"INSERT INTO w VALUES('x', 1, 1), ('y', 2, 2)", "INSERT INTO w VALUES('X', 1, 3)", "INSERT INTO w VALUES('z', 3, 1)",
        "INSERT OR REPLACE INTO w VALUES('X', 1, 2)", "UPDATE w SET b = b + 10", "UPDATE w SET a = 'Q' WHERE b = 11 RETURNING *",
        "DELETE FROM w WHERE a = 'q'"}},
      {"partial_and_expression_indexes",
       {"CREATE TABLE t(a, b, c)", "CREATE UNIQUE INDEX tp ON t(a) WHERE b > 0", "CREATE UNIQUE INDEX te ON t(lower(c))",
        "CREATE INDEX tx ON t(a + b)"},
       {"INSERT INTO t VALUES(1, 1, 'A'), (1, 0, 'b'), (1, NULL, 'c')", "INSERT INTO t VALUES(1, 5, 'd')",
        "INSERT INTO t VALUES(2, 5, 'a')", "INSERT OR REPLACE INTO t VALUES(1, 7, 'B')", "UPDATE t SET b = 1 WHERE c = 'c'",
        "UPDATE t SET b = -1", "UPDATE OR REPLACE t SET c = 'c'", "DELETE FROM t WHERE a = 1"}},
      {"returning_order",
       {"CREATE TABLE t(a, b)"},
       {"INSERT INTO t VALUES(3, 'c'), (1, 'a'), (2, 'b'), (5, 'e'), (4, 'd')",
        "DELETE FROM t WHERE a > 4 RETURNING a", "UPDATE t SET a = a * 10 RETURNING a, b",
        "UPDATE t SET b = b || '!'", "UPDATE t SET b = b", "UPDATE t SET b = b || zeroblob(3000) WHERE a > 10",
        "UPDATE t SET rowid = rowid + 10", "UPDATE t SET rowid = NULL", "DELETE FROM t WHERE a > 10"}},
      {"triggers",
       {"CREATE TABLE t(id INTEGER PRIMARY KEY, v, u UNIQUE)", "CREATE TABLE log(what, x, y)",
        "CREATE TRIGGER bi BEFORE INSERT ON t WHEN NEW.v > 100 BEGIN SELECT RAISE(IGNORE); END",
        "CREATE TRIGGER ai AFTER INSERT ON t BEGIN INSERT INTO log VALUES('ai', NEW.id, NEW.v); END",
        "CREATE TRIGGER bu BEFORE UPDATE ON t BEGIN UPDATE t SET u = NEW.v * 1000 WHERE id = OLD.id; END",
        "CREATE TRIGGER ad AFTER DELETE ON t BEGIN INSERT INTO log VALUES('ad', OLD.id, OLD.u); END",
        "CREATE TRIGGER rf BEFORE INSERT ON log WHEN NEW.x = 13 BEGIN SELECT RAISE(FAIL, 'thirteen'); END",
        "CREATE TRIGGER ra BEFORE DELETE ON log WHEN OLD.x = 2 BEGIN SELECT RAISE(ABORT, 'keep two'); END"},
       {"INSERT INTO t VALUES(1, 1, 1), (2, 200, 2), (3, 3, 3)", "INSERT INTO t(v, u) VALUES(5, 5) RETURNING id",
        "UPDATE t SET v = v + 1 WHERE id = 1", "INSERT INTO t VALUES(13, 1, 13)", "DELETE FROM t WHERE id = 3 RETURNING v",
        "INSERT OR REPLACE INTO t VALUES(1, 9, 9)", "DELETE FROM log WHERE x = 2", "DELETE FROM log WHERE x <> 2",
        "SELECT what, x, y FROM log"}},
      {"trigger_raise_ignore_after",
       {"CREATE TABLE t(a, b)", "CREATE TABLE seen(x)",
        "CREATE TRIGGER ai AFTER INSERT ON t WHEN NEW.a = 2 BEGIN INSERT INTO seen VALUES(NEW.a); SELECT RAISE(IGNORE); END",
        "CREATE TRIGGER au AFTER UPDATE ON t WHEN NEW.a = 20 BEGIN SELECT RAISE(IGNORE); END",
        "CREATE TRIGGER bd BEFORE DELETE ON t WHEN OLD.a = 1 BEGIN SELECT RAISE(IGNORE); END"},
       {"INSERT INTO t VALUES(1, 1), (2, 2), (3, 3) RETURNING a", "UPDATE t SET a = a * 10 RETURNING a",
        "DELETE FROM t RETURNING a", "DELETE FROM t WHERE a = 10"}},
      {"before_trigger_changes_indexed_column",
       {"CREATE TABLE t(id INTEGER PRIMARY KEY, a, b)", "CREATE INDEX ta ON t(a)", "CREATE UNIQUE INDEX tb ON t(b)",
        "CREATE TRIGGER bd BEFORE DELETE ON t BEGIN UPDATE t SET a = a + 100 WHERE id = OLD.id; END",
        "CREATE TRIGGER bu BEFORE UPDATE OF b ON t BEGIN UPDATE t SET a = -a WHERE id = OLD.id; END"},
       {"INSERT INTO t VALUES(1, 1, 1), (2, 2, 2), (3, 3, 3)", "DELETE FROM t WHERE id = 1", "UPDATE t SET b = b + 10",
        "INSERT OR REPLACE INTO t VALUES(4, 4, 12)"}},
      {"views_instead_of",
       {"CREATE TABLE t(a, b REAL)", "CREATE VIEW v AS SELECT a, b FROM t",
        "CREATE TRIGGER vi INSTEAD OF INSERT ON v BEGIN INSERT INTO t VALUES(NEW.a, NEW.b * 2); END",
        "CREATE TRIGGER vu INSTEAD OF UPDATE ON v BEGIN UPDATE t SET b = NEW.b WHERE a = OLD.a; END",
        "CREATE TRIGGER vd INSTEAD OF DELETE ON v WHEN OLD.a <> 2 BEGIN DELETE FROM t WHERE a = OLD.a; END"},
       {"INSERT INTO v VALUES(1, 1), (2, 2), (3, 3) RETURNING a, b", "INSERT INTO v(a) VALUES(9)",
        "UPDATE v SET b = b + 1 WHERE a < 3 RETURNING a, b", "UPDATE v SET a = a * 10", "DELETE FROM v WHERE a = 10 RETURNING *",
        "DELETE FROM v"}},
      {"views_over_joins_instead_of",
       {"CREATE TABLE t(a INTEGER PRIMARY KEY, b)", "CREATE TABLE u(a, c)", "CREATE TABLE log(what, x, y)",
        "CREATE VIEW w AS SELECT t.a AS a, t.b * 2 AS bb, u.c AS c FROM t LEFT JOIN u ON u.a = t.a WHERE t.a > 1",
        "CREATE TRIGGER wu INSTEAD OF UPDATE OF bb ON w BEGIN UPDATE t SET b = NEW.bb WHERE a = OLD.a; "
        "INSERT INTO log VALUES('u', OLD.bb, NEW.bb); END",
        "CREATE TRIGGER wd INSTEAD OF DELETE ON w WHEN OLD.c IS NOT NULL BEGIN DELETE FROM u WHERE a = OLD.a; "
        "INSERT INTO log VALUES('d', OLD.a, OLD.c); END"},
       {"INSERT INTO t VALUES(1, 1), (2, 2), (3, 3), (4, 4)", "INSERT INTO u VALUES(2, 'x'), (3, NULL), (4, 'z')",
        "UPDATE w SET bb = bb + (SELECT count(*) FROM u) WHERE c IS NOT NULL OR a = 3",
        "UPDATE w SET c = 'no trigger for c'", "DELETE FROM w WHERE a >= 3", "DELETE FROM w",
        "SELECT what, x, y FROM log"}},
      {"trigger_errors",
       {"CREATE TABLE t(a UNIQUE, b CHECK (b < 100))", "CREATE TABLE u(x)",
        "CREATE TRIGGER tu AFTER INSERT ON t BEGIN INSERT INTO u VALUES(NEW.a); UPDATE t SET b = NEW.b + 100 WHERE NEW.a = 7; END",
        "CREATE TRIGGER tr BEFORE UPDATE ON t WHEN NEW.b = 50 BEGIN SELECT RAISE(ROLLBACK, 'no fifty'); END"},
       {"INSERT INTO t VALUES(1, 1)", "INSERT INTO t VALUES(7, 1)", "INSERT INTO t VALUES(2, 2), (1, 3)",
        "INSERT OR IGNORE INTO t VALUES(3, 3), (1, 3)", "UPDATE t SET b = 50", "UPDATE t SET b = 150"}},
      {"recursive_cte_writes",
       {"CREATE TABLE t(a INTEGER PRIMARY KEY, b)"},
       {"INSERT INTO t(a, b) WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 50) "
        "SELECT x, x * x FROM c",
        "DELETE FROM t WHERE a IN (WITH RECURSIVE c(x) AS (SELECT 2 UNION ALL SELECT x * 2 FROM c WHERE x < 40) "
        "SELECT x FROM c) RETURNING a",
        "UPDATE t SET b = -b WHERE a IN (WITH RECURSIVE c(x) AS (SELECT 3 UNION SELECT x * 3 % 50 FROM c) "
        "SELECT x FROM c)",
        "SELECT a, b FROM t WHERE a IN (WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 5) "
        "SELECT x FROM c)"}},
      {"subqueries_reading_the_written_row",
       {"CREATE TABLE t(a INTEGER PRIMARY KEY, b, c)", "CREATE TABLE u(x, y)"},
       {"INSERT INTO u VALUES(1, 10), (1, 11), (2, 20), (3, 30)",
        "INSERT INTO t VALUES(1, 0, 0), (2, 0, 0), (3, 0, 0), (4, 0, 0)",
        "UPDATE t SET b = (SELECT count(*) FROM u WHERE u.x = t.a), c = (SELECT max(y) FROM u WHERE x = a)",
        "UPDATE t SET b = b + 1 WHERE a > 1 RETURNING a, (SELECT sum(y) FROM u WHERE u.x = t.a)",
        "UPDATE t SET c = (SELECT count(*) FROM t AS t2 WHERE t2.b < t.b) RETURNING a, c",
        "UPDATE t SET b = EXISTS (SELECT 1 FROM u WHERE x = t.a), c = t.a IN (SELECT x FROM u WHERE y > 10)",
        "UPDATE t SET b = (SELECT y FROM u WHERE x = t.a ORDER BY y DESC) WHERE a IN (SELECT x FROM u)",
        "DELETE FROM t WHERE a = 4 RETURNING (SELECT count(*) FROM u WHERE x = t.a), (SELECT count(*) FROM t)",
        "INSERT INTO t VALUES(5, 1, 1) RETURNING (SELECT count(*) FROM u WHERE x < t.a), (SELECT count(*) FROM t)",
        "INSERT INTO t VALUES((SELECT max(a) FROM t) + 10, (SELECT count(*) FROM u), 0), (20, 0, 0)",
        "INSERT INTO t SELECT a + 100, (SELECT count(*) FROM u WHERE x = t.a), 0 FROM t WHERE a < 3",
        "DELETE FROM t WHERE a > 10",
        "INSERT INTO t VALUES(1, 5, 5) ON CONFLICT(a) DO UPDATE "
        "SET b = (SELECT count(*) FROM u WHERE x = excluded.a) + t.b "
        "WHERE (SELECT count(*) FROM u WHERE x = t.a) > 0 RETURNING a, b",
        "INSERT INTO t VALUES(5, 7, 7) ON CONFLICT(a) DO UPDATE SET c = (SELECT sum(y) FROM u WHERE x <= t.a) "
        "RETURNING a, b, c",
        // A SET subquery reading no outer row keeps its first answer, even one reading the written
        // table; RETURNING's see each row's change.
        "UPDATE t SET b = (SELECT max(b) FROM t) + a RETURNING a, b, (SELECT sum(b) FROM t)",
        "DELETE FROM t WHERE a < 3 RETURNING a, (SELECT count(*) FROM t), EXISTS (SELECT 1 FROM t WHERE a = 2)"}},
      {"index_keys_of_every_width",
       // Entries of one integer column and the rowid, of three columns, and
       // of nine columns and the rowid; each kind written, moved and removed.
       {"CREATE TABLE t(id INTEGER PRIMARY KEY, a, b, c, d, e, f, g, h, i)", "CREATE INDEX t1 ON t(a)",
        "CREATE INDEX t3 ON t(a, b)", "CREATE INDEX t9 ON t(a, b, c, d, e, f, g, h, i)"},
       {"INSERT INTO t VALUES(1, 1, 2, 3, 4, 5, 6, 7, 8, 9), (2, 1, 2, 3, 4, 5, 6, 7, 8, 8)",
        "INSERT INTO t SELECT id + 10, a + 1, b, 'c' || c, d, e, f, g, h, i * 1.5 FROM t",
        "INSERT INTO t SELECT id + 100, -a, b, c, d, e, f, g, h, zeroblob(40) FROM t",
        "UPDATE t SET i = NULL, a = a * 1000000000000 WHERE id % 2 = 1", "DELETE FROM t WHERE id IN (2, 12)",
        "SELECT id FROM t WHERE a = 1 AND b = 2 AND c = 3 AND d = 4 AND e = 5 AND f = 6 AND g = 7 AND h = 8"}},
      {"recursive_trigger_depth",
       {"CREATE TABLE t(a)", "CREATE TABLE u(a)",
        "CREATE TRIGGER t1 AFTER INSERT ON t WHEN NEW.a < 5 BEGIN INSERT INTO u VALUES(NEW.a + 1); END",
        "CREATE TRIGGER u1 AFTER INSERT ON u WHEN NEW.a < 5 BEGIN INSERT INTO t VALUES(NEW.a + 1); END"},
       {"INSERT INTO t VALUES(1)", "INSERT INTO u VALUES(0)"}},
  };
  return all;
}

// Each script gets a new pair of databases, so one that fails cannot disturb the next. The traces
// name both the script and the statement.
TEST(DmlDifferential, Scripts) {
  for (const Script& script : scripts()) {
    SCOPED_TRACE(script.name);
    Pair pair(script.schema);
    for (const std::string& statement : script.statements) pair.run(statement);
  }
}

// Foreign-key checks are generated triggers whose programs read the parent
// through a subquery; violations fail as SQLite's do and write nothing.
TEST(DmlDifferential, ForeignKeyChecks) {
  Pair pair({"CREATE TABLE p(id INTEGER PRIMARY KEY)", "CREATE TABLE c(pid REFERENCES p(id))"});
  // The setting belongs to a connection and is normally off in SQLite, so both sides have to
  // switch it on before the first write.
  ASSERT_TRUE(pair.sqlite.execute("PRAGMA foreign_keys = ON").ok());
  ASSERT_TRUE(pair.ours.exec("PRAGMA foreign_keys = ON"));
  // The order gives each check its rows. Child 3 is refused for want of a parent. Parent 1 cannot
  // go while the child refers to it, but parent 2 can, and that is why moving the child to 2 then
  // fails. Once the child holds NULL it refers to nothing, and the last DELETE may empty the
  // parent table.
  for (const char* sql : {"INSERT INTO p VALUES(1), (2)", "INSERT INTO c VALUES(1)", "INSERT INTO c VALUES(3)",
                          "DELETE FROM p WHERE id = 1", "DELETE FROM p WHERE id = 2", "UPDATE c SET pid = 2",
                          "UPDATE c SET pid = NULL", "DELETE FROM p"})
    pair.run(sql);
}

// recursive_triggers ON: a trigger fires again inside its own program (and
// triggers firing each other go on) until their WHEN stops them, and rows
// REPLACE removes fire the DELETE triggers. Each script also runs with the
// setting off, where a trigger inside its own program is skipped.
TEST(DmlDifferential, RecursiveTriggers) {
  // The two settings give different rows. In "self", inserting 1 leaves 1 to 10 with the setting
  // on, where the row 10 no longer meets the WHEN, and only 1 and 2 with it off. In
  // "cascading_delete", deleting node 2 takes its child 4 and then 5 with it when on; when off, 5
  // stays and gone receives only 2. In "replace_fires_delete", REPLACE of (1, 'b') removes rows 1
  // and 2, which are logged only when the setting is on.
  const std::vector<Script> cases = {
      {"self",
       {"CREATE TABLE t(a)", "CREATE TRIGGER ti AFTER INSERT ON t WHEN NEW.a < 10 BEGIN INSERT INTO t VALUES(NEW.a + 1); END"},
       {"INSERT INTO t VALUES(1)", "INSERT INTO t VALUES(7), (8)", "SELECT a FROM t"}},
      {"mutual",
       {"CREATE TABLE t(a)", "CREATE TABLE u(a)",
        "CREATE TRIGGER t1 AFTER INSERT ON t WHEN NEW.a < 9 BEGIN INSERT INTO u VALUES(NEW.a + 1); END",
        "CREATE TRIGGER u1 BEFORE INSERT ON u WHEN NEW.a < 9 BEGIN INSERT INTO t VALUES(NEW.a + 1); END"},
       {"INSERT INTO t VALUES(1)", "INSERT INTO u VALUES(0)"}},
      {"cascading_delete",
       {"CREATE TABLE n(id INTEGER PRIMARY KEY, parent)", "CREATE TABLE gone(id)",
        "CREATE TRIGGER nd AFTER DELETE ON n BEGIN INSERT INTO gone VALUES(OLD.id); "
        "DELETE FROM n WHERE parent = OLD.id; END"},
       {"INSERT INTO n VALUES(1, NULL), (2, 1), (3, 1), (4, 2), (5, 4), (6, 3), (7, NULL)",
        "DELETE FROM n WHERE id = 2", "DELETE FROM n WHERE parent IS NULL"}},
      {"update_again",
       {"CREATE TABLE t(id INTEGER PRIMARY KEY, v, w)",
        "CREATE TRIGGER tu AFTER UPDATE OF v ON t WHEN NEW.v < 5 BEGIN UPDATE t SET v = v + 1, w = w || '+' "
        "WHERE id = NEW.id; END",
        "CREATE TRIGGER tb BEFORE UPDATE OF w ON t WHEN length(NEW.w) > 3 BEGIN SELECT RAISE(IGNORE); END"},
       {"INSERT INTO t VALUES(1, 0, ''), (2, 3, '')", "UPDATE t SET v = v + 1", "UPDATE t SET v = 0, w = 'x' WHERE id = 2"}},
      {"replace_fires_delete",
       {"CREATE TABLE r(id INTEGER PRIMARY KEY, v UNIQUE)", "CREATE TABLE log(x, y)",
        "CREATE TRIGGER rd AFTER DELETE ON r BEGIN INSERT INTO log VALUES(OLD.id, OLD.v); END",
        "CREATE TRIGGER rb BEFORE DELETE ON r WHEN OLD.v = 'keep' BEGIN INSERT INTO log VALUES('before', OLD.id); END"},
       {"INSERT INTO r VALUES(1, 'a'), (2, 'b'), (3, 'keep')", "REPLACE INTO r VALUES(1, 'b')",
        "INSERT OR REPLACE INTO r VALUES(4, 'keep')", "UPDATE OR REPLACE r SET v = 'a' WHERE id = 4",
        "SELECT x, y FROM log"}},
  };
  for (const bool on : {true, false}) {
    for (const Script& script : cases) {
      SCOPED_TRACE(std::string(script.name) + (on ? " on" : " off"));
      // A new pair for each setting keeps the rows of the "on" run out of the "off" run.
      Pair pair(script.schema);
      const std::string pragma = std::string("PRAGMA recursive_triggers = ") + (on ? "ON" : "OFF");
      // Set explicitly on both sides, for OFF too, so that neither run leans on a default, and
      // before the first statement, so that all of them run under it.
      ASSERT_TRUE(pair.sqlite.execute(pragma).ok());
      ASSERT_TRUE(pair.ours.exec(pragma));
      for (const std::string& statement : script.statements) pair.run(statement);
    }
  }
}

// UPDATEs of many rows that move index entries: plain, NOCASE, descending,
// partial (rows joining and leaving it), expression and UNIQUE indexes, a
// FAIL that stops half way, rows whose key moves, values that stay, and the
// DELETE after them; over a rowid table of several leaves and a WITHOUT
// ROWID one. Every table and index compared after each statement.
TEST(DmlDifferential, UpdatesThatMoveIndexEntries) {
  // The CHECK on a and the unique index on c are what make some of the updates below fail or skip
  // rows. The table v has the same kind of CHECK but no index, so a failure part way through is
  // also tried where only table rows change.
  Pair pair({"CREATE TABLE t(id INTEGER PRIMARY KEY, a INT CHECK (a IS NULL OR a < 600), b TEXT, c INT)",
             "CREATE INDEX ta ON t(a)", "CREATE INDEX tb ON t(b COLLATE NOCASE)", "CREATE INDEX tbd ON t(b DESC, a)",
             "CREATE INDEX tpart ON t(b) WHERE a > 200", "CREATE INDEX tsum ON t(a + c)",
             "CREATE UNIQUE INDEX tc ON t(c)",
             "CREATE TABLE w(k TEXT PRIMARY KEY, v INT, u INT) WITHOUT ROWID", "CREATE INDEX wv ON w(v)",
             "CREATE INDEX wu ON w(u) WHERE v % 2 = 0",
             "CREATE TABLE v(id INTEGER PRIMARY KEY, a INT CHECK (a < 600), b TEXT)"});
  // Seven batches, starting at 1, 101 and so on up to 601, give ids 1 to 700.
  for (int start = 1; start <= 700; start += 100) {
    std::string t = "INSERT INTO t VALUES";
    std::string w = "INSERT INTO w VALUES";
    for (int id = start; id < start + 100; ++id) {
      // Each batch is a statement of its own, so its first row goes without a comma.
      const std::string sep = id == start ? "" : ",";
      // The multiplier 37 shares no factor with 400, so a takes each value from 0 to 399 before
      // one repeats, in an order unlike that of the ids: id 1 has 37 and id 11 has 7. Names repeat
      // every 50 ids, which gives tb many equal keys. The values of c are even and distinct, as tc
      // requires, and the odd numbers between them stay free for later moves.
      t += sep + "(" + std::to_string(id) + ", " + std::to_string((id * 37) % 400) + ", '" +
           (id % 2 ? "name" : "NAME") + std::to_string(id % 50) + "', " + std::to_string(id * 2) + ")";
      // v repeats every 90 ids and decides whether a row belongs to the partial index wu, so
      // adding 1 to v moves a row into that index or out of it.
      w += sep + "('k" + std::to_string(id) + "', " + std::to_string(id % 90) + ", " + std::to_string(id % 13) + ")";
    }
    pair.run(t);
    pair.run(w);
    // Copies just the batch inserted above, because no higher ids exist yet.
    pair.run("INSERT INTO v SELECT id, a, b FROM t WHERE id >= " + std::to_string(start));
  }
  // On v the first OR FAIL keeps ids 2, 4, 6 and 8 and stops at 10, where a is 370 and 370 + 250
  // breaks the limit of 600. Under OR IGNORE, id 1 cannot move c from 2 to 4, which id 2 holds,
  // while id 5 can take 12, since the statement before moved id 6 from 12 to 13. Adding 1000 to an
  // id lands above 700 and so meets no other row.
  for (const char* sql : {
           "UPDATE t SET a = a + 1 WHERE id % 3 = 0",
           "UPDATE t SET a = a + 150 WHERE id % 4 = 1 RETURNING id, a",
           "UPDATE t SET b = upper(b) WHERE id % 5 = 1",
           "UPDATE t SET b = lower(b) WHERE b >= 'N'",
           "UPDATE OR FAIL t SET a = a + 250 WHERE id % 2 = 0",
           // A FAIL keeps the rows changed before the failing one, those of its leaf too.
           "UPDATE OR FAIL v SET a = a + 250 WHERE id % 2 = 0",
           "UPDATE OR FAIL v SET a = a + 5 WHERE id > 300",
           "UPDATE t SET a = a - 1 WHERE id % 2 = 0",
           "UPDATE t SET c = c + 1 WHERE id % 6 = 0",
           "UPDATE OR IGNORE t SET c = c + 2 WHERE id < 40",
           "UPDATE OR REPLACE t SET c = c + 2 WHERE id BETWEEN 100 AND 130",
           "UPDATE t SET c = c + 4 WHERE id > 650",
           "UPDATE t SET a = NULL WHERE id % 11 = 0",
           "UPDATE t SET a = a WHERE id < 300",
           "UPDATE t SET a = 7, b = b || 'x' WHERE id % 8 = 0",
           "UPDATE t SET id = id + 1000 WHERE id % 9 = 0",
           "UPDATE t SET a = 2 * a WHERE a BETWEEN 10 AND 60",
           "UPDATE w SET v = v + 1 WHERE u < 6",
           "UPDATE w SET u = u * 3 WHERE v % 4 = 0",
           "UPDATE w SET k = k || 'm' WHERE v = 17",
           "DELETE FROM t WHERE id % 3 = 0",
           "DELETE FROM w WHERE v % 5 = 2",
           "UPDATE t SET a = a + 3 WHERE id % 7 = 2",
       })
    pair.run(sql);
}

// SET lists over many rows, changed in their leaves or row by row: every
// value reads the row as it was (a swap, a column read by the value of
// another it writes), the rightmost of repeated assignments wins, columns
// left out keep their values, and a failing check stops the run. Rows of
// one leaf changed in place mix integers, reals and texts that outgrow their
// place (moving the leaf's heap) row after row.
TEST(DmlDifferential, SetListsReadTheRowAsItWas) {
  // NOT NULL on b and the limit on c are the two constraints that the statements below run into.
  Pair pair({"CREATE TABLE t(id INTEGER PRIMARY KEY, a INT, b TEXT NOT NULL, c REAL CHECK (c < 1000))"});
  std::string insert = "INSERT INTO t VALUES";
  // Each row can be worked out from its id: row 50 starts as a = 16, b = 'text50', c = 50.5.
  for (int id = 1; id <= 400; ++id)
    insert += std::string(id == 1 ? "" : ",") + "(" + std::to_string(id) + ", " + std::to_string(id % 17) + ", 'text" +
              std::to_string(id) + "', " + std::to_string(id) + ".5)";
  pair.run(insert);
  // The swap gives row 50 a = 50.5 and c = 16.0; assigning one after the other would leave both
  // columns equal. Row 3 gets b = 'text33' but a = 5, the length of the old 'text3'. In row 301,
  // where a is 12, the last of the three assignments alone counts and gives 24. The OR FAIL run
  // passes row 331 with 332.5 * 3 = 997.5 and stops at 332, where the product is 1000.5, so rows
  // 200 to 331 keep their new c.
  for (const char* sql : {
           "UPDATE t SET a = c, c = a WHERE id BETWEEN 50 AND 250",
           "UPDATE t SET b = b || a, a = length(b) WHERE id % 3 = 0",
           "UPDATE t SET a = 1, a = a + 5, a = a * 2 WHERE id > 300",
           "UPDATE t SET c = c + 1",
           "UPDATE t SET b = NULL WHERE id > 390",
           "UPDATE OR IGNORE t SET b = NULL WHERE id > 380",
           "UPDATE OR FAIL t SET c = c * 3 WHERE id BETWEEN 200 AND 400",
           "UPDATE t SET a = a WHERE id < 100 RETURNING id, a, b",
           "UPDATE t SET a = CASE WHEN id % 3 = 0 THEN a + 1 ELSE a END, "
           "b = CASE WHEN id % 3 = 1 THEN b || ' and a longer tail' ELSE b END, "
           "c = CASE WHEN id % 3 = 2 THEN c - 0.25 ELSE c END WHERE id BETWEEN 20 AND 260",
           "UPDATE t SET a = a + 100000 WHERE id BETWEEN 10 AND 270",
           "UPDATE t SET b = substr(b, 1, 3) WHERE id % 2 = 0",
       })
    pair.run(sql);
}

// Index entries of integers only, moved and removed many at a time: keys of
// one column and the rowid, of a descending column, of a column then a
// descending one, of three columns and the rowid, and of a UNIQUE column;
// values negative, repeated, at both ends of the 64-bit range and past 2^53
// where neighbours share a double; NULLs and reals in some rows, which the
// same writes carry too.
TEST(DmlDifferential, IntegerIndexEntriesWrittenInTreeOrder) {
  // The same column a leads four indexes with different directions and widths, so one change of a
  // has to move an entry in each of them.
  Pair pair({"CREATE TABLE t(id INTEGER PRIMARY KEY, a INT, b INT, c INT)", "CREATE INDEX ta ON t(a)",
             "CREATE INDEX tad ON t(a DESC)", "CREATE INDEX tabd ON t(a, b DESC)", "CREATE INDEX tabc ON t(a, b, c)",
             "CREATE UNIQUE INDEX tc ON t(c)", "CREATE TABLE w(k INT PRIMARY KEY, v INT) WITHOUT ROWID",
             "CREATE INDEX wv ON w(v DESC)"});
  // Kept as text because the values are pasted into SQL. 9007199254740993 is 2^53 + 1, which a
  // double cannot hold: it rounds to the neighbour 9007199254740992, so a comparison made through
  // doubles would take the two for equal.
  const std::vector<std::string> wide = {"9223372036854775807", "-9223372036854775808", "9007199254740993",
                                         "9007199254740992", "-9007199254740993", "0"};
  std::string t = "INSERT INTO t VALUES";
  std::string w = "INSERT INTO w VALUES";
  // All 900 rows of a table go in with a single statement, so one write brings the index entries
  // of every row.
  for (int id = 1; id <= 900; ++id) {
    const std::string sep = id == 1 ? "" : ",";
    // Every 50th row takes a value from the list: id 50 has index 1, the smallest integer, and id
    // 300 wraps round to index 0, the largest. The others run from -150 to 149, each value coming
    // back after 300 ids, so that equal keys are told apart by the columns after them or by the
    // rowid.
    const std::string a = id % 50 == 0 ? wide[static_cast<std::size_t>(id / 50) % wide.size()]
                                       : std::to_string((id * 37) % 300 - 150);
    // b has only the seven values from -3 to 3, besides a NULL in every 97th row, so pairs of a
    // and b repeat as well. The first row gets 11 % 7 - 3 = 1.
    const std::string b = id % 97 == 0 ? "NULL" : std::to_string((id * 11) % 7 - 3);
    // c is three times the id, which keeps it unique and leaves 3 with row 1 and 6 with row 2, the
    // two values that the failing updates below run into.
    t += sep + "(" + std::to_string(id) + ", " + a + ", " + b + ", " + std::to_string(id * 3) + ")";
    // The keys run from -1995 to 2500 in steps of 5, so they are unique and cover both signs.
    // Every 60th v comes from the list of wide values, the rest lie between -20 and 19.
    w += sep + "(" + std::to_string(id * 5 - 2000) + ", " + (id % 60 == 0 ? wide[static_cast<std::size_t>(id / 60) % wide.size()]
                                                                            : std::to_string(id % 40 - 20)) + ")";
  }
  pair.run(t);
  pair.run(w);
  // Adding 1 leaves out every 50th row, because the largest integer plus 1 no longer fits in 64
  // bits. The OR FAIL update gives row 600 the value 3 that row 1 holds, so rows 101 to 599 keep
  // their added 100000. In the next one row 700 asks for 6, held by row 2, and all rows go back to
  // what they were. Negating c cannot collide, since all values were positive and distinct.
  for (const char* sql : {
           "UPDATE t SET a = a + 1 WHERE id % 3 = 0 AND id % 50 <> 0",
           "UPDATE t SET b = -b WHERE id % 4 = 1",
           "UPDATE t SET a = -a WHERE id % 5 = 2",
           "UPDATE t SET a = 9007199254740993 - (id % 3) WHERE id % 7 = 0",
           "UPDATE t SET a = a + 0.5 WHERE id % 31 = 0",
           // A FAIL part way keeps the rows before it, a plain conflict undoes them.
           "UPDATE OR FAIL t SET c = CASE WHEN id = 600 THEN 3 ELSE c + 100000 END WHERE id > 100",
           "UPDATE t SET c = CASE WHEN id = 700 THEN 6 ELSE c + 200000 END WHERE id > 100",
           "UPDATE t SET c = -c WHERE id % 2 = 0",
           "DELETE FROM t WHERE id % 3 = 0",
           "DELETE FROM t WHERE a < 0 AND id % 2 = 1",
           "UPDATE w SET v = v - 1 WHERE k % 3 = 0",
           "UPDATE w SET v = -9223372036854775807 WHERE k % 11 = 1",
           "DELETE FROM w WHERE v % 4 = 1",
           "UPDATE t SET a = NULL WHERE id % 9 = 4",
           "DELETE FROM t WHERE id % 5 = 0",
       })
    pair.run(sql);
}

// UPDATE ... FROM keys its rows through a join.
TEST(DmlDifferential, UpdateFrom) {
  Pair pair({"CREATE TABLE t(id INTEGER PRIMARY KEY, v)", "CREATE TABLE s(id INTEGER PRIMARY KEY, w)"});
  // The first update sets rows 1 and 3 to 5 and 7 and leaves row 2 alone, as s has no partner for
  // it. The second joins only the row of s with w = 7, so it returns the single row (3, 14).
  for (const char* sql : {"INSERT INTO t VALUES(1, 1), (2, 2), (3, 3)", "INSERT INTO s VALUES(1, 5), (3, 7)",
                          "UPDATE t SET v = s.w FROM s WHERE s.id = t.id",
                          "UPDATE t SET v = v + s.w FROM s WHERE s.id = t.id AND s.w > 5 RETURNING id, v"})
    pair.run(sql);
}

// Random writes under every conflict action over a table with a unique, a
// partial unique and an expression index; every table and index compared
// after each statement.
TEST(DmlDifferential, RandomWrites) {
  // Without QV_SEED the seed is 25, so ordinary runs repeat the same statements. Text that is not
  // a number gives seed 0, as strtoul returns 0 for it.
  const char* env = std::getenv("QV_SEED");
  const unsigned seed = env ? static_cast<unsigned>(std::strtoul(env, nullptr, 10)) : 25u;
  // QV_LONG only has to be set: its value is not looked at, so even 0 asks for the 2000 rounds.
  const int rounds = std::getenv("QV_LONG") ? 2000 : 250;
  // Printed at the start, so the seed is known even when the run crashes before a failure can be
  // reported.
  std::printf("DmlDifferential.RandomWrites seed %u (QV_SEED to vary)\n", seed);
  SCOPED_TRACE("seed " + std::to_string(seed));
  // A NULL for b turns into 'd' under a plain INSERT, while an OR clause in the statement takes
  // precedence over the column's own action. The partial index tc covers the numbers above 5 and
  // also all texts, because SQLite orders text after numbers; NULL and the numbers up to 5 may
  // repeat in c.
  Pair pair({"CREATE TABLE t(id INTEGER PRIMARY KEY, a INT, b TEXT NOT NULL ON CONFLICT REPLACE DEFAULT 'd', c)",
             "CREATE UNIQUE INDEX ta ON t(a)", "CREATE UNIQUE INDEX tc ON t(c) WHERE c > 5",
             "CREATE INDEX tx ON t(a - c)", "CREATE INDEX tb ON t(b, a)"});
  std::mt19937 random(seed);
  // Gives a number from 0 to n - 1, so n must be above 0. The cast keeps the remainder unsigned,
  // so the result cannot be negative.
  auto pick = [&](int n) { return static_cast<int>(random() % static_cast<unsigned>(n)); };
  // Two thirds of the values are numbers from 0 to 11, one sixth is NULL and one sixth is a letter
  // from a to d. The small range is what makes the unique indexes collide often.
  auto value = [&]() -> std::string {
    switch (pick(6)) {
      case 0: return "NULL";
      case 1: return "'" + std::string(1, static_cast<char>('a' + pick(4))) + "'";
      default: return std::to_string(pick(12));
    }
  };
  // Each action ends in a space so that it can be placed straight before the next word; the empty
  // one gives the plain statement. The number of entries has to match the pick(6) below.
  const char* actions[] = {"", "OR ROLLBACK ", "OR ABORT ", "OR FAIL ", "OR IGNORE ", "OR REPLACE "};
  // Stops at the first failure: once the two sides differ, later statements would mostly report
  // the same difference again.
  for (int i = 0; i < rounds && !::testing::Test::HasFailure(); ++i) {
    std::string sql;
    const std::string action = actions[pick(6)];
    // Two cases in five insert, two update and one deletes, so the table tends to keep rows for
    // the next statements to conflict with.
    switch (pick(5)) {
      case 0:
      case 1: {
        sql = "INSERT " + action + "INTO t VALUES";
        const int n = 1 + pick(3);
        // One id in three is always NULL, which lets the engine choose the rowid. The others come
        // from value(), so an id can also be a letter, which an INTEGER PRIMARY KEY refuses; that
        // error is compared as well.
        for (int r = 0; r < n; ++r)
          sql += std::string(r ? ", " : "") + "(" + (pick(3) ? value() : "NULL") + ", " + value() + ", " + value() +
                 ", " + value() + ")";
        // The clause handles conflicts on a alone. A clash on the id or on the partial index still
        // falls to the statement's action, and the new c that the update sets can itself clash in
        // tc.
        if (pick(4) == 0) sql += " ON CONFLICT(a) DO UPDATE SET c = excluded.c";
        if (pick(3) == 0) sql += " RETURNING id, a, b, c";
        break;
      }
      case 2:
      case 3:
        // Setting a to one number under id > n gives several rows the same value, so the second
        // such row conflicts in ta; how much of the update remains then depends on the action.
        sql = "UPDATE " + action + "t SET " + (pick(2) ? "a = " + value() : "c = c + 1") +
              (pick(2) ? ", b = " + value() : "") + " WHERE id " + (pick(2) ? "> " : "= ") + std::to_string(pick(12));
        if (pick(3) == 0) sql += " RETURNING a, b, c";
        break;
      default:
        // SQL has no conflict action for DELETE, so the one picked above goes unused here. When
        // the column is a, at most one row matches, since ta is unique.
        sql = "DELETE FROM t WHERE " + std::string(pick(2) ? "a = " : "id < ") + std::to_string(pick(12));
        break;
    }
    pair.run(sql);
  }
}

}  // namespace
}  // namespace qv::exec
