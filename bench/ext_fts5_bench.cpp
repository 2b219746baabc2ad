// Full-text search beside SQLite 3.53.2's FTS5 on the same corpus: 100,000
// generated documents (Zipf over 50,000 words, a 5-word title and 20 to 80
// body words) indexed in one transaction and in 1,000-row transactions
// (SQLite in a WAL file; ours on a plain store in memory, the
// dictionary bytes written reported as a counter), then MATCH of a frequent
// term, a rare one, AND, a phrase, a prefix, OR and NEAR, plain and
// ORDER BY rank LIMIT 10, highlight and snippet of the top 10, and a DELETE
// of 10% of the rows. The build stages of our loads (and the flushes and
// new-entry bytes that count toward the pending limit), and those of the
// DELETE (the deletes, the dictionary reads among them, the commit's flush),
// are reported as counters.
// The corpus is fts5_corpus.h's (QV_EXT_BENCH_SCALE=0.1 shrinks it).

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <climits>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "base/testing/sqlite_oracle.h"
#include "fts5_corpus.h"
#include "ext/fts5/index.h"
#include "ext/fts5/table.h"
#include "ext/testing/counting_shadow_store.h"
#include "ext/testing/fts5_driver.h"
#include "ext/testing/test_host.h"

namespace qv::ext::testing {
namespace {

using bench::fts5::corpus;
using bench::fts5::Doc;
using bench::fts5::word_of;

// Loads one corpus into our full-text table and into SQLite's, then times the same searches,
// auxiliary calls and deletes on each. Ours and Theirs do the whole load in their constructors, so
// the index benchmarks time construction itself. The search benchmarks share one loaded index a
// side, built on first use before their timed loops, while the delete benchmarks build a new one
// for each iteration with the timer paused. Rows made here only borrow the document's text, so the
// document must outlive them; the store copies what it keeps.
std::vector<Value> row_of(const Doc& d) {
  return {Value::borrowed_text(d.title), Value::borrowed_text(d.body), Value::null(), Value::null()};
}

// The process id keeps runs at the same time apart, and `what` keeps the databases of one process
// apart.
std::string temp_path(const char* what) {
  return "/tmp/qv_fts5_bench_" + std::to_string(::getpid()) + "_" + what + ".db";
}

// The side files go with the database, so that a new one of the same name does not meet an old
// log. Removing a file that is not there fails, and that result is ignored.
void remove_db(const std::string& path) {
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) std::remove((path + suffix).c_str());
}

// A plain store in memory, without the test store's transaction copies:
// rowid tables in maps, keyed tables by an order-keeping encoding of their
// key (integers sign-flipped big-endian, texts and blobs by their bytes).
class BenchStore final : public shadow::ShadowStore {
 public:
  // Only hands out an id: the map behind it appears at the first access through operator[], so a
  // table not yet written reads as empty.
  std::uint32_t create_table() { return next_++; }
  Result<std::optional<shadow::Row>> read_row(std::uint32_t r, std::int64_t id) override {
    auto& t = rows_[r];
    auto it = t.find(id);
    if (it == t.end()) return std::optional<shadow::Row>{};
    return std::optional<shadow::Row>(it->second);
  }
  Result<void> write_row(std::uint32_t r, std::int64_t id, const shadow::Row& v) override {
    rows_[r].insert_or_assign(id, owned(v));
    return {};
  }
  Result<void> delete_row(std::uint32_t r, std::int64_t id) override {
    rows_[r].erase(id);
    return {};
  }
  Result<std::int64_t> max_rowid(std::uint32_t r) override {
    auto& t = rows_[r];
    // Gives 0 for an empty table and also when the highest rowid is negative: a table holding only
    // -5 gives 0.
    return t.empty() ? 0 : std::max<std::int64_t>(0, t.rbegin()->first);
  }
  Result<void> scan(std::uint32_t r, const shadow::RowVisitor& v) override { return scan_from(r, INT64_MIN, v); }
  // Visits rows in rowid order from the first one not below `id`, until the visitor returns false
  // or fails. The iterator stays in use across the call, so the visitor must not delete the row it
  // is shown.
  Result<void> scan_from(std::uint32_t r, std::int64_t id, const shadow::RowVisitor& v) override {
    auto& t = rows_[r];
    for (auto it = t.lower_bound(id); it != t.end(); ++it) {
      QV_TRY(const bool go, v(it->first, it->second));
      if (!go) break;
    }
    return {};
  }
  // The whole of `k` is encoded, so it must hold as many values as the `n` its row was written
  // with; the count passed here is not used.
  Result<std::optional<shadow::Row>> read_keyed(std::uint32_t r, const shadow::Row& k, std::size_t) override {
    auto& t = keyed_[r];
    auto it = t.find(encode(k, k.size()));
    if (it == t.end()) return std::optional<shadow::Row>{};
    return std::optional<shadow::Row>(it->second);
  }
  Result<void> write_keyed(std::uint32_t r, std::size_t n, const shadow::Row& row) override {
    // The first `n` values form the key, but the full row is stored, key included, so readers get
    // back every column.
    keyed_[r].insert_or_assign(encode(row, n), owned(row));
    return {};
  }
  Result<void> delete_keyed(std::uint32_t r, const shadow::Row& k) override {
    keyed_[r].erase(encode(k, k.size()));
    return {};
  }
  // An empty row encodes to an empty string, which sorts before every key, so the scan starts at
  // the first one.
  Result<void> scan_keyed(std::uint32_t r, const shadow::KeyedVisitor& v) override { return scan_keyed_from(r, {}, v); }
  Result<void> scan_keyed_from(std::uint32_t r, const shadow::Row& k, const shadow::KeyedVisitor& v) override {
    auto& t = keyed_[r];
    // `k` may hold just the leading values of a key, since their encoding sorts no later than any
    // key that begins with them. The scan does not stop where that prefix ends; the visitor ends
    // it by returning false.
    for (auto it = t.lower_bound(encode(k, k.size())); it != t.end(); ++it) {
      QV_TRY(const bool go, v(it->second));
      if (!go) break;
    }
    return {};
  }

 private:
  // Copies each value, because the rows passed in may borrow their text, while the maps keep
  // theirs after the call returns.
  static shadow::Row owned(const shadow::Row& row) {
    shadow::Row out;
    out.reserve(row.size());
    for (const Value& v : row) out.push_back(*v.into_owned());
    return out;
  }
  // Builds a string whose byte order is the order of the keys. The leading tag puts integers
  // before texts and blobs, and std::string compares its chars as unsigned bytes.
  static std::string encode(const shadow::Row& key, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n && i < key.size(); ++i) {
      const Value& v = key[i];
      if (v.is_integer()) {
        // Flipping the sign bit puts negatives first: -1 becomes 0x7fffffffffffffff, 0 becomes
        // 0x8000000000000000 and 1 follows it.
        const auto u = static_cast<std::uint64_t>(v.as_integer()) ^ (std::uint64_t{1} << 63);
        out.push_back('\1');
        // The high byte goes first, so the first differing byte decides: 258 is written as 80 00
        // 00 00 00 00 01 02.
        for (int b = 7; b >= 0; --b) out.push_back(static_cast<char>((u >> (8 * b)) & 0xff));
      } else {
        out.push_back('\2');
        out.append(v.bytes().view());
      }
    }
    return out;
  }
  std::uint32_t next_ = 2;
  std::map<std::uint32_t, std::map<std::int64_t, shadow::Row>> rows_;
  std::map<std::uint32_t, std::map<std::string, shadow::Row>> keyed_;
};

// Our table loaded with the corpus in transactions of `batch` rows.
struct Ours {
  BenchStore store;
  std::unique_ptr<vtab::VirtualTable> table;
  vtab::fts5::Fts5Module module;
  std::uint64_t dictionary_bytes = 0;
  explicit Ours(std::size_t batch) {
    vtab::ModuleArguments args;
    args.module = "fts5";
    args.table = "t";
    args.arguments = {"title", "body"};
    const std::vector<vtab::ShadowTableSpec> specs = *module.shadow_tables(args);
    // The module names the shadow tables it wants, and connect gets their ids through `args`, so
    // they are created before it is called.
    for (const auto& spec : specs) args.shadow_tables.push_back({spec.suffix, store.create_table()});
    table = std::move(*module.connect(args, true));
    // The counting wrapper serves the load alone; later reads go through host(), straight to the
    // store.
    CountingShadowStore counting(store);
    StoreHost h(&counting);
    (void)table->begin(h);
    (void)table->sync(h);
    const auto& docs = corpus();
    // The inner loop advances `i`, so `batch` must be above 0 or this would not end. With 2,500
    // documents and a batch of 1,000 the transactions hold 1,000, 1,000 and 500 rows.
    for (std::size_t i = 0; i < docs.size();) {
      (void)table->begin(h);
      for (std::size_t end = std::min(docs.size(), i + batch); i < end; ++i) {
        (void)table->update(h, vtab::RowInsert{Value::null(), row_of(docs[i])});
      }
      (void)table->sync(h);
    }
    // Read after the last sync, so that what the final commit writes is counted too.
    dictionary_bytes = counting.keyed_bytes;
  }
  StoreHost host() { return StoreHost(&store); }
};

// The rowids of a MATCH as the engine reads them: ten when ranked (LIMIT 10).
std::size_t match_rows(Ours& ours, const Value& query, bool ranked) {
  // Columns 0 and 1 are title and body; 2 is the one named after the table, which MATCH applies
  // to, and 3 is rank. best_index must run before filter, which takes the index number it leaves
  // in the plan.
  vtab::IndexQuery plan({{2, vtab::ConstraintOp::Match, true}},
                        ranked ? std::vector<vtab::IndexOrderTerm>{{3, false}} : std::vector<vtab::IndexOrderTerm>{});
  (void)ours.table->best_index(plan);
  auto cursor = *ours.table->open();
  StoreHost read = ours.host();
  (void)cursor->filter(read, vtab::FilterRequest{plan.index_number, {}, {query}});
  std::size_t rows = 0;
  // A ranked search stops at ten rows even if the cursor has more; an unranked one runs to the
  // end.
  for (; !cursor->eof() && (!ranked || rows < 10); ++rows) {
    benchmark::DoNotOptimize(cursor->rowid());
    (void)cursor->next();
  }
  return rows;
}

struct Theirs {
  std::string path;
  std::unique_ptr<oracle::Database> db;
  Theirs(const char* what, std::size_t batch) : path(temp_path(what)) {
    // Clears leftovers under the same name first, since CREATE would fail on a table that already
    // exists.
    remove_db(path);
    db = std::make_unique<oracle::Database>(path);
    db->execute("PRAGMA journal_mode=WAL; CREATE VIRTUAL TABLE t USING fts5(title, body)");
    const auto& docs = corpus();
    auto insert = db->prepare("INSERT INTO t(title, body) VALUES (?1, ?2)");
    for (std::size_t i = 0; i < docs.size();) {
      db->execute("BEGIN");
      for (std::size_t end = std::min(docs.size(), i + batch); i < end; ++i) {
        // A statement that has been stepped must be reset before it is bound again; on the first
        // pass there is nothing to undo.
        insert.reset();
        insert.bind(1, oracle::Cell::of_text(docs[i].title)).bind(2, oracle::Cell::of_text(docs[i].body));
        insert.rest();
      }
      db->execute("COMMIT");
    }
  }
  ~Theirs() {
    // The database is closed before its files are removed, since closing a WAL database still
    // works on them.
    db.reset();
    remove_db(path);
  }
};

void BM_IndexOurs(benchmark::State& state) {
  const std::size_t batch = static_cast<std::size_t>(state.range(0));
  // Called here so that generating the corpus does not fall inside the timed load.
  corpus();
  for (auto _ : state) {
    // The stage totals are shared by all loads in the process, so they are cleared to keep an
    // earlier one out of these counters.
    vtab::fts5::index::reset_build_stages();
    Ours ours(batch);
    state.counters["dictionary_MB"] = static_cast<double>(ours.dictionary_bytes) / 1e6;
    const auto stages = vtab::fts5::index::build_stages();
    // Nanoseconds to milliseconds: 2,500,000 becomes 2.5.
    const auto ms = [](unsigned __int128 ns) { return static_cast<double>(ns) / 1e6; };
    state.counters["content_ms"] = ms(stages.content_ns);
    state.counters["tokenize_ms"] = ms(stages.tokenize_ns);
    state.counters["docsize_ms"] = ms(stages.docsize_ns);
    state.counters["sort_ms"] = ms(stages.sort_ns);
    state.counters["terms_ms"] = ms(stages.terms_ns);
    state.counters["totals_ms"] = ms(stages.totals_ns);
    state.counters["flush_ms"] = ms(stages.flush_ns);
    state.counters["flush_write_ms"] = ms(stages.flush_write_ns);
    state.counters["slow_terms"] = static_cast<double>(stages.slow_terms);
    state.counters["flushes"] = static_cast<double>(stages.flushes);
    state.counters["pending_MB"] = static_cast<double>(stages.pending_bytes_added) / 1e6;
  }
}
// The first argument exceeds the number of documents, so everything goes into one transaction; the
// second gives 100 transactions at full size.
BENCHMARK(BM_IndexOurs)->Arg(100000000)->Arg(1000)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_IndexSqlite(benchmark::State& state) {
  const std::size_t batch = static_cast<std::size_t>(state.range(0));
  corpus();
  // The constructor is the load; closing the database and removing its files also fall within the
  // iteration.
  for (auto _ : state) Theirs theirs("index", batch);
}
BENCHMARK(BM_IndexSqlite)->Arg(100000000)->Arg(1000)->Iterations(1)->Unit(benchmark::kMillisecond);

// Shared by the match and highlight benchmarks, which only read it; deleting benchmarks make their
// own copy.
Ours& ours_index() {
  static Ours* ours = new Ours(100000000);
  return *ours;
}
Theirs& their_index() {
  static Theirs* theirs = new Theirs("query", 100000000);
  return *theirs;
}

// Benchmarks pick a query by its position: match_args counts on seven entries, and the highlight
// benchmarks use entry 2, the AND.
const std::vector<std::string>& queries() {
  static const std::vector<std::string> q{
      word_of(0),                                        // frequent
      word_of(30000),                                    // rare
      word_of(1) + " AND " + word_of(2),                 // AND
      "\"" + word_of(0) + " " + word_of(1) + "\"",       // phrase
      word_of(3).substr(0, 3) + "*",                     // prefix
      word_of(5) + " OR " + word_of(7),                  // OR
      "NEAR(" + word_of(4) + " " + word_of(6) + ", 5)",  // NEAR
  };
  return q;
}

void BM_MatchOurs(benchmark::State& state) {
  Ours& ours = ours_index();
  const Value query = *Value::owned_text(queries()[static_cast<std::size_t>(state.range(0))]);
  const bool ranked = state.range(1) != 0;
  std::size_t rows = 0;
  for (auto _ : state) {
    // Planning, opening and filtering are repeated in each iteration, whereas SQLite's statement
    // is prepared once, outside its loop.
    rows = match_rows(ours, query, ranked);
  }
  state.counters["rows"] = static_cast<double>(rows);
}

void BM_MatchSqlite(benchmark::State& state) {
  Theirs& theirs = their_index();
  const std::string& text = queries()[static_cast<std::size_t>(state.range(0))];
  const bool ranked = state.range(1) != 0;
  auto stmt = theirs.db->prepare(ranked ? "SELECT rowid FROM t WHERE t MATCH ?1 ORDER BY rank LIMIT 10"
                                        : "SELECT rowid FROM t WHERE t MATCH ?1");
  std::size_t rows = 0;
  for (auto _ : state) {
    stmt.reset();
    stmt.bind(1, oracle::Cell::of_text(text));
    rows = stmt.rest().size();
    benchmark::DoNotOptimize(rows);
  }
  // Reported on both sides, so that a difference in the rows found shows beside the times.
  state.counters["rows"] = static_cast<double>(rows);
}

void match_args(benchmark::internal::Benchmark* b) {
  // Gives 14 pairs, from {0, 0} to {6, 1}: each query plain, then ranked. The bound must follow
  // the size of queries().
  for (int q = 0; q < 7; ++q) {
    for (int ranked = 0; ranked < 2; ++ranked) b->Args({q, ranked});
  }
}
BENCHMARK(BM_MatchOurs)->Apply(match_args)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_MatchSqlite)->Apply(match_args)->Unit(benchmark::kMicrosecond);

void BM_HighlightSnippetOurs(benchmark::State& state) {
  Ours& ours = ours_index();
  const Value query = *Value::owned_text(queries()[2]);
  // The same calls as in the SQL below, without the table argument: column 1 is the body, and a
  // snippet holds at most 10 tokens.
  const std::vector<AuxCall> calls{
      {"highlight", {Value::integer(1), Value::borrowed_text("["), Value::borrowed_text("]")}},
      {"snippet", {Value::integer(1), Value::borrowed_text("["), Value::borrowed_text("]"), Value::borrowed_text("..."),
                   Value::integer(10)}}};
  for (auto _ : state) {
    // The engine stops after ten rows; the cursor is driven over ten only.
    vtab::IndexQuery plan({{2, vtab::ConstraintOp::Match, true}}, {{3, false}});
    (void)ours.table->best_index(plan);
    auto cursor = *ours.table->open();
    StoreHost read = ours.host();
    vtab::FilterRequest request{plan.index_number, {}, {query}};
    (void)cursor->filter(read, request);
    for (int i = 0; i < 10 && !cursor->eof(); ++i) {
      // Both functions work on the cursor's current row, so they run before it moves on.
      for (const AuxCall& c : calls) benchmark::DoNotOptimize(cursor->auxiliary(read, c.name, c.arguments));
      (void)cursor->next();
    }
  }
}
BENCHMARK(BM_HighlightSnippetOurs)->Unit(benchmark::kMicrosecond);

void BM_HighlightSnippetSqlite(benchmark::State& state) {
  Theirs& theirs = their_index();
  auto stmt = theirs.db->prepare(
      "SELECT highlight(t, 1, '[', ']'), snippet(t, 1, '[', ']', '...', 10) FROM t WHERE t MATCH ?1 ORDER BY rank "
      "LIMIT 10");
  for (auto _ : state) {
    stmt.reset();
    stmt.bind(1, oracle::Cell::of_text(queries()[2]));
    benchmark::DoNotOptimize(stmt.rest());
  }
}
BENCHMARK(BM_HighlightSnippetSqlite)->Unit(benchmark::kMicrosecond);

void BM_DeleteTenthOurs(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    auto ours = std::make_unique<Ours>(100000000);
    // Cleared after the load, so that the stages read below cover only the deletes and their
    // commit.
    vtab::fts5::index::reset_build_stages();
    state.ResumeTiming();
    StoreHost h = ours->host();
    (void)ours->table->begin(h);
    const auto n = static_cast<std::int64_t>(corpus().size());
    const std::uint64_t started = vtab::fts5::index::monotonic_ns();
    // Takes rowids 1, 11, 21 and so on, the rows that rowid % 10 = 1 picks on SQLite's side:
    // 10,000 of 100,000.
    for (std::int64_t r = 1; r <= n; r += 10) (void)ours->table->update(h, vtab::RowDelete{Value::integer(r)});
    // Taken before the sync, so that deletes_ms leaves the commit out; the iteration's own time
    // includes it.
    const std::uint64_t deleted = vtab::fts5::index::monotonic_ns();
    (void)ours->table->sync(h);
    state.PauseTiming();
    // The deletes themselves, then the commit's rewrite of every doclist they touched.
    state.counters["deletes_ms"] = static_cast<double>(deleted - started) / 1e6;
    const auto stages = vtab::fts5::index::build_stages();
    state.counters["dictionary_read_ms"] = static_cast<double>(stages.dictionary_read_ns) / 1e6;
    state.counters["flush_ms"] = static_cast<double>(stages.flush_ns) / 1e6;
    // Freed while the timer is paused, so that tearing the index down is not measured.
    ours.reset();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_DeleteTenthOurs)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_DeleteTenthSqlite(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    auto theirs = std::make_unique<Theirs>("delete", 100000000);
    state.ResumeTiming();
    // No BEGIN is open, so the statement commits before it returns, and the time covers the commit
    // as it does on our side.
    theirs->db->execute("DELETE FROM t WHERE rowid % 10 = 1");
    state.PauseTiming();
    theirs.reset();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_DeleteTenthSqlite)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace qv::ext::testing
