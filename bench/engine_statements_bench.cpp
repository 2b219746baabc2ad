// Statements through the engine's public interface beside SQLite in the same
// run, both on files in one directory (QV_BENCH_DIR, default /var/tmp), page
// size 32768, 4096 frames (SQLite: cache_size 4096, WAL mode, synchronous
// FULL): a table of an integer key, two texts and a real, loaded in one
// transaction (bound and literal INSERTs), then full-scan COUNT and SUM, a
// GROUP BY over 1,000 groups, ORDER BY with LIMIT 10, a LIKE scan, a join of
// three tables (the table three times over its key) with a GROUP BY, point
// SELECTs by rowid (prepared), an UPDATE of a tenth by range, a DELETE of a
// third, and autocommit INSERTs. QV_BENCH_ROWS sets the table size (default 100000).
// The peak resident memory of a 1M-row mixed workload (load with an index,
// a range count, an UPDATE of a tenth, a DELETE of a seventh; WAL, NORMAL,
// a 32 MiB cache on both sides) is measured in two forked children, one per
// side, each reporting its own peak. The load of a dump (1M rows, then 100k
// rows into a table with an index, as a script of literal statements) runs
// three times on each side, alternating, and prints the ratio of medians.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "base/testing/sqlite_oracle.h"
#include "engine/connect.h"
#include "engine_side_by_side.h"

namespace {

using namespace qv;

const char* kCreate = "CREATE TABLE t(id INTEGER PRIMARY KEY, a TEXT, b TEXT, c REAL)";

std::int64_t rows_wanted() { return bench::rows_wanted(100000); }

std::string path_for(const std::string& name) { return bench::fresh_path("qv_engine_bench_", name); }

engine::OpenOptions options() {
  engine::OpenOptions o;
  o.page_size = 32768;
  o.frames = 4096;
  return o;
}

std::string text_a(std::int64_t i) { return "alpha" + std::to_string(i * 7919 % 1000003); }
std::string text_b(std::int64_t i) { return "b" + std::to_string(i % 1000); }

struct Ours {
  connect::Database db;
  connect::Connection c;
};

Ours ours_loaded(std::int64_t n, const std::string& name) {
  auto db = connect::Database::open(path_for(name + ".tvb"), options());
  if (!db) std::abort();
  connect::Database handle = std::move(*db);
  connect::Connection connection = handle.connect();
  Ours o{std::move(handle), std::move(connection)};
  (void)o.c.execute_batch(kCreate);
  (void)o.c.execute_batch("BEGIN");
  auto insert = o.c.prepare("INSERT INTO t VALUES(?1, ?2, ?3, ?4)");
  for (std::int64_t i = 1; i <= n; ++i) {
    insert->reset();
    (void)insert->bind(1, Value::integer(i));
    (void)insert->bind(2, *Value::owned_text(text_a(i)));
    (void)insert->bind(3, *Value::owned_text(text_b(i)));
    (void)insert->bind(4, Value::real(static_cast<double>(i) / 3));
    (void)insert->step();
  }
  (void)o.c.execute_batch("COMMIT");
  return o;
}

std::unique_ptr<oracle::Database> sqlite_loaded(std::int64_t n, const std::string& name) {
  auto db = std::make_unique<oracle::Database>(path_for(name + ".db"));
  (void)db->execute("PRAGMA page_size=32768; PRAGMA journal_mode=WAL; PRAGMA cache_size=4096; PRAGMA synchronous=FULL");
  (void)db->execute(kCreate);
  (void)db->execute("BEGIN");
  oracle::Statement insert = db->prepare("INSERT INTO t VALUES(?1, ?2, ?3, ?4)");
  for (std::int64_t i = 1; i <= n; ++i) {
    const std::vector<oracle::Cell> cells{oracle::Cell::of_integer(i), oracle::Cell::of_text(text_a(i)),
                                          oracle::Cell::of_text(text_b(i)),
                                          oracle::Cell::of_real(static_cast<double>(i) / 3)};
    insert.bind_all(cells);
    (void)insert.rest();
    insert.reset();
  }
  (void)db->execute("COMMIT");
  return db;
}

void BM_InsertBoundOurs(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(ours_loaded(rows_wanted(), "insert"));
  state.SetItemsProcessed(state.iterations() * rows_wanted());
}
void BM_InsertBoundSqlite(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(sqlite_loaded(rows_wanted(), "insert"));
  state.SetItemsProcessed(state.iterations() * rows_wanted());
}

void BM_InsertLiteralOurs(benchmark::State& state) {
  const std::int64_t n = rows_wanted();
  for (auto _ : state) {
    auto db = connect::Database::open(path_for("literal.tvb"), options());
    connect::Connection c = db->connect();
    (void)c.execute_batch(kCreate);
    (void)c.execute_batch("BEGIN");
    for (std::int64_t i = 1; i <= n; ++i)
      (void)c.execute_batch("INSERT INTO t VALUES(" + std::to_string(i) + ", '" + text_a(i) + "', '" + text_b(i) +
                            "', " + std::to_string(static_cast<double>(i) / 3) + ")");
    (void)c.execute_batch("COMMIT");
  }
  state.SetItemsProcessed(state.iterations() * n);
}
void BM_InsertLiteralSqlite(benchmark::State& state) {
  const std::int64_t n = rows_wanted();
  for (auto _ : state) {
    oracle::Database db(path_for("literal.db"));
    (void)db.execute("PRAGMA page_size=32768; PRAGMA journal_mode=WAL; PRAGMA cache_size=4096");
    (void)db.execute(kCreate);
    (void)db.execute("BEGIN");
    for (std::int64_t i = 1; i <= n; ++i)
      (void)db.execute("INSERT INTO t VALUES(" + std::to_string(i) + ", '" + text_a(i) + "', '" + text_b(i) + "', " +
                       std::to_string(static_cast<double>(i) / 3) + ")");
    (void)db.execute("COMMIT");
  }
  state.SetItemsProcessed(state.iterations() * n);
}

// One query over the loaded table, timed alone.
void query_ours(benchmark::State& state, const char* sql) {
  static Ours* loaded = new Ours(ours_loaded(rows_wanted(), "query"));
  for (auto _ : state) {
    auto out = loaded->c.query(sql);
    if (!out) state.SkipWithError(std::string(out.error().message()).c_str());
    benchmark::DoNotOptimize(out);
  }
}
void query_sqlite(benchmark::State& state, const char* sql) {
  static oracle::Database* loaded = sqlite_loaded(rows_wanted(), "query").release();
  for (auto _ : state) benchmark::DoNotOptimize(loaded->query(sql));
}

#define QUERY_PAIR(Name, Sql)                                                      \
  void BM_##Name##Ours(benchmark::State& state) { query_ours(state, Sql); }        \
  void BM_##Name##Sqlite(benchmark::State& state) { query_sqlite(state, Sql); }    \
  BENCHMARK(BM_##Name##Ours)->Unit(benchmark::kMillisecond);                       \
  BENCHMARK(BM_##Name##Sqlite)->Unit(benchmark::kMillisecond);

QUERY_PAIR(Count, "SELECT count(*) FROM t")
QUERY_PAIR(Sum, "SELECT sum(c) FROM t")
QUERY_PAIR(GroupBy, "SELECT b, count(*), sum(c) FROM t GROUP BY b")
QUERY_PAIR(OrderByLimit, "SELECT * FROM t ORDER BY a LIMIT 10")
QUERY_PAIR(LikeScan, "SELECT count(*) FROM t WHERE a LIKE '%99%'")
QUERY_PAIR(ThreeTableJoinGroupBy,
           "SELECT x.b, count(*), sum(z.c) FROM t AS x JOIN t AS y ON y.id = x.id + 1 JOIN t AS z ON z.id = y.id + 1 "
           "WHERE x.id % 10 = 0 GROUP BY x.b")

void BM_PointSelectOurs(benchmark::State& state) {
  static Ours* loaded = new Ours(ours_loaded(rows_wanted(), "point"));
  auto select = loaded->c.prepare("SELECT a, c FROM t WHERE id = ?1");
  std::mt19937_64 rng(1);
  for (auto _ : state) {
    select->reset();
    (void)select->bind(1, Value::integer(static_cast<std::int64_t>(rng() % rows_wanted()) + 1));
    benchmark::DoNotOptimize(select->step());
  }
}
void BM_PointSelectSqlite(benchmark::State& state) {
  static oracle::Database* loaded = sqlite_loaded(rows_wanted(), "point").release();
  oracle::Statement select = loaded->prepare("SELECT a, c FROM t WHERE id = ?1");
  std::mt19937_64 rng(1);
  for (auto _ : state) {
    select.reset();
    select.bind(1, oracle::Cell::of_integer(static_cast<std::int64_t>(rng() % rows_wanted()) + 1));
    benchmark::DoNotOptimize(select.next());
  }
}

void BM_UpdateDeleteOurs(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    Ours o = ours_loaded(rows_wanted(), "change");
    state.ResumeTiming();
    (void)o.c.execute_batch("UPDATE t SET c = c + 1 WHERE id <= " + std::to_string(rows_wanted() / 10));
    (void)o.c.execute_batch("DELETE FROM t WHERE id % 3 = 0");
  }
}
void BM_UpdateDeleteSqlite(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    auto db = sqlite_loaded(rows_wanted(), "change");
    state.ResumeTiming();
    (void)db->execute("UPDATE t SET c = c + 1 WHERE id <= " + std::to_string(rows_wanted() / 10));
    (void)db->execute("DELETE FROM t WHERE id % 3 = 0");
  }
}

void BM_AutocommitInsertsOurs(benchmark::State& state) {
  for (auto _ : state) {
    auto db = connect::Database::open(path_for("auto.tvb"), options());
    connect::Connection c = db->connect();
    (void)c.execute_batch(kCreate);
    for (int i = 1; i <= 1000; ++i) (void)c.execute_batch("INSERT INTO t VALUES(" + std::to_string(i) + ", 'a', 'b', 1.5)");
  }
  state.SetItemsProcessed(state.iterations() * 1000);
}
void BM_AutocommitInsertsSqlite(benchmark::State& state) {
  for (auto _ : state) {
    oracle::Database db(path_for("auto.db"));
    (void)db.execute("PRAGMA page_size=32768; PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL");
    (void)db.execute(kCreate);
    for (int i = 1; i <= 1000; ++i) (void)db.execute("INSERT INTO t VALUES(" + std::to_string(i) + ", 'a', 'b', 1.5)");
  }
  state.SetItemsProcessed(state.iterations() * 1000);
}

// The mixed workload's statements, the same text on both sides.
const char* kMixedWorkload[] = {
    "CREATE TABLE r(id INTEGER PRIMARY KEY, k INTEGER, a TEXT)",
    "CREATE INDEX rk ON r(k)",
    "BEGIN",
    "WITH RECURSIVE s(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM s WHERE i < 1000000) "
    "INSERT INTO r SELECT i, (i * 7) % 1000000, 'alpha' || i FROM s",
    "COMMIT",
    "SELECT count(*), sum(k) FROM r WHERE k BETWEEN 1000 AND 200000",
    "UPDATE r SET a = a || 'x' WHERE id % 10 = 0",
    "DELETE FROM r WHERE id % 7 = 0",
};

// Runs `work` in a forked child and answers the child's peak resident set in
// KiB (0 when the work failed).
long peak_kib_of(const std::function<bool()>& work) {
  int out[2];
  if (pipe(out) != 0) return 0;
  const pid_t child = fork();
  if (child == 0) {
    close(out[0]);
    rusage usage{};
    long kib = 0;
    if (work() && getrusage(RUSAGE_SELF, &usage) == 0) kib = usage.ru_maxrss;
    (void)!write(out[1], &kib, sizeof kib);
    _exit(0);
  }
  close(out[1]);
  long kib = 0;
  if (child < 0 || read(out[0], &kib, sizeof kib) != static_cast<ssize_t>(sizeof kib)) kib = 0;
  close(out[0]);
  if (child > 0) waitpid(child, nullptr, 0);
  return kib;
}

void BM_PeakRssMixed(benchmark::State& state) {
  for (auto _ : state) {
    // Each child removes its own files: it ends without the exit handlers
    // that would.
    const long ours = peak_kib_of([] {
      const std::string path = path_for("rss.tvb");
      const bool done = [&] {
        auto db = connect::Database::open(path);
        if (!db) return false;
        connect::Connection c = db->connect();
        if (!c.execute_batch("PRAGMA synchronous=NORMAL; PRAGMA cache_size=-32768")) return false;
        for (const char* sql : kMixedWorkload)
          if (!c.execute_batch(sql)) return false;
        return true;
      }();
      bench::remove_files_of(path);
      return done;
    });
    const long sqlite = peak_kib_of([] {
      const std::string path = path_for("rss.db");
      const bool done = [&] {
        oracle::Database db(path);
        if (!db.execute("PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; PRAGMA cache_size=-32768").ok())
          return false;
        for (const char* sql : kMixedWorkload)
          if (!db.execute(sql).ok()) return false;
        return true;
      }();
      bench::remove_files_of(path);
      return done;
    });
    if (ours == 0 || sqlite == 0) {
      state.SkipWithError("a side of the mixed workload failed");
      return;
    }
    std::printf("peak RSS of the mixed workload: ours %.1f MB / SQLite %.1f MB = %.2f\n", ours / 1024.0,
                sqlite / 1024.0, static_cast<double>(ours) / static_cast<double>(sqlite));
    state.counters["ours_mb"] = ours / 1024.0;
    state.counters["sqlite_mb"] = sqlite / 1024.0;
    state.counters["ratio"] = static_cast<double>(ours) / static_cast<double>(sqlite);
  }
}

// The load of a dump: a script of literal statements, 1M rows into a table
// in one transaction, then 100k rows into a table with an index in another,
// run a statement at a time as a shell reads a script (WAL, NORMAL, a 32 MiB
// cache) into a new file.
const std::vector<std::string>& load_script() {
  static const std::vector<std::string> script = [] {
    std::vector<std::string> text{"CREATE TABLE big(id INTEGER PRIMARY KEY, a TEXT, b REAL)", "BEGIN"};
    for (std::int64_t i = 1; i <= 1000000; ++i)
      text.push_back("INSERT INTO big VALUES(" + std::to_string(i) + ",'" + text_a(i) + "'," +
                     std::to_string(static_cast<double>(i) / 4) + ")");
    for (const char* sql : {"COMMIT", "CREATE TABLE small(id INTEGER PRIMARY KEY, k INTEGER, a TEXT)",
                            "CREATE INDEX small_k ON small(k)", "BEGIN"})
      text.emplace_back(sql);
    for (std::int64_t i = 1; i <= 100000; ++i)
      text.push_back("INSERT INTO small VALUES(" + std::to_string(i) + "," + std::to_string(i * 7919 % 100003) +
                     ",'" + text_b(i) + "')");
    text.emplace_back("COMMIT");
    return text;
  }();
  return script;
}

const char* kLoadSettings = "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; PRAGMA cache_size=-32768";

bool load_ours() {
  auto db = connect::Database::open(path_for("load.tvb"));
  if (!db) return false;
  connect::Connection c = db->connect();
  if (!c.execute_batch(kLoadSettings)) return false;
  for (const std::string& sql : load_script())
    if (!c.execute_batch(sql)) return false;
  return true;
}

bool load_sqlite() {
  oracle::Database db(path_for("load.db"));
  if (!db.execute(kLoadSettings).ok()) return false;
  for (const std::string& sql : load_script())
    if (!db.execute(sql).ok()) return false;
  return true;
}

// Both sides load the script three times, alternating; the median of each
// side's three times and their ratio are printed.
void BM_LoadWithAnIndex(benchmark::State& state) {
  (void)load_script();
  for (auto _ : state) {
    std::vector<double> ours;
    std::vector<double> sqlite;
    for (int round = 0; round < 3; ++round) {
      for (bool our_side : {true, false}) {
        const auto start = std::chrono::steady_clock::now();
        if (!(our_side ? load_ours() : load_sqlite())) {
          state.SkipWithError(our_side ? "our load failed" : "SQLite's load failed");
          return;
        }
        (our_side ? ours : sqlite)
            .push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
      }
    }
    std::ranges::sort(ours);
    std::ranges::sort(sqlite);
    std::printf("load of 1M rows + 100k rows with an index: ours %.2f s / SQLite %.2f s = %.2f\n", ours[1],
                sqlite[1], ours[1] / sqlite[1]);
    state.counters["ours_s"] = ours[1];
    state.counters["sqlite_s"] = sqlite[1];
    state.counters["ratio"] = ours[1] / sqlite[1];
  }
}

BENCHMARK(BM_InsertBoundOurs)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_InsertBoundSqlite)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_InsertLiteralOurs)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_InsertLiteralSqlite)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_PointSelectOurs);
BENCHMARK(BM_PointSelectSqlite);
BENCHMARK(BM_UpdateDeleteOurs)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_UpdateDeleteSqlite)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_AutocommitInsertsOurs)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_AutocommitInsertsSqlite)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_PeakRssMixed)->Unit(benchmark::kSecond)->Iterations(1);
BENCHMARK(BM_LoadWithAnIndex)->Unit(benchmark::kSecond)->Iterations(1);

}  // namespace
