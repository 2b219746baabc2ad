// Schema changes through the engine's public interface beside SQLite in the
// same run, both on files in one directory (QV_BENCH_DIR, default /var/tmp),
// page size 32768, 4096 frames (SQLite: cache_size 4096, WAL mode): a table
// of an integer key, two texts, a real and an integer, loaded by one INSERT ... SELECT
// (the bulk-load path here; once more through the row path), then CREATE INDEX on an integer and on a text
// column (each dropped again untimed, the seven stages of the last build
// beside it) and ALTER TABLE ADD COLUMN with a
// DEFAULT (SQLite rewrites no rows for it: a reference, not a target), and
// VACUUM and VACUUM INTO of the table with two indexes.
// QV_BENCH_ROWS sets the table size (default 1000000).
#include <benchmark/benchmark.h>

#include <array>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "base/testing/sqlite_oracle.h"
#include "engine/connect.h"
#include "engine_side_by_side.h"

namespace {

using namespace qv;

const char* kCreate = "CREATE TABLE t(id INTEGER PRIMARY KEY, a TEXT, b TEXT, c REAL, k INTEGER)";

std::int64_t rows_wanted() { return bench::rows_wanted(1000000); }

std::string fill_sql() {
  return "INSERT INTO t WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
         std::to_string(rows_wanted()) +
         ") SELECT i, 'alpha' || (i * 7919 % 1000003), 'b' || (i % 1000), i / 3.0, i * 7919 % 1000003 FROM n";
}

std::string path_for(const std::string& name) { return bench::fresh_path("qv_schema_bench_", name); }

engine::OpenOptions options() {
  engine::OpenOptions o;
  o.page_size = 32768;
  o.frames = 4096;
  return o;
}

struct Ours {
  connect::Database db;
  connect::Connection c;
};

std::unique_ptr<Ours> ours_loaded(const std::string& name) {
  auto db = connect::Database::open(path_for(name + ".tvb"), options());
  if (!db) std::abort();
  connect::Database handle = std::move(*db);
  connect::Connection connection = handle.connect();
  auto o = std::make_unique<Ours>(Ours{std::move(handle), std::move(connection)});
  if (!o->c.execute_batch(kCreate) || !o->c.execute_batch(fill_sql())) std::abort();
  return o;
}

std::unique_ptr<oracle::Database> sqlite_loaded(const std::string& name) {
  auto db = std::make_unique<oracle::Database>(path_for(name + ".db"));
  (void)db->execute("PRAGMA page_size=32768; PRAGMA journal_mode=WAL; PRAGMA cache_size=4096");
  (void)db->execute(kCreate);
  (void)db->execute(fill_sql());
  return db;
}

void run_ours(benchmark::State& state, Ours& o, const std::string& sql) {
  auto done = o.c.execute_batch(sql);
  if (!done) state.SkipWithError(std::string(done.error().message()).c_str());
}

void BM_LoadOurs(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(ours_loaded("load"));
  state.SetItemsProcessed(state.iterations() * rows_wanted());
}
void BM_LoadSqlite(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(sqlite_loaded("load"));
  state.SetItemsProcessed(state.iterations() * rows_wanted());
}

// The same rows through the row path: the table holds one row already.
void BM_LoadRowPathOurs(benchmark::State& state) {
  for (auto _ : state) {
    auto db = connect::Database::open(path_for("rowpath.tvb"), options());
    if (!db) std::abort();
    connect::Connection c = db->connect();
    if (!c.execute_batch(kCreate) || !c.execute_batch("INSERT INTO t(id) VALUES(0)") || !c.execute_batch(fill_sql()))
      state.SkipWithError("the load failed");
  }
  state.SetItemsProcessed(state.iterations() * rows_wanted());
}

// CREATE INDEX timed alone; the index is dropped again untimed.
void index_ours(benchmark::State& state, const char* column) {
  static Ours* loaded = ours_loaded("index").release();
  const std::string create = std::string("CREATE INDEX i ON t(") + column + ")";
  for (auto _ : state) {
    run_ours(state, *loaded, create);
    state.PauseTiming();
    run_ours(state, *loaded, "DROP INDEX i");
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * rows_wanted());
  // The last build's stages, in milliseconds.
  const char* names[] = {"scan_ms", "sort_ms", "unique_ms", "flatten_ms", "pack_ms", "catalog_ms", "seal_ms"};
  const std::array<std::uint64_t, 7>& stages = loaded->db.state().build_stages().nanos;
  for (std::size_t i = 0; i < stages.size(); ++i) state.counters[names[i]] = static_cast<double>(stages[i]) / 1e6;
}
void index_sqlite(benchmark::State& state, const char* column) {
  static oracle::Database* loaded = sqlite_loaded("index").release();
  const std::string create = std::string("CREATE INDEX i ON t(") + column + ")";
  for (auto _ : state) {
    (void)loaded->execute(create);
    state.PauseTiming();
    (void)loaded->execute("DROP INDEX i");
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * rows_wanted());
}

void BM_CreateIndexIntegerOurs(benchmark::State& state) { index_ours(state, "k"); }
void BM_CreateIndexIntegerSqlite(benchmark::State& state) { index_sqlite(state, "k"); }
void BM_CreateIndexTextOurs(benchmark::State& state) { index_ours(state, "a"); }
void BM_CreateIndexTextSqlite(benchmark::State& state) { index_sqlite(state, "a"); }

void BM_AddColumnOurs(benchmark::State& state) {
  static Ours* loaded = ours_loaded("alter").release();
  int n = 0;
  for (auto _ : state) run_ours(state, *loaded, "ALTER TABLE t ADD COLUMN d" + std::to_string(n++) + " DEFAULT 7");
  state.SetItemsProcessed(state.iterations() * rows_wanted());
}
void BM_AddColumnSqlite(benchmark::State& state) {
  static oracle::Database* loaded = sqlite_loaded("alter").release();
  int n = 0;
  for (auto _ : state) (void)loaded->execute("ALTER TABLE t ADD COLUMN d" + std::to_string(n++) + " DEFAULT 7");
  state.SetItemsProcessed(state.iterations() * rows_wanted());
}

// The table with indexes on an integer and a text column.
const char* kTwoIndexes = "CREATE INDEX tk ON t(k); CREATE INDEX ta ON t(a)";

Ours* ours_indexed(const std::string& name) {
  Ours* o = ours_loaded(name).release();
  if (!o->c.execute_batch(kTwoIndexes)) std::abort();
  return o;
}
oracle::Database* sqlite_indexed(const std::string& name) {
  oracle::Database* db = sqlite_loaded(name).release();
  (void)db->execute(kTwoIndexes);
  return db;
}

void BM_VacuumOurs(benchmark::State& state) {
  static Ours* loaded = ours_indexed("vacuum");
  for (auto _ : state) run_ours(state, *loaded, "VACUUM");
  state.SetItemsProcessed(state.iterations() * rows_wanted());
}
void BM_VacuumSqlite(benchmark::State& state) {
  static oracle::Database* loaded = sqlite_indexed("vacuum");
  for (auto _ : state) (void)loaded->execute("VACUUM");
  state.SetItemsProcessed(state.iterations() * rows_wanted());
}

// VACUUM INTO a path cleared (untimed) before each run.
void BM_VacuumIntoOurs(benchmark::State& state) {
  static Ours* loaded = ours_indexed("vacuum_into");
  for (auto _ : state) {
    state.PauseTiming();
    const std::string target = path_for("vacuum_copy.tvb");
    state.ResumeTiming();
    run_ours(state, *loaded, "VACUUM INTO '" + target + "'");
  }
  state.SetItemsProcessed(state.iterations() * rows_wanted());
}
void BM_VacuumIntoSqlite(benchmark::State& state) {
  static oracle::Database* loaded = sqlite_indexed("vacuum_into");
  for (auto _ : state) {
    state.PauseTiming();
    const std::string target = path_for("vacuum_copy.db");
    state.ResumeTiming();
    (void)loaded->execute("VACUUM INTO '" + target + "'");
  }
  state.SetItemsProcessed(state.iterations() * rows_wanted());
}

BENCHMARK(BM_LoadOurs)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_LoadSqlite)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_LoadRowPathOurs)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_CreateIndexIntegerOurs)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_CreateIndexIntegerSqlite)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_CreateIndexTextOurs)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_CreateIndexTextSqlite)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_AddColumnOurs)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_AddColumnSqlite)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_VacuumOurs)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_VacuumSqlite)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_VacuumIntoOurs)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_VacuumIntoSqlite)->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace
