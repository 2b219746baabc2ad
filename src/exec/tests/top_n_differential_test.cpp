// ORDER BY with a LIMIT keeps only the best rows: over keys of mixed types
// (integers and reals that compare equal, texts, blobs, NaN-free reals,
// NULLs), both directions, either NULL placement, the built-in collations
// and many ties, the rows and their order agree with SQLite's, ties leaving
// in the order the rows were read.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "base/testing/sqlite_oracle.h"
#include "exec/testing/oracle_pair.h"

namespace qv::exec {
namespace {

// A value of a column without affinity: few distinct ones, so that ties abound.
oracle::Cell mixed_value(std::mt19937_64& rng) {
  static const char* kTexts[] = {"a", "A", "a ", "b", "B ", "10", "9", "", "ab"};
  switch (rng() % 6) {
    case 0: return oracle::Cell::null();
    case 1: return oracle::Cell::of_integer(static_cast<std::int64_t>(rng() % 7) - 3);
    case 2: return oracle::Cell::of_real(static_cast<double>(static_cast<int>(rng() % 7) - 3) / 2.0);
    case 3: return oracle::Cell::of_blob(std::string(1, static_cast<char>(rng() % 3)));
    default: return oracle::Cell::of_text(kTexts[rng() % std::size(kTexts)]);
  }
}

oracle::Cell text_value(std::mt19937_64& rng) {
  static const char* kTexts[] = {"x", "X", "x  ", "xy", "Xy ", "y", "Y", "abc", "ABC", "abc "};
  return rng() % 8 == 0 ? oracle::Cell::null() : oracle::Cell::of_text(kTexts[rng() % std::size(kTexts)]);
}

TEST(TopNDifferential, KeptRowsAndTheirOrderAgree) {
  testing::OraclePair db({"CREATE TABLE t(id INTEGER PRIMARY KEY, a, b TEXT COLLATE NOCASE, c REAL, d INTEGER)"});
  std::mt19937_64 rng(2024);
  for (int id = 1; id <= 3000; ++id) {
    const oracle::Cell c = rng() % 9 == 0 ? oracle::Cell::null()
                                          : oracle::Cell::of_real(static_cast<double>(rng() % 40) / 4.0);
    db.insert("t", {oracle::Cell::of_integer(id), mixed_value(rng), text_value(rng), c,
                    oracle::Cell::of_integer(static_cast<std::int64_t>(rng() % 3))});
  }
  const char* queries[] = {
      "SELECT id, a FROM t ORDER BY a LIMIT 25",
      "SELECT id, a FROM t ORDER BY a DESC LIMIT 25",
      "SELECT id, a FROM t ORDER BY a NULLS LAST LIMIT 40 OFFSET 10",
      "SELECT id, a FROM t ORDER BY a DESC NULLS FIRST LIMIT 30 OFFSET 700",
      "SELECT id, a FROM t ORDER BY a LIMIT 1",
      "SELECT id, b FROM t ORDER BY b LIMIT 20",
      "SELECT id, b FROM t ORDER BY b DESC NULLS FIRST LIMIT 20 OFFSET 2",
      "SELECT id, b FROM t ORDER BY b COLLATE BINARY DESC LIMIT 20",
      "SELECT id, b FROM t ORDER BY b COLLATE RTRIM LIMIT 20 OFFSET 5",
      "SELECT id, a FROM t ORDER BY a COLLATE NOCASE DESC LIMIT 33",
      "SELECT id, c, b FROM t ORDER BY c, b DESC LIMIT 50",
      "SELECT id, c, a FROM t ORDER BY c DESC NULLS LAST, a LIMIT 45 OFFSET 1",
      "SELECT * FROM t ORDER BY d LIMIT 7 OFFSET 3",
      "SELECT * FROM t ORDER BY d DESC, b COLLATE RTRIM, a DESC LIMIT 60",
      "SELECT id FROM t WHERE id % 3 = 0 ORDER BY a DESC, c LIMIT 15",
      "SELECT id, b FROM t WHERE id < 50 ORDER BY b LIMIT 100",
      "SELECT id, abs(c) FROM t ORDER BY abs(c) DESC LIMIT 9",
      "SELECT id, length(b) AS n FROM t ORDER BY n, 1 DESC LIMIT 12",
      "SELECT a, count(*) FROM t GROUP BY a ORDER BY 2 DESC LIMIT 4",
  };
  for (const char* sql : queries) db.check(sql, true);
}

}  // namespace
}  // namespace qv::exec
