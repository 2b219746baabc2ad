// Single-table SELECTs through the executor (real trees on a memory file
// system, loaded through the test harness) beside SQLite in memory over the
// same rows, both warm: the statement is planned once per run on our side
// (parse and bind included, which SQLite's prepared statement skips) and
// prepared once on SQLite's; the prepared probes build our statement once
// too and re-run it with new values.
#include <benchmark/benchmark.h>

#include <memory>
#include <random>
#include <string>

#include "exec/plan/statement.h"
#include "exec_side_by_side.h"

namespace {

using namespace qv;

constexpr int kRows = 200000;

bench::ExecSideBySide& data() {
  static bench::ExecSideBySide d = [] {
    bench::ExecSideBySide out({"CREATE TABLE t(id INTEGER PRIMARY KEY, a INTEGER, b TEXT, c REAL)"});
    std::mt19937_64 rng(1);
    for (int i = 1; i <= kRows; ++i) {
      const std::int64_t a = static_cast<std::int64_t>(rng() % 100000);
      const std::string b = "name" + std::to_string(rng() % 50000);
      const double c = static_cast<double>(rng() % 1000000) / 7.0;
      out.insert("t", {Value::integer(i), Value::integer(a), *Value::owned_text(b), Value::real(c)});
    }
    out.loaded();
    return out;
  }();
  return d;
}

const char* kQueries[] = {
    "SELECT a + 1, c * 2 FROM t WHERE a < 50000",
    "SELECT id FROM t WHERE b LIKE 'name1%'",
    "SELECT id FROM t WHERE a IN (1, 7, 99, 1000, 5000, 70000)",
    "SELECT b FROM t ORDER BY b",
    "SELECT c FROM t ORDER BY c DESC",
    "SELECT id FROM t ORDER BY c DESC LIMIT 10",
    "SELECT json_extract('{\"a\":' || a || '}', '$.a') FROM t",
    // Filter shapes over the whole table: arithmetic and comparisons, a range
    // beside a text test, a LIKE that is not a prefix.
    "SELECT count(*) FROM t WHERE a % 7 = 3 AND c > 1000.0",
    "SELECT count(*), sum(a) FROM t WHERE a BETWEEN 1000 AND 60000 AND b <> 'name5'",
    "SELECT count(*) FROM t WHERE b LIKE '%99%'",
};

void Ours(benchmark::State& state) { bench::time_ours(state, data().ours(), kQueries[state.range(0)]); }
void Sqlite(benchmark::State& state) { bench::time_sqlite(state, data().sqlite(), kQueries[state.range(0)]); }

void Probes(benchmark::State& state) {
  bench::ExecSideBySide& d = data();
  std::mt19937_64 rng(2);
  for (auto _ : state) {
    const std::string sql = "SELECT a FROM t WHERE id = " + std::to_string(1 + rng() % kRows);
    benchmark::DoNotOptimize(d.ours().query(sql));
  }
}

// The probe built once as a statement and run with a new row id each time, as SQLite's prepared one is.
void PreparedProbes(benchmark::State& state) {
  bench::ExecSideBySide& d = data();
  std::mt19937_64 rng(2);
  auto plan = d.ours().plan("SELECT a FROM t WHERE id = ?1");
  auto prepared = exec::physical::stages::prepare(*plan, d.ours().catalog());
  auto rows = std::make_shared<exec::RowSet>();
  exec::physical::params::Params& params = d.ours().params();
  auto statement = exec::chain::build_statement(*plan, d.ours().catalog(), *prepared, params,
                                                std::make_unique<exec::ops::collect::CollectInto>(std::nullopt, rows));
  if (!statement) {
    state.SkipWithError("the statement did not build");
    return;
  }
  for (auto _ : state) {
    params.set(1, Value::integer(static_cast<std::int64_t>(1 + rng() % kRows)));
    benchmark::DoNotOptimize(statement->run(params));
  }
}

void SqliteProbes(benchmark::State& state) {
  bench::ExecSideBySide& d = data();
  std::mt19937_64 rng(2);
  oracle::Statement statement = d.sqlite().prepare("SELECT a FROM t WHERE id = ?1");
  for (auto _ : state) {
    const oracle::Cell key = oracle::Cell::of_integer(static_cast<std::int64_t>(1 + rng() % kRows));
    statement.bind(1, key);
    benchmark::DoNotOptimize(statement.rest());
    statement.reset();
  }
}

BENCHMARK(Ours)->DenseRange(0, 9)->Unit(benchmark::kMillisecond);
BENCHMARK(Sqlite)->DenseRange(0, 9)->Unit(benchmark::kMillisecond);
BENCHMARK(Probes)->Unit(benchmark::kMicrosecond);
BENCHMARK(PreparedProbes)->Unit(benchmark::kMicrosecond);
BENCHMARK(SqliteProbes)->Unit(benchmark::kMicrosecond);

}  // namespace
