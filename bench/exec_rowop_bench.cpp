// Aggregates, GROUP BY, DISTINCT, UNION and window functions through the
// executor beside SQLite over the same rows (bench/exec_side_by_side.h).
// QV_BENCH_ROWS sets the table's size, 200,000 by default.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>
#include <random>
#include <string>

#include "exec_side_by_side.h"

namespace {

using namespace qv;

// Fills one generated table with the same rows on both sides and times nine queries over it, the
// benchmark's argument being the index into kQueries. The table is built on the first data() call,
// before the timed loop starts, and later benchmarks share it. QV_BENCH_ROWS goes through atoi, so
// text that is not a number gives 0 and an empty table.
int rows_wanted() {
  const char* v = std::getenv("QV_BENCH_ROWS");
  return v ? std::atoi(v) : 200000;
}

bench::ExecSideBySide& data() {
  static bench::ExecSideBySide d = [] {
    bench::ExecSideBySide out({"CREATE TABLE t(id INTEGER PRIMARY KEY, a INTEGER, g INTEGER, c REAL)"});
    std::mt19937_64 rng(1);
    const int n = rows_wanted();
    for (int i = 1; i <= n; ++i) {
      const std::int64_t a = static_cast<std::int64_t>(rng() % 1000000);
      const std::int64_t g = static_cast<std::int64_t>(rng() % 1000);
      // Dividing by 7 leaves most values with a fraction (10 / 7.0 is 1.428...), so the REAL
      // aggregates work on non-integers.
      const double c = static_cast<double>(rng() % 1000000) / 7.0;
      out.insert("t", {Value::integer(i), Value::integer(a), Value::integer(g), Value::real(c)});
    }
    out.loaded();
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

void Ours(benchmark::State& state) { bench::time_ours(state, data().ours(), kQueries[state.range(0)]); }
void Sqlite(benchmark::State& state) { bench::time_sqlite(state, data().sqlite(), kQueries[state.range(0)]); }

// DenseRange includes both ends: 0 to 8 covers the nine queries, and a query added to kQueries
// needs a higher bound on both sides.
BENCHMARK(Ours)->DenseRange(0, 8)->Unit(benchmark::kMillisecond);
BENCHMARK(Sqlite)->DenseRange(0, 8)->Unit(benchmark::kMillisecond);

}  // namespace
