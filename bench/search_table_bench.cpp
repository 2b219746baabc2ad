// The hybrid search table through the virtual-table test host: loading rows
// of text and 384-d vectors in transactions of 1,000 (rows/s, merge work per
// sync), text-only loading beside SQLite's FTS5 on the same corpus, p50/p99 of
// MATCH ... ORDER BY rank LIMIT 10 beside FTS5, exact and approximate vector
// and hybrid queries beside the same search through Index::search_branches on
// the assembled index, and a search after one insert (applied in place)
// beside one after a fold, and the first search after the table is opened
// again. QV_SEARCH_BENCH_ROWS sets the corpus size (default
// 20,000; the recorded figures use 100,000).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <map>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "base/testing/sqlite_oracle.h"
#include "ext/testing/test_host.h"
#include "search/search_table.h"

namespace qv::search {
namespace {

// The length of each corpus vector. The table is declared with the same number in its dims
// argument, and a stored blob is 4 * 384 = 1,536 bytes.
constexpr std::size_t kDims = 384;
// Rows per transaction on both sides, so that commits weigh equally in the two load figures.
constexpr std::size_t kBatch = 1000;

// Called only while corpus() builds its static list, so a change to the variable after that has no
// effect.
std::size_t corpus_rows() {
  const char* v = std::getenv("QV_SEARCH_BENCH_ROWS");
  return v ? static_cast<std::size_t>(std::strtoull(v, nullptr, 10)) : 20000;
}

// Writes i in base 12, lowest digit first, one syllable per digit: 20 is 8 + 1 * 12 and gives
// "zelo". The loop tests i at its end, so 0 still yields "ka". The syllables start with different
// letters, so different numbers give different words.
std::string word_of(std::size_t i) {
  static const char* syllables[] = {"ka", "lo", "mi", "ne", "ru", "sa", "ti", "vo", "ze", "pa", "qui", "dor"};
  std::string w;
  do {
    w += syllables[i % 12];
    i /= 12;
  } while (i);
  return w;
}

struct Doc {
  std::string title, body;
  std::vector<float> vector;
};

// Built on first use and then kept, so references into it (query_vector returns them) stay good. A
// single generator with a fixed seed is drawn from row by row, so both engines load the same text
// in the same order.
const std::vector<Doc>& corpus() {
  static const std::vector<Doc> docs = [] {
    std::mt19937_64 rng(7);
    std::normal_distribution<float> g;
    // 5000 to a uniform power favours small numbers: u = 0 gives word 0, u = 0.5 gives 70 - 1 =
    // 69, and the largest is 4998. Word 0 alone takes about 8% of the draws (ln 2 / ln 5000), so a
    // few words are very common and most are rare.
    const auto zipf = [&] {
      const double u = std::uniform_real_distribution<double>(0, 1)(rng);
      return static_cast<std::size_t>(std::pow(5000.0, u)) - 1;
    };
    std::vector<Doc> out(corpus_rows());
    for (Doc& d : out) {
      for (int i = 0; i < 4; ++i) d.title += (i ? " " : "") + word_of(zipf());
      for (int i = 0; i < 40; ++i) d.body += (i ? " " : "") + word_of(zipf());
      d.vector.resize(kDims);
      for (float& x : d.vector) x = g(rng);
    }
    return out;
  }();
  return docs;
}

Value text(std::string_view s) { return *Value::owned_text(s); }
// The floats go in as their raw bytes in the machine's own order, both for stored rows and for
// query vectors.
Value blob(const std::vector<float>& v) {
  ByteVec b(4 * v.size());
  std::memcpy(b.data(), v.data(), b.size());
  return *Value::owned_blob(b);
}

// A loaded table and the figures of its load. The constructor does the whole load; afterwards
// search() and insert() work on it through the host, and insert() needs a host.commit() from the
// caller.
struct Ours {
  ext::testing::TestHost host;
  SearchModule module;
  SearchTable* table = nullptr;
  bool vectors;
  double seconds = 0;
  std::uint64_t merge_work = 0, syncs = 0;

  Ours(bool with_vectors, const char* mode) : vectors(with_vectors) {
    std::vector<std::string> args{"title", "body", "threads = 2", std::string("mode = ") + mode};
    if (vectors) args.push_back("dims = " + std::to_string(kDims));
    table = static_cast<SearchTable*>(*host.create(module, "docs", args));
    const auto& docs = corpus();  // made before the clock starts
    const auto start = std::chrono::steady_clock::now();
    for (std::size_t i = 0; i < docs.size();) {
      // The inner loop advances i, so the last batch may be short: 2,500 rows make batches of
      // 1,000, 1,000 and 500, and three syncs.
      for (std::size_t end = std::min(docs.size(), i + kBatch); i < end; ++i) insert(docs[i]);
      (void)host.commit();
      auto h = host.read_host();
      // Read after each commit and summed, so that dividing by syncs gives the mean per commit. A
      // value that can't be read counts as 0. These reads fall inside the measured load time.
      merge_work += static_cast<std::uint64_t>(table->store().state(h, "merge_work").value_or(0));
      ++syncs;
    }
    seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  // The values stand in column order: 0 and 1 hold the text and 4 the vector. Columns 2, 3 and 7
  // are those search() uses for the match, the row limit and the rank, so a stored row leaves them
  // null.
  void insert(const Doc& d) {
    std::vector<Value> v{text(d.title), text(d.body), Value::null(), Value::null(),
                         vectors ? blob(d.vector) : Value::null(), Value::null(), Value::null(), Value::null()};
    (void)host.write(*table, vtab::RowInsert{Value::null(), std::move(v)});
  }
  // Returns the number of rows found. A missing q or a null v leaves out its constraint, which
  // makes the search text-only or vector-only; with both it is hybrid. Planning and opening the
  // cursor happen on each call, so they are part of every measured time.
  std::size_t search(std::optional<std::string> q, const std::vector<float>* v) {
    std::vector<ext::testing::Condition> c;
    if (q) c.push_back({2, vtab::ConstraintOp::Match, text(*q)});
    if (v) c.push_back({4, vtab::ConstraintOp::Eq, blob(*v)});
    c.push_back({3, vtab::ConstraintOp::Eq, Value::integer(10)});
    // As the engine runs it: plan, filter, then the rowid and rank of each row.
    std::vector<vtab::IndexConstraint> constraints;
    // Built in the order of c, so that a position the plan reports can be used to index c
    // directly.
    for (const auto& k : c) constraints.push_back({k.column, k.op, true});
    vtab::IndexQuery plan(constraints, {{7, false}});
    (void)table->best_index(plan);
    vtab::FilterRequest request{plan.index_number, plan.index_string, {}};
    // The plan decides the order in which filter() gets its arguments. An order of 1, 0, 2 in a
    // hybrid search would pass the vector, then the text, then the limit.
    for (std::size_t i : plan.argument_order()) request.arguments.push_back(c[i].value);
    auto cursor = std::move(*table->open());
    auto h = host.read_host();
    (void)cursor->filter(h, request);
    std::size_t rows = 0;
    for (; !cursor->eof(); (void)cursor->next(), ++rows) {
      benchmark::DoNotOptimize(cursor->rowid());
      benchmark::DoNotOptimize(cursor->column(h, 7));
    }
    return rows;
  }
};

// One table per kind and mode, loaded on first request and kept for the process. The benchmark
// library may call a benchmark function several times while it settles the iteration count, and
// this keeps the load from being repeated. Benchmarks with the same key share the table, including
// rows that an earlier one inserted.
Ours& ours(bool vectors, const char* mode) {
  static std::map<std::string, Ours*> made;
  const std::string key = std::string(vectors ? "v" : "t") + mode;
  if (!made[key]) made[key] = new Ours(vectors, mode);
  return *made[key];
}

// The FTS5 counterpart, with the same rows and batches in a file database. The path depends only
// on the process id, so one object at a time should be alive: BM_LoadSqliteFts5 destroys its own
// before BM_MatchSqliteFts5 asks for the shared one.
struct Theirs {
  std::string path;
  std::unique_ptr<oracle::Database> db;
  double seconds = 0;
  Theirs() : path((std::filesystem::temp_directory_path() / ("qv_search_bench_" + std::to_string(::getpid()))).string()) {
    std::filesystem::remove(path);
    db = std::make_unique<oracle::Database>(path);
    db->execute("PRAGMA journal_mode=WAL; CREATE VIRTUAL TABLE t USING fts5(title, body)");
    auto insert = db->prepare("INSERT INTO t(title, body) VALUES (?1, ?2)");
    const auto& docs = corpus();
    const auto start = std::chrono::steady_clock::now();
    for (std::size_t i = 0; i < docs.size();) {
      db->execute("BEGIN");
      for (std::size_t end = std::min(docs.size(), i + kBatch); i < end; ++i) {
        insert.reset();
        insert.bind(1, oracle::Cell::of_text(docs[i].title)).bind(2, oracle::Cell::of_text(docs[i].body));
        insert.rest();
      }
      db->execute("COMMIT");
    }
    seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  ~Theirs() {
    // Let go of the database before its file is removed.
    db.reset();
    std::filesystem::remove(path);
  }
};

Theirs& theirs() {
  static Theirs* t = new Theirs();
  return *t;
}

// Query words of middling frequency.
std::string query_word(std::size_t i) { return word_of(20 + (i * 37) % 300); }

// Calls run(0), run(1) and so on, and clocks each call itself, because percentiles need the single
// times and the library reports only a mean.
template <class Run>
void timed(benchmark::State& state, Run run) {
  std::vector<double> us;
  std::size_t i = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(run(i++));
    us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
  }
  std::sort(us.begin(), us.end());
  if (!us.empty()) {
    state.counters["p50_us"] = us[us.size() / 2];
    // With 1,000 samples p50 is us[500] and p99 is us[990].
    state.counters["p99_us"] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
  }
}

void BM_LoadOurs(benchmark::State& state) {
  const bool vectors = state.range(0) != 0;
  for (auto _ : state) {
    // The load is made afresh here, not taken from ours(). The rate uses the object's own clock,
    // which leaves out creating the table and building the corpus; the library's time includes
    // both when the corpus is first needed here.
    Ours o(vectors, "approximate");
    state.counters["rows_per_s"] = static_cast<double>(corpus().size()) / o.seconds;
    state.counters["merge_chunks_per_sync"] = static_cast<double>(o.merge_work) / static_cast<double>(o.syncs);
  }
}
BENCHMARK(BM_LoadOurs)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_LoadSqliteFts5(benchmark::State& state) {
  for (auto _ : state) {
    Theirs t;
    state.counters["rows_per_s"] = static_cast<double>(corpus().size()) / t.seconds;
  }
}
BENCHMARK(BM_LoadSqliteFts5)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_MatchOurs(benchmark::State& state) {
  Ours& o = ours(false, "exact");
  // An unmeasured search first, so that assembling the cached index doesn't land in the first
  // sample.
  o.search(query_word(0), nullptr);
  timed(state, [&](std::size_t i) { return o.search(query_word(i), nullptr); });
}
BENCHMARK(BM_MatchOurs)->Unit(benchmark::kMicrosecond);

void BM_MatchSqliteFts5(benchmark::State& state) {
  Theirs& t = theirs();
  // Prepared once outside the clock, whereas our side plans anew in each search. LIMIT 10 matches
  // the 10 that search() passes.
  auto stmt = t.db->prepare("SELECT rowid FROM t WHERE t MATCH ?1 ORDER BY rank LIMIT 10");
  timed(state, [&](std::size_t i) {
    // SQLite refuses to bind to a statement that has been stepped and not reset.
    stmt.reset();
    stmt.bind(1, oracle::Cell::of_text(query_word(i)));
    return stmt.rest().size();
  });
}
BENCHMARK(BM_MatchSqliteFts5)->Unit(benchmark::kMicrosecond);

// The stride spreads the queries over the corpus: with 20,000 rows, i = 3 picks row 23,757 %
// 20,000 = 3,757. The query is itself a stored vector, so its own row is among the candidates.
const std::vector<float>& query_vector(std::size_t i) { return corpus()[(i * 7919) % corpus().size()].vector; }

// 0 exact vector, 1 approximate vector, 2 hybrid (approximate).
void BM_VectorTable(benchmark::State& state) {
  const int kind = static_cast<int>(state.range(0));
  // Kinds 1 and 2 share one table.
  Ours& o = ours(true, kind == 0 ? "exact" : "approximate");
  o.search(std::nullopt, &query_vector(0));
  timed(state, [&](std::size_t i) {
    return o.search(kind == 2 ? std::optional<std::string>(query_word(i)) : std::nullopt, &query_vector(i));
  });
}
BENCHMARK(BM_VectorTable)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMicrosecond);

void BM_VectorAssembledIndex(benchmark::State& state) {
  const int kind = static_cast<int>(state.range(0));
  Ours& o = ours(true, kind == 0 ? "exact" : "approximate");
  // A text search through the table first, so that the assembled index has
  // taken every row into its lexical index.
  o.search(kind == 2 ? std::optional<std::string>(query_word(0)) : std::nullopt, &query_vector(0));
  // Taken after the search above has filled the cache. The loop writes nothing to the table, so
  // every call runs on this same index.
  const merge::Cached& assembled = *o.table->cache().assembled();
  timed(state, [&](std::size_t i) {
    const std::string q = kind == 2 ? query_word(i) : std::string();
    // Skips planning, the cursor and the reading of columns, so the gap to BM_VectorTable at the
    // same argument is the cost of the table layer.
    auto r = merge::search_assembled(assembled, o.table->options(), q, query_vector(i), {}, 10, std::nullopt,
                                     kind == 2 ? retrieval::index::Branches::Both
                                               : retrieval::index::Branches::VectorOnly);
    return r ? r->hits.size() : 0;
  });
}
BENCHMARK(BM_VectorAssembledIndex)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMicrosecond);

// A search right after one committed insert (applied to the cached index in
// place), and one right after a fold into a segment (the cache assembled again).
void BM_SearchAfterWrite(benchmark::State& state) {
  const bool fold = state.range(0) != 0;
  Ours& o = ours(false, "exact");
  o.search(query_word(0), nullptr);
  // Counted after the warm-up search, so that the assemblies counter covers only the loop.
  const std::uint64_t before = o.table->cache().assemblies();
  std::vector<double> us;
  std::size_t i = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // Adds a second copy of a corpus row, so the table grows by one row per iteration and the fold
    // run starts with the rows of the run before it.
    o.insert(corpus()[i % corpus().size()]);
    (void)o.host.commit();
    // The cache is dropped by hand instead of waiting for a fold; the next search then has to
    // assemble it again.
    if (fold) o.table->cache().forget();
    state.ResumeTiming();
    // Started after timing resumes, so the cost of pausing and resuming stays out of the
    // percentiles.
    const auto start = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(o.search(query_word(i++), nullptr));
    us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
  }
  std::sort(us.begin(), us.end());
  state.counters["p50_us"] = us[us.size() / 2];
  // With the 50 fixed iterations this is us[49], the slowest sample, and p50 is us[25].
  state.counters["p99_us"] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
  state.counters["assemblies"] = static_cast<double>(o.table->cache().assemblies() - before);
}
// The count is fixed because each iteration leaves a row behind; a count chosen by the library
// would change the size of the table.
BENCHMARK(BM_SearchAfterWrite)->Arg(0)->Arg(1)->Iterations(50)->Unit(benchmark::kMicrosecond);

// The first vector search after the table is opened again over its stored
// generations (the cached index assembled from what the shadow tables hold),
// then the next one. Registered last: it replaces the loaded table's object.
void BM_FirstVectorSearchAfterReopen(benchmark::State& state) {
  Ours& o = ours(true, "approximate");
  o.search(std::nullopt, &query_vector(0));
  for (auto _ : state) {
    auto again = o.host.reconnect("docs");
    if (!again) {
      state.SkipWithError("reconnect failed");
      return;
    }
    // search() goes through this pointer, so it must name the new object before the clock starts.
    o.table = static_cast<SearchTable*>(*again);
    const auto start = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(o.search(std::nullopt, &query_vector(1)));
    const auto first = std::chrono::steady_clock::now();
    // A different query vector from the first, so the second time is not that of a repeated query.
    benchmark::DoNotOptimize(o.search(std::nullopt, &query_vector(2)));
    const auto second = std::chrono::steady_clock::now();
    state.counters["first_ms"] = std::chrono::duration<double, std::milli>(first - start).count();
    state.counters["next_us"] = std::chrono::duration<double, std::micro>(second - first).count();
  }
}
BENCHMARK(BM_FirstVectorSearchAfterReopen)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace qv::search
