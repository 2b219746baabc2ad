// Random statements through the engine and through SQLite, the tables
// compared after each: inserts, upserts, updates and deletes under random
// predicates, in and out of transactions that commit or roll back, with
// constraint failures among them. The seed is printed; QV_SEED sets it.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>

#include "engine/tests/engine_pair.h"

namespace qv::engine {
namespace {

// Draws 400 random SQL statements from one seeded generator, runs each through an EnginePair and
// then compares both tables. Every choice takes its number from the same generator, so the order
// of draws is part of what a seed stands for. Whether a transaction is open is read back from the
// connection after each statement and steers the next draw.
std::uint64_t seed() {
  const char* text = std::getenv("QV_SEED");
  const std::uint64_t s = text ? std::strtoull(text, nullptr, 10) : 20261219;
  std::printf("QV_SEED=%llu\n", static_cast<unsigned long long>(s));
  return s;
}

class Statements {
 public:
  explicit Statements(std::uint64_t seed) : rng_(seed) {}

  // The dice out of 100 set the mix: 6 for transaction control, 34 inserts, 10 upserts, 15 and 7
  // updates, 13 deletes, 7 copies into log, 8 queries. in_batch keeps BEGIN out of an open
  // transaction and COMMIT or ROLLBACK inside one.
  std::string next(bool in_batch) {
    const std::uint64_t dice = pick(100);
    if (dice < 6) return in_batch ? (pick(2) ? "COMMIT" : "ROLLBACK") : "BEGIN";
    if (dice < 40) {
      const char* verbs[] = {"INSERT", "INSERT OR REPLACE", "INSERT OR IGNORE", "INSERT OR FAIL", "INSERT OR ABORT"};
      std::string sql = std::string(verbs[pick(5)]) + " INTO t(a, b, c) VALUES";
      // With up to three rows, a late row can fail after earlier ones went in; there OR FAIL keeps
      // them and OR ABORT does not.
      const std::uint64_t rows = 1 + pick(3);
      for (std::uint64_t r = 0; r < rows; ++r) sql += (r ? ", (" : "(") + key() + ", " + number() + ", " + text() + ")";
      return sql;
    }
    if (dice < 50) return "INSERT INTO t(a, b, c) VALUES(" + key() + ", " + number() + ", " + text() +
                          ") ON CONFLICT(a) DO UPDATE SET b = excluded.b + t.b";
    if (dice < 65) return "UPDATE t SET b = " + number() + ", c = " + text() + " WHERE " + predicate();
    if (dice < 72) return "UPDATE OR IGNORE t SET c = " + text() + " WHERE " + predicate();
    if (dice < 85) return "DELETE FROM t WHERE " + predicate();
    if (dice < 92) return "INSERT INTO log SELECT a, c FROM t WHERE " + predicate();
    return "SELECT count(*), sum(b), min(c), max(a) FROM t WHERE " + predicate();
  }

 private:
  std::uint64_t pick(std::uint64_t n) { return rng_() % n; }
  std::string key() { return pick(10) == 0 ? "NULL" : std::to_string(pick(40)); }
  // The cast comes before the subtraction, since unsigned arithmetic would wrap: a pick of 0 gives
  // -100, 199 gives 99.
  std::string number() { return pick(8) == 0 ? "NULL" : std::to_string(static_cast<std::int64_t>(pick(200)) - 100); }
  std::string text() {
    static const char* words[] = {"'a'", "'b'", "'ab'", "'z'", "'A'", "NULL", "'mm'", "'q'"};
    return words[pick(8)];
  }
  std::string predicate() {
    switch (pick(5)) {
      case 0: return "a < " + std::to_string(pick(40));
      case 1: return "b > " + number();
      case 2: return "c = " + text();
      // When text() gives NULL, the comparison is true of no row.
      case 3: return "a BETWEEN " + std::to_string(pick(20)) + " AND " + std::to_string(20 + pick(20));
      default: return "b IS NULL OR c IN ('a', 'z')";
    }
  }
  std::mt19937_64 rng_;
};

TEST(RandomDifferential, TablesAgreeAfterEveryStatement) {
  auto db = connect::Database::open(":memory:");
  ASSERT_TRUE(db);
  testing::EnginePair pair(std::move(*db));
  ASSERT_TRUE(pair.same("CREATE TABLE t(a INTEGER PRIMARY KEY, b INTEGER NOT NULL DEFAULT 0, c TEXT UNIQUE)"));
  ASSERT_TRUE(pair.same("CREATE TABLE log(a, c)"));
  Statements statements(seed());
  bool in_batch = false;
  for (int i = 0; i < 400; ++i) {
    const std::string sql = statements.next(in_batch);
    ASSERT_TRUE(pair.same(sql)) << "statement " << i;
    in_batch = pair.connection.in_transaction();
    ASSERT_TRUE(pair.same_tables({"t", "log"})) << "after statement " << i << ": " << sql;
  }
}

}  // namespace
}  // namespace qv::engine
