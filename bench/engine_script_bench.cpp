// A speedtest-style script through the engine's public interface beside
// SQLite in the same run, statement by statement, on a file (WAL, synchronous
// NORMAL, a 32 MiB cache on both sides) and in memory: a table t1 of
// QV_BENCH_ROWS rows (default 1,000,000) made by a recursive common table
// expression, scans with a filter, a sort of texts, a join on an expression,
// a join through an index, a covering index range, an OR of equalities on an
// indexed column, a GROUP BY on the row id, an UPDATE of a tenth and a DELETE
// of a third. A second script (BM_GroupingScript) times the grouping and
// sorting shapes: groups streamed over keys walked either way, text groups,
// sorts of texts.
// Every query's rows are checked equal to SQLite's; each statement's ratio
// (ours ÷ SQLite time) and the whole script's are printed.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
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

std::vector<Step> script() {
  const std::string n = std::to_string(rows_wanted());
  return {
      {"CREATE TABLE t1(a INTEGER PRIMARY KEY, b INTEGER, c TEXT)"},
      {"BEGIN; WITH RECURSIVE s(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM s WHERE i < " + n +
       ") INSERT INTO t1 SELECT i, (i * 7919) % 1000003, 'name' || ((i * 31) % 100003) || '-' || (i % 17) FROM s; "
       "COMMIT"},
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

// Runs the steps on both sides, prints each statement's times and ratio and
// the whole run's; a query whose rows differ from SQLite's fails the run.
void run_side_by_side(benchmark::State& state, const std::vector<Step>& steps) {
  const bool in_memory = state.range(0) == 1;
  const char* settings = "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; PRAGMA cache_size=-32768";
  for (auto _ : state) {
    oracle::Database sqlite(in_memory ? ":memory:" : bench::fresh_path("qv_script_bench_", "t.db"));
    (void)sqlite.execute(settings);
    auto db = connect::Database::open(in_memory ? ":memory:" : bench::fresh_path("qv_script_bench_", "t.qv"));
    if (!db) {
      state.SkipWithError(std::string(db.error().message()).c_str());
      return;
    }
    connect::Connection ours = db->connect();
    (void)ours.execute_batch("PRAGMA synchronous=NORMAL; PRAGMA cache_size=-32768");
    double sqlite_total = 0, ours_total = 0;
    std::printf("\n%-100.100s %10s %10s %7s\n", in_memory ? "statement (:memory:)" : "statement (file)", "SQLite ms",
                "ours ms", "ratio");
    for (const Step& step : steps) {
      auto start = std::chrono::steady_clock::now();
      oracle::QueryResult expected;
      if (step.rows) expected = sqlite.query(step.sql);
      else expected.status = sqlite.execute(step.sql);
      const double sqlite_taken = seconds_since(start);
      if (!expected.status.ok()) {
        state.SkipWithError(("SQLite: " + expected.status.message).c_str());
        return;
      }
      start = std::chrono::steady_clock::now();
      std::vector<oracle::Row> got;
      if (step.rows) {
        auto out = ours.query(step.sql);
        if (!out) {
          state.SkipWithError(std::string(out.error().message()).c_str());
          return;
        }
        got = engine::testing::cells_of(out->rows);
      } else if (auto done = ours.execute_batch(step.sql); !done) {
        state.SkipWithError(std::string(done.error().message()).c_str());
        return;
      }
      const double ours_taken = seconds_since(start);
      if (step.rows && got != expected.rows) {
        state.SkipWithError(("rows differ from SQLite's: " + step.sql).c_str());
        return;
      }
      sqlite_total += sqlite_taken;
      ours_total += ours_taken;
      std::printf("%-100.100s %10.1f %10.1f %7.2f\n", step.sql.c_str(), sqlite_taken * 1e3, ours_taken * 1e3,
                  ours_taken / sqlite_taken);
    }
    std::printf("%-100.100s %10.1f %10.1f %7.2f\n", "whole script", sqlite_total * 1e3, ours_total * 1e3,
                ours_total / sqlite_total);
    std::fflush(stdout);
    state.counters["ratio"] = ours_total / sqlite_total;
  }
}

void BM_SqlScript(benchmark::State& state) { run_side_by_side(state, script()); }

void BM_GroupingScript(benchmark::State& state) { run_side_by_side(state, grouping_script()); }

BENCHMARK(BM_SqlScript)->Arg(0)->Arg(1)->ArgName("memory")->Unit(benchmark::kSecond)->Iterations(1);

BENCHMARK(BM_GroupingScript)->Arg(0)->Arg(1)->ArgName("memory")->Unit(benchmark::kSecond)->Iterations(1);

}  // namespace
