// Virtual generated columns read, filtered, joined, sorted and indexed,
// compared with SQLite: the value under the column's affinity and collation,
// NULL on the empty side of an outer join (whatever the expression makes of
// NULL columns), columns made from other generated columns, WITHOUT ROWID
// tables, and an index on a virtual column kept through later writes.
//
// Deliberate differences: SQLite hands out a REAL generated column's
// integral values as integers after a sort (ORDER BY); ours stay real, as
// they are without the sort. No case below sorts rows holding one.

#include <gtest/gtest.h>

#include "engine/tests/engine_pair.h"

namespace qv::engine {
namespace {

using testing::EnginePair;
using testing::memory_pair;
using testing::run_script;

TEST(GeneratedColumnsDifferential, VirtualColumnsReadAsTheirExpressionOverTheRow) {
  EnginePair pair = memory_pair();
  run_script(pair, {
      "CREATE TABLE t(id INTEGER PRIMARY KEY, a INT, b INT AS (a * 2), c TEXT AS (coalesce(a, 'none') || 'x'), "
      "d REAL AS (a + 1), e AS (upper(c)) STORED, f TEXT COLLATE NOCASE AS (c || b) VIRTUAL, n AS (b + 1))",
      "INSERT INTO t(id, a) VALUES(1, 1), (2, 2), (3, NULL), (4, '7'), (5, 'x7'), (6, 2.5)",
      "SELECT * FROM t",
      "SELECT b, typeof(b), c, d, typeof(d), f, n, typeof(n) FROM t",
      "SELECT id FROM t WHERE b > 2",
      "SELECT id FROM t WHERE f = '1X2'",
      "SELECT id, b FROM t ORDER BY b DESC, id",
      "SELECT f, count(*) FROM t GROUP BY f ORDER BY f",
      "SELECT id FROM t WHERE c LIKE 'n%'",
      "CREATE TABLE u(k INTEGER PRIMARY KEY)",
      "INSERT INTO u VALUES(1), (3), (9)",
      "SELECT u.k, t.id, t.b, t.c, t.f FROM u LEFT JOIN t ON t.id = u.k ORDER BY u.k",
      "SELECT u.k, t.c FROM u LEFT JOIN t ON t.a = u.k AND t.c <> 'none' ORDER BY u.k",
      "UPDATE t SET a = 10 WHERE b = 4",
      "DELETE FROM t WHERE c = 'nonex'",
      "SELECT * FROM t",
      "SELECT id, b FROM t WHERE id IN (SELECT k FROM u) ORDER BY id",
  });
}

TEST(GeneratedColumnsDifferential, WithoutRowidTablesAndIndexesOnVirtualColumns) {
  EnginePair pair = memory_pair();
  run_script(pair, {
      "CREATE TABLE w(id TEXT PRIMARY KEY, v INT, g AS (v * 10), h AS (g + length(id))) WITHOUT ROWID",
      "INSERT INTO w VALUES('a', 1), ('bb', 2), ('c', NULL)",
      "SELECT * FROM w",
      "CREATE TABLE u(k INTEGER PRIMARY KEY)",
      "INSERT INTO u VALUES(1), (2), (5)",
      "SELECT u.k, w.g, w.h FROM u LEFT JOIN w ON w.v = u.k ORDER BY u.k",
      "CREATE TABLE t(id INTEGER PRIMARY KEY, a INT, b INT AS (a % 7))",
      "WITH RECURSIVE s(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM s WHERE i < 3000) "
      "INSERT INTO t(id, a) SELECT i, i * 3 FROM s",
      "CREATE INDEX tb ON t(b)",
      "CREATE INDEX wg ON w(g)",
      "INSERT INTO t(id, a) VALUES(5000, 6), (5001, NULL)",
      "UPDATE t SET a = a + 1 WHERE id % 5 = 0",
      "DELETE FROM t WHERE id % 11 = 0",
      "INSERT INTO w VALUES('d', 7)",
      "SELECT count(*), sum(id) FROM t WHERE b = 6",
      "SELECT id FROM t INDEXED BY tb WHERE b = 0 AND id > 2900 ORDER BY id",
      "SELECT b, count(*) FROM t INDEXED BY tb WHERE b IS NOT NULL GROUP BY b ORDER BY b",
      "SELECT id FROM w WHERE g = 70",
      "PRAGMA integrity_check",
  });
}

}  // namespace
}  // namespace qv::engine
