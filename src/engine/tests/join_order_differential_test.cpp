// Generated many-source inner joins through the engine and through SQLite:
// random join graphs of 10 to 40 small tables, joined by rowid and by plain
// column terms, with constants on some sources and the FROM list shuffled.
// Rows must agree, and each statement must finish well inside a cap that an
// order nesting several unconstrained scans cannot meet. The seed is
// printed; QV_SEED sets it.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "engine/tests/engine_pair.h"

namespace qv::engine {
namespace {

constexpr int kTables = 40;
constexpr int kRowsPerTable = 10;
// Generous enough for a sanitized debug build; an order that nests unconstrained
// scans of these tables takes far longer even optimised.
constexpr auto kCap = std::chrono::seconds(30);

std::uint64_t seed() {
  const char* text = std::getenv("QV_SEED");
  const std::uint64_t s = text ? std::strtoull(text, nullptr, 10) : 20261230;
  std::printf("QV_SEED=%llu\n", static_cast<unsigned long long>(s));
  return s;
}

class JoinGraphs {
 public:
  explicit JoinGraphs(std::uint64_t seed) : rng_(seed) {}

  // t<i>(a INTEGER PRIMARY KEY, b, c): b points at another table's rowid, c is sparse.
  std::vector<std::string> schema() {
    std::vector<std::string> out;
    for (int t = 0; t < kTables; ++t) {
      out.push_back("CREATE TABLE t" + std::to_string(t) + "(a INTEGER PRIMARY KEY, b INTEGER, c INTEGER)");
      std::string insert = "INSERT INTO t" + std::to_string(t) + " VALUES";
      for (int r = 0; r < kRowsPerTable; ++r) {
        insert += (r ? ", (" : "(") + std::to_string(r) + ", " + std::to_string(pick(kRowsPerTable)) + ", " +
                  (pick(6) == 0 ? std::string("NULL") : std::to_string(pick(30))) + ")";
      }
      out.push_back(insert);
    }
    return out;
  }

  // A connected join of `sources` tables: a random spanning tree of terms,
  // a few extra edges, constants on some sources.
  std::string next(int sources) {
    std::vector<int> tables(kTables);
    for (int t = 0; t < kTables; ++t) tables[t] = t;
    std::shuffle(tables.begin(), tables.end(), rng_);
    tables.resize(static_cast<std::size_t>(sources));
    auto name = [&](int k) { return "t" + std::to_string(tables[static_cast<std::size_t>(k)]); };
    std::vector<std::string> terms;
    int plain_edges = 0;
    for (int k = 1; k < sources; ++k) {
      const int parent = static_cast<int>(pick(static_cast<std::uint64_t>(k)));
      const std::uint64_t kind = pick(10);
      if (kind < 7 || plain_edges >= 2) {
        terms.push_back(name(parent) + ".b = " + name(k) + ".a");
      } else {
        ++plain_edges;
        terms.push_back(name(parent) + ".c = " + name(k) + ".c");
      }
    }
    for (std::uint64_t extra = pick(3); extra > 0; --extra) {
      const int x = static_cast<int>(pick(static_cast<std::uint64_t>(sources)));
      const int y = static_cast<int>(pick(static_cast<std::uint64_t>(sources)));
      if (x != y) terms.push_back(name(x) + ".b = " + name(y) + ".a");
    }
    for (std::uint64_t constants = pick(4); constants > 0; --constants) {
      const std::string source = name(static_cast<int>(pick(static_cast<std::uint64_t>(sources))));
      switch (pick(3)) {
        case 0: terms.push_back(source + ".a = " + std::to_string(pick(kRowsPerTable))); break;
        case 1: terms.push_back(source + ".b < " + std::to_string(1 + pick(kRowsPerTable))); break;
        default: terms.push_back(source + ".c IS NOT NULL"); break;
      }
    }
    std::shuffle(terms.begin(), terms.end(), rng_);
    std::vector<int> from(static_cast<std::size_t>(sources));
    for (int k = 0; k < sources; ++k) from[static_cast<std::size_t>(k)] = k;
    std::shuffle(from.begin(), from.end(), rng_);
    std::string sql = "SELECT count(*), sum(" + name(0) + ".a), max(" + name(sources - 1) + ".c) FROM ";
    for (std::size_t k = 0; k < from.size(); ++k) sql += (k ? ", " : "") + name(from[k]);
    sql += " WHERE ";
    for (std::size_t k = 0; k < terms.size(); ++k) sql += (k ? " AND " : "") + terms[k];
    return sql;
  }

  std::uint64_t pick(std::uint64_t n) { return rng_() % n; }

 private:
  std::mt19937_64 rng_;
};

TEST(JoinOrderDifferential, GeneratedManySourceJoinsAgreeInsideTheCap) {
  testing::EnginePair pair = testing::memory_pair();
  JoinGraphs graphs(seed());
  for (const std::string& sql : graphs.schema()) ASSERT_TRUE(pair.same(sql)) << sql;
  for (int round = 0; round < 24; ++round) {
    const int sources = 10 + static_cast<int>(graphs.pick(31));
    const std::string sql = graphs.next(sources);
    const auto start = std::chrono::steady_clock::now();
    Result<Outcome> mine = pair.connection.query(sql);
    const auto spent = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(mine) << sql << ": " << mine.error().to_string();
    EXPECT_LT(spent, kCap) << sources << " sources: " << sql;
    ASSERT_TRUE(pair.same(sql)) << "round " << round;
  }
}

// Every source bound to the one constant-bound source through rowid terms
// is reached by a seek: no order starts with scans of unconstrained sources.
TEST(JoinOrderDifferential, ChainFromAConstantSeeksEverySource) {
  testing::EnginePair pair = testing::memory_pair();
  JoinGraphs graphs(7);
  for (const std::string& sql : graphs.schema()) ASSERT_TRUE(pair.same(sql)) << sql;
  std::string sql = "SELECT count(*), sum(t16.b) FROM ";
  for (int t = 16; t >= 0; --t) sql += "t" + std::to_string(t) + (t ? ", " : " WHERE t0.a = 3");
  for (int t = 1; t <= 16; ++t) sql += " AND t" + std::to_string(t - 1) + ".b = t" + std::to_string(t) + ".a";
  ASSERT_TRUE(pair.same(sql));
  const oracle::QueryResult theirs = pair.sqlite.query("EXPLAIN QUERY PLAN " + sql);
  Result<Outcome> mine = pair.connection.query("EXPLAIN QUERY PLAN " + sql);
  ASSERT_TRUE(mine) << mine.error().to_string();
  ASSERT_TRUE(theirs.status.ok());
  const std::vector<oracle::Row> lines = testing::cells_of(mine->rows);
  ASSERT_EQ(lines.size(), theirs.rows.size());
  // The detail column: SQLite's plan and ours are the same 17 seeks in the same order.
  for (std::size_t k = 0; k < lines.size(); ++k) {
    EXPECT_EQ(lines[k].back(), theirs.rows[k].back()) << "line " << k;
  }
}

}  // namespace
}  // namespace qv::engine
