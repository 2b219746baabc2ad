// The names of result columns beside SQLite's: stars over tables, joins
// whose USING or NATURAL columns merge, views, subqueries and common table
// expressions; aliases, written spellings and expressions named by their
// text. Each statement's rows are compared too.

#include <gtest/gtest.h>

#include "engine/tests/engine_pair.h"

namespace qv::engine {
namespace {

using testing::EnginePair;

// Builds one small schema through the engine pair, then puts a list of SELECTs to it and expects
// the pair to agree on each. The script has to run first, since the SELECTs read the tables and
// views it creates. They write nothing, so their order is free and a new one can go anywhere in
// the list.
TEST(ResultColumnNamesDifferential, StarsAliasesJoinsViewsAndSubqueries) {
  EnginePair pair = testing::memory_pair();
  // The b values overlap only in part: 10 and 20 are in both tables, 30 only in t and 99 only in
  // u. LEFT, RIGHT and FULL joins on b so each have an unmatched row to fill with NULLs.
  testing::run_script(pair, {
      "CREATE TABLE t(a INTEGER PRIMARY KEY, b INT, c TEXT)",
      "CREATE TABLE u(k INT, b INT, note TEXT)",
      "INSERT INTO t VALUES (1, 10, 'x'), (2, 20, 'y'), (3, 30, NULL)",
      "INSERT INTO u VALUES (1, 10, 'p'), (3, 99, 'q'), (7, 20, 'r')",
      "CREATE VIEW v AS SELECT a, b AS bb, c || '!' FROM t",
      "CREATE VIEW vc(x, y) AS SELECT a, b FROM t",
      "CREATE INDEX tb ON t(b)",
  });
  // Under FULL JOIN the merged b takes whichever side is present: a = 3 gives b 30, t.b 30, u.b
  // NULL, while k = 3 gives 99, NULL, 99. The SELECT of b alone has no ORDER BY, but b rises with
  // a, so walking tb or the table yields 10, 20, 30.
  const char* const statements[] = {
      "SELECT * FROM t ORDER BY a",
      "SELECT t.* FROM t ORDER BY a",
      "SELECT a, b, c FROM t ORDER BY a",
      "SELECT A, B AS Bee, t.c FROM t ORDER BY 1",
      "SELECT T.A, \"b\", [c] FROM t AS T ORDER BY 1",
      "SELECT a AS x, b \"y\", c z FROM t ORDER BY a",
      "SELECT a+1 , b || 'x'  , -c, 'lit', 2 * (a) FROM t ORDER BY a",
      "SELECT rowid, oid, _rowid_, a FROM t ORDER BY a",
      "SELECT c COLLATE nocase, b FROM t ORDER BY a",
      "SELECT *, a FROM t ORDER BY a",
      "SELECT b FROM t",
      "SELECT a, b FROM t ORDER BY b",
      "SELECT * FROM t JOIN u ON u.k = t.a ORDER BY t.a",
      "SELECT * FROM t JOIN u USING (b) ORDER BY t.a",
      "SELECT * FROM t NATURAL JOIN u ORDER BY t.a",
      "SELECT * FROM t LEFT JOIN u USING (b) ORDER BY t.a",
      "SELECT * FROM u LEFT JOIN t USING (b) ORDER BY u.k",
      "SELECT * FROM t RIGHT JOIN u USING (b) ORDER BY u.k",
      "SELECT * FROM t FULL JOIN u USING (b) ORDER BY u.k, t.a",
      "SELECT b, t.b, u.b FROM t FULL JOIN u USING (b) ORDER BY u.k, t.a",
      "SELECT t.*, u.* FROM t JOIN u USING (b) ORDER BY t.a",
      "SELECT u.*, t.c FROM t JOIN u USING (b) ORDER BY t.a",
      "SELECT * FROM v ORDER BY a",
      "SELECT v.bb, a FROM v ORDER BY a",
      "SELECT * FROM vc ORDER BY x",
      "SELECT vc.* FROM vc JOIN t ON t.a = vc.x ORDER BY x",
      "SELECT * FROM (SELECT a, b AS z FROM t) AS s ORDER BY a",
      "SELECT s.z FROM (SELECT a, b AS z FROM t) s ORDER BY 1",
      "SELECT * FROM (SELECT a, a FROM t) ORDER BY 1",
      "SELECT * FROM (SELECT b + 1, c FROM t) ORDER BY 1",
      "WITH w(x) AS (SELECT a FROM t) SELECT * FROM w ORDER BY x",
      "WITH w AS (SELECT a, c AS cc FROM t) SELECT w.*, cc FROM w ORDER BY a",
      "SELECT (SELECT max(a) FROM t) AS m, count(*) FROM t",
      "SELECT a, (SELECT note FROM u WHERE u.k = t.a) FROM t ORDER BY a",
      "SELECT count(*), max(b) FROM t",
      "SELECT * FROM t WHERE a IN (SELECT k FROM u) ORDER BY a",
  };
  // EXPECT rather than ASSERT, so one mismatch doesn't hide later ones; the streamed text tells
  // which statement differed.
  for (const char* sql : statements) EXPECT_TRUE(pair.same(sql)) << sql;
}

}  // namespace
}  // namespace qv::engine
