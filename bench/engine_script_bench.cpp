// A speedtest-style script through the engine's public interface beside
// SQLite in the same run, statement by statement, on a file (WAL, synchronous
// NORMAL, a 32 MiB cache on both sides) and in memory: a table t1 of
// QV_BENCH_ROWS rows (default 1,000,000) made by a recursive common table
// expression, scans with a filter, a sort of texts, a join on an expression,
// a join through an index, a covering index range, an OR of equalities on an
// indexed column, a GROUP BY on the row id, an UPDATE of a tenth and a DELETE
// of a third. BM_CoveringReads times the covering index reads alone. A second script (BM_GroupingScript) times the grouping and
// sorting shapes: groups streamed over keys walked either way, text groups,
// sorts of texts.
// Every query's rows are checked equal to SQLite's; each statement's ratio
// (ours ÷ SQLite time) and the whole script's are printed. BM_WriteRows runs
// the script's UPDATE and DELETE alone over the same indexed table,
// BM_ReadRows one of its sort of texts, text GROUP BY and recursive CTE
// joined through the index (three runs each, after an untimed load), and
// BM_PreparedDelete a prepared DELETE by rowid run once per row of a tenth of
// the table in one transaction.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "base/testing/sqlite_oracle.h"
#include "engine/connect.h"
#include "engine_side_by_side.h"
#include "engine/tests/engine_pair.h"

namespace {

using namespace qv;

std::int64_t rows_wanted() { return bench::rows_wanted(1000000); }

struct Step {
  std::string sql;
  bool rows = false;  // a query whose rows are compared
};

Step create_t1() { return {"CREATE TABLE t1(a INTEGER PRIMARY KEY, b INTEGER, c TEXT)"}; }

Step load_t1() {
  const std::string n = std::to_string(rows_wanted());
  return {"BEGIN; WITH RECURSIVE s(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM s WHERE i < " + n +
          ") INSERT INTO t1 SELECT i, (i * 7919) % 1000003, 'name' || ((i * 31) % 100003) || '-' || (i % 17) FROM s; "
          "COMMIT"};
}

std::vector<Step> script() {
  return {
      create_t1(),
      load_t1(),
      {"CREATE TABLE t2(x INTEGER PRIMARY KEY, y INTEGER)"},
      {"INSERT INTO t2 SELECT a, b % 1000 FROM t1 WHERE a % 10 = 0"},
      {"SELECT count(*), sum(b) FROM t1", true},
      {"SELECT count(*), sum(b) FROM t1 WHERE b % 7 = 3", true},
      {"SELECT sum(length(c)) FROM (SELECT c FROM t1 ORDER BY c, a)", true},
      {"SELECT c, count(*) FROM t1 GROUP BY c ORDER BY c LIMIT 5", true},
      {"SELECT count(*), sum(t1.b) FROM t1 JOIN t2 ON t1.b % 1000 = t2.y AND t2.x < 2000", true},
      {"CREATE INDEX i1b ON t1(b)"},
      {"WITH RECURSIVE k(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM k WHERE i < 200000) "
       "SELECT count(*), sum(t1.a) FROM k JOIN t1 ON t1.b = (k.i * 31) % 1000003",
       true},
      {"SELECT a, b FROM t1 ORDER BY b DESC LIMIT 10", true},
      {"SELECT count(*) FROM t1 WHERE b >= 5000 AND b < 105000", true},
      {"SELECT a, b FROM t1 WHERE a IN (1, 2, 10, 999999) ORDER BY a", true},
      {"SELECT count(*), sum(a) FROM t1 WHERE b = 5 OR b = 7919 OR b = 15838 OR b = 999999", true},
      {"SELECT a FROM t1 GROUP BY a ORDER BY a DESC LIMIT 5", true},
      {"UPDATE t1 SET b = b + 1 WHERE a % 10 = 0"},
      {"DELETE FROM t1 WHERE a % 3 = 0"},
      {"SELECT count(*), sum(b), sum(length(c)) FROM t1", true},
  };
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The grouping and sorting shapes beside SQLite: streamed groups over a key
// or an index walked either way and stopped at the LIMIT, text groups, a
// sort of texts, DISTINCT in key order, and a WITHOUT ROWID key walked back.
std::vector<Step> grouping_script() {
  const std::string n = std::to_string(rows_wanted());
  return {
      {"CREATE TABLE t1(a INTEGER PRIMARY KEY, b INTEGER, c TEXT)"},
      {"BEGIN; WITH RECURSIVE s(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM s WHERE i < " + n +
       ") INSERT INTO t1 SELECT i, (i * 7919) % 1000003 % 50000, 'name' || ((i * 31) % 100003) || '-' || (i % 17) "
       "FROM s; COMMIT"},
      {"CREATE INDEX i1b ON t1(b)"},
      {"CREATE TABLE w(k INTEGER PRIMARY KEY, v INTEGER) WITHOUT ROWID"},
      {"INSERT INTO w SELECT a, b FROM t1"},
      {"SELECT a, count(*) FROM t1 GROUP BY a ORDER BY a DESC LIMIT 5", true},
      {"SELECT b, count(*), sum(a) FROM t1 GROUP BY b ORDER BY b DESC LIMIT 5", true},
      {"SELECT b, count(*) FROM t1 GROUP BY b LIMIT 5 OFFSET 100", true},
      {"SELECT b, count(*) FROM t1 GROUP BY b HAVING count(*) > 20 ORDER BY b LIMIT 5", true},
      {"SELECT k, max(v) FROM w GROUP BY k ORDER BY k DESC LIMIT 5", true},
      {"SELECT DISTINCT b FROM t1 ORDER BY b DESC LIMIT 5", true},
      {"SELECT c, count(*) FROM t1 GROUP BY c ORDER BY c LIMIT 5", true},
      {"SELECT c, count(*) FROM t1 GROUP BY c ORDER BY c DESC LIMIT 5", true},
      {"SELECT count(*), sum(n) FROM (SELECT c, count(*) AS n FROM t1 GROUP BY c)", true},
      {"SELECT sum(length(c)) FROM (SELECT c FROM t1 ORDER BY c, a)", true},
      {"SELECT sum(length(c)) FROM (SELECT c FROM t1 ORDER BY c DESC)", true},
  };
}

struct Pair {
  oracle::Database sqlite;
  connect::Database database;
  connect::Connection ours;
};

// SQLite and this engine side by side, on files (WAL, synchronous NORMAL) or
// in memory, both with a 32 MiB cache.
std::optional<Pair> open_pair(benchmark::State& state, bool in_memory) {
  const char* settings = "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; PRAGMA cache_size=-32768";
  oracle::Database sqlite(in_memory ? ":memory:" : bench::fresh_path("qv_script_bench_", "t.db"));
  (void)sqlite.execute(settings);
  auto db = connect::Database::open(in_memory ? ":memory:" : bench::fresh_path("qv_script_bench_", "t.qv"));
  if (!db) {
    state.SkipWithError(std::string(db.error().message()).c_str());
    return std::nullopt;
  }
  connect::Connection ours = db->connect();
  (void)ours.execute_batch("PRAGMA synchronous=NORMAL; PRAGMA cache_size=-32768");
  return Pair{std::move(sqlite), std::move(*db), std::move(ours)};
}

struct Totals {
  double sqlite = 0, ours = 0;
};

// Runs the steps on both sides, SQLite first; each step's times and ratio
// are printed and added to the totals when `print` is set. False (the
// benchmark skipped with the reason) when a side fails or rows differ. With
// several rounds each step runs that many times on each side in turn and the
// fastest time of each side counts.
bool run_steps(benchmark::State& state, Pair& pair, const std::vector<Step>& steps, bool print, Totals& totals,
               int rounds = 1) {
  for (const Step& step : steps) {
    double sqlite_taken = 1e300, ours_taken = 1e300;
    for (int round = 0; round < rounds; ++round) {
      auto start = std::chrono::steady_clock::now();
      oracle::QueryResult expected;
      if (step.rows) expected = pair.sqlite.query(step.sql);
      else expected.status = pair.sqlite.execute(step.sql);
      sqlite_taken = std::min(sqlite_taken, seconds_since(start));
      if (!expected.status.ok()) {
        state.SkipWithError(("SQLite: " + expected.status.message).c_str());
        return false;
      }
      start = std::chrono::steady_clock::now();
      std::vector<oracle::Row> got;
      if (step.rows) {
        auto out = pair.ours.query(step.sql);
        if (!out) {
          state.SkipWithError(std::string(out.error().message()).c_str());
          return false;
        }
        got = engine::testing::cells_of(out->rows);
      } else if (auto done = pair.ours.execute_batch(step.sql); !done) {
        state.SkipWithError(std::string(done.error().message()).c_str());
        return false;
      }
      ours_taken = std::min(ours_taken, seconds_since(start));
      if (step.rows && got != expected.rows) {
        state.SkipWithError(("rows differ from SQLite's: " + step.sql).c_str());
        return false;
      }
    }
    if (!print) continue;
    totals.sqlite += sqlite_taken;
    totals.ours += ours_taken;
    std::printf("%-100.100s %10.1f %10.1f %7.2f\n", step.sql.c_str(), sqlite_taken * 1e3, ours_taken * 1e3,
                ours_taken / sqlite_taken);
  }
  return true;
}

void print_heading(bool in_memory) {
  std::printf("\n%-100.100s %10s %10s %7s\n", in_memory ? "statement (:memory:)" : "statement (file)", "SQLite ms",
              "ours ms", "ratio");
}

// Runs the steps on both sides, prints each statement's times and ratio and
// the whole run's; a query whose rows differ from SQLite's fails the run.
void run_side_by_side(benchmark::State& state, const std::vector<Step>& steps) {
  const bool in_memory = state.range(0) == 1;
  for (auto _ : state) {
    std::optional<Pair> pair = open_pair(state, in_memory);
    if (!pair) return;
    Totals totals;
    print_heading(in_memory);
    if (!run_steps(state, *pair, steps, true, totals)) return;
    std::printf("%-100.100s %10.1f %10.1f %7.2f\n", "whole script", totals.sqlite * 1e3, totals.ours * 1e3,
                totals.ours / totals.sqlite);
    std::fflush(stdout);
    state.counters["ratio"] = totals.ours / totals.sqlite;
  }
}

// Both sides opened and given t1 with its index on b, untimed.
std::optional<Pair> loaded_pair(benchmark::State& state, bool in_memory) {
  std::optional<Pair> pair = open_pair(state, in_memory);
  if (!pair) return std::nullopt;
  Totals untimed;
  if (!run_steps(state, *pair, {create_t1(), load_t1(), {"CREATE INDEX i1b ON t1(b)"}}, false, untimed))
    return std::nullopt;
  return pair;
}

// The script's UPDATE of a tenth (with an index on the column it changes)
// and DELETE of a third, timed alone after an untimed load; the index and
// the table are read back through both sides after each.
// Loads t1 with its index on b on both sides (untimed), prints the heading,
// then runs `timed`, which prints its own statements; the ratio of what it
// added to the totals is the benchmark's. `timed` is false when a step failed.
template <class Timed>
void after_load(benchmark::State& state, Timed&& timed) {
  const bool in_memory = state.range(0) == 1;
  for (auto _ : state) {
    std::optional<Pair> pair = loaded_pair(state, in_memory);
    if (!pair) return;
    Totals totals;
    print_heading(in_memory);
    if (!timed(*pair, totals)) return;
    std::fflush(stdout);
    state.counters["ratio"] = totals.ours / totals.sqlite;
  }
}

void BM_WriteRows(benchmark::State& state) {
  const Step through_index{"SELECT count(*), sum(a), sum(b) FROM t1 WHERE b >= 5000 AND b < 305000", true};
  const Step whole{"SELECT count(*), sum(b), sum(length(c)) FROM t1", true};
  after_load(state, [&](Pair& pair, Totals& totals) {
    for (const char* write : {"UPDATE t1 SET b = b + 1 WHERE a % 10 = 0", "DELETE FROM t1 WHERE a % 3 = 0"}) {
      if (!run_steps(state, pair, {{write}}, true, totals)) return false;
      if (!run_steps(state, pair, {through_index, whole}, false, totals)) return false;
    }
    return true;
  });
}

// One of the script's reads (the second argument: the sort of texts, the
// text GROUP BY, the recursive CTE joined through the index), timed alone
// after an untimed load and run three times beside SQLite, so that a profile
// of the run is mostly that statement.
void BM_ReadRows(benchmark::State& state) {
  const std::vector<Step> reads = {
      {"SELECT sum(length(c)) FROM (SELECT c FROM t1 ORDER BY c, a)", true},
      {"SELECT c, count(*) FROM t1 GROUP BY c ORDER BY c LIMIT 5", true},
      {"WITH RECURSIVE k(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM k WHERE i < 200000) "
       "SELECT count(*), sum(t1.a) FROM k JOIN t1 ON t1.b = (k.i * 31) % 1000003",
       true},
  };
  const Step& read = reads.at(static_cast<std::size_t>(state.range(1)));
  after_load(state, [&](Pair& pair, Totals& totals) {
    for (int round = 0; round < 3; ++round)
      if (!run_steps(state, pair, {read}, true, totals)) return false;
    return true;
  });
}

// `DELETE FROM t1 WHERE a = ?1` prepared once and run for every tenth row
// inside one transaction, on both sides; the rows left are compared.
void BM_PreparedDelete(benchmark::State& state) {
  const bool in_memory = state.range(0) == 1;
  const std::int64_t n = rows_wanted();
  for (auto _ : state) {
    std::optional<Pair> pair = loaded_pair(state, in_memory);
    if (!pair) return;
    Totals totals;
    const char* sql = "DELETE FROM t1 WHERE a = ?1";
    auto start = std::chrono::steady_clock::now();
    (void)pair->sqlite.execute("BEGIN");
    oracle::Statement theirs = pair->sqlite.prepare(sql);
    for (std::int64_t a = 10; a <= n; a += 10) {
      theirs.reset();
      theirs.bind(1, oracle::Cell::of_integer(a));
      (void)theirs.next();
    }
    (void)pair->sqlite.execute("COMMIT");
    const double sqlite_taken = seconds_since(start);
    start = std::chrono::steady_clock::now();
    if (!pair->ours.execute_batch("BEGIN")) return state.SkipWithError("BEGIN failed");
    auto ours = pair->ours.prepare(sql);
    if (!ours) return state.SkipWithError(std::string(ours.error().message()).c_str());
    for (std::int64_t a = 10; a <= n; a += 10) {
      ours->reset();
      (void)ours->bind(1, Value::integer(a));
      if (auto stepped = ours->step(); !stepped) return state.SkipWithError(std::string(stepped.error().message()).c_str());
    }
    if (!pair->ours.execute_batch("COMMIT")) return state.SkipWithError("COMMIT failed");
    const double ours_taken = seconds_since(start);
    if (!run_steps(state, *pair, {{"SELECT count(*), sum(a), sum(b) FROM t1", true}}, false, totals)) return;
    std::printf("\n%s, %lld runs (%s): SQLite %.1f ms, ours %.1f ms, ratio %.2f\n", sql,
                static_cast<long long>(n / 10), in_memory ? ":memory:" : "file", sqlite_taken * 1e3, ours_taken * 1e3,
                ours_taken / sqlite_taken);
    std::fflush(stdout);
    state.counters["ratio"] = ours_taken / sqlite_taken;
  }
}

// The script's covering reads alone over the same indexed table, after an
// untimed load: each statement run seven times on each side, the fastest
// counted (sub-millisecond statements are mostly compiling their text).
void BM_CoveringReads(benchmark::State& state) {
  const bool in_memory = state.range(0) == 1;
  const std::vector<Step> reads = {
      {"SELECT count(*) FROM t1 WHERE b >= 5000 AND b < 105000", true},
      {"SELECT sum(b), max(a) FROM t1 WHERE b BETWEEN 200000 AND 400000", true},
      {"SELECT a, b FROM t1 ORDER BY b DESC LIMIT 10", true},
      {"SELECT a, b FROM t1 WHERE b < 600000 ORDER BY b DESC LIMIT 1000", true},
  };
  for (auto _ : state) {
    std::optional<Pair> pair = loaded_pair(state, in_memory);
    if (!pair) return;
    Totals totals;
    print_heading(in_memory);
    if (!run_steps(state, *pair, reads, true, totals, 7)) return;
    std::fflush(stdout);
    state.counters["ratio"] = totals.ours / totals.sqlite;
  }
}

void BM_SqlScript(benchmark::State& state) { run_side_by_side(state, script()); }

void BM_GroupingScript(benchmark::State& state) { run_side_by_side(state, grouping_script()); }

BENCHMARK(BM_SqlScript)->Arg(0)->Arg(1)->ArgName("memory")->Unit(benchmark::kSecond)->Iterations(1);
BENCHMARK(BM_CoveringReads)->Arg(0)->Arg(1)->ArgName("memory")->Unit(benchmark::kSecond)->Iterations(1);
BENCHMARK(BM_WriteRows)->Arg(0)->Arg(1)->ArgName("memory")->Unit(benchmark::kSecond)->Iterations(1);
BENCHMARK(BM_ReadRows)->ArgsProduct({{0, 1}, {0, 1, 2}})->ArgNames({"memory", "read"})->Unit(benchmark::kSecond)->Iterations(1);
BENCHMARK(BM_PreparedDelete)->Arg(0)->Arg(1)->ArgName("memory")->Unit(benchmark::kSecond)->Iterations(1);

BENCHMARK(BM_GroupingScript)->Arg(0)->Arg(1)->ArgName("memory")->Unit(benchmark::kSecond)->Iterations(1);

}  // namespace
