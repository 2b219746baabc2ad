// How the cost of everyday work grows with the size of the database, this
// engine beside SQLite in the same run, both at their default page size and
// cache (8 MiB here, 2 MiB there), on files in one directory (QV_BENCH_DIR,
// default /var/tmp). Each size (10k, 100k and 1M rows; 10M too when
// QV_BENCH_GROWTH_10M is set) is a file of
// `t(a INTEGER PRIMARY KEY, b INT, c TEXT)` with an index on b, rows
// (i, i % 1000, printf('row-%08d-padding-text', i)), written and closed
// once. Every measure runs in a forked child of its own that opens the file
// afresh, so each reports its own peak resident set and the bytes its read
// calls took (the open's included) beside its time:
//   - open and a first statement (SELECT 1);
//   - the first row of a full scan (prepare and one step);
//   - the whole scan stepped, every value read;
//   - a point read by key (prepared, 10,000 random keys; the time is per read);
//   - as many prepared INSERTs as the size has rows, in one transaction, into
//     an empty table of the same shape (the time is per row); 3M rows too,
//     where the pages the transaction wrote are several times the cache.
// Each line prints both sides' figures and their ratio; a ratio that grows
// with the size is a cost that grows where SQLite's stays flat.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "base/result.h"
#include "base/testing/sqlite_oracle.h"
#include "engine/connect.h"
#include "engine_side_by_side.h"

namespace {

using namespace qv;

const char* kCreate = "CREATE TABLE t(a INTEGER PRIMARY KEY, b INT, c TEXT)";
const char* kFill =
    "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ?1) "
    "INSERT INTO t SELECT i, i % 1000, printf('row-%08d-padding-text', i) FROM n";
const char* kIndex = "CREATE INDEX tb ON t(b)";
constexpr int kPointReads = 10000;

std::string path_for(const std::string& name) { return bench::fresh_path("qv_growth_bench_", name); }

struct Measured {
  double seconds = -1;  // below 0: the work failed
  long peak_kib = 0;
  std::uint64_t bytes_read = 0;  // through read calls, the open included
};

// The bytes this process has asked of read calls so far (rchar of /proc/self/io).
std::uint64_t bytes_read_so_far() {
  std::FILE* io = std::fopen("/proc/self/io", "r");
  if (!io) return 0;
  unsigned long long value = 0;
  if (std::fscanf(io, "rchar: %llu", &value) != 1) value = 0;
  std::fclose(io);
  return value;
}

// Runs `work` (which answers the seconds of what it timed, or below 0) in a
// forked child, and answers its time and the child's peak resident set.
Measured in_child(const std::function<double()>& work) {
  int out[2];
  if (pipe(out) != 0) return {};
  const pid_t child = fork();
  if (child == 0) {
    close(out[0]);
    Measured m;
    const std::uint64_t read_before = bytes_read_so_far();
    m.seconds = work();
    m.bytes_read = bytes_read_so_far() - read_before;
    rusage usage{};
    if (getrusage(RUSAGE_SELF, &usage) == 0) m.peak_kib = usage.ru_maxrss;
    (void)!write(out[1], &m, sizeof m);
    _exit(0);
  }
  close(out[1]);
  Measured m;
  if (child < 0 || read(out[0], &m, sizeof m) != static_cast<ssize_t>(sizeof m)) m = {};
  close(out[0]);
  if (child > 0) waitpid(child, nullptr, 0);
  return m;
}

// Whether the step succeeded; a failed step names its error (the abort
// that follows says only which file was not made).
template <typename T>
bool named(const Result<T>& done, const char* what) {
  if (!done) std::fprintf(stderr, "%s: %s\n", what, done.error().to_string().c_str());
  return done.has_value();
}

// The file of `rows` rows of each side, written once per run, each by a
// child of its own: the benchmark's process stays small, and the children
// the measures fork from it start from its size.
bool fill_ours(const std::string& path, std::int64_t rows) {
  auto db = connect::Database::open(path);
  if (!named(db, "open")) return false;
  connect::Connection c = db->connect();
  return named(c.execute_batch(kCreate), kCreate) && named(c.query_with(kFill, {Value::integer(rows)}), kFill) &&
         named(c.execute_batch(kIndex), kIndex);
}
bool fill_sqlite(const std::string& path, std::int64_t rows) {
  oracle::Database db(path);
  if (!db.execute("PRAGMA journal_mode=WAL").ok() || !db.execute(kCreate).ok()) return false;
  const std::vector<oracle::Cell> n{oracle::Cell::of_integer(rows)};
  return db.query(kFill, n).status.ok() && db.execute(kIndex).ok();
}
const std::string& file_of(std::int64_t rows, bool ours) {
  static std::map<std::pair<std::int64_t, bool>, std::string> made;
  if (auto at = made.find({rows, ours}); at != made.end()) return at->second;
  const std::string path = path_for(std::to_string(rows) + (ours ? ".tvb" : ".db"));
  const Measured built = in_child([&] { return (ours ? fill_ours(path, rows) : fill_sqlite(path, rows)) ? 0.0 : -1.0; });
  if (built.seconds < 0) {
    std::fprintf(stderr, "the %s file of %lld rows was not made\n", ours ? "engine's" : "SQLite",
                 static_cast<long long>(rows));
    std::abort();
  }
  return made.emplace(std::make_pair(rows, ours), path).first->second;
}
const std::string& ours_file(std::int64_t rows) { return file_of(rows, true); }
const std::string& sqlite_file(std::int64_t rows) { return file_of(rows, false); }

double since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Whether a measure reads the files of its size or makes its own.
enum class Files { Read, Own };

// One measure on both sides, reported beside each other. `per` divides the
// times (a per-read or per-row figure).
void side_by_side(benchmark::State& state, const char* what, const std::function<double(std::int64_t)>& ours,
                  const std::function<double(std::int64_t)>& sqlite, double per = 1, Files files = Files::Read) {
  const std::int64_t rows = state.range(0);
  if (files == Files::Read) {
    (void)ours_file(rows);
    (void)sqlite_file(rows);
  }
  for (auto _ : state) {
    const Measured a = in_child([&] { return ours(rows); });
    const Measured b = in_child([&] { return sqlite(rows); });
    if (a.seconds < 0 || b.seconds < 0) {
      state.SkipWithError(a.seconds < 0 ? "our side failed" : "SQLite's side failed");
      return;
    }
    state.SetIterationTime(a.seconds);
    const double us_a = a.seconds / per * 1e6;
    const double us_b = b.seconds / per * 1e6;
    std::printf(
        "%-26s %9lld rows: ours %12.2f us %8.1f MB peak %9.2f MB read | SQLite %12.2f us %8.1f MB peak %9.2f MB "
        "read | time %7.2fx  memory %6.2fx\n",
        what, static_cast<long long>(rows), us_a, a.peak_kib / 1024.0, a.bytes_read / 1048576.0, us_b,
        b.peak_kib / 1024.0, b.bytes_read / 1048576.0, us_a / us_b,
        static_cast<double>(a.peak_kib) / static_cast<double>(b.peak_kib));
    state.counters["ours_us"] = us_a;
    state.counters["sqlite_us"] = us_b;
    state.counters["time_ratio"] = us_a / us_b;
    state.counters["ours_mb"] = a.peak_kib / 1024.0;
    state.counters["sqlite_mb"] = b.peak_kib / 1024.0;
    state.counters["ours_read_mb"] = a.bytes_read / 1048576.0;
    state.counters["sqlite_read_mb"] = b.bytes_read / 1048576.0;
  }
}

// ---- open and a first statement

double open_ours(std::int64_t rows) {
  const auto start = std::chrono::steady_clock::now();
  auto db = connect::Database::open(ours_file(rows));
  if (!db) return -1;
  connect::Connection c = db->connect();
  if (!c.query("SELECT 1")) return -1;
  return since(start);
}
double open_sqlite(std::int64_t rows) {
  const auto start = std::chrono::steady_clock::now();
  oracle::Database db(sqlite_file(rows));
  if (!db.open_status().ok() || !db.query("SELECT 1").status.ok()) return -1;
  return since(start);
}
void BM_OpenAndFirstStatement(benchmark::State& state) {
  side_by_side(state, "open + first statement", open_ours, open_sqlite);
}

// ---- the first row of a full scan, and the whole scan

double scan_ours(std::int64_t rows, bool whole) {
  auto db = connect::Database::open(ours_file(rows));
  if (!db) return -1;
  connect::Connection c = db->connect();
  if (!c.query("SELECT 1")) return -1;
  const auto start = std::chrono::steady_clock::now();
  auto s = c.prepare("SELECT a, b, c FROM t");
  if (!s) return -1;
  std::int64_t seen = 0;
  for (;;) {
    auto more = s->step();
    if (!more) return -1;
    if (!*more) break;
    benchmark::DoNotOptimize(s->borrowed_column(0));
    benchmark::DoNotOptimize(s->borrowed_column(1));
    benchmark::DoNotOptimize(s->borrowed_column(2));
    ++seen;
    if (!whole) break;
  }
  const double taken = since(start);
  return seen == (whole ? rows : 1) ? taken : -1;
}
double scan_sqlite(std::int64_t rows, bool whole) {
  oracle::Database db(sqlite_file(rows));
  if (!db.query("SELECT 1").status.ok()) return -1;
  const auto start = std::chrono::steady_clock::now();
  oracle::Statement s = db.prepare("SELECT a, b, c FROM t");
  std::int64_t seen = 0;
  while (std::optional<oracle::Row> row = s.next()) {
    benchmark::DoNotOptimize(row);
    ++seen;
    if (!whole) break;
  }
  const double taken = since(start);
  return seen == (whole ? rows : 1) ? taken : -1;
}
void BM_FirstRowOfAFullScan(benchmark::State& state) {
  side_by_side(
      state, "first row of a full scan", [](std::int64_t n) { return scan_ours(n, false); },
      [](std::int64_t n) { return scan_sqlite(n, false); });
}
void BM_WholeScanStepped(benchmark::State& state) {
  side_by_side(
      state, "whole scan stepped", [](std::int64_t n) { return scan_ours(n, true); },
      [](std::int64_t n) { return scan_sqlite(n, true); });
}

// ---- point reads

std::vector<std::int64_t> point_keys(std::int64_t rows) {
  std::mt19937_64 random(7);
  std::uniform_int_distribution<std::int64_t> key(1, rows);
  std::vector<std::int64_t> keys(kPointReads);
  for (std::int64_t& k : keys) k = key(random);
  return keys;
}
double points_ours(std::int64_t rows) {
  const std::vector<std::int64_t> keys = point_keys(rows);
  auto db = connect::Database::open(ours_file(rows));
  if (!db) return -1;
  connect::Connection c = db->connect();
  auto s = c.prepare("SELECT c FROM t WHERE a = ?1");
  if (!s) return -1;
  const auto start = std::chrono::steady_clock::now();
  for (std::int64_t k : keys) {
    s->reset();
    if (!s->bind(1, Value::integer(k))) return -1;
    auto found = s->step();
    if (!found || !*found) {
      // A failed side names the read that failed.
      const std::string why = found ? "no row" : std::string(found.error().message());
      std::fprintf(stderr, "point read of %lld: %s\n", static_cast<long long>(k), why.c_str());
      return -1;
    }
    benchmark::DoNotOptimize(s->borrowed_column(0));
  }
  return since(start);
}
double points_sqlite(std::int64_t rows) {
  const std::vector<std::int64_t> keys = point_keys(rows);
  oracle::Database db(sqlite_file(rows));
  oracle::Statement s = db.prepare("SELECT c FROM t WHERE a = ?1");
  const auto start = std::chrono::steady_clock::now();
  for (std::int64_t k : keys) {
    s.reset();
    s.bind(1, oracle::Cell::of_integer(k));
    std::optional<oracle::Row> row = s.next();
    if (!row) return -1;
    benchmark::DoNotOptimize(row);
  }
  return since(start);
}
void BM_PointRead(benchmark::State& state) {
  side_by_side(state, "point read (per read)", points_ours, points_sqlite, kPointReads);
}

// ---- prepared inserts in one transaction

std::string row_text(std::int64_t i) {
  char text[48];
  std::snprintf(text, sizeof text, "row-%08lld-padding-text", static_cast<long long>(i));
  return text;
}
// The inserts' files are made in the measure's child, whose exit removes
// nothing: each side removes its own when it is done.
double inserts_ours_into(const std::string& path, std::int64_t rows) {
  auto db = connect::Database::open(path);
  if (!db) return -1;
  connect::Connection c = db->connect();
  if (!c.execute_batch(kCreate) || !c.execute_batch(kIndex)) return -1;
  const auto start = std::chrono::steady_clock::now();
  if (!c.execute_batch("BEGIN")) return -1;
  {
    auto s = c.prepare("INSERT INTO t VALUES (?1, ?2, ?3)");
    if (!s) return -1;
    for (std::int64_t i = 1; i <= rows; ++i) {
      s->reset();
      if (!s->bind(1, Value::integer(i)) || !s->bind(2, Value::integer(i % 1000)) ||
          !s->bind(3, *Value::owned_text(row_text(i))) || !s->step())
        return -1;
    }
  }
  if (!c.execute_batch("COMMIT")) return -1;
  return since(start);
}
double inserts_ours(std::int64_t rows) {
  const std::string path = bench::existing_path("qv_growth_bench_", "inserts.tvb");
  bench::remove_files_of(path);
  const double taken = inserts_ours_into(path, rows);
  bench::remove_files_of(path);
  return taken;
}
double inserts_sqlite_into(const std::string& path, std::int64_t rows) {
  oracle::Database db(path);
  if (!db.execute("PRAGMA journal_mode=WAL").ok() || !db.execute(kCreate).ok() || !db.execute(kIndex).ok()) return -1;
  const auto start = std::chrono::steady_clock::now();
  if (!db.execute("BEGIN").ok()) return -1;
  {
    oracle::Statement s = db.prepare("INSERT INTO t VALUES (?1, ?2, ?3)");
    for (std::int64_t i = 1; i <= rows; ++i) {
      s.reset();
      const std::vector<oracle::Cell> cells{oracle::Cell::of_integer(i), oracle::Cell::of_integer(i % 1000),
                                            oracle::Cell::of_text(row_text(i))};
      s.bind_all(cells);
      (void)s.rest();
      if (!s.ok()) return -1;
    }
  }
  if (!db.execute("COMMIT").ok()) return -1;
  return since(start);
}
double inserts_sqlite(std::int64_t rows) {
  const std::string path = bench::existing_path("qv_growth_bench_", "inserts.db");
  bench::remove_files_of(path);
  const double taken = inserts_sqlite_into(path, rows);
  bench::remove_files_of(path);
  return taken;
}
void BM_PreparedInsertsInOneTransaction(benchmark::State& state) {
  side_by_side(state, "prepared inserts (per row)", inserts_ours, inserts_sqlite, static_cast<double>(state.range(0)),
               Files::Own);
}

void size_list(benchmark::internal::Benchmark* b, bool with_3m) {
  b->Arg(10000)->Arg(100000)->Arg(1000000);
  if (with_3m) b->Arg(3000000);
  if (std::getenv("QV_BENCH_GROWTH_10M")) b->Arg(10000000);
  b->UseManualTime()->Iterations(1)->Unit(benchmark::kMicrosecond);
}
void sizes(benchmark::internal::Benchmark* b) { size_list(b, false); }
void insert_sizes(benchmark::internal::Benchmark* b) { size_list(b, true); }

}  // namespace

BENCHMARK(BM_OpenAndFirstStatement)->Apply(sizes);
BENCHMARK(BM_FirstRowOfAFullScan)->Apply(sizes);
BENCHMARK(BM_WholeScanStepped)->Apply(sizes);
BENCHMARK(BM_PointRead)->Apply(sizes);
BENCHMARK(BM_PreparedInsertsInOneTransaction)->Apply(insert_sizes);
