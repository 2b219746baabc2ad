// One query command's whole road beside SQLite in the same run: a SELECT of
// 100,000 rows and 6 columns through run_statement, from_rows, to_json and
// write_pretty, each stage also timed alone, against SQLite building the same
// rows as json_group_array(json_array(...)). Aim: at or below SQLite.
#include <benchmark/benchmark.h>

#include <string>

#include "base/testing/sqlite_oracle.h"
#include "cli/handlers.h"
#include "cli/shell.h"

namespace {

using namespace qv;

// Both engines load this same text, so it must stay within the SQL that both accept. The WHERE
// tests the previous i: 99999 still yields 100000, and 100000 yields nothing more. Row 8 is 8,
// 'name 8', 2.0, NULL, 1 and a three-byte blob.
constexpr std::string_view kLoad =
    "CREATE TABLE t(a INTEGER, b TEXT, c REAL, d TEXT, e INTEGER, f BLOB);"
    "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 100000) "
    "INSERT INTO t SELECT i, 'name ' || i, i * 0.25, NULL, i % 7, x'00ff10' FROM n";
constexpr std::string_view kSelect = "SELECT a, b, c, d, e, f FROM t";

// Opened and loaded once, on the first call, and never deleted; the benchmarks that use it read
// the same table and must leave it unchanged.
cli::Shell& shell() {
  static cli::Shell* loaded = [] {
    auto* s = new cli::Shell(std::move(*cli::Shell::open(":memory:", false)));
    // A true result means the load failed here, the reverse of run_statement's result below, where
    // false does.
    if (s->execute_batch(kLoad)) std::abort();
    return s;
  }();
  return *loaded;
}

oracle::Database& sqlite() {
  static oracle::Database* loaded = [] {
    auto* db = new oracle::Database();
    if (!db->execute(kLoad).ok()) std::abort();
    return db;
  }();
  return *loaded;
}

void BM_Road_Ours(benchmark::State& state) {
  cli::Shell& s = shell();
  for (auto _ : state) {
    // The output is local to the pass, so freeing it is timed along with building it.
    cli::CommandResult output = cli::run_statement(s, "query", kSelect, {}, 0);
    if (!output) std::abort();
    benchmark::DoNotOptimize(output->to_json().write_pretty(0));
  }
}
void BM_Stage_QueryRows(benchmark::State& state) {
  cli::Shell& s = shell();
  for (auto _ : state) benchmark::DoNotOptimize(s.query_rows(kSelect));
}
void BM_Stage_FromRows(benchmark::State& state) {
  cli::Shell& s = shell();
  // Fetched once, outside the timing, and kept for the whole loop because each pass reads its
  // columns and rows again.
  const auto rows = s.query_rows(kSelect);
  for (auto _ : state)
    benchmark::DoNotOptimize(cli::CommandOutput::from_rows(s, "query", rows->columns, rows->rows, 0, 0));
}
void BM_Stage_ToJson(benchmark::State& state) {
  cli::Shell& s = shell();
  const auto rows = s.query_rows(kSelect);
  // The earlier stages run once as setup, so this stage can be run alone by a filter and its time
  // holds none of theirs.
  const cli::CommandOutput output = cli::CommandOutput::from_rows(s, "query", rows->columns, rows->rows, 0, 0);
  for (auto _ : state) benchmark::DoNotOptimize(output.to_json());
}
void BM_Stage_WritePretty(benchmark::State& state) {
  cli::Shell& s = shell();
  const auto rows = s.query_rows(kSelect);
  const cli::Json json = cli::CommandOutput::from_rows(s, "query", rows->columns, rows->rows, 0, 0).to_json();
  for (auto _ : state) benchmark::DoNotOptimize(json.write_pretty(0));
}
void BM_Road_Sqlite(benchmark::State& state) {
  oracle::Database& db = sqlite();
  for (auto _ : state) {
    // json_group_array folds the whole table into one text in a single row. hex(f) is needed
    // because SQLite's JSON functions refuse a BLOB.
    const oracle::QueryResult result =
        db.query("SELECT json_group_array(json_array(a, b, c, d, e, hex(f))) FROM t");
    // Without this a query that fails early would be reported as a very fast one.
    if (!result.status.ok()) std::abort();
    benchmark::DoNotOptimize(result.rows);
  }
}

BENCHMARK(BM_Road_Ours)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Stage_QueryRows)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Stage_FromRows)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Stage_ToJson)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Stage_WritePretty)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Road_Sqlite)->Unit(benchmark::kMillisecond);

}  // namespace
