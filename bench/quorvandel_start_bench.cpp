// Start-to-exit of the main program beside the sqlite3 program, in one run:
// a one-value query, and a 100,000-row query written out as JSON.

#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>
#include <unistd.h>

#include "process.h"

namespace {

using qv::front::testing::Launch;
using qv::front::testing::run;

// Times whole process runs: each iteration launches a program through run, checks its exit status
// and takes the size of its captured output. The SelectOne pair needs no database file, while the
// RowsAsJson pair shares two files that are built on first use in a scratch folder.
constexpr const char* kSqlite = "/usr/bin/sqlite3";
constexpr int kRows = 100000;

// The process id in the name keeps benchmark processes running side by side out of each other's
// files.
const std::string& scratch() {
  static const std::string dir = [] {
    const auto path = std::filesystem::temp_directory_path() / ("quorvandel-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(path);
    return path.string();
  }();
  return dir;
}

// One SQL text serves both programs, so their tables hold the same rows; value 3 gives (3,
// 'name-3', 1.5).
std::string rows_sql() {
  return "CREATE TABLE t(id INTEGER PRIMARY KEY, name TEXT, score REAL); "
         "INSERT INTO t SELECT value, 'name-' || value, value * 0.5 FROM "
         "(WITH RECURSIVE c(value) AS (SELECT 1 UNION ALL SELECT value + 1 FROM c WHERE value < " +
         std::to_string(kRows) + ") SELECT value FROM c);";
}

// Both databases, made once by the programs themselves.
void make_databases() {
  // The library may enter a benchmark function several times while it settles the iteration count;
  // the static makes only the first entry build the files.
  static const bool made = [] {
    const std::string ours = scratch() + "/rows.tvb";
    const std::string theirs = scratch() + "/rows.db";
    // A file left under a reused process id would make CREATE TABLE fail.
    std::filesystem::remove(ours);
    std::filesystem::remove(theirs);
    run({.program = QV_QUORVANDEL, .args = {"--db", ours, "batch", rows_sql()}});
    run({.program = kSqlite, .args = {theirs, rows_sql()}});
    return true;
  }();
  (void)made;
}

void time_program(benchmark::State& state, Launch launch) {
  std::size_t bytes = 0;
  for (auto _ : state) {
    const auto got = run(launch);
    // A run that fails early would look fast, so it ends the benchmark with the program's own
    // error text instead of a time.
    if (got.status != 0) {
      state.SkipWithError(("exit status " + std::to_string(got.status) + ": " + got.err).c_str());
      return;
    }
    bytes = got.out.size();
  }
  state.counters["output_bytes"] = static_cast<double>(bytes);
}

void BM_Quorvandel_SelectOne(benchmark::State& state) {
  time_program(state, {.program = QV_QUORVANDEL, .args = {"query", "SELECT 1"}});
}
void BM_Sqlite3_SelectOne(benchmark::State& state) {
  time_program(state, {.program = kSqlite, .args = {":memory:", "SELECT 1"}});
}

void BM_Quorvandel_RowsAsJson(benchmark::State& state) {
  // Called before the timed loop, so building the tables is not counted.
  make_databases();
  time_program(state, {.program = QV_QUORVANDEL,
                       .args = {"--db", scratch() + "/rows.tvb", "query", "SELECT * FROM t", "--json", "--limit", "0"}});
}
void BM_Sqlite3_RowsAsJson(benchmark::State& state) {
  make_databases();
  time_program(state, {.program = kSqlite, .args = {"-json", scratch() + "/rows.db", "SELECT * FROM t"}});
}

BENCHMARK(BM_Quorvandel_SelectOne)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Sqlite3_SelectOne)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Quorvandel_RowsAsJson)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Sqlite3_RowsAsJson)->Unit(benchmark::kMillisecond);

}  // namespace
