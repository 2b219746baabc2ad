// Inner joins of many small tables beside SQLite in memory: 20 and 64
// tables of 10 rows, each reached from the one before it by a rowid term,
// the first bound by a constant, listed in FROM in a shuffled order.
// Planning (parse and bind included on our side, prepare on SQLite's) and
// the whole statement (planned and run each time on both sides) are timed
// in one iteration each side, and the ratio of ours to SQLite's printed.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "exec_side_by_side.h"

namespace {

using namespace qv;

constexpr int kMostTables = 64;
constexpr int kRows = 10;

bench::ExecSideBySide& data() {
  static bench::ExecSideBySide d = [] {
    std::vector<std::string> creates;
    for (int t = 0; t < kMostTables; ++t)
      creates.push_back("CREATE TABLE t" + std::to_string(t) + "(a INTEGER PRIMARY KEY, b INTEGER)");
    bench::ExecSideBySide out(creates);
    std::mt19937_64 rng(1);
    for (int t = 0; t < kMostTables; ++t) {
      for (int r = 0; r < kRows; ++r)
        out.insert("t" + std::to_string(t), {Value::integer(r), Value::integer(static_cast<std::int64_t>(rng() % kRows))});
    }
    out.loaded();
    return out;
  }();
  return d;
}

const std::string& join_of(int tables) {
  static std::map<int, std::string> texts;
  auto [at, added] = texts.try_emplace(tables);
  if (!added) return at->second;
  std::vector<int> from(static_cast<std::size_t>(tables));
  for (int t = 0; t < tables; ++t) from[static_cast<std::size_t>(t)] = t;
  std::shuffle(from.begin(), from.end(), std::mt19937_64(static_cast<std::uint64_t>(tables)));
  std::string sql = "SELECT count(*), sum(t" + std::to_string(tables - 1) + ".b) FROM ";
  for (std::size_t k = 0; k < from.size(); ++k) sql += (k ? ", t" : "t") + std::to_string(from[k]);
  sql += " WHERE t0.a = 3";
  for (int t = 1; t < tables; ++t)
    sql += " AND t" + std::to_string(t - 1) + ".b = t" + std::to_string(t) + ".a";
  at->second = sql;
  return at->second;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void report(benchmark::State& state, double ours, double sqlite) {
  const double n = static_cast<double>(state.iterations());
  state.counters["ours_ms"] = ours * 1000 / n;
  state.counters["sqlite_ms"] = sqlite * 1000 / n;
  state.counters["ratio"] = sqlite > 0 ? ours / sqlite : 0;
}

// Times `ours` and then `sqlite` on the join of state.range(0) tables in each iteration.
template <class Ours, class Sqlite>
void side_by_side(benchmark::State& state, const Ours& ours_step, const Sqlite& sqlite_step) {
  const std::string& sql = join_of(static_cast<int>(state.range(0)));
  bench::ExecSideBySide& d = data();
  double ours = 0;
  double sqlite = 0;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    if (!ours_step(d, sql)) state.SkipWithError("our side failed");
    ours += seconds_since(start);
    start = std::chrono::steady_clock::now();
    sqlite_step(d, sql);
    sqlite += seconds_since(start);
  }
  report(state, ours, sqlite);
}

void Planning(benchmark::State& state) {
  side_by_side(
      state, [](bench::ExecSideBySide& d, const std::string& sql) { return d.ours().plan(sql).has_value(); },
      [](bench::ExecSideBySide& d, const std::string& sql) { oracle::Statement statement = d.sqlite().prepare(sql); });
}

void Statement(benchmark::State& state) {
  side_by_side(
      state, [](bench::ExecSideBySide& d, const std::string& sql) { return d.ours().query(sql).has_value(); },
      [](bench::ExecSideBySide& d, const std::string& sql) {
        oracle::Statement statement = d.sqlite().prepare(sql);
        benchmark::DoNotOptimize(statement.rest());
      });
}

}  // namespace

BENCHMARK(Planning)->Arg(20)->Arg(64)->Unit(benchmark::kMillisecond);
BENCHMARK(Statement)->Arg(20)->Arg(64)->Unit(benchmark::kMillisecond);
