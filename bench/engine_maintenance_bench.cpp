// Maintenance through the engine beside SQLite in the same run, both on
// files in one directory (QV_BENCH_DIR, default /var/tmp), page size 32768,
// 4096 frames (SQLite: cache_size 4096, WAL mode): a table of an integer key
// and two UNIQUE texts, loaded in one transaction, then the full integrity
// check, the quick check and ANALYZE, each timed alone; and PRAGMA rekey of
// an encrypted database of rows of 100-byte blobs (raw keys, two taken in
// turn), which rewrites headers only, so its time does not grow with the
// file. QV_BENCH_ROWS sets the table sizes (default 1000000).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "base/testing/sqlite_oracle.h"
#include "engine/connect.h"
#include "engine/maintenance/analyze.h"
#include "engine/maintenance/integrity.h"
#include "engine_side_by_side.h"

namespace {

using namespace qv;

// Both engines get the same rows, loaded on the first call of ours() or theirs() and kept in
// function-local statics, so later benchmarks reuse them. The check and ANALYZE benchmarks fetch
// their database before entering the timed loop, which keeps the load out of the figures. Rekeying
// works on a separate encrypted database, so its key changes never touch the table that the other
// benchmarks share.
const char* kCreate = "CREATE TABLE t(id INTEGER PRIMARY KEY, a TEXT UNIQUE, b TEXT UNIQUE)";

std::int64_t rows_wanted() { return bench::rows_wanted(1000000); }

std::string path_for(const std::string& name) { return bench::fresh_path("qv_maintenance_bench_", name); }

// The path of a file made earlier in the run (not cleared).
std::string path_for_existing(const std::string& name) { return bench::existing_path("qv_maintenance_bench_", name); }

// The multiplication comes first, then the remainder: i = 1 gives alpha7919 and i = 127 gives
// alpha5710, as 1005713 wraps past 1000003. This scatters the inserts over the index of column a.
// The modulus is prime, so values stay distinct for i from 1 to 1000003, which the UNIQUE column
// needs; i = 1000004 would give alpha7919 again.
std::string text_a(std::int64_t i) { return "alpha" + std::to_string(i * 7919 % 1000003); }
std::string text_b(std::int64_t i) { return "beta" + std::to_string(i); }

struct Ours {
  connect::Database db;
  connect::Connection c;
};

Ours& ours() {
  // Allocated once and never deleted, so the database stays open until the process ends.
  static Ours* loaded = [] {
    engine::OpenOptions o;
    o.page_size = 32768;
    o.frames = 4096;
    auto db = connect::Database::open(path_for("ours.tvb"), o);
    if (!db) std::abort();
    connect::Connection c = db->connect();
    // The connection was made from db before db is moved into the struct, so this relies on a
    // connection staying valid when its Database object is moved.
    auto* out = new Ours{std::move(*db), std::move(c)};
    (void)out->c.execute_batch(kCreate);
    (void)out->c.execute_batch("BEGIN");
    auto insert = out->c.prepare("INSERT INTO t VALUES(?1, ?2, ?3)");
    for (std::int64_t i = 1; i <= rows_wanted(); ++i) {
      // A statement that has been stepped must be reset before it is bound again. On the first row
      // this acts on a fresh statement.
      insert->reset();
      (void)insert->bind(1, Value::integer(i));
      (void)insert->bind(2, *Value::owned_text(text_a(i)));
      (void)insert->bind(3, *Value::owned_text(text_b(i)));
      (void)insert->step();
    }
    (void)out->c.execute_batch("COMMIT");
    return out;
  }();
  return *loaded;
}

oracle::Database& theirs() {
  static oracle::Database* loaded = [] {
    // The page size is set ahead of WAL mode and of the first table, because SQLite can't change
    // it once the database is in WAL mode.
    auto* db = new oracle::Database(path_for("sqlite.db"));
    (void)db->execute("PRAGMA page_size=32768; PRAGMA journal_mode=WAL; PRAGMA cache_size=4096");
    (void)db->execute(kCreate);
    (void)db->execute("BEGIN");
    oracle::Statement insert = db->prepare("INSERT INTO t VALUES(?1, ?2, ?3)");
    for (std::int64_t i = 1; i <= rows_wanted(); ++i) {
      const std::vector<oracle::Cell> cells{oracle::Cell::of_integer(i), oracle::Cell::of_text(text_a(i)),
                                            oracle::Cell::of_text(text_b(i))};
      insert.bind_all(cells);
      (void)insert.rest();
      insert.reset();
    }
    (void)db->execute("COMMIT");
    return db;
  }();
  return *loaded;
}

void check_ours(benchmark::State& state, bool quick) {
  Ours& o = ours();
  for (auto _ : state) {
    // A sound database answers with a first row of "ok". Anything else marks the benchmark as
    // failed, so a time is not reported for a check that found problems.
    auto rows = engine::maintenance::integrity_check(o.db.state(), {quick, 100, std::nullopt});
    if (!rows || rows->front() != "ok") state.SkipWithError("the check did not answer ok");
  }
}

void sqlite_query(benchmark::State& state, const char* sql) {
  oracle::Database& db = theirs();
  // DoNotOptimize keeps the compiler from dropping a query whose result is not used.
  for (auto _ : state) benchmark::DoNotOptimize(db.query(sql));
}

void BM_IntegrityCheckOurs(benchmark::State& state) { check_ours(state, false); }
void BM_IntegrityCheckSqlite(benchmark::State& state) { sqlite_query(state, "PRAGMA integrity_check"); }
void BM_QuickCheckOurs(benchmark::State& state) { check_ours(state, true); }
void BM_QuickCheckSqlite(benchmark::State& state) { sqlite_query(state, "PRAGMA quick_check"); }
void BM_AnalyzeOurs(benchmark::State& state) {
  Ours& o = ours();
  for (auto _ : state)
    if (!o.c.execute_batch("ANALYZE")) state.SkipWithError("ANALYZE failed");
}
void BM_AnalyzeSqlite(benchmark::State& state) { sqlite_query(state, "ANALYZE"); }

std::string raw_key(char digit) { return "x'" + std::string(64, digit) + "'"; }

void BM_RekeyOurs(benchmark::State& state) {
  // A static of its own, so the rows are loaded once even if the framework calls this function
  // again.
  static Ours* loaded = [] {
    engine::OpenOptions o;
    o.page_size = 32768;
    o.frames = 4096;
    o.key = EncryptionKey::parse(std::string_view(raw_key('1')));
    auto db = connect::Database::open(path_for("rekey.tvb"), o);
    if (!db) std::abort();
    connect::Connection c = db->connect();
    auto* out = new Ours{std::move(*db), std::move(c)};
    // The recursive query counts from 1 up to the wanted rows, and one INSERT takes them all, so
    // the load is a single transaction.
    if (!out->c.execute_batch("CREATE TABLE r(id INTEGER PRIMARY KEY, v BLOB); INSERT INTO r WITH RECURSIVE "
                              "n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
                              std::to_string(rows_wanted()) + ") SELECT i, randomblob(100) FROM n"))
      std::abort();
    return out;
  }();
  // The database opens with key '1', so turn 0 moves to '2', turn 1 back to '1', and each pass
  // really changes the key.
  int turn = 0;
  for (auto _ : state) {
    auto done = loaded->c.execute("PRAGMA rekey = \"" + raw_key(turn++ % 2 == 0 ? '2' : '1') + "\"");
    if (!done) state.SkipWithError(std::string(done.error().message()).c_str());
  }
  // Read through path_for_existing, since path_for would clear the open file. The size is in units
  // of 1024 * 1024 bytes, so 104857600 bytes show as 100.
  state.counters["file_mb"] =
      static_cast<double>(std::filesystem::file_size(path_for_existing("rekey.tvb"))) / (1024.0 * 1024.0);
}

// In an unfiltered run the checks come before ANALYZE, so they see the tables without its
// statistics.
BENCHMARK(BM_IntegrityCheckOurs)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_IntegrityCheckSqlite)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_QuickCheckOurs)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_QuickCheckSqlite)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AnalyzeOurs)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AnalyzeSqlite)->Unit(benchmark::kMillisecond);
// An even count leaves the database on key '1' again, so a repeated call, which restarts at turn
// 0, still begins with a real change.
BENCHMARK(BM_RekeyOurs)->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace
