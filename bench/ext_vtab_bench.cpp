// Virtual-table modules beside SQLite 3.53.2 on the same work, through the
// module interface on the test host until the engine runs SQL: json_each and
// json_tree over a 1 MiB document (rows/s), generate_series of 1M rows
// (beside the same series as SQLite's recursive CTE), 1M random 2-D box
// inserts and 100k window queries in an R-tree, and ivfflat on 100k x 128
// vectors beside FAISS's IndexIVFFlat with the same lists and probes
// (queries/s, recall@10 against exact search as a counter).
//
//   QV_EXT_BENCH_SCALE=0.1 shrinks every size (for a quick run).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>

#include "base/testing/sqlite_oracle.h"
#include "clustered_vectors.h"
#include "ext/testing/test_host.h"
#include "ext/vtab/ivfflat.h"
#include "ext/vtab/json_walk.h"
#include "ext/vtab/rtree.h"
#include "ext/vtab/series.h"

#ifdef QV_HAVE_FAISS
#include <faiss/IndexFlat.h>
#include <faiss/IndexIVFFlat.h>
#endif

namespace qv::ext::testing {
namespace {

using vtab::ConstraintOp;

// Runs each virtual-table module and its peer over identical input, so that two neighbouring rates
// can be compared directly. The inputs (a JSON text, boxes with windows, clustered vectors) come
// from fixed seeds, are built on first use and then shared through function-local statics, so
// their cost falls on the first caller before its timed loop. The module side drives tables by
// hand through the test host, while the SQLite side goes through SQL on the oracle database. Rates
// are counters computed after each loop; the vector benchmarks also report recall and build time,
// since speed alone says little about an approximate index.
double scale() {
  const char* s = std::getenv("QV_EXT_BENCH_SCALE");
  return s ? std::max(0.001, std::atof(s)) : 1.0;
}
// Never returns zero, so later divisions, modulos and generators have at least one element. At
// scale 0.1, 1000000 becomes 100000; at the smallest scale of 0.001 it becomes 1000.
std::size_t scaled(std::size_t n) { return std::max<std::size_t>(1, static_cast<std::size_t>(n * scale())); }

// Appends whole records until the text reaches the target size, so the document overshoots by less
// than one record and stays valid JSON. Each record gives json_each one row and json_tree ten: the
// object, its id, name, tags with three elements, and nested with two members. The tree walk also
// has one row for the outer array.
const std::string& document() {
  static const std::string doc = [] {
    std::string out = "[";
    std::mt19937 rng(7);
    for (int i = 0; out.size() < scaled(1 << 20); ++i) {
      if (i) out += ',';
      out += "{\"id\":" + std::to_string(i) + ",\"name\":\"item" + std::to_string(rng() % 100000) +
             "\",\"tags\":[\"a\",\"b\",3.5],\"nested\":{\"x\":" + std::to_string(rng() % 1000) + ",\"ok\":true}}";
    }
    return out + "]";
  }();
  return doc;
}

// The document value is made once, outside the loop, so an iteration covers the call and the
// collecting of its rows, not the making of the argument.
void BM_JsonWalkOurs(benchmark::State& state, bool tree) {
  TestHost host;
  vtab::JsonWalkModule module(tree ? "json_tree" : "json_each", tree);
  auto table = *host.eponymous(module);
  const Value doc = *Value::owned_text(document());
  std::size_t rows = 0;
  for (auto _ : state) {
    auto got = call_function(host, *table, {doc});
    rows = got->rows.size();
    benchmark::DoNotOptimize(rows);
  }
  // rows holds the count of one iteration, not a running total. The flag multiplies it by the
  // iteration count before dividing by the elapsed time, so summing inside the loop as well would
  // count twice.
  state.counters["rows/s"] = benchmark::Counter(static_cast<double>(rows), benchmark::Counter::kIsIterationInvariantRate);
}

// Names all eight columns, so SQLite has to produce each value, the fullkey and path strings
// included, instead of merely stepping over rows.
void BM_JsonWalkSqlite(benchmark::State& state, bool tree) {
  oracle::Database db;
  const std::string sql = std::string("SELECT key, value, type, atom, id, parent, fullkey, path FROM ") +
                          (tree ? "json_tree" : "json_each") + "(?1)";
  const std::vector<oracle::Cell> params{oracle::Cell::of_text(document())};
  std::size_t rows = 0;
  for (auto _ : state) {
    rows = db.query(sql, params).rows.size();
    benchmark::DoNotOptimize(rows);
  }
  state.counters["rows/s"] = benchmark::Counter(static_cast<double>(rows), benchmark::Counter::kIsIterationInvariantRate);
}

// Plays the part of the SQL engine for one scan: best_index picks a plan, open makes a cursor,
// filter starts it with that plan's number, then column and next alternate until eof. The order
// matters, because filter needs the index_number that best_index left in the query.
void BM_SeriesOurs(benchmark::State& state) {
  TestHost host;
  vtab::SeriesModule module;
  auto table = *host.eponymous(module);
  const std::int64_t n = static_cast<std::int64_t>(scaled(1000000));
  for (auto _ : state) {
    // Equality on columns 1 and 2 carries the two ends of the series. The values given to filter
    // below, 1 and n, stand in the same order as these constraints and must keep it.
    vtab::IndexQuery q({{1, ConstraintOp::Eq, true}, {2, ConstraintOp::Eq, true}}, {});
    (void)table->best_index(q);
    auto cursor = *table->open();
    StoreHost read = host.read_host();
    (void)cursor->filter(read, {q.index_number, {}, {Value::integer(1), Value::integer(n)}});
    // Reading and summing column 0 makes each row's value count as work. For 1M rows the sum is
    // 500000500000, well inside 64 bits.
    std::int64_t sum = 0;
    while (!cursor->eof()) {
      sum += cursor->column(read, 0)->as_integer();
      (void)cursor->next();
    }
    benchmark::DoNotOptimize(sum);
  }
  state.counters["rows/s"] = benchmark::Counter(static_cast<double>(n), benchmark::Counter::kIsIterationInvariantRate);
}

// The recursion stops once value reaches n, so n = 3 gives 1, 2, 3. The outer sum() uses up the
// series inside SQLite and returns a single row, which is why the rate below is taken from n and
// not from the size of the result.
void BM_SeriesSqliteRecursiveCte(benchmark::State& state) {
  oracle::Database db;
  const std::int64_t n = static_cast<std::int64_t>(scaled(1000000));
  const std::string sql = "WITH RECURSIVE s(value) AS (SELECT 1 UNION ALL SELECT value + 1 FROM s WHERE value < " +
                          std::to_string(n) + ") SELECT sum(value) FROM s";
  for (auto _ : state) benchmark::DoNotOptimize(db.query(sql).rows.size());
  state.counters["rows/s"] = benchmark::Counter(static_cast<double>(n), benchmark::Counter::kIsIterationInvariantRate);
}

// Both arrays hold x0, x1, y0, y1 in that order, with the low edge before the high one; the
// inserts and the window constraints index them by position.
struct Boxes {
  std::vector<std::array<double, 4>> boxes;
  std::vector<std::array<double, 4>> windows;
};
// Boxes have sides of up to 10 and windows sides of 50 on a 10000 by 10000 plane. At full size a
// window meets about (55 / 10000)^2 * 1000000, or 30, boxes; at scale 0.1 only about 3, so query
// rates from different scales do not compare. Both sets draw from one generator, so changing the
// number of boxes also changes the windows.
const Boxes& boxes() {
  static const Boxes b = [] {
    Boxes out;
    std::mt19937 rng(11);
    std::uniform_real_distribution<double> at(0, 10000), size(0, 10);
    for (std::size_t i = 0; i < scaled(1000000); ++i) {
      const double x = at(rng), y = at(rng);
      out.boxes.push_back({x, x + size(rng), y, y + size(rng)});
    }
    for (std::size_t i = 0; i < scaled(100000); ++i) {
      const double x = at(rng), y = at(rng);
      out.windows.push_back({x, x + 50, y, y + 50});
    }
    return out;
  }();
  return b;
}

// One body serves two benchmarks, and queries decides which part is timed: the inserts with their
// commit, or only the window scans over a finished tree. Each iteration starts from an empty host,
// so inserts never meet rows of an earlier round.
void BM_RTreeOurs(benchmark::State& state, bool queries) {
  const Boxes& b = boxes();
  for (auto _ : state) {
    state.PauseTiming();
    TestHost host;
    vtab::RTreeModule module("rtree", false);
    vtab::VirtualTable& t = **host.create(module, "t", {"id", "x0", "x1", "y0", "y1"});
    // For the insert benchmark the clock starts here, after the table exists. In the query
    // benchmark it stays stopped until the commit is done.
    if (!queries) state.ResumeTiming();
    for (std::size_t i = 0; i < b.boxes.size(); ++i) {
      const auto& x = b.boxes[i];
      (void)host.write(t, vtab::RowInsert{Value::integer(static_cast<std::int64_t>(i + 1)),
                                          {Value::integer(static_cast<std::int64_t>(i + 1)), Value::real(x[0]),
                                           Value::real(x[1]), Value::real(x[2]), Value::real(x[3])}});
    }
    (void)host.commit();
    if (queries) state.ResumeTiming();
    std::size_t hits = 0;
    if (queries) {
      for (const auto& w : b.windows) {
        // Columns are numbered id 0, x0 1, x1 2, y0 3, y1 4. A box overlaps the window when its
        // high edge is at or past the window's low edge and its low edge at or before the window's
        // high edge, on both axes; boxes that only touch count too. The SQL in the SQLite
        // benchmark states the same four conditions.
        auto got = host.scan(t, {{2, ConstraintOp::Ge, Value::real(w[0])}, {1, ConstraintOp::Le, Value::real(w[1])},
                                 {4, ConstraintOp::Ge, Value::real(w[2])}, {3, ConstraintOp::Le, Value::real(w[3])}});
        hits += got->rows.size();
      }
    }
    benchmark::DoNotOptimize(hits);
  }
  // The operation count follows the timed part: windows for the query run, boxes for the insert
  // run.
  state.counters["ops/s"] = benchmark::Counter(static_cast<double>(queries ? b.windows.size() : b.boxes.size()),
                                               benchmark::Counter::kIsIterationInvariantRate);
}

// Mirrors the module benchmark step for step, with the clock started at the same points. The
// insert statement is prepared before the clock starts and reused for each row, so parsing SQL is
// not charged to the inserts.
void BM_RTreeSqlite(benchmark::State& state, bool queries) {
  const Boxes& b = boxes();
  for (auto _ : state) {
    state.PauseTiming();
    oracle::Database db;
    (void)db.execute("CREATE VIRTUAL TABLE t USING rtree(id, x0, x1, y0, y1)");
    auto insert = db.prepare("INSERT INTO t VALUES (?1, ?2, ?3, ?4, ?5)");
    if (!queries) state.ResumeTiming();
    (void)db.execute("BEGIN");
    for (std::size_t i = 0; i < b.boxes.size(); ++i) {
      const auto& x = b.boxes[i];
      const oracle::Cell cells[] = {oracle::Cell::of_integer(static_cast<std::int64_t>(i + 1)), oracle::Cell::of_real(x[0]),
                                    oracle::Cell::of_real(x[1]), oracle::Cell::of_real(x[2]), oracle::Cell::of_real(x[3])};
      insert.bind_all(cells);
      (void)insert.rest();
      // SQLite refuses new bindings on a statement that has been stepped and not reset, so each
      // round ends with a reset before the next bind_all.
      insert.reset();
    }
    (void)db.execute("COMMIT");
    if (queries) state.ResumeTiming();
    std::size_t hits = 0;
    if (queries) {
      auto q = db.prepare("SELECT * FROM t WHERE x1 >= ?1 AND x0 <= ?2 AND y1 >= ?3 AND y0 <= ?4");
      for (const auto& w : b.windows) {
        const oracle::Cell cells[] = {oracle::Cell::of_real(w[0]), oracle::Cell::of_real(w[1]), oracle::Cell::of_real(w[2]),
                                      oracle::Cell::of_real(w[3])};
        q.bind_all(cells);
        hits += q.rest().size();
        q.reset();
      }
    }
    benchmark::DoNotOptimize(hits);
  }
  state.counters["ops/s"] = benchmark::Counter(static_cast<double>(queries ? b.windows.size() : b.boxes.size()),
                                               benchmark::Counter::kIsIterationInvariantRate);
}

// The module takes its settings as text, so the 128 and 100 in its create arguments must change
// together with these constants, or the two indexes would no longer be built alike.
constexpr std::size_t kDims = 128, kLists = 100, kK = 10;

using Vectors = bench::ClusteredVectors;
using bench::recall;
// Both vector benchmarks, at each probe count, share this one set with its queries and exact
// answers, so differences in recall come from the indexes and not from the data.
const Vectors& vectors() {
  static const Vectors v = bench::clustered_vectors(scaled(100000), kDims, 200, kK, 5);
  return v;
}

// Copies one whole vector, 128 floats or 512 bytes, as raw bytes in the machine's own order. p
// must point at the start of a vector with all kDims values behind it.
Value blob_of(const float* p) {
  return *Value::owned_blob(ByteSpan(reinterpret_cast<const std::uint8_t*>(p), kDims * sizeof(float)));
}

// Fills the index once per call, before the loop, and then sends one query per iteration. The
// benchmark library may call the function several times while it settles on an iteration count;
// each call builds anew, and the counters shown belong to the last one.
void BM_IvfFlatOurs(benchmark::State& state) {
  const Vectors& v = vectors();
  TestHost host;
  vtab::IvfFlatModule module;
  const auto probes = static_cast<std::size_t>(state.range(0));
  vtab::VirtualTable& t = **host.create(module, "v", {"dims=128", "lists=100", "probes=" + std::to_string(probes)});
  // The build is timed by hand because it lies outside the measured loop. The span runs past the
  // commit, so work the module leaves until then is counted.
  const auto built = std::chrono::steady_clock::now();
  for (std::size_t i = 0; i < v.n; ++i) {
    (void)host.write(t, vtab::RowInsert{Value::integer(static_cast<std::int64_t>(i + 1)),
                                        {Value::null(), Value::null(), Value::null(), blob_of(&v.data[i * kDims])}});
  }
  (void)host.commit();
  const double build_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - built).count();
  double total = 0;
  std::size_t queries = 0;
  for (auto _ : state) {
    // Wraps around when there are more iterations than queries. With fewer iterations, recall
    // averages only over the first queries of the set.
    const std::size_t q = queries++ % v.truth.size();
    // Column 3 takes the query vector, the same column the inserts fill, and column 2 the number
    // of neighbours wanted.
    auto got = host.scan(t, {{3, ConstraintOp::Eq, blob_of(&v.queries[q * kDims])},
                             {2, ConstraintOp::Eq, Value::integer(kK)}});
    total += recall(got->rowids, v.truth[q]);
  }
  state.counters["qps"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["recall@10"] = total / static_cast<double>(std::max<std::size_t>(1, queries));
  state.counters["build_s"] = build_seconds;
}

#ifdef QV_HAVE_FAISS
// Gives FAISS the same vectors, list count and probe count. The index keeps a pointer to the
// quantizer, so the quantizer is declared first and thereby destroyed last.
void BM_IvfFlatFaiss(benchmark::State& state) {
  const Vectors& v = vectors();
  faiss::IndexFlatIP quantizer(kDims);
  faiss::IndexIVFFlat index(&quantizer, kDims, kLists, faiss::METRIC_INNER_PRODUCT);
  const auto built = std::chrono::steady_clock::now();
  // The list centres must be trained before add can assign vectors to lists.
  index.train(static_cast<faiss::Index::idx_t>(v.n), v.data.data());
  index.add(static_cast<faiss::Index::idx_t>(v.n), v.data.data());
  const double build_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - built).count();
  index.nprobe = static_cast<std::size_t>(state.range(0));
  double total = 0;
  std::size_t queries = 0;
  std::vector<float> distances(kK);
  std::vector<faiss::Index::idx_t> labels(kK);
  for (auto _ : state) {
    const std::size_t q = queries++ % v.truth.size();
    index.search(1, &v.queries[q * kDims], kK, distances.data(), labels.data());
    std::vector<std::int64_t> got;
    // FAISS labels count from 0 in the order of adding, while the rowids in the other benchmark
    // count from 1, so label 0 becomes 1. When the probed lists hold fewer than ten vectors, FAISS
    // fills up with -1, which becomes 0 and matches no rowid.
    for (faiss::Index::idx_t id : labels) got.push_back(id + 1);
    total += recall(got, v.truth[q]);
  }
  state.counters["qps"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["recall@10"] = total / static_cast<double>(std::max<std::size_t>(1, queries));
  state.counters["build_s"] = build_seconds;
}
BENCHMARK(BM_IvfFlatFaiss)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond);
#endif

BENCHMARK_CAPTURE(BM_JsonWalkOurs, each, false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_JsonWalkSqlite, each, false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_JsonWalkOurs, tree, true)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_JsonWalkSqlite, tree, true)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SeriesOurs)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SeriesSqliteRecursiveCte)->Unit(benchmark::kMillisecond);
// A fixed single iteration keeps the library from rebuilding the whole tree over and over to reach
// its minimum time. The window runs need it most, since their long inserts do not count towards
// that time.
BENCHMARK_CAPTURE(BM_RTreeOurs, insert, false)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK_CAPTURE(BM_RTreeSqlite, insert, false)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK_CAPTURE(BM_RTreeOurs, windows, true)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK_CAPTURE(BM_RTreeSqlite, windows, true)->Unit(benchmark::kMillisecond)->Iterations(1);
// The argument is the probe count: 1 or 8 of the 100 lists are searched, trading speed for recall.
BENCHMARK(BM_IvfFlatOurs)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace qv::ext::testing
