// An autocommit point SELECT by rowid while another process has the file
// open, beside SQLite in WAL mode in the same run: each SELECT takes the read
// lock, checks whether the other process moved the file or its log on, and
// gives the lock up at its end. The other process is a forked child that
// opened the file, read it once, and idles until the benchmark ends. Page
// size 32768, 4096 frames (SQLite: cache_size 4096, synchronous FULL).
// QV_BENCH_ROWS sets the table size (default 100000).
#include <benchmark/benchmark.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <memory>
#include <random>
#include <string>

#include "base/testing/sqlite_oracle.h"
#include "engine/connect.h"
#include "engine_side_by_side.h"

namespace {

using namespace qv;

const char* kCreate = "CREATE TABLE t(id INTEGER PRIMARY KEY, a TEXT, c REAL)";
const char* kLoad =
    "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < {rows}) "
    "INSERT INTO t SELECT i, printf('alpha%d', i * 7919 % 1000003), i / 3.0 FROM n";

std::int64_t rows_wanted() { return bench::rows_wanted(100000); }

std::string load_sql() {
  std::string sql = kLoad;
  sql.replace(sql.find("{rows}"), 6, std::to_string(rows_wanted()));
  return sql;
}

engine::OpenOptions options() {
  engine::OpenOptions o;
  o.page_size = 32768;
  o.frames = 4096;
  return o;
}

// Another process holding the file open: a child that runs `open_and_read`
// (it opens the file and reads it once), tells the parent, and waits for the
// end of the pipe. The child goes when this does.
class OtherProcess {
 public:
  explicit OtherProcess(const std::function<bool()>& open_and_read) {
    int up[2], down[2];
    if (pipe(up) != 0 || pipe(down) != 0) std::abort();
    child_ = fork();
    if (child_ == 0) {
      close(up[0]);
      close(down[1]);
      char byte = open_and_read() ? 1 : 0;
      if (write(up[1], &byte, 1) != 1) _exit(2);
      (void)!read(down[0], &byte, 1);
      _exit(0);
    }
    close(up[1]);
    close(down[0]);
    hold_ = down[1];
    char byte = 0;
    if (read(up[0], &byte, 1) != 1 || byte != 1) std::abort();
    close(up[0]);
  }
  OtherProcess(const OtherProcess&) = delete;
  OtherProcess& operator=(const OtherProcess&) = delete;
  ~OtherProcess() {
    close(hold_);
    int status = 0;
    waitpid(child_, &status, 0);
  }

 private:
  pid_t child_ = -1;
  int hold_ = -1;
};

void BM_PointSelectBesideAnotherProcessOurs(benchmark::State& state) {
  const std::string path = bench::fresh_path("qv_engine_processes_bench_", "point.tvb");
  {
    auto made = connect::Database::open(path, options());
    if (!made || !made->execute_batch(kCreate) || !made->execute_batch(load_sql())) std::abort();
  }
  // The child forks from a process without the file open, and keeps it open
  // until it exits.
  OtherProcess other([&] {
    auto theirs = connect::Database::open(path, options());
    if (!theirs) return false;
    auto* kept = new connect::Database(std::move(*theirs));
    return kept->connect().query("SELECT count(*) FROM t").has_value();
  });
  auto db = connect::Database::open(path, options());
  if (!db) std::abort();
  connect::Connection c = db->connect();
  auto select = c.prepare("SELECT a, c FROM t WHERE id = ?1");
  if (!select || !select->bind(1, Value::integer(1))) std::abort();
  if (auto row = select->step(); !row || !*row) std::abort();
  std::mt19937_64 rng(1);
  for (auto _ : state) {
    select->reset();
    (void)select->bind(1, Value::integer(static_cast<std::int64_t>(rng() % rows_wanted()) + 1));
    benchmark::DoNotOptimize(select->step());
  }
}

void BM_PointSelectBesideAnotherProcessSqlite(benchmark::State& state) {
  const std::string path = bench::fresh_path("qv_engine_processes_bench_", "point.db");
  {
    oracle::Database made(path);
    (void)made.execute("PRAGMA page_size=32768; PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL");
    (void)made.execute(kCreate);
    (void)made.execute(load_sql());
  }
  OtherProcess other([&] {
    auto* kept = new oracle::Database(path);
    return kept->execute("SELECT count(*) FROM t").ok();
  });
  oracle::Database db(path);
  (void)db.execute("PRAGMA cache_size=4096; PRAGMA synchronous=FULL");
  oracle::Statement select = db.prepare("SELECT a, c FROM t WHERE id = ?1");
  select.bind(1, oracle::Cell::of_integer(1));
  if (!select.next()) std::abort();
  std::mt19937_64 rng(1);
  for (auto _ : state) {
    select.reset();
    select.bind(1, oracle::Cell::of_integer(static_cast<std::int64_t>(rng() % rows_wanted()) + 1));
    benchmark::DoNotOptimize(select.next());
  }
}

BENCHMARK(BM_PointSelectBesideAnotherProcessOurs);
BENCHMARK(BM_PointSelectBesideAnotherProcessSqlite);

}  // namespace
