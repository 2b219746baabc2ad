// Aggregates, GROUP BY, DISTINCT, UNION and window functions through the
// executor (real trees on a memory file system, loaded through the test
// harness) beside SQLite in memory over the same rows, both warm. Our side
// parses, binds and plans the statement in every run; SQLite's statement is
// prepared once. QV_BENCH_ROWS sets the table's size, 200,000 by default:
// the harness's trees fail to take a million rows (its inserts then report
// misuse and later reads a malformed image), so both sides use the smaller
// table.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>
#include <random>
#include <string>

#include "base/testing/sqlite_oracle.h"
#include "exec/testing/sql_harness.h"

namespace {

using namespace qv;

int rows_wanted() {
  const char* v = std::getenv("QV_BENCH_ROWS");
  return v ? std::atoi(v) : 200000;
}

struct Data {
  std::unique_ptr<exec::testing::SqlHarness> ours;
  std::unique_ptr<oracle::Database> sqlite;
};

Data& data() {
  static Data d = [] {
    Data out;
    const std::string create = "CREATE TABLE t(id INTEGER PRIMARY KEY, a INTEGER, g INTEGER, c REAL)";
    out.ours = std::make_unique<exec::testing::SqlHarness>(std::vector<std::string>{create});
    out.sqlite = std::make_unique<oracle::Database>();
    (void)out.sqlite->execute(create);
    (void)out.sqlite->execute("BEGIN");
    oracle::Statement insert = out.sqlite->prepare("INSERT INTO t VALUES(?1, ?2, ?3, ?4)");
    std::mt19937_64 rng(1);
    const int n = rows_wanted();
    for (int i = 1; i <= n; ++i) {
      const std::int64_t a = static_cast<std::int64_t>(rng() % 1000000);
      const std::int64_t g = static_cast<std::int64_t>(rng() % 1000);
      const double c = static_cast<double>(rng() % 1000000) / 7.0;
      (void)out.ours->insert("t", {Value::integer(i), Value::integer(a), Value::integer(g), Value::real(c)});
      const std::vector<oracle::Cell> cells{oracle::Cell::of_integer(i), oracle::Cell::of_integer(a),
                                            oracle::Cell::of_integer(g), oracle::Cell::of_real(c)};
      insert.bind_all(cells);
      (void)insert.rest();
      insert.reset();
    }
    (void)out.sqlite->execute("COMMIT");
    return out;
  }();
  return d;
}

const char* kQueries[] = {
    "SELECT count(*), sum(a), avg(a), min(a), max(a) FROM t",
    "SELECT sum(c), avg(c), min(c), max(c) FROM t",
    "SELECT g, count(*), sum(a) FROM t GROUP BY g",
    "SELECT id, count(*) FROM t GROUP BY id",
    "SELECT DISTINCT a FROM t",
    "SELECT a FROM t WHERE id % 2 = 0 UNION SELECT a FROM t WHERE id % 2 = 1",
    "SELECT sum(a) OVER (ORDER BY id) FROM t",
    "SELECT row_number() OVER (PARTITION BY g ORDER BY id), rank() OVER (PARTITION BY g ORDER BY a) FROM t",
    "SELECT sum(a) OVER (ORDER BY id ROWS BETWEEN 5 PRECEDING AND 5 FOLLOWING) FROM t",
};

void Ours(benchmark::State& state) {
  Data& d = data();
  const char* sql = kQueries[state.range(0)];
  std::size_t rows = 0;
  for (auto _ : state) {
    auto out = d.ours->query(sql);
    if (!out) state.SkipWithError(std::string(out.error().message()).c_str());
    else rows = out->rows.size();
  }
  state.SetLabel(sql);
  state.counters["rows"] = static_cast<double>(rows);
}

void Sqlite(benchmark::State& state) {
  Data& d = data();
  const char* sql = kQueries[state.range(0)];
  oracle::Statement statement = d.sqlite->prepare(sql);
  std::size_t rows = 0;
  for (auto _ : state) {
    rows = statement.rest().size();
    statement.reset();
  }
  state.SetLabel(sql);
  state.counters["rows"] = static_cast<double>(rows);
}

BENCHMARK(Ours)->DenseRange(0, 8)->Unit(benchmark::kMillisecond);
BENCHMARK(Sqlite)->DenseRange(0, 8)->Unit(benchmark::kMillisecond);

}  // namespace
