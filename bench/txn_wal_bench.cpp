// Commits through the write-ahead log at synchronous FULL on the operating
// system's file system: a table of 20,000 rows (an integer key and 100 bytes
// of text) in a paged tree over the transaction engine, each commit
// updating 1 or 8 random rows, with a checkpoint every 200 commits, so the
// first change of a page after each checkpoint logs the page whole. Beside it,
// SQLite in WAL mode at synchronous=FULL with the same page size, rows and
// updates, and its automatic checkpoints.
//
// Counters: commits/s; log_bytes/commit; pages/commit (distinct pages a
// commit's records change; for SQLite the frames it appends); and
// log_bytes/page, the log written per committed page.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "tree/leaf/encode.h"
#include "tree/tree.h"
#include "tree/tree_log.h"
#include "txn/engine.h"
#include "vfs/os.h"

#if QV_HAVE_SQLITE_ORACLE
#include <sqlite3.h>
#endif

namespace {

using namespace qv;

constexpr std::uint32_t kPageSize = 8192;
constexpr std::int64_t kRows = 20'000;
constexpr std::size_t kTextBytes = 100;
constexpr std::int64_t kCheckpointEvery = 200;
constexpr std::uint64_t kTree = 9;

std::string temp_dir() {
  char dir[] = "/tmp/qv_txn_wal_bench_XXXXXX";
  return mkdtemp(dir) ? std::string(dir) : std::string();
}

std::string text_of(std::uint64_t n) { return std::string(kTextBytes, static_cast<char>('a' + n % 26)); }

// An integer key and a text.
std::vector<tree::ColumnSpec> layout() {
  std::vector<tree::ColumnSpec> columns(2);
  columns[0].type = tree::PhysicalType::Int64;
  columns[1].type = tree::PhysicalType::Text;
  return columns;
}

// Logs through the transaction and counts the pages its records change.
class CountingPages final : public tree::TreeLog {
 public:
  explicit CountingPages(txn::Transaction& t) : t_(&t) {}
  Result<std::uint64_t> log(const wal::Record& record) override {
    const wal::RecordPages pages = record.pages();
    for (std::size_t i = 0; i < pages.count; ++i) changed.insert(pages.pages[i]);
    return t_->log(record);
  }
  bool is_logging() const override { return false; }
  void expect_undo(std::size_t) override {}
  Result<void> undo(std::uint64_t, std::span<const tree::Datum>, std::optional<tree::OwnedRow>) override { return {}; }
  Result<void> undo_from_page(std::uint64_t, std::span<const tree::Datum>, tree::SharedImage, std::uint32_t,
                              std::uint32_t) override {
    return {};
  }
  std::set<std::uint64_t> changed;

 private:
  txn::Transaction* t_;
};

struct Table {
  std::unique_ptr<txn::Engine> engine;
  std::optional<tree::PagedTree> tree;

  // One transaction putting the rows; the pages its records changed.
  Result<std::size_t> commit(const std::vector<std::int64_t>& keys, std::uint64_t round) {
    pool::Database& db = engine->database();
    QV_TRY_VOID(db.begin_write());
    QV_TRY(txn::Transaction t, engine->begin(true));
    CountingPages log(t);
    for (std::int64_t key : keys) {
      const std::vector<tree::Datum> row{tree::Datum::integer(key), tree::Datum::text(text_of(round + key))};
      QV_TRY_VOID(tree->put(db, log, row));
    }
    QV_TRY_VOID(t.commit());
    QV_TRY_VOID(db.end_access());
    return log.changed.size();
  }
};

Result<Table> make_table(const std::string& dir) {
  txn::EngineOptions options;
  options.page_size = kPageSize;
  options.frames = 4096;
  options.synchronous = wal::Synchronous::Full;
  Table table;
  QV_TRY(table.engine, txn::Engine::create(OsVfs::create(), DbPath::from(dir + "/bench.tvb"), options));
  // Loaded by the bulk builder straight into the data file, then checkpointed.
  pool::Database& db = table.engine->database();
  std::vector<std::string> texts;
  std::vector<std::vector<tree::Datum>> rows;
  for (std::int64_t key = 0; key < kRows; ++key) texts.push_back(text_of(static_cast<std::uint64_t>(key)));
  for (std::int64_t key = 0; key < kRows; ++key)
    rows.push_back({tree::Datum::integer(key), tree::Datum::text(texts[static_cast<std::size_t>(key)])});
  QV_TRY_VOID(db.begin_write());
  QV_TRY(tree::PagedTree loaded, tree::PagedTree::bulk_build_rows(db, nullptr, kTree, layout(), 1, tree::RowList(rows)));
  table.tree.emplace(std::move(loaded));
  QV_TRY_VOID(db.end_access());
  QV_TRY_VOID(table.engine->checkpoint());
  return table;
}

void quorvandel_wal_commit(benchmark::State& state) {
  const auto per_commit = static_cast<std::size_t>(state.range(0));
  const std::string dir = temp_dir();
  auto made = make_table(dir);
  if (!made) return state.SkipWithError(std::string(made.error().detail()).c_str());
  Table& table = *made;
  std::mt19937_64 rng(42);
  std::uint64_t round = 1, pages = 0;
  const std::uint64_t log_start = table.engine->wal().next_lsn();
  std::vector<std::int64_t> keys(per_commit);
  for (auto _ : state) {
    for (std::int64_t& k : keys) k = static_cast<std::int64_t>(rng() % kRows);
    auto changed = table.commit(keys, round);
    if (!changed) return state.SkipWithError(std::string(changed.error().detail()).c_str());
    pages += *changed;
    // Timed like SQLite's automatic checkpoints, which run inside a commit.
    if (round % kCheckpointEvery == 0) {
      auto done = table.engine->checkpoint();
      if (!done) return state.SkipWithError(std::string(done.error().detail()).c_str());
    }
    ++round;
  }
  const auto commits = static_cast<double>(state.iterations());
  const auto log_bytes = static_cast<double>(table.engine->wal().next_lsn() - log_start);
  state.counters["commits/s"] = benchmark::Counter(commits, benchmark::Counter::kIsRate);
  state.counters["log_bytes/commit"] = log_bytes / commits;
  state.counters["pages/commit"] = static_cast<double>(pages) / commits;
  state.counters["log_bytes/page"] = pages ? log_bytes / static_cast<double>(pages) : 0.0;
  table.tree.reset();
  table.engine.reset();
  std::filesystem::remove_all(dir);
}
BENCHMARK(quorvandel_wal_commit)->Arg(1)->Arg(8)->ArgName("rows")->UseRealTime()->Unit(benchmark::kMicrosecond);

#if QV_HAVE_SQLITE_ORACLE
// Frames SQLite appended to its log: the wal hook reports the log's frame
// count after each commit, which a checkpoint resets.
struct WalFrames {
  int last = 0;
  std::uint64_t appended = 0;
};

int count_frames(void* arg, sqlite3*, const char*, int frames) {
  auto* w = static_cast<WalFrames*>(arg);
  w->appended += static_cast<std::uint64_t>(frames > w->last ? frames - w->last : frames);
  w->last = frames;
  return SQLITE_OK;
}

void sqlite_wal_commit(benchmark::State& state) {
  const auto per_commit = static_cast<std::size_t>(state.range(0));
  const std::string dir = temp_dir();
  sqlite3* db = nullptr;
  if (sqlite3_open((dir + "/bench.db").c_str(), &db) != SQLITE_OK) return state.SkipWithError("sqlite open failed");
  sqlite3_exec(db,
               ("PRAGMA page_size=" + std::to_string(kPageSize) +
                "; PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL;"
                "CREATE TABLE t(k INTEGER PRIMARY KEY, v TEXT);")
                   .c_str(),
               nullptr, nullptr, nullptr);
  sqlite3_stmt* put = nullptr;
  sqlite3_prepare_v2(db, "INSERT OR REPLACE INTO t VALUES(?1, ?2)", -1, &put, nullptr);
  auto run = [&](const std::vector<std::int64_t>& keys, std::uint64_t round) {
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    for (std::int64_t key : keys) {
      const std::string text = text_of(round + key);
      sqlite3_bind_int64(put, 1, key);
      sqlite3_bind_text(put, 2, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
      sqlite3_step(put);
      sqlite3_reset(put);
    }
    return sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK;
  };
  std::vector<std::int64_t> batch;
  for (std::int64_t key = 0; key < kRows; ++key) {
    batch.push_back(key);
    if (batch.size() == 1000) {
      run(batch, 0);
      batch.clear();
    }
  }
  sqlite3_wal_checkpoint_v2(db, nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
  WalFrames frames;
  sqlite3_wal_hook(db, count_frames, &frames);
  std::mt19937_64 rng(42);
  std::uint64_t round = 1;
  std::vector<std::int64_t> keys(per_commit);
  for (auto _ : state) {
    for (std::int64_t& k : keys) k = static_cast<std::int64_t>(rng() % kRows);
    if (!run(keys, round++)) return state.SkipWithError("sqlite commit failed");
  }
  const auto commits = static_cast<double>(state.iterations());
  const double frame_bytes = kPageSize + 24.0;
  state.counters["commits/s"] = benchmark::Counter(commits, benchmark::Counter::kIsRate);
  state.counters["log_bytes/commit"] = static_cast<double>(frames.appended) * frame_bytes / commits;
  state.counters["pages/commit"] = static_cast<double>(frames.appended) / commits;
  state.counters["log_bytes/page"] = frames.appended ? frame_bytes : 0.0;
  sqlite3_finalize(put);
  sqlite3_close(db);
  std::filesystem::remove_all(dir);
}
BENCHMARK(sqlite_wal_commit)->Arg(1)->Arg(8)->ArgName("rows")->UseRealTime()->Unit(benchmark::kMicrosecond);
#endif

}  // namespace
