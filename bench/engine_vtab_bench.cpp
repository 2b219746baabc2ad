// Virtual tables and the bulk load through the engine's SQL beside SQLite
// 3.53.2 in the same run:
// - INSERT ... SELECT of QV_BENCH_ROWS rows (default 1000000) into an empty
//   table with a UNIQUE column and a plain index (the bulk-load path here),
//   both on files in QV_BENCH_DIR (default /var/tmp), page size 32768,
//   4096 frames (SQLite: cache_size 4096, WAL mode);
// - a window query on an rtree of 100000 random boxes (64 windows in turn,
//   bound as parameters), in memory;
// - generate_series over 1000000 values, summed, beside the same series as a
//   recursive CTE in both (SQLite's library has no generate_series);
// - 2000 single-row INSERT statements into an fts5 table inside one BEGIN
//   ... COMMIT, in memory (a fresh table each iteration).
#include <benchmark/benchmark.h>

#include <array>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "base/testing/sqlite_oracle.h"
#include "engine/connect.h"
#include "engine_side_by_side.h"

namespace {

using namespace qv;

std::int64_t rows_wanted() { return bench::rows_wanted(1000000); }

std::string path_for(const std::string& name) { return bench::fresh_path("qv_vtab_bench_", name); }

engine::OpenOptions file_options() {
  engine::OpenOptions o;
  o.page_size = 32768;
  o.frames = 4096;
  return o;
}

// Both indexes exist before the fill, so the timed load pays for the UNIQUE index and t_k as well
// as for the rows.
const char* kUniqueTable = "CREATE TABLE t(id INTEGER PRIMARY KEY, u TEXT UNIQUE, k INTEGER); CREATE INDEX t_k ON t(k)";

// The u values are distinct but out of order: 7919 and 1000003 share no factor, so i * 7919 %
// 1000003 does not repeat for i from 1 to 1000003. Row 1 gets 'u7919' and row 127 gets 'u5710'
// (1005713 - 1000003). Row 1000004 would give 'u7919' again and break the UNIQUE column, which
// caps QV_BENCH_ROWS at 1000003. The k column cycles through 1000 values, so t_k holds many equal
// keys.
std::string unique_fill() {
  return "INSERT INTO t WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
         std::to_string(rows_wanted()) + ") SELECT i, 'u' || (i * 7919 % 1000003), i % 1000 FROM n";
}

// Opening the file and creating the tables happen with the clock paused. The database is made anew
// per iteration because the fill starts at id 1 again and would collide with rows already there.
// The connection and database close at the end of the loop body, with the clock running.
void BM_BulkInsertUniqueOurs(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    auto db = connect::Database::open(path_for("unique.tvb"), file_options());
    if (!db) std::abort();
    connect::Connection c = db->connect();
    if (!c.execute_batch(kUniqueTable)) std::abort();
    state.ResumeTiming();
    // SkipWithError does not leave a range-for loop by itself; the registration with Iterations(1)
    // means no further pass follows.
    if (auto done = c.execute_batch(unique_fill()); !done) state.SkipWithError(std::string(done.error().message()).c_str());
  }
  state.SetItemsProcessed(state.iterations() * rows_wanted());
}

void BM_BulkInsertUniqueSqlite(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    // In the script below, page_size has to come before journal_mode=WAL, since SQLite does not
    // change the page size of a database that is already in WAL mode.
    oracle::Database db(path_for("unique.db"));
    (void)db.execute("PRAGMA page_size=32768; PRAGMA journal_mode=WAL; PRAGMA cache_size=4096");
    (void)db.execute(kUniqueTable);
    state.ResumeTiming();
    if (!db.execute(unique_fill()).ok()) state.SkipWithError("the load failed");
  }
  state.SetItemsProcessed(state.iterations() * rows_wanted());
}

constexpr int kBoxes = 100000;
constexpr int kWindows = 64;

// The boxes' inserts as one script, the same for both.
std::string box_script() {
  // The fixed seed makes the text repeatable, so the two databases, each loaded from its own call,
  // hold the same boxes.
  std::mt19937 rng(11);
  std::uniform_real_distribution<double> at(0, 1000), size(0, 5);
  std::string out = "CREATE VIRTUAL TABLE r USING rtree(id, minx, maxx, miny, maxy); BEGIN;";
  for (int i = 1; i <= kBoxes; ++i) {
    const double x = at(rng), y = at(rng);
    // The upper bound is the lower one plus a length of 0 to 5, which keeps min <= max, as rtree
    // demands of a box.
    out += "INSERT INTO r VALUES(" + std::to_string(i) + "," + std::to_string(x) + "," + std::to_string(x + size(rng)) +
           "," + std::to_string(y) + "," + std::to_string(y + size(rng)) + ");";
  }
  return out + "COMMIT;";
}

std::vector<std::array<double, 4>> windows() {
  std::mt19937 rng(13);
  // Corners stop at 950 so that the 50-unit window stays inside the 0..1000 square the box corners
  // are drawn from. With boxes averaging 2.5 a side, a contained box's corner has about 47.5 units
  // of 1000 on each axis: 0.0475 * 0.0475 * 100000 is roughly 226 boxes a window.
  std::uniform_real_distribution<double> at(0, 950);
  std::vector<std::array<double, 4>> out;
  for (int i = 0; i < kWindows; ++i) {
    const double x = at(rng), y = at(rng);
    // The order is that of ?1 to ?4 in kWindow: minx, maxx, miny, maxy.
    out.push_back({x, x + 50, y, y + 50});
  }
  return out;
}

// Counts boxes wholly inside the window, not those that merely overlap it: for x from 100 to 150,
// a box from 98 to 101 is left out.
const char* kWindow = "SELECT count(*) FROM r WHERE minx >= ?1 AND maxx <= ?2 AND miny >= ?3 AND maxy <= ?4";

void BM_RtreeWindowOurs(benchmark::State& state) {
  // The library may call this function several times while it settles the iteration count, so the
  // loaded database is kept in a static and never freed. The rows belong to the database, not to
  // the short-lived connection that loads them.
  static connect::Database* db = [] {
    auto opened = connect::Database::open(":memory:");
    if (!opened) std::abort();
    auto* held = new connect::Database(std::move(*opened));
    if (!held->connect().execute_batch(box_script())) std::abort();
    return held;
  }();
  connect::Connection c = db->connect();
  const auto boxes = windows();
  std::size_t n = 0;
  std::int64_t found = 0;
  for (auto _ : state) {
    const auto& w = boxes[n++ % boxes.size()];
    // The SQL text is handed over with each query, as on SQLite's side, rather than prepared ahead
    // of the loop.
    auto rows = c.query_with(kWindow, {Value::real(w[0]), Value::real(w[1]), Value::real(w[2]), Value::real(w[3])});
    if (!rows) {
      state.SkipWithError(std::string(rows.error().message()).c_str());
      // Without the break the loop would go on and read rows from a failed result.
      break;
    }
    // count(*) gives one row even when no box matches, so the first cell exists.
    found += rows->rows[0][0].view().as_integer();
  }
  // An average over the queries run. The two sides stop after different numbers of queries, so a
  // partial round of the 64 windows can make their averages differ slightly even when the answers
  // agree.
  state.counters["rows_per_query"] = static_cast<double>(found) / static_cast<double>(std::max<std::size_t>(n, 1));
}

void BM_RtreeWindowSqlite(benchmark::State& state) {
  static oracle::Database* db = [] {
    auto* held = new oracle::Database();
    if (!held->execute(box_script()).ok()) std::abort();
    return held;
  }();
  const auto boxes = windows();
  std::size_t n = 0;
  std::int64_t found = 0;
  for (auto _ : state) {
    const auto& w = boxes[n++ % boxes.size()];
    const std::vector<oracle::Cell> parameters = {oracle::Cell::of_real(w[0]), oracle::Cell::of_real(w[1]),
                                                  oracle::Cell::of_real(w[2]), oracle::Cell::of_real(w[3])};
    const oracle::QueryResult rows = db->query(kWindow, parameters);
    if (!rows.status.ok()) {
      state.SkipWithError("the query failed");
      break;
    }
    found += rows.rows[0][0].integer;
  }
  state.counters["rows_per_query"] = static_cast<double>(found) / static_cast<double>(std::max<std::size_t>(n, 1));
}

constexpr const char* kSeries = "SELECT count(*), sum(value) FROM generate_series(1, 1000000)";
// Gives the same numbers as kSeries: the row 999999 still passes i < 1000000 and makes 1000000,
// the last one. Both sum to 500000500000.
constexpr const char* kSeriesCte =
    "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1000000) SELECT count(*), sum(i) FROM n";

void series_ours(benchmark::State& state, const char* sql) {
  auto db = connect::Database::open(":memory:");
  if (!db) std::abort();
  connect::Connection c = db->connect();
  for (auto _ : state) {
    auto rows = c.query(sql);
    if (!rows) {
      state.SkipWithError(std::string(rows.error().message()).c_str());
      break;
    }
    benchmark::DoNotOptimize(rows->rows);
  }
  // The 1000000 is the length written into both series strings and has to follow them.
  state.SetItemsProcessed(state.iterations() * 1000000);
}

void BM_GenerateSeriesOurs(benchmark::State& state) { series_ours(state, kSeries); }
void BM_SeriesCteOurs(benchmark::State& state) { series_ours(state, kSeriesCte); }
void BM_SeriesCteSqlite(benchmark::State& state) {
  oracle::Database db;
  for (auto _ : state) benchmark::DoNotOptimize(db.query(kSeriesCte));
  state.SetItemsProcessed(state.iterations() * 1000000);
}

constexpr int kFtsStatements = 2000;

// One INSERT statement per row, ten words of a 500-word vocabulary each.
std::vector<std::string> fts_inserts() {
  std::mt19937 rng(17);
  std::vector<std::string> out;
  for (int i = 0; i < kFtsStatements; ++i) {
    std::string body;
    // The words run from w0 to w499 and contain no quote, so the body can go straight into the SQL
    // literal.
    for (int w = 0; w < 10; ++w) body += (w ? " w" : "w") + std::to_string(rng() % 500);
    out.push_back("INSERT INTO d(body) VALUES('" + body + "')");
  }
  return out;
}

void BM_Fts5InsertStatementsInABatchOurs(benchmark::State& state) {
  const std::vector<std::string> inserts = fts_inserts();
  for (auto _ : state) {
    state.PauseTiming();
    auto db = connect::Database::open(":memory:");
    if (!db) std::abort();
    connect::Connection c = db->connect();
    if (!c.execute_batch("CREATE VIRTUAL TABLE d USING fts5(body)")) std::abort();
    // The clock covers BEGIN, the inserts and COMMIT, so work put off until the commit is counted
    // too.
    state.ResumeTiming();
    if (!c.execute_batch("BEGIN")) std::abort();
    for (const std::string& sql : inserts)
      if (!c.execute(sql)) std::abort();
    if (!c.execute_batch("COMMIT")) std::abort();
  }
  state.SetItemsProcessed(state.iterations() * kFtsStatements);
}

void BM_Fts5InsertStatementsInABatchSqlite(benchmark::State& state) {
  const std::vector<std::string> inserts = fts_inserts();
  for (auto _ : state) {
    state.PauseTiming();
    oracle::Database db;
    (void)db.execute("CREATE VIRTUAL TABLE d USING fts5(body)");
    state.ResumeTiming();
    (void)db.execute("BEGIN");
    for (const std::string& sql : inserts)
      if (!db.execute(sql).ok()) std::abort();
    (void)db.execute("COMMIT");
  }
  state.SetItemsProcessed(state.iterations() * kFtsStatements);
}

BENCHMARK(BM_Fts5InsertStatementsInABatchOurs)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Fts5InsertStatementsInABatchSqlite)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BulkInsertUniqueOurs)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_BulkInsertUniqueSqlite)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_RtreeWindowOurs)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RtreeWindowSqlite)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_GenerateSeriesOurs)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SeriesCteOurs)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SeriesCteSqlite)->Unit(benchmark::kMillisecond);

}  // namespace
