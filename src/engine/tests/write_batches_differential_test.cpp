// UPDATE and DELETE over many rows compared with SQLite where the writes go
// leaf by leaf: index entries taken out and put in a leaf at a time (leaves
// that grow and split, shrink, or are emptied), keys that move into the gaps
// between their neighbours, rollback of such a statement and of a
// savepoint, a FAIL half way, conflicts on a UNIQUE index under REPLACE and
// IGNORE, moving rowids, a trigger reading the table through an index
// mid-statement, and RETURNING. After every write each index is read back
// through itself and the table in rowid order.
//
// Deliberate differences: none in what is compared here.

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "engine/tests/engine_pair.h"

namespace qv::engine {
namespace {

using testing::EnginePair;
using testing::memory_pair;

// The table's rows and every index's entries, each read through the index.
void same_everywhere(EnginePair& pair) {
  for (const char* sql : {
           "SELECT * FROM t ORDER BY id",
           "SELECT a, id FROM t INDEXED BY ta ORDER BY a, id",
           "SELECT b, id FROM t INDEXED BY tb WHERE b IS NOT NULL ORDER BY b COLLATE NOCASE, id",
           "SELECT b, a, id FROM t INDEXED BY tbd WHERE b IS NOT NULL ORDER BY b DESC, a, id",
           "SELECT a, id FROM t INDEXED BY tpart WHERE d % 2 = 0 AND a IS NOT NULL ORDER BY a, id",
           "SELECT c, id FROM t INDEXED BY tc WHERE c IS NOT NULL ORDER BY c",
           "SELECT d, id FROM t INDEXED BY td WHERE d IS NOT NULL ORDER BY d, id",
           "SELECT count(*), sum(a), sum(length(b)), sum(c), sum(d) FROM t",
           "SELECT * FROM log ORDER BY rowid",
       })
    EXPECT_TRUE(pair.same(sql)) << sql;
}

TEST(WriteBatchesDifferential, IndexEntriesMovedLeafByLeaf) {
  EnginePair pair = memory_pair();
  for (const char* sql : {
           "CREATE TABLE t(id INTEGER PRIMARY KEY, a INT, b TEXT, c INT, d INT CHECK (d < 20000))",
           "CREATE INDEX ta ON t(a)",
           "CREATE INDEX tb ON t(b COLLATE NOCASE)",
           "CREATE INDEX tbd ON t(b DESC, a)",
           "CREATE INDEX tpart ON t(a) WHERE d % 2 = 0",
           "CREATE UNIQUE INDEX tc ON t(c)",
           "CREATE INDEX td ON t(d)",
           "CREATE TABLE log(id, n, s)",
           "WITH RECURSIVE s(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM s WHERE i < 6000) "
           "INSERT INTO t SELECT i, i * 2, CASE i % 2 WHEN 0 THEN 'name' ELSE 'NAME' END || (i * 7 % 1000), i * 3, "
           "i FROM s",
       })
    ASSERT_TRUE(pair.same(sql)) << sql;
  same_everywhere(pair);
  for (const char* sql : {
           // Keys that move into the gap after their own.
           "UPDATE t SET a = a + 1 WHERE id % 10 = 0",
           // Entries that grow until their leaves split, then shrink again.
           "UPDATE t SET b = b || 'xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx' WHERE id % 2 = 0",
           "UPDATE t SET b = substr(b, 1, 3) WHERE id % 3 = 0",
           // Entries leaving whole leaves for the far end, then the front.
           "UPDATE t SET a = a + 100000 WHERE id BETWEEN 1000 AND 3000",
           "UPDATE t SET a = -a WHERE id > 4000",
           "UPDATE t SET a = NULL WHERE id % 13 = 0",
           "UPDATE t SET a = id * 2, b = NULL WHERE id % 13 = 0",
           // Rows joining and leaving the partial index.
           "UPDATE t SET d = d + 1 WHERE id % 4 < 2",
           // Undone whole, then from a savepoint.
           "BEGIN",
           "UPDATE t SET a = a + 7, b = b || 'y' WHERE id % 3 = 1",
           "SELECT a, id FROM t INDEXED BY ta WHERE a BETWEEN 100 AND 400 ORDER BY a, id",
           "ROLLBACK",
           "BEGIN",
           "UPDATE t SET a = a * 3 WHERE id % 5 = 2",
           "SAVEPOINT s",
           "UPDATE t SET a = a + 1, b = upper(b) WHERE id % 2 = 1",
           "DELETE FROM t WHERE id % 11 = 0",
           "ROLLBACK TO s",
           "RELEASE s",
           "COMMIT",
           // A FAIL half way keeps the rows and entries changed before it.
           "UPDATE OR FAIL t SET d = d + 15000, a = a + 1 WHERE id % 2 = 0",
           "UPDATE t SET d = id WHERE d >= 15000",
           // The new value another row holds in the UNIQUE index.
           "UPDATE OR IGNORE t SET c = c + 3, a = a + 2 WHERE id % 5 = 0",
           "UPDATE OR REPLACE t SET c = c + 3, a = a + 2 WHERE id % 7 = 0",
           // Row 5503 takes the value row 5504 holds: the rows before it stay changed.
           "UPDATE OR FAIL t SET c = CASE id WHEN 5503 THEN 16512 ELSE c + 1 END, a = a - 2 "
           "WHERE id > 5000 AND id % 2 = 1",
           "SELECT id, c FROM t WHERE id BETWEEN 5495 AND 5510 ORDER BY id",
           // Rows that move their rowid, with the entries that name it.
           "UPDATE t SET id = id + 100000, a = a + 1 WHERE id % 9 = 0",
           "UPDATE t SET a = a + 1 WHERE id % 10 = 5 RETURNING id, a, b",
           "DELETE FROM t WHERE id % 3 = 0",
           "DELETE FROM t WHERE a < 0 RETURNING id",
           "UPDATE t SET a = a + 1 WHERE id % 10 = 1",
       }) {
    SCOPED_TRACE(sql);
    // RETURNING rows come in the order the rows are written, which SQLite leaves open.
    EXPECT_TRUE(pair.same(sql, std::string_view(sql).find("RETURNING") == std::string_view::npos)) << sql;
    same_everywhere(pair);
  }
  // A trigger that reads the table through an index after every row it sees.
  for (const char* sql : {
           "CREATE TRIGGER after_update AFTER UPDATE OF a ON t WHEN NEW.id % 500 = 1 BEGIN "
           "INSERT INTO log SELECT NEW.id, count(*), sum(a) FROM t INDEXED BY ta WHERE a > NEW.a; END",
           "UPDATE t SET a = a + 5 WHERE id % 10 = 1",
           "CREATE TRIGGER after_delete AFTER DELETE ON t WHEN OLD.id % 700 = 2 BEGIN "
           "INSERT INTO log SELECT OLD.id, count(*), sum(a) FROM t INDEXED BY ta WHERE a < OLD.a; END",
           "DELETE FROM t WHERE id % 5 = 2",
       }) {
    SCOPED_TRACE(sql);
    EXPECT_TRUE(pair.same(sql)) << sql;
    same_everywhere(pair);
  }
}

// DELETEs over tables whose indexes key plain columns (the removed rows'
// entries read only those columns), then with indexes on an expression and a
// stored generated column (entries that read the whole row), and over a
// WITHOUT ROWID table; every index read back through itself after each.
TEST(WriteBatchesDifferential, DeletesReadTheColumnsTheirEntriesHold) {
  EnginePair pair = memory_pair();
  auto same_indexes = [&](bool generated) {
    std::vector<std::string> reads = {
        "SELECT id, a, b, c, h FROM p ORDER BY id",
        "SELECT a, id FROM p INDEXED BY pa ORDER BY a, id",
        "SELECT b, a, id FROM p INDEXED BY pb WHERE b IS NOT NULL ORDER BY b COLLATE NOCASE, a DESC, id",
        "SELECT * FROM w ORDER BY k",
        "SELECT v, k FROM w INDEXED BY wv ORDER BY v, k",
    };
    if (generated) {
      reads.push_back("SELECT a + length(b), id FROM p INDEXED BY pe ORDER BY a + length(b), id");
      reads.push_back("SELECT h, id FROM p INDEXED BY ph WHERE h IS NOT NULL ORDER BY h, id");
    }
    for (const std::string& sql : reads) EXPECT_TRUE(pair.same(sql)) << sql;
  };
  for (const char* sql : {
           "CREATE TABLE p(id INTEGER PRIMARY KEY, a INT, b TEXT, c TEXT, g INT AS (a * 2) VIRTUAL, "
           "h TEXT AS (upper(b)) STORED)",
           "CREATE INDEX pa ON p(a)",
           "CREATE INDEX pb ON p(b COLLATE NOCASE, a DESC)",
           "CREATE TABLE w(k TEXT PRIMARY KEY, v INT, x TEXT) WITHOUT ROWID",
           "CREATE INDEX wv ON w(v)",
           "WITH RECURSIVE s(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM s WHERE i < 4000) "
           "INSERT INTO p(id, a, b, c) SELECT i, i * 7 % 501, 'b' || (i % 97), 'long text ' || i FROM s",
           "INSERT INTO w SELECT 'k' || id, a, c FROM p",
       })
    ASSERT_TRUE(pair.same(sql)) << sql;
  same_indexes(false);
  for (const char* sql : {"DELETE FROM p WHERE id % 3 = 0", "DELETE FROM w WHERE v % 4 = 1",
                          "DELETE FROM p WHERE b < 'b3'"}) {
    EXPECT_TRUE(pair.same(sql)) << sql;
    same_indexes(false);
  }
  ASSERT_TRUE(pair.same("CREATE INDEX pe ON p(a + length(b))"));
  ASSERT_TRUE(pair.same("CREATE INDEX ph ON p(h)"));
  for (const char* sql : {"DELETE FROM p WHERE id % 5 = 1", "DELETE FROM p WHERE a % 3 = 2"}) {
    EXPECT_TRUE(pair.same(sql)) << sql;
    same_indexes(true);
  }
}

}  // namespace
}  // namespace qv::engine
