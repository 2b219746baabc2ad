// The join order of runs longer than the exhaustive search takes: a chain of
// tables, each reached from the one before it by its rowid and the first
// bound by a constant, listed in FROM in a shuffled order, starts at the
// constant and seeks every other table by its rowid, at every length.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "sql/plan/join_order.h"
#include "sql/tests/plan_support.h"

namespace qv::sql::testing {
namespace {

TEST(JoinPaths, LongChainsStartAtTheConstantAndSeekEachTableByRowid) {
  for (const int tables : {static_cast<int>(plan::kMaxSearchedRun) + 1, 24, 64}) {
    SCOPED_TRACE(tables);
    std::vector<std::string> creates;
    for (int t = 0; t < tables; ++t)
      creates.push_back("CREATE TABLE t" + std::to_string(t) + "(a INTEGER PRIMARY KEY, b INTEGER)");
    const StaticCatalog catalog = plan_catalog(creates);
    std::vector<int> from(static_cast<std::size_t>(tables));
    for (int t = 0; t < tables; ++t) from[static_cast<std::size_t>(t)] = t;
    std::shuffle(from.begin(), from.end(), std::mt19937_64(static_cast<std::uint64_t>(tables)));
    std::string sql = "SELECT count(*) FROM ";
    for (std::size_t k = 0; k < from.size(); ++k) sql += (k ? ", t" : "t") + std::to_string(from[k]);
    sql += " WHERE t0.a = 3";
    for (int t = 1; t < tables; ++t) sql += " AND t" + std::to_string(t - 1) + ".b = t" + std::to_string(t) + ".a";
    std::string expected;
    for (int t = 0; t < tables; ++t)
      expected += (t ? "\nSEARCH t" : "SEARCH t") + std::to_string(t) + " USING INTEGER PRIMARY KEY (rowid=?)";
    EXPECT_EQ(explain(catalog, sql), expected);
  }
}

}  // namespace
}  // namespace qv::sql::testing
