// Joined rows gathered column by column, against SQLite 3.53.2 over the same
// rows: joins by row id whose outer values are of every type (the row id's
// equality is not tested again after the seek), LEFT joins whose
// NULL-extended rows run past one batch, joins of three tables grouped on a
// text column under NOCASE and on a column of mixed types, joins that read
// only some of the inner table's columns, joins through a secondary index,
// and hash joins of every kind.
//
// Deliberate differences: none over these statements.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "base/testing/sqlite_oracle.h"
#include "exec/testing/oracle_pair.h"

namespace qv::exec {
namespace {

using oracle::Cell;

constexpr std::int64_t kRows = 3000;

// Values of every type, the text ones in a few spellings.
Cell mixed(std::int64_t i) {
  switch (i % 7) {
    case 0: return Cell::null();
    case 1: return Cell::of_integer(i % 50);
    case 2: return Cell::of_real(static_cast<double>(i % 50) + (i % 2 ? 0.5 : 0.0));
    case 3: return Cell::of_text(std::to_string(i % 50));
    case 4: return Cell::of_blob(std::string(1, static_cast<char>('0' + i % 10)));
    case 5: return Cell::of_text(i % 3 ? "Beta" : "beta");
    default: return Cell::of_integer(i % 50);
  }
}

testing::OraclePair& loaded() {
  static testing::OraclePair* db = [] {
    auto* pair = new testing::OraclePair({"CREATE TABLE t(id INTEGER PRIMARY KEY, a TEXT, b TEXT COLLATE NOCASE, c REAL, d)",
                                          "CREATE INDEX t_a ON t(a)", "CREATE TABLE k(id INTEGER PRIMARY KEY, v)"});
    for (std::int64_t i = 1; i <= kRows; ++i) {
      const std::string spelled[] = {"alpha", "Alpha", "ALPHA", "gamma", "Gamma", "delta"};
      pair->insert("t", {Cell::of_integer(i), Cell::of_text("a" + std::to_string(i * 7919 % 97)),
                         Cell::of_text(spelled[i * 31 % 6] + std::to_string(i % 5)),
                         i % 11 == 0 ? Cell::null() : Cell::of_real(static_cast<double>(i % 101) / 4.0), mixed(i)});
    }
    // Outer values a row id is sought by: integers, texts and reals that are
    // or look like one, values that are not, and the ends of the integers.
    const std::vector<Cell> odd{Cell::of_integer(3),          Cell::of_text("3"),
                                Cell::of_text(" 3"),          Cell::of_text("3.0"),
                                Cell::of_text("3e0"),         Cell::of_real(3.0),
                                Cell::of_real(3.5),           Cell::of_blob("3"),
                                Cell::null(),                 Cell::of_real(1e20),
                                Cell::of_real(-9223372036854775808.0), Cell::of_integer(9223372036854775807),
                                Cell::of_text(" 7 "),         Cell::of_text("abc"),
                                Cell::of_integer(-1),         Cell::of_integer(0),
                                Cell::of_integer(kRows),      Cell::of_integer(kRows + 1),
                                Cell::of_text("a5")};
    std::int64_t id = 1;
    for (const Cell& v : odd) pair->insert("k", {Cell::of_integer(id++), v});
    for (std::int64_t i = 0; i < 2500; ++i) pair->insert("k", {Cell::of_integer(id++), Cell::of_integer(i * 37 % (kRows + 200))});
    return pair;
  }();
  return *db;
}

struct Case {
  const char* sql;
  bool ordered = false;
};

void check_all(const std::vector<Case>& cases) {
  testing::OraclePair& db = loaded();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    db.check(c.sql, c.ordered);
  }
}

TEST(JoinedColumnsDifferential, RowidJoinsByValuesOfEveryType) {
  check_all({
      {"SELECT k.id, t.id, t.a, t.d FROM k JOIN t ON t.id = k.v"},
      {"SELECT k.id, t.c FROM k JOIN t ON t.rowid = k.v"},
      {"SELECT k.id, t.id FROM k JOIN t ON k.v = t.id WHERE k.id < 40"},
      {"SELECT k.id, t.id, t.b FROM k LEFT JOIN t ON t.id = k.v ORDER BY k.id", true},
      {"SELECT k.id, t.id FROM k JOIN t ON t.id = k.v + 0"},
      {"SELECT k.id, t.id FROM k JOIN t ON t.id = CAST(k.v AS INTEGER)"},
      {"SELECT count(*), sum(t.c) FROM k JOIN t ON t.id = k.v || ''"},
  });
}

TEST(JoinedColumnsDifferential, LeftJoinsPastOneBatch) {
  check_all({
      {"SELECT x.id, y.id, y.a, y.d FROM t AS x LEFT JOIN t AS y ON y.id = x.id * 2 ORDER BY x.id", true},
      {"SELECT x.id, y.c FROM t AS x LEFT JOIN t AS y ON y.id = x.id + 2990 ORDER BY x.id DESC", true},
      {"SELECT x.id, y.id FROM t AS x LEFT JOIN t AS y ON y.a = x.b ORDER BY x.id", true},
      {"SELECT count(*), count(y.id), sum(y.c), max(y.d) FROM t AS x LEFT JOIN t AS y ON y.id = x.id * 3"},
  });
}

TEST(JoinedColumnsDifferential, ThreeTablesGroupedByTextAndMixedColumns) {
  check_all({
      {"SELECT lower(x.b), count(*), sum(z.c), total(y.c) FROM t AS x JOIN t AS y ON y.id = x.id + 1 "
       "JOIN t AS z ON z.id = y.id + 1 WHERE x.id % 3 = 0 GROUP BY x.b ORDER BY 1",
       true},
      // Which of the equal keys 6 and 6.0 stands for its group is the order's: only what the group adds up is compared.
      {"SELECT total(x.d), count(*), sum(z.c), min(typeof(y.d)), total(y.d), max(z.a) FROM t AS x "
       "JOIN t AS y ON y.id = x.id + 1 JOIN t AS z ON z.id = y.id + 1 GROUP BY x.d"},
      {"SELECT y.d, count(z.d), group_concat(z.id) FROM t AS x JOIN t AS y ON y.id = x.id JOIN t AS z ON z.id = y.id "
       "WHERE x.id < 200 GROUP BY y.d"},
      {"SELECT upper(z.b), count(*), avg(x.c) FROM t AS x JOIN t AS y ON y.id = x.id + 1 JOIN t AS z ON z.id = y.id - 2 "
       "GROUP BY z.b COLLATE NOCASE ORDER BY 1",
       true},
      {"SELECT x.a, count(*) FROM t AS x JOIN t AS y ON y.id = x.id + 1 GROUP BY x.a HAVING sum(y.c) > 100"},
  });
}

TEST(JoinedColumnsDifferential, JoinsReadingSomeColumns) {
  check_all({
      {"SELECT y.c FROM t AS x JOIN t AS y ON y.id = x.id + 1 WHERE y.a > 'a5' ORDER BY y.c, y.id", true},
      {"SELECT y.* FROM t AS x JOIN t AS y ON y.id = x.id + 1 WHERE x.id % 100 = 0"},
      {"SELECT x.id, y.d FROM t AS x JOIN t AS y ON y.id = x.id WHERE y.b = 'ALPHA1'"},
      {"SELECT k.id, t.c, t.d FROM k JOIN t ON t.a = k.v"},
      {"SELECT k.id, t.id FROM k JOIN t ON t.a = 'a' || (k.v % 97) WHERE k.id < 300"},
      {"SELECT k.id, (SELECT count(*) FROM t AS u WHERE u.id = t.id + 1) FROM k JOIN t ON t.id = k.v WHERE k.id < 100"},
  });
}

TEST(JoinedColumnsDifferential, HashJoinsOfEveryKind) {
  check_all({
      {"SELECT k.id, t.id FROM k JOIN t ON t.d = k.v"},
      {"SELECT k.id, t.id FROM k LEFT JOIN t ON t.d = k.v"},
      {"SELECT k.id, t.id FROM k RIGHT JOIN t ON t.d = k.v"},
      {"SELECT k.id, t.id, t.d FROM k FULL JOIN t ON t.d = k.v"},
      {"SELECT t.d, count(*), sum(k.id) FROM k JOIN t ON t.c = k.v GROUP BY t.d"},
  });
}

}  // namespace
}  // namespace qv::exec
