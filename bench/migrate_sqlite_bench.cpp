// The SQLite-file migration beside the bare import it is built on and
// SQLite's own VACUUM INTO followed by an integrity_check of the copy, in the
// same run, on the import benchmark's table (QV_BENCH_ROWS rows, default
// 100000; the aim names 1M) in QV_BENCH_DIR. The last benchmark prints the
// ratios.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>

#include "base/testing/sqlite_oracle.h"
#include "engine/connect.h"
#include "engine_side_by_side.h"
#include "migrate/sqlite_migration.h"

namespace {

using namespace qv;

// Times three ways of copying one SQLite source file and compares them at the end. Each benchmark
// hands its work to timed as a body that returns whether it succeeded, along with a name under
// which the seconds are kept in this shared record. BM_Ratios looks the times up by those same
// strings, so it must stay registered last and the names must match exactly.
qv::bench::RunSeconds seconds_of;

std::string path_for(const std::string& name) { return bench::fresh_path("qv_migrate_bench_", name); }

// Builds the source database on first use and keeps its path for the whole process. The benchmarks
// call it before timed, so building is not measured. The local connection closes when the lambda
// returns, before others open the file. A failed build aborts, since no measurement would mean
// anything without it.
const std::string& source() {
  static const std::string path = [] {
    const std::string p = path_for("source.db");
    oracle::Database db(p);
    if (!db.execute(bench::import_source_sql(bench::rows_wanted(100000))).ok()) {
      std::abort();
    }
    return p;
  }();
  return path;
}

void timed(benchmark::State& state, const std::string& name, const std::function<bool()>& body) {
  qv::bench::time_runs(state, seconds_of, name, body);
}

void BM_MigrateSqlite(benchmark::State& state) {
  const std::string& from = source();
  timed(state, "migrate_sqlite", [&] {
    const std::string destination = path_for("out.tvb");
    // An earlier run's database, staging file and their log segments.
    const std::filesystem::path folder = std::filesystem::path(destination).parent_path();
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
      const std::string name = entry.path().filename().string();
      // Matches by prefix, so files with a suffix after the database name go as well, while
      // source.db and copy.tvb stay. The prefix repeats the one in path_for and has to change with
      // it.
      if (name.starts_with("qv_migrate_bench_out.tvb") || name.starts_with(".qv_migrate_bench_out.tvb")) {
        std::filesystem::remove(entry.path());
      }
    }
    auto outcome = migrate::migrate_sqlite(from, destination);
    if (!outcome) std::fprintf(stderr, "%s\n", std::string(outcome.error().message()).c_str());
    // Success takes both an outcome without error and a file at the destination.
    return outcome && std::filesystem::exists(destination);
  });
}
// Wall time is used because waiting for the disk does not show up in CPU time.
BENCHMARK(BM_MigrateSqlite)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_BareImport(benchmark::State& state) {
  const std::string& from = source();
  timed(state, "import", [&] { return connect::Database::import_into(from, path_for("copy.tvb"), 4096).has_value(); });
}
BENCHMARK(BM_BareImport)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SqliteVacuumIntoAndCheck(benchmark::State& state) {
  const std::string& from = source();
  oracle::Database db(from);
  timed(state, "vacuum into + integrity_check", [&] {
    const std::string copy = path_for("copy.db");
    if (!db.execute("VACUUM INTO '" + copy + "'").ok()) return false;
    oracle::Database check(copy);
    auto result = check.query("PRAGMA integrity_check");
    // Damage is reported as rows of text under a successful status, so the status alone proves
    // nothing; a sound database gives one row reading "ok".
    return result.status.ok() && !result.rows.empty() && result.rows[0][0].bytes == "ok";
  });
}
BENCHMARK(BM_SqliteVacuumIntoAndCheck)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Ratios(benchmark::State& state) {
  // The loop is empty but has to run, because the library treats a benchmark that never finishes
  // its loop as an error.
  for (auto _ : state) {
  }
  auto ratio = [](const char* ours, const char* peer) { qv::bench::print_ratio(seconds_of, ours, peer, 16, 30, 3); };
  ratio("migrate_sqlite", "import");
  ratio("migrate_sqlite", "vacuum into + integrity_check");
  ratio("import", "vacuum into + integrity_check");
}
// One fixed iteration also means one call; otherwise the library would call the function
// repeatedly to calibrate the empty loop and print the ratios each time.
BENCHMARK(BM_Ratios)->Iterations(1);

}  // namespace
