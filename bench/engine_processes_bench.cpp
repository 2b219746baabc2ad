// An autocommit point SELECT by rowid while another process has the file
// open, beside SQLite in WAL mode in the same run: each SELECT takes the read
// lock, checks whether the other process moved the file or its log on, and
// gives the lock up at its end. The other process is a forked child that
// opened the file, read it once, and idles until the benchmark ends. Page
// size 32768, 4096 frames (SQLite: cache_size 4096, synchronous FULL).
// QV_BENCH_ROWS sets the table size (default 100000). Then 2, 4 and 8
// writer processes committing side by side, each engine's, with commits per
// second and how evenly the writers were served.
#include <benchmark/benchmark.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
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

const char* kCreate = "CREATE TABLE t(id INTEGER PRIMARY KEY, a TEXT, c REAL)";
const char* kLoad =
    "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < {rows}) "
    "INSERT INTO t SELECT i, printf('alpha%d', i * 7919 % 1000003), i / 3.0 FROM n";

// Seconds a commit of all writers together, by "<side>/<writers>".
bench::RunSeconds writer_seconds;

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

// N writer processes, each committing one-row autocommit INSERTs (counted
// per writer) for two seconds at synchronous NORMAL, busy timeout 5 s:
// commits per second of all of them, and the spread (most ÷ fewest commits
// of one writer). `commit` runs one commit in the child; false ends it.
struct WriterCounts {
  std::int64_t commits = 0;
  std::int64_t failures = 0;
};

void run_writer_processes(benchmark::State& state, const std::string& name,
                          const std::function<std::function<bool(int, std::int64_t)>()>& open_writer) {
  const int writers = static_cast<int>(state.range(0));
  constexpr int kSeconds = 2;
  for (auto _ : state) {
    int go[2];
    if (pipe(go) != 0) std::abort();
    std::vector<std::pair<pid_t, int>> children;
    for (int w = 0; w < writers; ++w) {
      int up[2];
      if (pipe(up) != 0) std::abort();
      const pid_t child = fork();
      if (child == 0) {
        close(up[0]);
        close(go[1]);
        std::function<bool(int, std::int64_t)> commit = open_writer();
        char byte = 'r';
        if (write(up[1], &byte, 1) != 1 || read(go[0], &byte, 1) != 1) _exit(2);
        WriterCounts counts;
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(kSeconds);
        while (std::chrono::steady_clock::now() < end) {
          if (commit(w, counts.commits + 1)) ++counts.commits;
          else ++counts.failures;
        }
        if (write(up[1], &counts, sizeof counts) != sizeof counts) _exit(3);
        _exit(0);
      }
      close(up[1]);
      children.emplace_back(child, up[0]);
    }
    close(go[0]);
    for (auto& [child, fd] : children) {
      char byte = 0;
      if (read(fd, &byte, 1) != 1) std::abort();
    }
    const std::string start(static_cast<std::size_t>(writers), 'g');
    if (write(go[1], start.data(), start.size()) != static_cast<ssize_t>(start.size())) std::abort();
    close(go[1]);
    std::int64_t total = 0, least = INT64_MAX, most = 0, failures = 0;
    for (auto& [child, fd] : children) {
      WriterCounts counts;
      if (read(fd, &counts, sizeof counts) != sizeof counts) counts = {};
      close(fd);
      int status = 0;
      waitpid(child, &status, 0);
      total += counts.commits;
      failures += counts.failures;
      least = std::min(least, counts.commits);
      most = std::max(most, counts.commits);
    }
    const double per_second = static_cast<double>(total) / kSeconds;
    state.counters["commits_per_s"] = per_second;
    state.counters["spread"] = least > 0 ? static_cast<double>(most) / static_cast<double>(least) : 0.0;
    state.counters["fewest"] = static_cast<double>(least);
    state.counters["failed"] = static_cast<double>(failures);
    writer_seconds[name + "/" + std::to_string(writers)] = per_second > 0 ? 1.0 / per_second : 0.0;
  }
}

void BM_WriterProcessesOurs(benchmark::State& state) {
  const std::string path = bench::fresh_path("qv_engine_processes_bench_", "writers.tvb");
  {
    auto made = connect::Database::open(path, options());
    if (!made || !made->execute_batch("CREATE TABLE w(writer INTEGER, n INTEGER, PRIMARY KEY(writer, n))"))
      std::abort();
  }
  run_writer_processes(state, "ours", [&]() -> std::function<bool(int, std::int64_t)> {
    auto* db = new connect::Database(*connect::Database::open(path, options()));
    auto* c = new connect::Connection(db->connect());
    if (!c->execute_batch("PRAGMA synchronous = NORMAL; PRAGMA busy_timeout = 5000")) _exit(4);
    auto* insert = new connect::Statement(*c->prepare("INSERT INTO w VALUES(?1, ?2)"));
    return [insert](int writer, std::int64_t n) {
      insert->reset();
      return insert->bind(1, Value::integer(writer)) && insert->bind(2, Value::integer(n)) &&
             insert->step().has_value();
    };
  });
}

void BM_WriterProcessesSqlite(benchmark::State& state) {
  const std::string path = bench::fresh_path("qv_engine_processes_bench_", "writers.db");
  {
    oracle::Database made(path);
    (void)made.execute("PRAGMA journal_mode=WAL");
    (void)made.execute("CREATE TABLE w(writer INTEGER, n INTEGER, PRIMARY KEY(writer, n))");
  }
  run_writer_processes(state, "sqlite", [&]() -> std::function<bool(int, std::int64_t)> {
    auto* db = new oracle::Database(path);
    if (!db->execute("PRAGMA synchronous=NORMAL; PRAGMA busy_timeout=5000").ok()) _exit(4);
    auto* insert = new oracle::Statement(db->prepare("INSERT INTO w VALUES(?1, ?2)"));
    return [insert](int writer, std::int64_t n) {
      insert->reset();
      insert->bind(1, oracle::Cell::of_integer(writer));
      insert->bind(2, oracle::Cell::of_integer(n));
      (void)insert->next();
      return insert->status().ok();
    };
  });
  const std::string n = std::to_string(state.range(0));
  bench::print_ratio(writer_seconds, "ours/" + n, "sqlite/" + n, 7, 9, 6);
}

BENCHMARK(BM_PointSelectBesideAnotherProcessOurs);
BENCHMARK(BM_PointSelectBesideAnotherProcessSqlite);
BENCHMARK(BM_WriterProcessesOurs)->Arg(2)->Arg(4)->Arg(8)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WriterProcessesSqlite)->Arg(2)->Arg(4)->Arg(8)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
