#pragma once
// The work of the engine's kill and power-cut tests and the verdict on what a
// crash left: a random mix of transactions over three tables with blobs up to
// 100 KB, an index that comes and goes, an index over a column of many equal
// values whose rows are deleted, inserted and moved between values, a ledger
// of the commits, rollbacks, savepoints, VACUUM, CREATE and DROP INDEX and
// checkpoints (truncating ones among them), in the configurations the tests
// rotate through.

#include <functional>
#include <optional>
#include <random>
#include <string>
#include <string_view>

#include "engine/connect.h"

namespace qv::engine::testing {

struct Config {
  const char* name;
  std::uint64_t frames;
  wal::Synchronous synchronous;
  bool encrypted;
  bool attached;
  // The size past which the log goes on in a new segment; 0: the engine's.
  std::uint64_t log_segment_bytes = 0;
  // Pages the pool may hold, set by PRAGMA cache_size after the open (as a
  // program of the C interface does, over the pool it opened with); 0: none.
  std::int64_t cache_size = 0;
  // The log bytes past which a commit folds the log; 0: the engine's.
  std::uint64_t fold_after_bytes = 256 << 10;
};

inline constexpr Config kConfigs[] = {
    {"plain, 64 pages", 64, wal::Synchronous::Full, false, false},
    {"encrypted, 64 pages", 64, wal::Synchronous::Full, true, false},
    {"attached, 64 pages", 64, wal::Synchronous::Full, false, true},
    {"synchronous normal, 64 pages", 64, wal::Synchronous::Normal, false, false},
    {"16 pages", 16, wal::Synchronous::Full, false, false},
    {"synchronous off, 16 pages", 16, wal::Synchronous::Off, false, false},
    {"8 pages", 8, wal::Synchronous::Full, false, false},
    {"synchronous normal, 8 pages", 8, wal::Synchronous::Normal, false, false},
    {"encrypted, 8 pages", 8, wal::Synchronous::Full, true, false},
    // As a program of the C interface runs: a large pool held to 8 pages by
    // PRAGMA cache_size, and the engine's own fold threshold, so the log
    // between checkpoints is long.
    {"cache_size 8, the engine's folds", 4096, wal::Synchronous::Full, false, false, 0, 8, 0},
    {"encrypted, cache_size 8, the engine's folds", 4096, wal::Synchronous::Full, true, false, 0, 8, 0},
};

inline OpenOptions options_for(const Config& config) {
  OpenOptions o;
  o.frames = config.frames;
  o.synchronous = config.synchronous;
  if (config.fold_after_bytes != 0) o.fold_after_bytes = config.fold_after_bytes;
  if (config.log_segment_bytes != 0) o.log_segment_bytes = config.log_segment_bytes;
  if (config.encrypted) o.key = EncryptionKey::passphrase_with_iterations("kill loop key", 2);
  return o;
}

inline Result<connect::Database> open_with(const VfsRef& vfs, const std::string& dir, const Config& config) {
  QV_TRY(connect::Database db, connect::Database::open_on(vfs, DbPath::from(dir + "/main.tvb"), options_for(config)));
  if (config.cache_size != 0) {
    QV_TRY_VOID(db.execute_batch("PRAGMA cache_size = " + std::to_string(config.cache_size)));
  }
  if (config.attached) {
    QV_TRY_VOID(db.execute_batch("ATTACH '" + dir + "/aux.tvb' AS aux"));
  }
  return db;
}

inline std::string ledger_row(const Config& config) {
  return std::string("(SELECT count(*) FROM t1), (SELECT total(v) FROM t2), ") +
         (config.attached ? "(SELECT count(*) FROM aux.a)" : "0") + ", (SELECT total(a) + count(*) FROM t3)";
}

// Runs `ops` steps of the random work (forever when negative), calling
// `acknowledged` with the number of every commit: 0, or the step that failed.
inline int work(connect::Database& db, const Config& config, std::uint64_t seed, std::int64_t ops,
         const std::function<void(std::int64_t)>& acknowledged) {
  connect::Connection c = db.connect();
  std::string schema =
      "CREATE TABLE IF NOT EXISTS t1(k INTEGER PRIMARY KEY, len INTEGER, b BLOB);"
      "CREATE TABLE IF NOT EXISTS t2(id INTEGER PRIMARY KEY, v INTEGER, note TEXT);"
      "CREATE INDEX IF NOT EXISTS t2_v ON t2(v);"
      "CREATE TABLE IF NOT EXISTS t3(id INTEGER PRIMARY KEY, a INTEGER, b BLOB);"
      "CREATE INDEX IF NOT EXISTS t3_a ON t3(a);"
      "CREATE TABLE IF NOT EXISTS ledger(n INTEGER PRIMARY KEY, t1_rows, t2_sum, aux_rows, t3_sum);";
  if (config.attached) schema += "CREATE TABLE IF NOT EXISTS aux.a(x INTEGER PRIMARY KEY, y BLOB);";
  if (!c.execute_batch(schema)) return 3;
  auto top = c.query("SELECT coalesce(max(n), 0) FROM ledger");
  if (!top) return 4;
  std::int64_t n = top->rows.at(0).at(0).view().as_integer();
  std::mt19937_64 rng(seed);
  auto blob_size = [&] {
    const std::uint64_t r = rng() % 10;
    return 1 + (r < 5 ? rng() % 200 : r < 9 ? rng() % 8000 : rng() % 100000);
  };
  for (std::int64_t step = 0; ops < 0 || step < ops; ++step) {
    const std::uint64_t r = rng() % 100;
    if (r < 4) {
      if (!c.execute_batch("VACUUM")) return 10;
      continue;
    }
    if (r < 9) {
      auto has = c.query("SELECT 1 FROM sqlite_schema WHERE name = 't1_len'");
      if (!has) return 11;
      if (!c.execute_batch(has->rows.size() == 1 ? "DROP INDEX t1_len" : "CREATE INDEX t1_len ON t1(len)")) return 11;
      continue;
    }
    if (r < 11) {
      // The index of many equal values is made again from the table.
      const char* again = rng() % 2 == 0 ? "DROP INDEX IF EXISTS t3_a; CREATE INDEX t3_a ON t3(a)"
                                          : "BEGIN; DROP INDEX IF EXISTS t3_a; CREATE INDEX t3_a ON t3(a); COMMIT";
      if (!c.execute_batch(again)) return 13;
      continue;
    }
    if (r < 15) {
      if (!(rng() % 2 == 0 ? db.checkpoint() : c.execute_batch("PRAGMA wal_checkpoint(TRUNCATE)"))) return 12;
      continue;
    }
    const bool through_api = rng() % 2 == 0;
    const bool roll_back = rng() % 7 == 0;
    std::string body;
    for (std::uint64_t i = 0, rows = 1 + rng() % 4; i < rows; ++i) {
      const std::uint64_t size = blob_size();
      body += "INSERT INTO t1(len, b) VALUES(" + std::to_string(size) + ", randomblob(" + std::to_string(size) + "));";
    }
    if (rng() % 3 == 0) body += "DELETE FROM t1 WHERE k IN (SELECT k FROM t1 ORDER BY random() LIMIT 2);";
    // Rows of t3 share a few dozen values of a: a delete takes one key of a
    // run of equal ones, an insert adds to a run, an update moves between runs.
    const std::string some_t3 = "(SELECT id FROM t3 ORDER BY random() LIMIT 1)";
    auto t3_row = [&] {
      const std::uint64_t a = rng() % 40;
      return "(" + std::to_string(a) + ", randomblob(" + std::to_string(blob_size()) + "))";
    };
    for (std::uint64_t i = 0, rows = rng() % 4; i < rows; ++i) body += "INSERT INTO t3(a, b) VALUES" + t3_row() + ";";
    for (std::uint64_t i = 0, rows = rng() % 3; i < rows; ++i) body += "DELETE FROM t3 WHERE id = " + some_t3 + ";";
    if (rng() % 3 == 0) body += "UPDATE t3 SET a = " + std::to_string(rng() % 40) + " WHERE id = " + some_t3 + ";";
    body += "INSERT OR REPLACE INTO t2 VALUES(" + std::to_string(rng() % 500) + ", " + std::to_string(rng() % 1000) +
            ", printf('%.*c', " + std::to_string(rng() % 600) + ", 'x'));";
    if (rng() % 4 == 0) body += "SAVEPOINT s; DELETE FROM t2; UPDATE t1 SET len = -1; ROLLBACK TO s; RELEASE s;";
    if (rng() % 4 == 0) {
      body += "SAVEPOINT e; DELETE FROM t3 WHERE a = " + std::to_string(rng() % 40) + ";";
      body += "INSERT INTO t3(a, b) VALUES" + t3_row() + "; ROLLBACK TO e; RELEASE e;";
    }
    if (config.attached && rng() % 2 == 0)
      body += "INSERT INTO aux.a(y) VALUES(randomblob(" + std::to_string(blob_size()) + "));";
    const std::string ledger = "INSERT INTO ledger VALUES(" + std::to_string(n + 1) + ", " + ledger_row(config) + ");";
    if (through_api) {
      auto txn = c.begin();
      if (!txn) return 20;
      if (!c.execute_batch(body + ledger)) return 21;
      if (roll_back) {
        if (!std::move(*txn).rollback()) return 22;
        continue;
      }
      if (!std::move(*txn).commit()) return 23;
    } else {
      if (!c.execute_batch("BEGIN;" + body + ledger)) return 24;
      if (!c.execute_batch(roll_back ? "ROLLBACK" : "COMMIT")) return 25;
      if (roll_back) continue;
    }
    acknowledged(++n);
  }
  return 0;
}

// The verdict on the files after a kill: empty when they hold exactly the
// acknowledged state or one commit more, else what is wrong. `floor`, when
// given, is the oldest state the files may hold instead (a power cut under
// synchronous NORMAL may take the commits acknowledged since the log was
// last synced).
inline std::string check_after_kill(const VfsRef& vfs, const std::string& dir, const Config& config,
                                    std::int64_t& reported, std::optional<std::int64_t> floor = std::nullopt) {
  const std::int64_t oldest = floor.value_or(reported);
  auto db = open_with(vfs, dir, config);
  if (!db) return "the open failed: " + db.error().to_string();
  connect::Connection c = db->connect();
  for (const char* schema : {"main", "aux"}) {
    if (std::string(schema) == "aux" && !config.attached) continue;
    auto check = c.query(std::string("PRAGMA ") + schema + ".integrity_check");
    if (!check) return std::string("integrity_check of ") + schema + " failed: " + check.error().to_string();
    const ByteSpan first = check->rows.at(0).at(0).view().bytes();
    const std::string answer(reinterpret_cast<const char*>(first.data()), first.size());
    if (check->rows.size() != 1 || answer != "ok") return std::string("integrity_check of ") + schema + ": " + answer;
  }
  auto has = c.query("SELECT count(*) FROM sqlite_schema WHERE name = 'ledger'");
  if (!has) return has.error().to_string();
  if (has->rows.at(0).at(0).view().as_integer() == 0)
    return oldest == 0 ? "" : "the ledger was lost with " + std::to_string(oldest) + " commits acknowledged and synced";
  auto top = c.query("SELECT count(*), coalesce(max(n), 0) FROM ledger");
  if (!top) return top.error().to_string();
  const std::int64_t count = top->rows.at(0).at(0).view().as_integer();
  const std::int64_t last = top->rows.at(0).at(1).view().as_integer();
  if (count != last) return "the ledger is not a prefix: " + std::to_string(count) + " rows up to " + std::to_string(last);
  if (last < oldest || last > reported + 1)
    return "the ledger ends at " + std::to_string(last) + " with " + std::to_string(reported) + " acknowledged" +
           (floor ? " (" + std::to_string(oldest) + " of them synced)" : std::string());
  if (last > 0) {
    auto same = c.query("SELECT (t1_rows, t2_sum, aux_rows, t3_sum) IS (" + ledger_row(config) +
                        ") FROM ledger WHERE n = " + std::to_string(last));
    if (!same) return "the ledger did not read: " + same.error().to_string();
    if (same->rows.at(0).at(0).view().as_integer() != 1) return "the state differs from the last commit's ledger row";
  }
  // Every row of an indexed table has its entry in the index and no more (a
  // kill between the DROP and the CREATE of t3_a leaves it out).
  auto indexed = c.query("SELECT count(*) FROM sqlite_schema WHERE name = 't3_a'");
  if (!indexed) return indexed.error().to_string();
  for (const char* probe : {"SELECT (SELECT count(*) FROM t3 INDEXED BY t3_a WHERE a IS NOT NULL) IS "
                            "(SELECT count(*) FROM t3 NOT INDEXED WHERE a IS NOT NULL) AND NOT EXISTS "
                            "(SELECT 1 FROM t3 NOT INDEXED WHERE NOT EXISTS "
                            "(SELECT 1 FROM t3 AS x INDEXED BY t3_a WHERE x.a = t3.a AND x.id = t3.id))",
                            "SELECT (SELECT count(*) FROM t2 INDEXED BY t2_v WHERE v IS NOT NULL) IS "
                            "(SELECT count(*) FROM t2 NOT INDEXED WHERE v IS NOT NULL)"}) {
    if (std::string_view(probe).find("t3_a") != std::string_view::npos &&
        indexed->rows.at(0).at(0).view().as_integer() == 0)
      continue;
    auto agree = c.query(probe);
    if (!agree) return std::string("the index check failed: ") + agree.error().to_string();
    if (agree->rows.at(0).at(0).view().as_integer() != 1) return std::string("an index and its table differ: ") + probe;
  }
  auto torn = c.query("SELECT count(*) FROM t1 WHERE length(b) IS NOT len");
  if (!torn) return torn.error().to_string();
  if (torn->rows.at(0).at(0).view().as_integer() != 0) return "blobs of the wrong length";
  if (auto once_more = c.execute_batch("CREATE TABLE IF NOT EXISTS after(x); INSERT INTO after VALUES(1)"); !once_more)
    return "the commit after the open failed: " + once_more.error().to_string();
  reported = last;
  return "";
}

}  // namespace qv::engine::testing
