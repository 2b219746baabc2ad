// The import of a SQLite database beside SQLite's own whole-file copy
// (VACUUM INTO) of the same source in the same run, both as source bytes per
// second: a table of an integer key, two texts and a real with a UNIQUE
// text column, on files in QV_BENCH_DIR (default /var/tmp). QV_BENCH_ROWS
// sets the table size (default 100000; the figure the aims name is 1M).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "base/testing/sqlite_oracle.h"
#include "engine/connect.h"
#include "engine_side_by_side.h"

namespace {

using namespace qv;

std::int64_t rows_wanted() { return bench::rows_wanted(100000); }

std::string path_for(const std::string& name) { return bench::fresh_path("qv_import_bench_", name); }

// The source, written once by SQLite.
const std::string& source() {
  static const std::string path = [] {
    const std::string p = path_for("source.db");
    oracle::Database db(p);
    if (!db.execute(bench::import_source_sql(rows_wanted())).ok()) {
      std::abort();
    }
    return p;
  }();
  return path;
}

std::int64_t source_bytes() { return static_cast<std::int64_t>(std::filesystem::file_size(source())); }

void BM_ImportOurs(benchmark::State& state) {
  const std::string& from = source();
  for (auto _ : state) {
    const std::string copy = path_for("copy.tvb");
    auto imported = connect::Database::import_into(from, copy, 4096);
    if (!imported) {
      state.SkipWithError(std::string(imported.error().message()).c_str());
      return;
    }
  }
  state.SetBytesProcessed(state.iterations() * source_bytes());
}
BENCHMARK(BM_ImportOurs)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SqliteVacuumInto(benchmark::State& state) {
  const std::string& from = source();
  oracle::Database db(from);
  for (auto _ : state) {
    const std::string copy = path_for("copy.db");
    if (!db.execute("VACUUM INTO '" + copy + "'").ok()) {
      state.SkipWithError("VACUUM INTO failed");
      return;
    }
  }
  state.SetBytesProcessed(state.iterations() * source_bytes());
}
BENCHMARK(BM_SqliteVacuumInto)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
