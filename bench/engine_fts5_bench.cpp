// Loading full-text tables through the engine's SQL beside SQLite 3.53.2's
// FTS5 in the same run, on files in QV_BENCH_DIR (default /var/tmp): the
// corpus of fts5_corpus.h through one prepared INSERT, committed once and
// every 1,000 rows (SQLite in WAL mode). Each run reports the bytes of its
// database file once closed as file_MB and of the log files left beside it
// as log_MB, and ours the free pages left in its file as free_MB; the ratios
// of time and of file size, ours over SQLite's, print at the end.
// Then queries of every shape over the files loaded in 1,000-row
// transactions (a rare and a frequent term, a prefix, a phrase, NEAR, a
// ranked query and the top 10 of a frequent term), ours and SQLite's run in
// turn in each iteration: the medians of each and their ratio are the
// counters, and a query whose rows or ranks differ between the two fails.
// Then every row of a 4,096-row table with a prefix index updated, in rowid
// order and in reverse, each side's rows matching a prefix afterwards compared.
//   QV_FTS5_BENCH_PAGES=1 prints each of our trees' pages by kind after a load.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "base/testing/sqlite_oracle.h"
#include "engine/connect.h"
#include "engine/state.h"
#include "engine_side_by_side.h"
#include "pool/extent.h"
#include "fts5_corpus.h"

namespace {

using namespace qv;

bench::RunSeconds seconds_of;
std::map<std::string, double> megabytes_of;
// Whether each side's file holds the corpus loaded in 1,000-row transactions.
bool loaded_ours = false, loaded_theirs = false;

std::string path_for(const std::string& name) { return bench::fresh_path("qv_fts5_bench_", name); }

double file_megabytes(const std::string& path) { return static_cast<double>(std::filesystem::file_size(path)) / 1e6; }

// The bytes of the log files beside the database file.
double log_megabytes(const std::string& path) {
  std::uintmax_t bytes = 0;
  const std::filesystem::path main(path);
  for (const auto& entry : std::filesystem::directory_iterator(main.parent_path())) {
    const std::string name = entry.path().filename().string();
    if (entry.is_regular_file() && name != main.filename().string() && name.starts_with(main.filename().string())) {
      bytes += entry.file_size();
    }
  }
  return static_cast<double>(bytes) / 1e6;
}

std::string name_of(const char* who, std::size_t batch) {
  return std::string(who) + (batch >= bench::fts5::corpus().size() ? " one transaction" : " 1000-row transactions");
}

bool load_ours(const std::string& path, std::size_t batch) {
  auto db = connect::Database::open(path);
  if (!db) return false;
  connect::Connection c = db->connect();
  if (!c.execute_batch("CREATE VIRTUAL TABLE t USING fts5(title, body)")) return false;
  auto insert = c.prepare("INSERT INTO t(title, body) VALUES (?1, ?2)");
  if (!insert) return false;
  const auto& docs = bench::fts5::corpus();
  for (std::size_t i = 0; i < docs.size();) {
    if (!c.execute_batch("BEGIN")) return false;
    for (const std::size_t end = std::min(docs.size(), i + batch); i < end; ++i) {
      insert->reset();
      if (!insert->bind(1, Value::borrowed_text(docs[i].title)) || !insert->bind(2, Value::borrowed_text(docs[i].body)) ||
          !insert->step()) {
        return false;
      }
    }
    if (!c.execute_batch("COMMIT")) return false;
  }
  return true;
}

bool load_theirs(const std::string& path, std::size_t batch) {
  oracle::Database db(path);
  if (!db.execute("PRAGMA journal_mode=WAL; CREATE VIRTUAL TABLE t USING fts5(title, body)").ok()) return false;
  auto insert = db.prepare("INSERT INTO t(title, body) VALUES (?1, ?2)");
  const auto& docs = bench::fts5::corpus();
  for (std::size_t i = 0; i < docs.size();) {
    if (!db.execute("BEGIN").ok()) return false;
    for (const std::size_t end = std::min(docs.size(), i + batch); i < end; ++i) {
      insert.reset();
      insert.bind(1, oracle::Cell::of_text(docs[i].title)).bind(2, oracle::Cell::of_text(docs[i].body));
      insert.rest();
    }
    if (!db.execute("COMMIT").ok()) return false;
  }
  return true;
}

// One load of `who` into `file`, timed, with its sizes as counters.
// An integer the query answers in its first cell, or -1.
std::int64_t integer_of(connect::Connection& c, const char* sql) {
  auto answer = c.query(sql);
  if (!answer || answer->rows.empty() || answer->rows[0].empty()) return -1;
  return answer->rows[0][0].view().as_integer();
}

// With QV_FTS5_BENCH_PAGES set: each tree's pages by kind (its own pages,
// pages of out-of-line values, shared value pages).
void print_pages(engine::DatabaseState& db) {
  for (const auto& [id, entry] : db.schema_entries()) {
    tree::PagedTree* t = entry.tree_id == 0 ? nullptr : db.open_tree(entry.tree_id);
    auto occupied = t ? t->pages_occupied(db.database().pool()) : Result<std::vector<tree::OccupiedPage>>{};
    if (!t || !occupied) continue;
    std::size_t shared = 0, values = 0;
    for (const tree::OccupiedPage& o : *occupied) {
      auto page = db.database().pool().fetch(o.page);
      if (o.shared) ++shared;
      else if (page && pool::extent::read_page(page->bytes())) ++values;
    }
    std::printf("%s: %zu pages, %zu of values, %zu shared value pages\n", entry.name.c_str(), occupied->size(), values,
                shared);
  }
}

// The megabytes of free pages in our file once the load closed it.
double free_megabytes_ours(const std::string& path) {
  auto db = connect::Database::open(path);
  if (!db) return -1;
  connect::Connection c = db->connect();
  const std::int64_t pages = integer_of(c, "PRAGMA freelist_count");
  const std::int64_t size = integer_of(c, "PRAGMA page_size");
  if (std::getenv("QV_FTS5_BENCH_PAGES")) print_pages(db->state());
  return static_cast<double>(pages) * static_cast<double>(size) / 1e6;
}

void run_load(benchmark::State& state, const char* who, const char* file,
              bool (*load)(const std::string&, std::size_t)) {
  const auto batch = static_cast<std::size_t>(state.range(0));
  const std::string path = path_for(file);
  bench::fts5::corpus();
  const std::string name = name_of(who, batch);
  if (!bench::time_runs(state, seconds_of, name, [&] { return load(path, batch); }, [&] { path_for(file); })) return;
  state.counters["file_MB"] = megabytes_of[name] = file_megabytes(path);
  state.counters["log_MB"] = log_megabytes(path);
  const bool ours = std::string(who) == "ours";
  if (ours) state.counters["free_MB"] = free_megabytes_ours(path);
  (ours ? loaded_ours : loaded_theirs) = batch == 1000;
}

void BM_Fts5LoadOurs(benchmark::State& state) { run_load(state, "ours", "ours.qv", load_ours); }
void BM_Fts5LoadSqlite(benchmark::State& state) { run_load(state, "sqlite", "theirs.db", load_theirs); }

BENCHMARK(BM_Fts5LoadOurs)->Arg(100000000)->Arg(1000)->Iterations(1)->Unit(benchmark::kMillisecond)->UseManualTime();
BENCHMARK(BM_Fts5LoadSqlite)->Arg(100000000)->Arg(1000)->Iterations(1)->Unit(benchmark::kMillisecond)->UseManualTime();

// ---- Updates

// Every row of a table with a prefix index rewritten, one prepared UPDATE a
// row in one transaction, in rowid order and in reverse: the table (4,096 rows
// of the corpus's bodies, committed) loads untimed, and the update and its
// COMMIT are timed. The count of rows matching a prefix afterwards must agree.
constexpr std::size_t kUpdatedRows = 4096;
constexpr const char* kUpdateTable = "CREATE VIRTUAL TABLE f USING fts5(x, prefix='2 3')";
constexpr const char* kUpdatedCount = "SELECT count(*) FROM f WHERE f MATCH 'ka*'";

// The body of document `i` of the corpus (wrapping round a shrunk one).
const std::string& body_of(std::size_t i) {
  const auto& docs = bench::fts5::corpus();
  return docs[i % docs.size()].body;
}

std::int64_t update_order(std::size_t k, bool reverse) {
  return static_cast<std::int64_t>(reverse ? kUpdatedRows - k : k + 1);
}

// Seconds the update took, or a negative number when a statement failed;
// `count` gets the prefix count after it.
double update_ours(const std::string& path, bool reverse, std::int64_t& count) {
  auto db = connect::Database::open(path);
  if (!db) return -1;
  connect::Connection c = db->connect();
  if (!c.execute_batch(kUpdateTable) || !c.execute_batch("BEGIN")) return -1;
  auto insert = c.prepare("INSERT INTO f(rowid, x) VALUES (?1, ?2)");
  if (!insert) return -1;
  for (std::size_t i = 0; i < kUpdatedRows; ++i) {
    insert->reset();
    if (!insert->bind(1, Value::integer(static_cast<std::int64_t>(i + 1))) ||
        !insert->bind(2, Value::borrowed_text(body_of(i))) || !insert->step()) {
      return -1;
    }
  }
  if (!c.execute_batch("COMMIT")) return -1;
  auto update = c.prepare("UPDATE f SET x = ?1 WHERE rowid = ?2");
  if (!update) return -1;
  const auto start = std::chrono::steady_clock::now();
  if (!c.execute_batch("BEGIN")) return -1;
  for (std::size_t k = 0; k < kUpdatedRows; ++k) {
    const std::int64_t rowid = update_order(k, reverse);
    update->reset();
    if (!update->bind(1, Value::borrowed_text(body_of(kUpdatedRows + static_cast<std::size_t>(rowid)))) ||
        !update->bind(2, Value::integer(rowid)) || !update->step()) {
      return -1;
    }
  }
  if (!c.execute_batch("COMMIT")) return -1;
  const double taken = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  count = integer_of(c, kUpdatedCount);
  return taken;
}

double update_theirs(const std::string& path, bool reverse, std::int64_t& count) {
  oracle::Database db(path);
  if (!db.execute(std::string("PRAGMA journal_mode=WAL; ") + kUpdateTable + "; BEGIN").ok()) return -1;
  auto insert = db.prepare("INSERT INTO f(rowid, x) VALUES (?1, ?2)");
  for (std::size_t i = 0; i < kUpdatedRows; ++i) {
    insert.reset();
    insert.bind(1, oracle::Cell::of_integer(static_cast<std::int64_t>(i + 1))).bind(2, oracle::Cell::of_text(body_of(i)));
    insert.rest();
  }
  if (!db.execute("COMMIT").ok()) return -1;
  auto update = db.prepare("UPDATE f SET x = ?1 WHERE rowid = ?2");
  const auto start = std::chrono::steady_clock::now();
  if (!db.execute("BEGIN").ok()) return -1;
  for (std::size_t k = 0; k < kUpdatedRows; ++k) {
    const std::int64_t rowid = update_order(k, reverse);
    update.reset();
    update.bind(1, oracle::Cell::of_text(body_of(kUpdatedRows + static_cast<std::size_t>(rowid))))
        .bind(2, oracle::Cell::of_integer(rowid));
    update.rest();
  }
  if (!db.execute("COMMIT").ok()) return -1;
  const double taken = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  auto counted = db.prepare(kUpdatedCount).rest();
  count = counted.empty() || counted[0].empty() ? -1 : counted[0][0].integer;
  return taken;
}

std::map<bool, std::int64_t> updated_counts;

void run_update(benchmark::State& state, const char* who, double (*update)(const std::string&, bool, std::int64_t&)) {
  const bool reverse = state.range(0) != 0;
  const std::string name = std::string(who) + (reverse ? " update in reverse" : " update in rowid order");
  state.SetLabel(name);
  for (auto _ : state) {
    const std::string path = path_for(std::string(who) + "_update.db");
    std::int64_t count = -1;
    const double taken = update(path, reverse, count);
    if (taken < 0) {
      state.SkipWithError(("the " + name + " run failed").c_str());
      return;
    }
    const auto [at, first] = updated_counts.try_emplace(reverse, count);
    if (!first && at->second != count) {
      state.SkipWithError(("the rows matching after the " + name + " differ").c_str());
      return;
    }
    state.SetIterationTime(taken);
    seconds_of[name] = taken;
    state.counters["matching"] = static_cast<double>(count);
    path_for(std::string(who) + "_update.db");
  }
}

void BM_Fts5UpdateOurs(benchmark::State& state) { run_update(state, "ours", update_ours); }
void BM_Fts5UpdateSqlite(benchmark::State& state) { run_update(state, "sqlite", update_theirs); }

BENCHMARK(BM_Fts5UpdateOurs)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond)->UseManualTime();
BENCHMARK(BM_Fts5UpdateSqlite)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond)->UseManualTime();

// ---- Queries

// The shapes, each a MATCH over the corpus's words by rank: rank 1 is in
// most documents, rank 40,000 in about a dozen, rank 251 the start of about
// 125 words.
struct QueryShape {
  const char* name;
  std::string sql;
};
const std::vector<QueryShape>& query_shapes() {
  using bench::fts5::word_of;
  static const std::vector<QueryShape> shapes = [] {
    const auto match = [](const std::string& text, const char* tail = "") {
      return "SELECT rowid" + std::string(*tail ? ", rank" : "") + " FROM t WHERE t MATCH '" + text + "'" + tail;
    };
    return std::vector<QueryShape>{
        {"rare term", match(word_of(40000))},
        {"frequent term", match(word_of(1))},
        {"prefix", match(word_of(251) + "*")},
        {"phrase", match("\"" + word_of(5) + " " + word_of(7) + "\"")},
        {"NEAR", match("NEAR(" + word_of(10) + " " + word_of(30) + ", 5)")},
        {"ranked", match(word_of(200), " ORDER BY rank")},
        {"top 10 of a frequent term", match(word_of(1), " ORDER BY rank LIMIT 10")},
    };
  }();
  return shapes;
}

// A query's answer: its rows' rowids and ranks (0 where it asks for none).
using Answer = std::vector<std::pair<std::int64_t, double>>;

bool same_answer(const Answer& a, const Answer& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i].first != b[i].first || std::fabs(a[i].second - b[i].second) > 1e-12 * std::fabs(b[i].second)) return false;
  }
  return true;
}

double median_of(std::vector<double> v) {
  if (v.empty()) return 0;
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2), v.end());
  return v[v.size() / 2];
}

// By shape, the median microseconds of ours and of SQLite's.
std::map<std::string, std::pair<double, double>> query_medians;

void BM_Fts5Query(benchmark::State& state) {
  const QueryShape& shape = query_shapes()[static_cast<std::size_t>(state.range(0))];
  state.SetLabel(shape.name);
  const std::string ours_path = bench::existing_path("qv_fts5_bench_", "ours.qv");
  const std::string theirs_path = bench::existing_path("qv_fts5_bench_", "theirs.db");
  if (!loaded_ours) loaded_ours = load_ours(path_for("ours.qv"), 1000);
  if (!loaded_theirs) loaded_theirs = load_theirs(path_for("theirs.db"), 1000);
  auto db = connect::Database::open(ours_path);
  if (!loaded_ours || !loaded_theirs || !db) {
    state.SkipWithError("the files could not be loaded");
    return;
  }
  connect::Connection c = db->connect();
  auto ours = c.prepare(shape.sql);
  oracle::Database sqlite(theirs_path);
  auto theirs = sqlite.prepare(shape.sql);
  if (!ours || !theirs.ok()) {
    state.SkipWithError("a query did not prepare");
    return;
  }
  const bool ranked = ours->column_count() > 1;
  const auto run_ours = [&](Answer* answer) {
    ours->reset();
    for (auto row = ours->step(); row && *row; row = ours->step()) {
      if (!answer) continue;
      auto rowid = ours->column(0);
      auto rank = ranked ? ours->column(1) : Result<Value>(Value::real(0));
      answer->emplace_back(rowid ? rowid->as_integer() : -1, rank && rank->is_real() ? rank->as_real() : 0.0);
    }
  };
  const auto run_theirs = [&](Answer* answer) {
    theirs.reset();
    for (auto row = theirs.next(); row; row = theirs.next()) {
      if (answer) answer->emplace_back((*row)[0].integer, ranked ? (*row)[1].real : 0.0);
    }
  };
  Answer mine, peer;
  run_ours(&mine);
  run_theirs(&peer);
  if (!same_answer(mine, peer)) {
    state.SkipWithError(("the answers differ: " + std::to_string(mine.size()) + " rows, SQLite " +
                         std::to_string(peer.size()))
                            .c_str());
    return;
  }
  std::vector<double> ours_us, theirs_us;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    run_ours(nullptr);
    const auto middle = std::chrono::steady_clock::now();
    run_theirs(nullptr);
    const auto end = std::chrono::steady_clock::now();
    state.SetIterationTime(std::chrono::duration<double>(middle - start).count());
    ours_us.push_back(std::chrono::duration<double, std::micro>(middle - start).count());
    theirs_us.push_back(std::chrono::duration<double, std::micro>(end - middle).count());
  }
  const double a = median_of(ours_us), b = median_of(theirs_us);
  query_medians[shape.name] = {a, b};
  state.counters["rows"] = static_cast<double>(mine.size());
  state.counters["ours_us"] = a;
  state.counters["sqlite_us"] = b;
  state.counters["ratio"] = a / std::max(b, 1e-9);
}
BENCHMARK(BM_Fts5Query)->DenseRange(0, 6)->UseManualTime()->Unit(benchmark::kMicrosecond);

void BM_Ratios(benchmark::State& state) {
  for (auto _ : state) {
  }
  for (const char* kind : {" one transaction", " 1000-row transactions"}) {
    const std::string ours = std::string("ours") + kind;
    const std::string peer = std::string("sqlite") + kind;
    qv::bench::print_ratio(seconds_of, ours, peer, 28, 30, 2);
    if (megabytes_of.contains(ours) && megabytes_of.contains(peer)) {
      std::printf("file size%s: %.1f MB / %.1f MB = %.2f\n", kind, megabytes_of[ours], megabytes_of[peer],
                  megabytes_of[ours] / megabytes_of[peer]);
    }
  }
  for (const char* kind : {" update in rowid order", " update in reverse"}) {
    qv::bench::print_ratio(seconds_of, std::string("ours") + kind, std::string("sqlite") + kind, 28, 30, 3);
  }
  for (const QueryShape& shape : query_shapes()) {
    if (!query_medians.contains(shape.name)) continue;
    const auto [a, b] = query_medians[shape.name];
    std::printf("query, %-26s: %9.1f us / %9.1f us = %.2f\n", shape.name, a, b, a / std::max(b, 1e-9));
  }
}
BENCHMARK(BM_Ratios)->Iterations(1);

}  // namespace
