// Small scripts, each from a class of wrong results a random differential
// found, run through the engine and through SQLite: rows, change counts and
// error texts must agree after every statement.

#include <gtest/gtest.h>

#include <string>

#include "engine/tests/engine_pair.h"

namespace qv::engine {
namespace {

using testing::memory_pair;
using testing::run_script;

// An integer-affinity key of a WITHOUT ROWID table also holds text, reals
// and blobs: they must be found, kept unique and moved like integers, in a
// tree deep enough to have interior keys.
TEST(ResultRegressions, WithoutRowidIntegerKeyHoldsEveryClass) {
  testing::EnginePair pair = memory_pair();
  ASSERT_TRUE(pair.same("CREATE TABLE t(pk INTEGER PRIMARY KEY, c0) WITHOUT ROWID"));
  ASSERT_TRUE(pair.same("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 3000) "
                        "INSERT INTO t SELECT CASE i % 4 WHEN 0 THEN i WHEN 1 THEN 't' || i WHEN 2 THEN i + 0.5 "
                        "ELSE CAST('b' || i AS BLOB) END, i FROM n"));
  run_script(pair, {
                       "INSERT INTO t VALUES('t1', 0)",
                       "INSERT INTO t VALUES(2.5, 0)",
                       "INSERT INTO t VALUES(x'6233', 0)",
                       "INSERT INTO t VALUES('b', 1)",
                       "INSERT INTO t VALUES('b', 2)",
                       "SELECT * FROM t WHERE pk IN ('t1', 't2001', 2.5, 1000, x'6233', 'b')",
                       "UPDATE t SET c0 = c0 + 1 WHERE c0 % 7 = 0",
                       "SELECT changes()",
                       "DELETE FROM t WHERE pk = 't2001' OR pk = 1002.5",
                       "SELECT changes()",
                       "UPDATE t SET pk = 1e308 WHERE pk IN ('b', 't5')",
                       "SELECT count(*), sum(c0), min(pk), max(pk) FROM t",
                       "SELECT pk FROM t WHERE pk > 2990 AND pk < 't'",
                   });
}

}  // namespace
}  // namespace qv::engine
