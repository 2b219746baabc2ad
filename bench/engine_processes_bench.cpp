// An autocommit point SELECT by rowid while another process has the file
// open, beside SQLite in WAL mode in the same run: each SELECT takes the read
// lock, checks whether the other process moved the file or its log on, and
// gives the lock up at its end. The other process is a forked child that
// opened the file, read it once, and idles until the benchmark ends. Page
// size 32768, 4096 frames (SQLite: cache_size 4096, synchronous FULL).
// QV_BENCH_ROWS sets the table size (default 100000). Then 2, 4 and 8
// writer processes committing side by side, each engine's, with commits per
// second and how evenly the writers were served; then 4 writers beside 4
// reader processes, with autocommit INSERTs, deferred BEGIN and BEGIN
// IMMEDIATE transactions, and 4 deferred writers alone.
#include <benchmark/benchmark.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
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

// N writer processes, each committing one row at a time (counted per
// writer) at synchronous NORMAL, busy timeout 5 s, for two seconds
// (QV_BENCH_SECONDS sets another span), beside M reader processes running
// point SELECTs by rowid, each in its own autocommit statement: commits per
// second of all writers, the spread (most ÷ fewest commits of one writer),
// the fewest and most commits of one writer, and reads per second of all
// readers. A commit is an autocommit INSERT, or BEGIN (deferred or
// IMMEDIATE), the INSERT and COMMIT. `commit` runs one commit in the child;
// `read` one read. False counts a failure.
struct ProcessCounts {
  std::int64_t done = 0;
  std::int64_t failures = 0;
};

enum class Commit : std::int64_t { Autocommit = 0, Deferred = 1, Immediate = 2 };

const char* begin_sql(Commit style) { return style == Commit::Immediate ? "BEGIN IMMEDIATE" : "BEGIN"; }

int seconds_wanted() {
  const char* env = std::getenv("QV_BENCH_SECONDS");
  const int seconds = env ? std::atoi(env) : 2;
  return seconds > 0 ? seconds : 2;
}

using Step = std::function<bool(int, std::int64_t)>;

// The first failure of a worker process goes to stderr, the others are counted.
std::chrono::steady_clock::time_point worker_began;

void note_first_failure(const std::string& error) {
  static bool noted = false;
  const auto after = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - worker_began);
  if (!noted)
    std::fprintf(stderr, "process %d after %lld ms: %s\n", static_cast<int>(getpid()),
                 static_cast<long long>(after.count()), error.c_str());
  noted = true;
}

// Forks one child that opens with `open`, says it is ready, waits for the
// start, runs its step until the span ends and writes its counts back.
std::pair<pid_t, int> fork_worker(int go_fd, int close_fd, int index, int seconds, const std::function<Step()>& open) {
  int up[2];
  if (pipe(up) != 0) std::abort();
  const pid_t child = fork();
  if (child == 0) {
    close(up[0]);
    close(close_fd);
    Step step = open();
    char byte = 'r';
    if (write(up[1], &byte, 1) != 1 || read(go_fd, &byte, 1) != 1) _exit(2);
    ProcessCounts counts;
    worker_began = std::chrono::steady_clock::now();
    const auto end = worker_began + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < end) {
      if (step(index, counts.done + 1)) ++counts.done;
      else ++counts.failures;
    }
    if (write(up[1], &counts, sizeof counts) != sizeof counts) _exit(3);
    _exit(0);
  }
  close(up[1]);
  return {child, up[0]};
}

ProcessCounts collect(std::pair<pid_t, int> worker) {
  ProcessCounts counts;
  if (read(worker.second, &counts, sizeof counts) != sizeof counts) counts = {};
  close(worker.second);
  int status = 0;
  waitpid(worker.first, &status, 0);
  return counts;
}

void run_processes(benchmark::State& state, const std::string& name, int readers,
                   const std::function<Step()>& open_writer, const std::function<Step()>& open_reader) {
  const int writers = static_cast<int>(state.range(0));
  const int seconds = seconds_wanted();
  for (auto _ : state) {
    int go[2];
    if (pipe(go) != 0) std::abort();
    std::vector<std::pair<pid_t, int>> writer_children, reader_children;
    for (int w = 0; w < writers; ++w) writer_children.push_back(fork_worker(go[0], go[1], w, seconds, open_writer));
    for (int r = 0; r < readers; ++r) reader_children.push_back(fork_worker(go[0], go[1], r, seconds, open_reader));
    close(go[0]);
    for (auto* children : {&writer_children, &reader_children})
      for (auto& [child, fd] : *children) {
        char byte = 0;
        if (read(fd, &byte, 1) != 1) {
          std::fprintf(stderr, "a worker process of %s stopped before it was ready\n", name.c_str());
          std::abort();
        }
      }
    const std::string start(static_cast<std::size_t>(writers + readers), 'g');
    if (write(go[1], start.data(), start.size()) != static_cast<ssize_t>(start.size())) std::abort();
    close(go[1]);
    std::int64_t total = 0, least = INT64_MAX, most = 0, failures = 0, reads = 0, read_failures = 0;
    for (auto& worker : writer_children) {
      const ProcessCounts counts = collect(worker);
      total += counts.done;
      failures += counts.failures;
      least = std::min(least, counts.done);
      most = std::max(most, counts.done);
    }
    for (auto& worker : reader_children) {
      const ProcessCounts counts = collect(worker);
      reads += counts.done;
      read_failures += counts.failures;
    }
    const double per_second = static_cast<double>(total) / seconds;
    state.counters["commits_per_s"] = per_second;
    state.counters["spread"] = least > 0 ? static_cast<double>(most) / static_cast<double>(least) : 0.0;
    state.counters["fewest"] = static_cast<double>(least);
    state.counters["most"] = static_cast<double>(most);
    state.counters["failed"] = static_cast<double>(failures);
    if (readers > 0) {
      state.counters["reads_per_s"] = static_cast<double>(reads) / seconds;
      state.counters["reads_failed"] = static_cast<double>(read_failures);
    }
    writer_seconds[name] = per_second > 0 ? 1.0 / per_second : 0.0;
  }
}

// The name a run is kept under in writer_seconds: side, writers, readers, style.
std::string run_name(const char* side, const benchmark::State& state) {
  return std::string(side) + "/" + std::to_string(state.range(0)) + "/" + std::to_string(state.range(1)) + "/" +
         std::to_string(state.range(2));
}

const char* kWritersTable = "CREATE TABLE w(writer INTEGER, n INTEGER, PRIMARY KEY(writer, n))";
const char* kReadersTable =
    "CREATE TABLE r(id INTEGER PRIMARY KEY, a TEXT); "
    "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1000) "
    "INSERT INTO r SELECT i, printf('row%d', i) FROM n";

// Arguments: writers, readers, commit style.
void BM_WriterProcessesOurs(benchmark::State& state) {
  const std::string path = bench::fresh_path("qv_engine_processes_bench_", "writers.tvb");
  {
    auto made = connect::Database::open(path, options());
    if (!made || !made->execute_batch(kWritersTable) || !made->execute_batch(kReadersTable)) std::abort();
  }
  const auto style = static_cast<Commit>(state.range(2));
  auto open_connection = [&path] {
    auto* db = new connect::Database(*connect::Database::open(path, options()));
    auto* c = new connect::Connection(db->connect());
    if (!c->execute_batch("PRAGMA busy_timeout = 5000; PRAGMA synchronous = NORMAL")) _exit(4);
    return c;
  };
  auto open_writer = [&]() -> Step {
    connect::Connection* c = open_connection();
    auto prepared = c->prepare("INSERT INTO w VALUES(?1, ?2)");
    if (!prepared) {
      std::fprintf(stderr, "writer: %s\n", prepared.error().to_string().c_str());
      _exit(5);
    }
    auto* insert = new connect::Statement(std::move(*prepared));
    return [c, insert, style](int writer, std::int64_t n) {
      auto done = [](const auto& result) {
        if (!result) note_first_failure(result.error().to_string());
        return result.has_value();
      };
      if (style != Commit::Autocommit && !done(c->execute_batch(begin_sql(style)))) return false;
      insert->reset();
      const bool inserted = insert->bind(1, Value::integer(writer)) && insert->bind(2, Value::integer(n)) &&
                            done(insert->step());
      if (style == Commit::Autocommit) return inserted;
      if (inserted && done(c->execute_batch("COMMIT"))) return true;
      (void)c->execute_batch("ROLLBACK");
      return false;
    };
  };
  auto open_reader = [&]() -> Step {
    connect::Connection* c = open_connection();
    auto prepared = c->prepare("SELECT a FROM r WHERE id = ?1");
    if (!prepared) {
      std::fprintf(stderr, "reader: %s\n", prepared.error().to_string().c_str());
      _exit(5);
    }
    auto* select = new connect::Statement(std::move(*prepared));
    return [select](int reader, std::int64_t n) {
      select->reset();
      if (!select->bind(1, Value::integer((n * 7919 + reader) % 1000 + 1))) return false;
      auto row = select->step();
      if (!row) note_first_failure(row.error().to_string());
      return row.has_value() && *row;
    };
  };
  run_processes(state, run_name("ours", state), static_cast<int>(state.range(1)), open_writer, open_reader);
}

void BM_WriterProcessesSqlite(benchmark::State& state) {
  const std::string path = bench::fresh_path("qv_engine_processes_bench_", "writers.db");
  {
    oracle::Database made(path);
    (void)made.execute("PRAGMA journal_mode=WAL");
    (void)made.execute(kWritersTable);
    (void)made.execute(kReadersTable);
  }
  const auto style = static_cast<Commit>(state.range(2));
  auto open_connection = [&path] {
    auto* db = new oracle::Database(path);
    if (!db->execute("PRAGMA busy_timeout=5000; PRAGMA synchronous=NORMAL").ok()) _exit(4);
    return db;
  };
  auto open_writer = [&]() -> Step {
    oracle::Database* db = open_connection();
    auto* insert = new oracle::Statement(db->prepare("INSERT INTO w VALUES(?1, ?2)"));
    return [db, insert, style](int writer, std::int64_t n) {
      if (style != Commit::Autocommit && !db->execute(begin_sql(style)).ok()) return false;
      insert->reset();
      insert->bind(1, oracle::Cell::of_integer(writer));
      insert->bind(2, oracle::Cell::of_integer(n));
      (void)insert->next();
      const bool inserted = insert->status().ok();
      if (style == Commit::Autocommit) return inserted;
      if (inserted && db->execute("COMMIT").ok()) return true;
      (void)db->execute("ROLLBACK");
      return false;
    };
  };
  auto open_reader = [&]() -> Step {
    oracle::Database* db = open_connection();
    auto* select = new oracle::Statement(db->prepare("SELECT a FROM r WHERE id = ?1"));
    return [select](int reader, std::int64_t n) {
      select->reset();
      select->bind(1, oracle::Cell::of_integer((n * 7919 + reader) % 1000 + 1));
      const bool row = select->next().has_value();
      return row && select->status().ok();
    };
  };
  run_processes(state, run_name("sqlite", state), static_cast<int>(state.range(1)), open_writer, open_reader);
  bench::print_ratio(writer_seconds, run_name("ours", state), run_name("sqlite", state), 7, 9, 6);
}

// Writers alone (autocommit), then writers beside as many readers with each
// commit style.
void writer_cases(benchmark::internal::Benchmark* b) {
  for (std::int64_t writers : {2, 4, 8}) b->Args({writers, 0, static_cast<std::int64_t>(Commit::Autocommit)});
  for (Commit style : {Commit::Autocommit, Commit::Deferred, Commit::Immediate})
    b->Args({4, 4, static_cast<std::int64_t>(style)});
  b->Args({4, 0, static_cast<std::int64_t>(Commit::Deferred)});
  b->ArgNames({"writers", "readers", "style"});
}

BENCHMARK(BM_PointSelectBesideAnotherProcessOurs);
BENCHMARK(BM_PointSelectBesideAnotherProcessSqlite);
BENCHMARK(BM_WriterProcessesOurs)->Apply(writer_cases)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WriterProcessesSqlite)->Apply(writer_cases)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
