// Nearest-neighbour search through the engine's SQL beside hnswlib in the
// same run, on QV_BENCH_ROWS clustered unit vectors of 128 floats (default
// 100000; 64 clusters), M=16 and ef_construction=64 on both sides, one thread:
// - the build: the rows loaded in one transaction, then CREATE INDEX ... USING
//   quorvandel_hnsw, beside hnswlib's addPoint of every vector;
// - 1000 queries of SELECT id ... ORDER BY vector_distance_cos(v, ?1) LIMIT 10
//   (queries/s, recall@10 against exact search, the plan's lines as a label;
//   the first search, which reads the index, timed apart as first_ms),
//   beside hnswlib's searchKnn at ef 10, 20, 40 and 80 with their recall;
// - the search table (quorvandel_search, declared approximate: the default,
//   exact, compares every row) on a file: the rows loaded in 1,000-row
//   transactions, the first search after the file is opened again,
//   and 1000 searches of WHERE vector = ?1 AND k = 10 (queries/s, recall@10;
//   the second row with AND recall = 0.95, the table's wider setting; the
//   segments counter is how many graphs a search walks), with
//   hnswlib's build, file load and searchKnn at ef 64 (the table's default
//   width) measured in the same run and the ratios of the two; the `_cpu`
//   counters are the thread's processor time, steadier than the wall clock
//   on a loaded machine.
#include <benchmark/benchmark.h>

#include <hnswlib/hnswlib.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "engine/connect.h"
#include "clustered_vectors.h"
#include "engine_side_by_side.h"
#include "search/encoding.h"
#include "value/vector.h"

namespace {
using namespace qv;

constexpr std::size_t kDims = 128, kK = 10, kQueries = 1000;

using Vectors = bench::ClusteredVectors;
using bench::recall;
const Vectors& vectors() {
  static const Vectors v =
      bench::clustered_vectors(static_cast<std::size_t>(bench::rows_wanted(100000)), kDims, kQueries, kK, 57);
  return v;
}

Value blob_of(const float* p) {
  const ByteVec bytes = vector::encode(std::span<const float>(p, kDims));
  return *Value::owned_blob(ByteSpan(bytes.data(), bytes.size()));
}

// Every vector of the set as row i + 1 through the statement (?1 the id, ?2
// the vector), a commit after each `per_transaction` rows.
void insert_all(connect::Connection& c, const char* sql, std::size_t per_transaction) {
  const Vectors& v = vectors();
  auto insert = c.prepare(sql);
  if (!insert) std::abort();
  for (std::size_t i = 0; i < v.n; ++i) {
    if (i % per_transaction == 0 && !c.execute_batch("BEGIN")) std::abort();
    insert->reset();
    (void)insert->bind(1, Value::integer(static_cast<std::int64_t>(i + 1)));
    (void)insert->bind(2, blob_of(&v.data[i * kDims]));
    if (!insert->step()) std::abort();
    if (((i + 1) % per_transaction == 0 || i + 1 == v.n) && !c.execute_batch("COMMIT")) std::abort();
  }
}

// A database the benchmarks keep open, with one connection to it.
struct Session {
  std::unique_ptr<connect::Database> db;
  std::unique_ptr<connect::Connection> c;
  explicit Session(const std::string& path) {
    auto opened = connect::Database::open(path);
    if (!opened) std::abort();
    db = std::make_unique<connect::Database>(std::move(*opened));
    c = std::make_unique<connect::Connection>(db->connect());
  }
};

// Runs a prepared search (?1 the query vector) for query q; its recall@10.
template <class Statement>
double run_query(Statement& query, std::size_t q) {
  const Vectors& v = vectors();
  query.reset();
  (void)query.bind(1, blob_of(&v.queries[q * kDims]));
  std::vector<std::int64_t> got;
  for (auto row = query.step(); row && *row; row = query.step()) got.push_back(query.column(0)->as_integer());
  return recall(got, v.truth[q]);
}

struct Ours : Session {
  Ours() : Session(":memory:") {}
  double load_seconds = 0, index_seconds = 0;
};

Ours& ours() {
  static Ours* made = [] {
    auto* o = new Ours;
    const Vectors& v = vectors();
    if (!o->c->execute_batch("CREATE TABLE items(id INTEGER PRIMARY KEY, v VECTOR(128))")) std::abort();
    const auto start = std::chrono::steady_clock::now();
    insert_all(*o->c, "INSERT INTO items(id, v) VALUES (?1, ?2)", v.n);
    const auto loaded = std::chrono::steady_clock::now();
    if (!o->c->execute_batch("CREATE INDEX vh ON items USING quorvandel_hnsw (v)")) std::abort();
    const auto indexed = std::chrono::steady_clock::now();
    o->load_seconds = std::chrono::duration<double>(loaded - start).count();
    o->index_seconds = std::chrono::duration<double>(indexed - loaded).count();
    return o;
  }();
  return *made;
}

const char* kNearest = "SELECT id FROM items ORDER BY vector_distance_cos(v, ?1) LIMIT 10";

void BM_SqlRoadOurs(benchmark::State& state) {
  Ours& o = ours();
  std::string plan;
  if (auto explain = o.c->prepare("EXPLAIN QUERY PLAN " + std::string(kNearest))) {
    (void)explain->bind(1, Value::null());
    for (auto row = explain->step(); row && *row; row = explain->step()) {
      const auto detail = explain->column(explain->column_count() - 1);
      if (detail && detail->is_text()) plan += (plan.empty() ? "" : "; ") + std::string(detail->bytes().view());
    }
  }
  state.SetLabel(plan);
  auto query = o.c->prepare(kNearest);
  if (!query) {
    state.SkipWithError("prepare failed");
    return;
  }
  // The first search reads the index from its tree; it is timed alone, so
  // the steady rate is that of searches over the index once read.
  const auto first = std::chrono::steady_clock::now();
  (void)run_query(*query, 0);
  const double first_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - first).count();
  double total = 0;
  std::size_t asked = 0;
  for (auto _ : state) total += run_query(*query, asked++ % kQueries);
  state.counters["qps"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["recall@10"] = total / static_cast<double>(std::max<std::size_t>(1, asked));
  state.counters["first_ms"] = first_ms;
  state.counters["load_s"] = o.load_seconds;
  state.counters["index_s"] = o.index_seconds;
}
BENCHMARK(BM_SqlRoadOurs)->Unit(benchmark::kMicrosecond);

struct Theirs {
  hnswlib::InnerProductSpace space{kDims};
  std::unique_ptr<hnswlib::HierarchicalNSW<float>> index;
  double build_seconds = 0;
};

Theirs& theirs() {
  static Theirs* made = [] {
    auto* t = new Theirs;
    const Vectors& v = vectors();
    const auto start = std::chrono::steady_clock::now();
    t->index = std::make_unique<hnswlib::HierarchicalNSW<float>>(&t->space, v.n, 16, 64);
    for (std::size_t i = 0; i < v.n; ++i) t->index->addPoint(&v.data[i * kDims], i + 1);
    t->build_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return t;
  }();
  return *made;
}

void BM_Hnswlib(benchmark::State& state) {
  const Vectors& v = vectors();
  Theirs& t = theirs();
  t.index->setEf(static_cast<std::size_t>(state.range(0)));
  double total = 0;
  std::size_t asked = 0;
  for (auto _ : state) {
    const std::size_t q = asked++ % kQueries;
    auto found = t.index->searchKnn(&v.queries[q * kDims], kK);
    std::vector<std::int64_t> got;
    for (; !found.empty(); found.pop()) got.push_back(static_cast<std::int64_t>(found.top().second));
    total += recall(got, v.truth[q]);
  }
  state.counters["qps"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["recall@10"] = total / static_cast<double>(std::max<std::size_t>(1, asked));
  state.counters["build_s"] = t.build_seconds;
}
BENCHMARK(BM_Hnswlib)->Arg(10)->Arg(20)->Arg(40)->Arg(80)->Unit(benchmark::kMicrosecond);

// The calling thread's processor time in seconds.
double thread_cpu_seconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// The search table on a file, loaded as an application would in 1,000-row
// transactions, then opened again for the searches.
struct Table : Session {
  using Session::Session;
  double load_seconds = 0, open_ms = 0, open_cpu_ms = 0;
};

// The segments of the table's manifest: each a graph a search walks.
double segment_count(connect::Connection& c) {
  auto read = c.prepare("SELECT v FROM st_state WHERE k = 'segments'");
  if (!read) return -1;
  auto row = read->step();
  if (!row || !*row) return 0;
  const auto v = read->column(0);
  if (!v || !v->has_bytes()) return -1;
  auto segments = search::store::decode_segments(v->span());
  return segments ? static_cast<double>(segments->size()) : -1;
}

Table& table() {
  static Table* made = [] {
    double load_seconds = 0;
    (void)vectors();  // made before the clock starts
    const std::string path = bench::fresh_path("qv_vector_bench_", "search.qv");
    {
      auto db = connect::Database::open(path);
      if (!db) std::abort();
      connect::Connection c = db->connect();
      if (!c.execute_batch("CREATE VIRTUAL TABLE st USING quorvandel_search(body, dims = 128, m = 16, "
                           "ef_construction = 64, threads = 1, mode = approximate)"))
        std::abort();
      const auto start = std::chrono::steady_clock::now();
      insert_all(c, "INSERT INTO st(rowid, body, vector) VALUES (?1, '', ?2)", 1000);
      load_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    const auto opened = std::chrono::steady_clock::now();
    const double opened_cpu = thread_cpu_seconds();
    auto* t = new Table(path);
    t->load_seconds = load_seconds;
    auto first = t->c->prepare("SELECT rowid FROM st WHERE vector = ?1 AND k = 10");
    if (!first) {
      std::fprintf(stderr, "%s\n", first.error().to_string().c_str());
      std::abort();
    }
    (void)run_query(*first, 0);
    t->open_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - opened).count();
    t->open_cpu_ms = (thread_cpu_seconds() - opened_cpu) * 1000.0;
    return t;
  }();
  return *made;
}

// hnswlib at ef 64: queries/s, and the time to save and load its index file.
struct HnswlibAt64 {
  double qps = 0, cpu_qps = 0, load_ms = 0;
};

HnswlibAt64 hnswlib_at_64() {
  const Vectors& v = vectors();
  Theirs& t = theirs();
  HnswlibAt64 out;
  const std::string path = bench::fresh_path("qv_vector_bench_", "hnswlib.bin");
  t.index->saveIndex(path);
  const auto start = std::chrono::steady_clock::now();
  hnswlib::HierarchicalNSW<float> loaded(&t.space, path);
  loaded.setEf(64);
  auto found = loaded.searchKnn(&v.queries[0], kK);
  out.load_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  std::filesystem::remove(path);
  const auto timed = std::chrono::steady_clock::now();
  const double timed_cpu = thread_cpu_seconds();
  for (std::size_t q = 0; q < kQueries; ++q) benchmark::DoNotOptimize(loaded.searchKnn(&v.queries[q * kDims], kK));
  out.qps = static_cast<double>(kQueries) /
            std::chrono::duration<double>(std::chrono::steady_clock::now() - timed).count();
  out.cpu_qps = static_cast<double>(kQueries) / std::max(thread_cpu_seconds() - timed_cpu, 1e-9);
  return out;
}

void BM_SearchTableOurs(benchmark::State& state) {
  Table& t = table();
  auto query = t.c->prepare(state.range(0) == 0 ? "SELECT rowid FROM st WHERE vector = ?1 AND k = 10"
                                                : "SELECT rowid FROM st WHERE vector = ?1 AND k = 10 AND recall = 0.95");
  if (!query) {
    state.SkipWithError("prepare failed");
    return;
  }
  double total = 0;
  std::size_t asked = 0;
  const auto start = std::chrono::steady_clock::now();
  const double start_cpu = thread_cpu_seconds();
  for (auto _ : state) total += run_query(*query, asked++ % kQueries);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const double cpu_seconds = thread_cpu_seconds() - start_cpu;
  const double qps = static_cast<double>(state.iterations()) / std::max(seconds, 1e-9);
  const double cpu_qps = static_cast<double>(state.iterations()) / std::max(cpu_seconds, 1e-9);
  const HnswlibAt64 peer = hnswlib_at_64();
  state.counters["qps"] = qps;
  state.counters["qps_cpu"] = cpu_qps;
  state.counters["hnswlib_ef64_qps_cpu"] = peer.cpu_qps;
  state.counters["time_ratio_cpu"] = peer.cpu_qps / std::max(cpu_qps, 1e-9);
  state.counters["first_after_open_cpu_ms"] = t.open_cpu_ms;
  state.counters["recall@10"] = total / static_cast<double>(std::max<std::size_t>(1, asked));
  state.counters["hnswlib_ef64_qps"] = peer.qps;
  state.counters["time_ratio"] = peer.qps / std::max(qps, 1e-9);
  state.counters["load_s"] = t.load_seconds;
  state.counters["hnswlib_build_s"] = theirs().build_seconds;
  state.counters["build_ratio"] = t.load_seconds / std::max(theirs().build_seconds, 1e-9);
  state.counters["first_after_open_ms"] = t.open_ms;
  state.counters["segments"] = segment_count(*t.c);
  state.counters["hnswlib_load_ms"] = peer.load_ms;
}
BENCHMARK(BM_SearchTableOurs)->Arg(0)->Arg(95)->Unit(benchmark::kMicrosecond);

}  // namespace
