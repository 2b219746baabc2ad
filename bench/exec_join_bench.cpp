// Joins and correlated subqueries through the executor (real trees on a
// memory file system, loaded through the test harness) beside SQLite in
// memory over the same rows, both warm: planned once per run on our side
// (parse and bind included), prepared once on SQLite's. A 200,000-row table
// meets a 10,000-row one: hash join on an unindexed column (SQLite builds
// its automatic index), joins by the small table's rowid and by a secondary
// index (index nested loops on both sides), and correlated EXISTS per row
// (a bare key probe, and one with a further condition), a join on an
// expression of one side equal to the other's column, and a recursive CTE's
// rows joined through the small table's index (answered from the index
// entries alone, and reading a column only the table holds). Keyed lookups run
// 10,000 times per iteration with new parameter values each time, through a
// compiled statement built once on our side and one prepared statement on
// SQLite's.
#include <benchmark/benchmark.h>

#include <memory>
#include <random>
#include <string>

#include "exec/plan/compiled.h"
#include "exec_side_by_side.h"

namespace {

using namespace qv;

constexpr int kBig = 200000;
constexpr int kSmall = 10000;

bench::ExecSideBySide& data() {
  static bench::ExecSideBySide d = [] {
    bench::ExecSideBySide out({"CREATE TABLE big(id INTEGER PRIMARY KEY, k INTEGER, v REAL)",
                               "CREATE TABLE small(id INTEGER PRIMARY KEY, k INTEGER, w TEXT, j INTEGER)",
                               "CREATE INDEX small_j ON small(j)"});
    std::mt19937_64 rng(1);
    for (int i = 1; i <= kBig; ++i) {
      const auto k = static_cast<std::int64_t>(rng() % (2 * kSmall));
      const double v = static_cast<double>(rng() % 100000) / 3.0;
      out.insert("big", {Value::integer(i), Value::integer(k), Value::real(v)});
    }
    for (int i = 1; i <= kSmall; ++i)
      out.insert("small", {Value::integer(i), Value::integer(i * 2), *Value::owned_text("w" + std::to_string(i)),
                           Value::integer(i * 2)});
    out.loaded();
    return out;
  }();
  return d;
}

const char* kQueries[] = {
    "SELECT big.id, small.w FROM big JOIN small ON big.k = small.k",
    "SELECT big.id, small.w FROM big JOIN small ON small.id = big.k",
    "SELECT id FROM big WHERE EXISTS (SELECT 1 FROM small WHERE small.id = big.k)",
    "SELECT big.id, small.w FROM big JOIN small ON small.j = big.k",
    "SELECT id FROM big WHERE EXISTS (SELECT 1 FROM small WHERE small.id = big.k AND small.w <> 'w7')",
    // An equality of an expression with the other side's plain column.
    "SELECT count(*), sum(big.k) FROM big JOIN small ON big.k % 1000 = small.k AND small.id < 2000",
    // Rows made as they are read, each seeking the index.
    "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 40000) "
    "SELECT count(*), sum(small.id) FROM n JOIN small ON small.j = (n.i * 31) % 20000",
    "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 40000) "
    "SELECT count(*), max(small.w) FROM n JOIN small ON small.j = (n.i * 31) % 20000",
};

constexpr int kLookups = 10000;
const char* kLookupQueries[] = {
    "SELECT k, v FROM big WHERE id = ?1",
    "SELECT big.v, small.w FROM big JOIN small ON small.id = big.k WHERE big.id = ?1",
    "SELECT big.v, small.w FROM big JOIN small ON small.j = big.k WHERE big.id = ?1",
};

void Ours(benchmark::State& state) { bench::time_ours(state, data().ours(), kQueries[state.range(0)]); }
void Sqlite(benchmark::State& state) { bench::time_sqlite(state, data().sqlite(), kQueries[state.range(0)]); }

void OursCompiled(benchmark::State& state) {
  bench::ExecSideBySide& d = data();
  const char* sql = kLookupQueries[state.range(0)];
  auto plan = d.ours().plan(sql);
  if (!plan) return state.SkipWithError("no plan");
  auto prepared = exec::physical::run::prepare_any(*plan, d.ours().catalog());
  if (!prepared) return state.SkipWithError("no stages");
  exec::physical::params::Params& params = d.ours().params();
  params.set(1, Value::integer(1));
  auto statement = exec::compiled::try_compile(*plan, d.ours().catalog(), *prepared, params);
  if (!statement || !*statement || !(*statement)->reusable()) return state.SkipWithError("not kept compiled");
  std::size_t rows = 0;
  std::int64_t key = 0;
  for (auto _ : state) {
    for (int i = 0; i < kLookups; ++i) {
      key = key * 7919 % kBig + 1;
      params.set(1, Value::integer(key));
      if (!(*statement)->run(*plan, d.ours().catalog(), params)) return state.SkipWithError("run failed");
      rows += (*statement)->take_rows().size();
    }
  }
  state.SetLabel(sql);
  state.counters["rows"] = static_cast<double>(rows);
}

void SqliteLookups(benchmark::State& state) {
  bench::ExecSideBySide& d = data();
  const char* sql = kLookupQueries[state.range(0)];
  oracle::Statement statement = d.sqlite().prepare(sql);
  std::size_t rows = 0;
  std::int64_t key = 0;
  for (auto _ : state) {
    for (int i = 0; i < kLookups; ++i) {
      key = key * 7919 % kBig + 1;
      statement.bind_all(std::vector<oracle::Cell>{oracle::Cell::of_integer(key)});
      rows += statement.rest().size();
      statement.reset();
    }
  }
  state.SetLabel(sql);
  state.counters["rows"] = static_cast<double>(rows);
}

BENCHMARK(Ours)->DenseRange(0, 7)->Unit(benchmark::kMillisecond);
BENCHMARK(Sqlite)->DenseRange(0, 7)->Unit(benchmark::kMillisecond);
BENCHMARK(OursCompiled)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);
BENCHMARK(SqliteLookups)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);

}  // namespace
