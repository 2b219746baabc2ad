// An indexed column holding many equal values, worked by a run of processes
// that each end killed right after a commit, over a file system that keeps
// every write made before the kill: deletes and inserts of rows sharing index
// values, UPDATEs of the indexed column, VACUUM, the index dropped and made
// again, truncating checkpoints, rollbacks and savepoints, on a pool of 8
// pages. After every kill the files open, the integrity check passes and the
// index holds exactly one entry per row. The default run is a short round;
// `--equal-keys-seeds=N` on the test program's command line runs N seeds of
// each configuration.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <random>
#include <string>

#include "engine/connect.h"
#include "engine/tests/kill_work.h"
#include "vfs/testing/fault_vfs.h"

namespace qv::engine {
namespace {

using testing::Config;
using testing::open_with;

template <typename Cell>
std::string text_of(const Cell& value) {
  const ByteSpan bytes = value.view().bytes();
  return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// Empty when the files open with a sound index, else what is wrong.
std::string check_index(const VfsRef& vfs, const std::string& dir, const Config& config) {
  auto db = open_with(vfs, dir, config);
  if (!db) return "the open failed: " + db.error().to_string();
  connect::Connection c = db->connect();
  auto check = c.query("PRAGMA integrity_check");
  if (!check) return "integrity_check failed: " + check.error().to_string();
  if (check->rows.size() != 1 || text_of(check->rows.at(0).at(0)) != "ok")
    return "integrity_check: " + text_of(check->rows.at(0).at(0));
  auto has = c.query("SELECT count(*) FROM sqlite_schema WHERE name = 't1_a'");
  if (!has) return has.error().to_string();
  if (has->rows.at(0).at(0).view().as_integer() == 0) return "";
  auto missing = c.query(
      "SELECT count(*) FROM t1 WHERE a IS NOT NULL AND NOT EXISTS "
      "(SELECT 1 FROM t1 AS x INDEXED BY t1_a WHERE x.a = t1.a AND x.k = t1.k)");
  if (!missing) return missing.error().to_string();
  if (missing->rows.at(0).at(0).view().as_integer() != 0)
    return std::to_string(missing->rows.at(0).at(0).view().as_integer()) + " rows missing from t1_a";
  auto counts = c.query("SELECT (SELECT count(*) FROM t1 INDEXED BY t1_a WHERE a IS NOT NULL), "
                        "(SELECT count(*) FROM t1 NOT INDEXED WHERE a IS NOT NULL)");
  if (!counts) return counts.error().to_string();
  if (counts->rows.at(0).at(0).view().as_integer() != counts->rows.at(0).at(1).view().as_integer())
    return "t1_a holds " + std::to_string(counts->rows.at(0).at(0).view().as_integer()) + " entries for " +
           std::to_string(counts->rows.at(0).at(1).view().as_integer()) + " rows";
  return "";
}

// Seeds per configuration from `--equal-keys-seeds=N` on the command line, else the short round.
std::uint64_t seeds() {
  for (const std::string& arg : ::testing::internal::GetArgvs())
    if (arg.starts_with("--equal-keys-seeds=")) return static_cast<std::uint64_t>(std::max(1, std::atoi(arg.c_str() + 19)));
  return 4;
}

// One process's work: `steps` statements or transactions, then a commit of a
// delete and an insert of rows sharing index values, after which the caller
// kills it.
bool work_then_commit(connect::Database& db, std::mt19937_64& rng, int steps, std::int64_t& next_k) {
  connect::Connection c = db.connect();
  if (!c.execute_batch("CREATE TABLE IF NOT EXISTS t1(k INTEGER PRIMARY KEY, a INTEGER, b BLOB);"
                       "CREATE INDEX IF NOT EXISTS t1_a ON t1(a);"))
    return false;
  auto value = [&] { return std::to_string(rng() % 40); };
  auto blob = [&] { return "randomblob(" + std::to_string(1 + rng() % 1500) + ")"; };
  auto insert = [&] {
    std::string row = "INSERT INTO t1 VALUES(" + std::to_string(next_k++) + ", " + value();
    return row + ", " + blob() + ");";
  };
  // The first row at or past a key drawn below the next one: the run repeats seed for seed.
  auto pick = [&] {
    return "(SELECT k FROM t1 WHERE k >= " + std::to_string(1 + rng() % static_cast<std::uint64_t>(next_k)) +
           " ORDER BY k LIMIT 1)";
  };
  for (int step = 0; step < steps; ++step) {
    const std::uint64_t r = rng() % 100;
    std::string sql;
    if (r < 5) {
      sql = "VACUUM";
    } else if (r < 10) {
      sql = "DROP INDEX IF EXISTS t1_a; CREATE INDEX t1_a ON t1(a);";
    } else if (r < 14) {
      sql = rng() % 2 == 0 ? "DROP INDEX IF EXISTS t1_b; " : "CREATE INDEX IF NOT EXISTS t1_b ON t1(a, length(b));";
    } else if (r < 20) {
      sql = "PRAGMA wal_checkpoint(TRUNCATE)";
    } else {
      std::string body = "BEGIN;";
      for (int i = 0, n = 1 + static_cast<int>(rng() % 6); i < n; ++i) body += insert();
      for (int i = 0, n = static_cast<int>(rng() % 4); i < n; ++i) body += "DELETE FROM t1 WHERE k = " + pick() + ";";
      if (rng() % 3 == 0) {
        body += "UPDATE t1 SET a = " + value();
        body += " WHERE k = " + pick() + ";";
      }
      if (rng() % 4 == 0) {
        body += "SAVEPOINT s; DELETE FROM t1 WHERE a = " + value() + "; ";
        body += insert() + "ROLLBACK TO s; RELEASE s;";
      }
      body += rng() % 6 == 0 ? "ROLLBACK" : "COMMIT";
      sql = body;
    }
    if (!c.execute_batch(sql)) {
      ADD_FAILURE() << sql;
      return false;
    }
  }
  std::string last = "BEGIN; DELETE FROM t1 WHERE k = " + pick() + ";";
  last += insert() + "COMMIT";
  return static_cast<bool>(c.execute_batch(last));
}

TEST(EqualIndexKeysKill, EveryKillAfterACommitKeepsTheIndexWhole) {
  const Config configs[] = {
      {"8 pages", 8, wal::Synchronous::Full, false, false},
      {"encrypted, 8 pages", 8, wal::Synchronous::Full, true, false},
      {"cache_size 8, the engine's folds", 4096, wal::Synchronous::Full, false, false, 0, 8, 0},
  };
  int failures = 0;
  for (const Config& config : configs) {
    SCOPED_TRACE(config.name);
    for (std::uint64_t seed = 1, last = seeds(); seed <= last && failures < 3; ++seed) {
      auto vfs = qv::testing::FaultVfs::create();
      std::mt19937_64 rng(seed);
      std::int64_t next_k = 1;
      for (int process = 0; process < 6; ++process) {
        {
          auto db = open_with(vfs, "equal", config);
          ASSERT_TRUE(db) << db.error().to_string();
          if (next_k == 1) {
            connect::Connection c = db->connect();
            ASSERT_TRUE(c.execute_batch("CREATE TABLE t1(k INTEGER PRIMARY KEY, a INTEGER, b BLOB);"
                                        "CREATE INDEX t1_a ON t1(a);"));
            std::string fill = "BEGIN;";
            for (; next_k <= 250; ++next_k)
              fill += "INSERT INTO t1 VALUES(" + std::to_string(next_k) + ", " + std::to_string(rng() % 40) +
                      ", randomblob(" + std::to_string(1 + rng() % 1500) + "));";
            ASSERT_TRUE(c.execute_batch(fill + "COMMIT"));
          }
          ASSERT_TRUE(work_then_commit(*db, rng, static_cast<int>(rng() % 12), next_k));
          vfs->set_sticky(true);
          vfs->fail_write_after(1);
        }
        vfs->clear_faults();
        const std::string verdict = check_index(vfs, "equal", config);
        if (!verdict.empty()) {
          ++failures;
          ADD_FAILURE() << config.name << ", seed " << seed << ", after process " << process << ": " << verdict;
          break;
        }
      }
    }
  }
}

}  // namespace
}  // namespace qv::engine
