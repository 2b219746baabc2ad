// The retrieval index beside hnswlib and FAISS on the same vectors:
// HNSW build time on one and on all threads, recall@10 against the exact
// result and single-thread queries/s over ef 16 to 512; the exhaustive scan
// (resident and file-backed) beside a plain loop and FAISS's flat index; the
// quantised first pass at oversample 1, 3 and 5; BM25 and hybrid latency
// percentiles on a Zipf corpus.
//
// Sizes: QV_BENCH_VECTORS vectors (default 100000) of 128 and 768
// dimensions, clustered and uniform; QV_BENCH_DIMS narrows the widths (for
// example "128"); QV_BENCH_THREADS caps "all threads".

#include <benchmark/benchmark.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <thread>

#include "retrieval/flat/search.h"
#include "retrieval/index/index.h"
#include "retrieval/le_floats.h"
#include "vfs/os.h"

#if __has_include(<hnswlib/hnswlib.h>)
#include <hnswlib/hnswlib.h>
#define QV_HAVE_HNSWLIB 1
#endif
#ifdef QV_HAVE_FAISS
#include <faiss/IndexFlat.h>
#include <faiss/IndexHNSW.h>
#include <omp.h>
#endif

namespace qv::retrieval {
namespace {

constexpr std::size_t kK = 10;
constexpr std::size_t kQueries = 200;
constexpr std::size_t kM = 16;
constexpr std::size_t kEfConstruction = 64;

std::size_t env_size(const char* name, std::size_t fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::strtoull(v, nullptr, 10) : fallback;
}

std::size_t vector_count() { return env_size("QV_BENCH_VECTORS", 100000); }

// "All threads": the processor's count, or QV_BENCH_THREADS on a shared machine.
std::size_t all_threads() {
  const std::size_t cap = env_size("QV_BENCH_THREADS", 0);
  return cap != 0 ? cap : std::max<unsigned>(std::thread::hardware_concurrency(), 1);
}

struct Dataset {
  std::size_t n = 0, dims = 0;
  std::vector<float> data;     // n x dims
  std::vector<float> queries;  // kQueries x dims
  std::vector<std::set<std::uint32_t>> truth;
};

// Clustered: 100 Gaussian clusters; uniform: [0, 1) in every component.
// Every vector has unit length and all three libraries rank by 1 - dot, the
// index's cosine metric (hnswlib's inner-product space, FAISS's inner product).
const Dataset& dataset(bool clustered, std::size_t dims) {
  static std::map<std::pair<bool, std::size_t>, Dataset> cache;
  auto [it, fresh] = cache.try_emplace({clustered, dims});
  Dataset& d = it->second;
  if (!fresh) return d;
  d.n = vector_count();
  d.dims = dims;
  std::mt19937 rng(clustered ? 17 : 23);
  std::normal_distribution<float> g;
  std::uniform_real_distribution<float> u(0, 1);
  std::vector<float> centres(100 * dims);
  for (auto& x : centres) x = g(rng) * 2;
  auto fill = [&](float* out) {
    const float* c = centres.data() + (rng() % 100) * dims;
    for (std::size_t j = 0; j < dims; ++j) out[j] = clustered ? c[j] + g(rng) * 0.5f : u(rng);
  };
  d.data.resize(d.n * dims);
  for (std::size_t i = 0; i < d.n; ++i) {
    fill(d.data.data() + i * dims);
    distance::normalize({d.data.data() + i * dims, dims});
  }
  d.queries.resize(kQueries * dims);
  for (std::size_t i = 0; i < kQueries; ++i) {
    fill(d.queries.data() + i * dims);
    distance::normalize({d.queries.data() + i * dims, dims});
  }
  // The exact answers, by a plain loop.
  for (std::size_t q = 0; q < kQueries; ++q) {
    std::vector<std::pair<float, std::uint32_t>> all(d.n);
    for (std::size_t i = 0; i < d.n; ++i) {
      all[i] = {1.0f - distance::dot({d.data.data() + i * dims, dims}, {d.queries.data() + q * dims, dims}),
                static_cast<std::uint32_t>(i)};
    }
    std::partial_sort(all.begin(), all.begin() + kK, all.end());
    std::set<std::uint32_t> top;
    for (std::size_t i = 0; i < kK; ++i) top.insert(all[i].second);
    d.truth.push_back(std::move(top));
  }
  return d;
}

const char* data_name(bool clustered) { return clustered ? "clustered" : "uniform"; }

index::IndexConfig config_for(std::size_t dims, std::size_t threads) {
  index::IndexConfig c;
  c.dims = dims;
  c.metric = distance::Metric::Cosine;
  c.hnsw.m = kM;
  c.hnsw.ef_construction = kEfConstruction;
  c.hnsw.build_threads = threads;
  // QV_BENCH_KEEP_PRUNED=0 builds without refilling lists from pruned candidates.
  c.hnsw.keep_pruned_connections = env_size("QV_BENCH_KEEP_PRUNED", 1) != 0;
  return c;
}

std::unique_ptr<index::Index> build_ours(const Dataset& d, std::size_t threads) {
  auto idx = std::make_unique<index::Index>(config_for(d.dims, threads));
  std::vector<store::NewChunk> chunks(d.n);
  index::Vectors vecs(d.n);
  for (std::size_t i = 0; i < d.n; ++i) {
    chunks[i].source = "s";
    chunks[i].external_id = std::to_string(i);
    vecs[i].assign(d.data.begin() + static_cast<std::ptrdiff_t>(i * d.dims),
                   d.data.begin() + static_cast<std::ptrdiff_t>((i + 1) * d.dims));
  }
  (void)idx->add(std::move(chunks), vecs);
  idx->commit();
  return idx;
}

// One built index per library, dataset and width, built on all threads.
index::Index& ours(const Dataset& d) {
  static std::map<const Dataset*, std::unique_ptr<index::Index>> cache;
  auto& slot = cache[&d];
  if (!slot) slot = build_ours(d, env_size("QV_BENCH_QUERY_BUILD_THREADS", all_threads()));
  return *slot;
}

double recall_of(const std::vector<std::uint32_t>& got, const std::set<std::uint32_t>& truth) {
  std::size_t hit = 0;
  for (std::uint32_t c : got) hit += truth.count(c);
  return double(hit) / double(truth.size());
}

void BM_BuildOurs(benchmark::State& state, bool clustered, std::size_t dims, bool all) {
  const Dataset& d = dataset(clustered, dims);
  for (auto _ : state) {
    auto idx = build_ours(d, all ? all_threads() : 1);
    benchmark::DoNotOptimize(idx);
  }
  state.counters["vectors"] = double(d.n);
}

// Nodes that no layer-0 list names: a search can reach them only as its entry.
std::size_t unlinked_nodes(const hnsw::Hnsw& g) {
  if (g.layer_count() == 0) return 0;
  std::vector<bool> named(g.node_count());
  for (std::size_t node = 0; node < g.list_count(0); ++node)
    for (std::uint32_t v : g.list(0, static_cast<std::uint32_t>(node)))
      if (v < named.size()) named[v] = true;
  return static_cast<std::size_t>(std::count(named.begin(), named.end(), false));
}

void BM_QueryOurs(benchmark::State& state, bool clustered, std::size_t dims) {
  const Dataset& d = dataset(clustered, dims);
  index::Index& idx = ours(d);
  state.counters["unlinked"] = double(unlinked_nodes(*idx.graph()));
  const std::size_t ef = static_cast<std::size_t>(state.range(0));
  const auto all = idx.compile({});
  double recall = 0;
  std::size_t done = 0;
  for (auto _ : state) {
    const std::size_t q = done++ % kQueries;
    auto hits = idx.vector_search({d.queries.data() + q * dims, dims}, all, kK, ef);
    std::vector<std::uint32_t> got;
    for (const auto& h : *hits) got.push_back(h.chunk);
    recall += recall_of(got, d.truth[q]);
  }
  state.counters["recall@10"] = recall / double(done);
  state.counters["queries/s"] = benchmark::Counter(double(done), benchmark::Counter::kIsRate);
}

#ifdef QV_HAVE_HNSWLIB
struct Hnswlib {
  std::unique_ptr<hnswlib::InnerProductSpace> space;
  std::unique_ptr<hnswlib::HierarchicalNSW<float>> index;
};

Hnswlib build_hnswlib(const Dataset& d, std::size_t threads) {
  Hnswlib h;
  h.space = std::make_unique<hnswlib::InnerProductSpace>(d.dims);
  h.index = std::make_unique<hnswlib::HierarchicalNSW<float>>(h.space.get(), d.n, kM, kEfConstruction, 100);
  std::atomic<std::size_t> next{0};
  auto work = [&] {
    for (std::size_t i; (i = next.fetch_add(1)) < d.n;) h.index->addPoint(d.data.data() + i * d.dims, i);
  };
  std::vector<std::thread> pool;
  for (std::size_t t = 1; t < threads; ++t) pool.emplace_back(work);
  work();
  for (auto& t : pool) t.join();
  return h;
}

Hnswlib& hnswlib_of(const Dataset& d) {
  static std::map<const Dataset*, Hnswlib> cache;
  auto it = cache.find(&d);
  if (it == cache.end()) it = cache.emplace(&d, build_hnswlib(d, all_threads())).first;
  return it->second;
}

void BM_BuildHnswlib(benchmark::State& state, bool clustered, std::size_t dims, bool all) {
  const Dataset& d = dataset(clustered, dims);
  for (auto _ : state) {
    auto h = build_hnswlib(d, all ? all_threads() : 1);
    benchmark::DoNotOptimize(h);
  }
}

void BM_QueryHnswlib(benchmark::State& state, bool clustered, std::size_t dims) {
  const Dataset& d = dataset(clustered, dims);
  Hnswlib& h = hnswlib_of(d);
  h.index->setEf(static_cast<std::size_t>(state.range(0)));
  double recall = 0;
  std::size_t done = 0;
  for (auto _ : state) {
    const std::size_t q = done++ % kQueries;
    auto top = h.index->searchKnn(d.queries.data() + q * dims, kK);
    std::vector<std::uint32_t> got;
    for (; !top.empty(); top.pop()) got.push_back(static_cast<std::uint32_t>(top.top().second));
    recall += recall_of(got, d.truth[q]);
  }
  state.counters["recall@10"] = recall / double(done);
  state.counters["queries/s"] = benchmark::Counter(double(done), benchmark::Counter::kIsRate);
}
#endif

#ifdef QV_HAVE_FAISS
std::unique_ptr<faiss::IndexHNSWFlat> build_faiss(const Dataset& d, std::size_t threads) {
  omp_set_num_threads(static_cast<int>(threads));
  auto idx = std::make_unique<faiss::IndexHNSWFlat>(static_cast<int>(d.dims), static_cast<int>(kM),
                                                    faiss::METRIC_INNER_PRODUCT);
  idx->hnsw.efConstruction = static_cast<int>(kEfConstruction);
  idx->add(static_cast<faiss::Index::idx_t>(d.n), d.data.data());
  omp_set_num_threads(1);
  return idx;
}

faiss::IndexHNSWFlat& faiss_of(const Dataset& d) {
  static std::map<const Dataset*, std::unique_ptr<faiss::IndexHNSWFlat>> cache;
  auto& slot = cache[&d];
  if (!slot) slot = build_faiss(d, all_threads());
  return *slot;
}

void BM_BuildFaiss(benchmark::State& state, bool clustered, std::size_t dims, bool all) {
  const Dataset& d = dataset(clustered, dims);
  for (auto _ : state) {
    auto f = build_faiss(d, all ? all_threads() : 1);
    benchmark::DoNotOptimize(f);
  }
}

void BM_QueryFaiss(benchmark::State& state, bool clustered, std::size_t dims) {
  const Dataset& d = dataset(clustered, dims);
  faiss::IndexHNSWFlat& f = faiss_of(d);
  omp_set_num_threads(1);
  f.hnsw.efSearch = static_cast<int>(state.range(0));
  double recall = 0;
  std::size_t done = 0;
  std::vector<float> dist(kK);
  std::vector<faiss::Index::idx_t> ids(kK);
  for (auto _ : state) {
    const std::size_t q = done++ % kQueries;
    f.search(1, d.queries.data() + q * dims, kK, dist.data(), ids.data());
    std::vector<std::uint32_t> got;
    for (auto id : ids) got.push_back(static_cast<std::uint32_t>(id));
    recall += recall_of(got, d.truth[q]);
  }
  state.counters["recall@10"] = recall / double(done);
  state.counters["queries/s"] = benchmark::Counter(double(done), benchmark::Counter::kIsRate);
}

void BM_FlatFaiss(benchmark::State& state, std::size_t dims) {
  const Dataset& d = dataset(true, dims);
  omp_set_num_threads(static_cast<int>(all_threads()));
  faiss::IndexFlatIP flat(static_cast<int>(dims));
  flat.add(static_cast<faiss::Index::idx_t>(d.n), d.data.data());
  std::vector<float> dist(kK);
  std::vector<faiss::Index::idx_t> ids(kK);
  std::size_t q = 0;
  for (auto _ : state) flat.search(1, d.queries.data() + (q++ % kQueries) * dims, kK, dist.data(), ids.data());
  state.counters["queries/s"] = benchmark::Counter(double(q), benchmark::Counter::kIsRate);
}
#endif

// The exhaustive scan over resident vectors, a file-backed set, and a plain loop.
void BM_FlatOurs(benchmark::State& state, std::size_t dims, bool file_backed, bool one_thread) {
  const Dataset& d = dataset(true, dims);
  index::Index& idx = ours(d);
  static std::map<std::size_t, std::unique_ptr<vectors::VectorSet>> backed;
  static OsVfs vfs;
  const vectors::VectorSet* set = &idx.vectors();
  if (file_backed) {
    auto& slot = backed[dims];
    if (!slot) {
      const auto path = std::filesystem::temp_directory_path() / ("qv-core-bench-" + std::to_string(dims) + ".bin");
      ByteVec bytes(21 + d.data.size() * 4);
      le::floats_to_bytes(d.data.data(), bytes.data() + 21, d.data.size());
      OpenOptions o;
      o.create = true;
      o.kind = FileKind::Transient;
      auto f = vfs.open(DbPath::from(path.string()), o);
      (void)(*f)->write_all_at(0, bytes);
      slot = std::make_unique<vectors::VectorSet>(*vectors::VectorSet::file_backed(
          std::shared_ptr<VfsFile>(std::move(*f)), 21, d.n, dims, distance::Metric::Cosine));
    }
    set = slot.get();
  }
  const auto all = idx.compile({});
  // The scan's workers: one, or the capped all threads.
  tbb::task_arena arena(static_cast<int>(one_thread ? 1 : all_threads()));
  std::size_t q = 0;
  for (auto _ : state) {
    arena.execute([&] {
      auto hits = flat::search(*set, idx.store(), all, {d.queries.data() + (q++ % kQueries) * dims, dims}, kK);
      benchmark::DoNotOptimize(hits);
    });
  }
  state.counters["queries/s"] = benchmark::Counter(double(q), benchmark::Counter::kIsRate);
}

void BM_FlatPlainLoop(benchmark::State& state, std::size_t dims) {
  const Dataset& d = dataset(true, dims);
  std::size_t q = 0;
  std::vector<std::pair<float, std::uint32_t>> all(d.n);
  for (auto _ : state) {
    const float* query = d.queries.data() + (q++ % kQueries) * dims;
    for (std::size_t i = 0; i < d.n; ++i) {
      float s = 0;
      for (std::size_t j = 0; j < dims; ++j) s += d.data[i * dims + j] * query[j];
      all[i] = {1.0f - s, static_cast<std::uint32_t>(i)};
    }
    std::partial_sort(all.begin(), all.begin() + kK, all.end());
    benchmark::DoNotOptimize(all.data());
  }
  state.counters["queries/s"] = benchmark::Counter(double(q), benchmark::Counter::kIsRate);
}

// The quantised first pass: recall and queries/s at an oversample. The
// oversample is fixed for an index's life, so each one gets its own index
// assembled from the parts of the built one.
void BM_Quantized(benchmark::State& state, std::size_t dims) {
  const Dataset& d = dataset(true, dims);
  static std::map<std::pair<std::size_t, long>, std::unique_ptr<index::Index>> cache;
  auto& slot = cache[{dims, state.range(0)}];
  if (!slot) {
    const index::Index& built = ours(d);
    index::IndexConfig cfg = built.config();
    cfg.quantized = true;
    cfg.oversample = static_cast<float>(state.range(0));
    slot = std::make_unique<index::Index>(
        *index::Index::from_parts(cfg, built.store(), built.vectors(), built.graph(), built.lexical()));
  }
  index::Index& idx = *slot;
  const auto all = idx.compile({});
  double recall = 0;
  std::size_t done = 0;
  for (auto _ : state) {
    const std::size_t q = done++ % kQueries;
    auto hits = idx.vector_search({d.queries.data() + q * dims, dims}, all, kK, 64);
    std::vector<std::uint32_t> got;
    for (const auto& h : *hits) got.push_back(h.chunk);
    recall += recall_of(got, d.truth[q]);
  }
  state.counters["recall@10"] = recall / double(done);
  state.counters["queries/s"] = benchmark::Counter(double(done), benchmark::Counter::kIsRate);
}

// A Zipf corpus: chunks of 60 words over a 20,000-word vocabulary, queries of 2-4 words.
struct Corpus {
  std::unique_ptr<index::Index> index;
  std::vector<std::string> queries;
  std::vector<std::vector<float>> vectors;
};

Corpus& zipf_corpus() {
  static Corpus c = [] {
    Corpus out;
    const std::size_t chunks = std::min<std::size_t>(vector_count(), 50000);
    const std::size_t vocabulary = 20000;
    std::vector<double> weights(vocabulary);
    for (std::size_t i = 0; i < vocabulary; ++i) weights[i] = 1.0 / std::pow(double(i + 1), 1.1);
    std::discrete_distribution<std::size_t> word(weights.begin(), weights.end());
    std::mt19937 rng(31);
    std::normal_distribution<float> g;
    auto cfg = config_for(64, all_threads());
    out.index = std::make_unique<index::Index>(cfg);
    std::vector<store::NewChunk> list(chunks);
    index::Vectors vecs(chunks, std::vector<float>(64));
    for (std::size_t i = 0; i < chunks; ++i) {
      list[i].source = "s";
      list[i].external_id = std::to_string(i / 4);
      for (int w = 0; w < 60; ++w) list[i].content += "w" + std::to_string(word(rng)) + " ";
      for (auto& x : vecs[i]) x = g(rng);
    }
    (void)out.index->add(std::move(list), vecs);
    out.index->commit();
    for (std::size_t q = 0; q < 500; ++q) {
      std::string text;
      for (std::size_t w = 0, n = 2 + rng() % 3; w < n; ++w) text += "w" + std::to_string(word(rng)) + " ";
      out.queries.push_back(text);
      std::vector<float> v(64);
      for (auto& x : v) x = g(rng);
      out.vectors.push_back(v);
    }
    return out;
  }();
  return c;
}

void report_percentiles(benchmark::State& state, std::vector<double>& micros) {
  std::sort(micros.begin(), micros.end());
  if (micros.empty()) return;
  state.counters["p50_us"] = micros[micros.size() / 2];
  state.counters["p99_us"] = micros[std::min(micros.size() - 1, micros.size() * 99 / 100)];
}

void BM_Bm25(benchmark::State& state) {
  Corpus& c = zipf_corpus();
  const auto all = c.index->compile({});
  std::vector<double> micros;
  std::size_t q = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    auto hits = c.index->lexical_search(c.queries[q++ % c.queries.size()], all, kK);
    micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
    benchmark::DoNotOptimize(hits);
  }
  report_percentiles(state, micros);
}

void BM_Hybrid(benchmark::State& state) {
  Corpus& c = zipf_corpus();
  const auto all = c.index->compile({});
  std::vector<double> micros;
  std::size_t q = 0;
  for (auto _ : state) {
    const std::size_t i = q++ % c.queries.size();
    const auto t0 = std::chrono::steady_clock::now();
    auto hits = c.index->hybrid_search(c.queries[i], c.vectors[i], all, kK, std::nullopt);
    micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
    benchmark::DoNotOptimize(hits);
  }
  report_percentiles(state, micros);
}

std::vector<std::size_t> widths() {
  const std::size_t only = env_size("QV_BENCH_DIMS", 0);
  if (only != 0) return {only};
  return {128, 768};
}

int register_all() {
  for (std::size_t dims : widths()) {
    for (bool clustered : {true, false}) {
      const std::string tag = std::string(data_name(clustered)) + "/" + std::to_string(dims);
      for (bool all : {false, true}) {
        const std::string threads = all ? "/all_threads" : "/1_thread";
        benchmark::RegisterBenchmark(("Build/ours/" + tag + threads).c_str(), BM_BuildOurs, clustered, dims, all)
            ->Iterations(1)
            ->Unit(benchmark::kSecond);
#ifdef QV_HAVE_HNSWLIB
        benchmark::RegisterBenchmark(("Build/hnswlib/" + tag + threads).c_str(), BM_BuildHnswlib, clustered, dims, all)
            ->Iterations(1)
            ->Unit(benchmark::kSecond);
#endif
#ifdef QV_HAVE_FAISS
        benchmark::RegisterBenchmark(("Build/faiss/" + tag + threads).c_str(), BM_BuildFaiss, clustered, dims, all)
            ->Iterations(1)
            ->Unit(benchmark::kSecond);
#endif
      }
      for (int ef : {16, 32, 64, 128, 256, 512}) {
        benchmark::RegisterBenchmark(("Query/ours/" + tag).c_str(), BM_QueryOurs, clustered, dims)
            ->Arg(ef)
            ->Unit(benchmark::kMicrosecond);
#ifdef QV_HAVE_HNSWLIB
        benchmark::RegisterBenchmark(("Query/hnswlib/" + tag).c_str(), BM_QueryHnswlib, clustered, dims)
            ->Arg(ef)
            ->Unit(benchmark::kMicrosecond);
#endif
#ifdef QV_HAVE_FAISS
        benchmark::RegisterBenchmark(("Query/faiss/" + tag).c_str(), BM_QueryFaiss, clustered, dims)
            ->Arg(ef)
            ->Unit(benchmark::kMicrosecond);
#endif
      }
    }
    const std::string w = std::to_string(dims);
    // Wall-clock rates: the scans run on several threads.
    for (bool one : {true, false}) {
      const std::string threads = one ? "/1_thread" : "/all_threads";
      benchmark::RegisterBenchmark(("Flat/ours_resident/" + w + threads).c_str(), BM_FlatOurs, dims, false, one)
          ->Unit(benchmark::kMillisecond)
          ->UseRealTime();
      benchmark::RegisterBenchmark(("Flat/ours_file_backed/" + w + threads).c_str(), BM_FlatOurs, dims, true, one)
          ->Unit(benchmark::kMillisecond)
          ->UseRealTime();
    }
    benchmark::RegisterBenchmark(("Flat/plain_loop/" + w).c_str(), BM_FlatPlainLoop, dims)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
#ifdef QV_HAVE_FAISS
    benchmark::RegisterBenchmark(("Flat/faiss/" + w).c_str(), BM_FlatFaiss, dims)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
#endif
    for (int over : {1, 3, 5}) {
      benchmark::RegisterBenchmark(("Quantized/ours/" + w).c_str(), BM_Quantized, dims)
          ->Arg(over)
          ->Unit(benchmark::kMicrosecond);
    }
  }
  benchmark::RegisterBenchmark("Lexical/bm25/zipf", BM_Bm25)->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark("Lexical/hybrid/zipf", BM_Hybrid)->Unit(benchmark::kMicrosecond);
  return 0;
}

const int registered = register_all();

}  // namespace
}  // namespace qv::retrieval
