// Commits through the write-ahead log at synchronous FULL on the operating
// system's file system: a table of 20,000 rows (an integer key and 100 bytes
// of text) in a paged tree over the versioned store, each commit
// updating 1 or 8 random rows, with a checkpoint every 200 commits, so the
// first change of a page after each checkpoint logs the page whole. Beside it,
// SQLite in WAL mode at synchronous=FULL with the same page size, rows and
// updates, and its automatic checkpoints.
//
// Also: one transaction putting 1M rows of a 16-byte key and a 100-byte value
// (in key order or in random order) into an empty tree through the
// transaction and its log, committed at synchronous FULL, beside SQLite (a
// WITHOUT ROWID table in WAL mode at synchronous=FULL, a page cache that
// holds the table) and LMDB (one write transaction, synced at commit) in the
// same run. The row log keeps no undo, as SQLite's log keeps none.
//
// Counters: commits/s; log_bytes/commit; pages/commit (distinct pages a
// commit's records change; for SQLite the frames it appends); and
// log_bytes/page, the log written per committed page.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <cstring>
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
#include "txn/versioned_store.h"
#include "vfs/os.h"

#if QV_HAVE_SQLITE_ORACLE
#include <sqlite3.h>
#endif
#ifdef QV_HAVE_LMDB
#include <lmdb.h>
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

// Logs every record through the transaction, keeping no undo; counts the
// pages the records change when asked to.
class RowLog final : public tree::TreeLog {
 public:
  explicit RowLog(txn::Transaction& t, bool count_pages = false) : t_(&t), counting_(count_pages) {}
  Result<std::uint64_t> log(const wal::Record& record) override {
    if (counting_) {
      const wal::RecordPages pages = record.pages();
      for (std::size_t i = 0; i < pages.count; ++i) changed.insert(pages.pages[i]);
    }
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
  bool counting_;
};

struct Table {
  std::unique_ptr<txn::VersionedStore> engine;
  std::optional<tree::PagedTree> tree;

  // One transaction putting the rows; the pages its records changed.
  Result<std::size_t> commit(const std::vector<std::int64_t>& keys, std::uint64_t round) {
    pool::Database& db = engine->database();
    QV_TRY_VOID(db.begin_write());
    QV_TRY(txn::Transaction t, engine->begin(true));
    RowLog log(t, true);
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
  txn::StoreOptions options;
  options.page_size = kPageSize;
  options.frames = 4096;
  options.synchronous = wal::Synchronous::Full;
  Table table;
  QV_TRY(table.engine, txn::VersionedStore::create(OsVfs::create(), DbPath::from(dir + "/bench.tvb"), options));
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

// ---- 1M puts in one transaction

constexpr std::size_t kLoadRows = 1'000'000;
constexpr std::size_t kKeyBytes = 16;
constexpr std::size_t kValueBytes = 100;

// The keys, 16 bytes each, packed: big-endian counters (so byte order is
// number order) in key order or shuffled.
std::vector<std::uint8_t> load_keys(bool random) {
  std::vector<std::uint64_t> order(kLoadRows);
  for (std::size_t i = 0; i < kLoadRows; ++i) order[i] = i * 2654435761u;
  std::sort(order.begin(), order.end());
  if (random) std::shuffle(order.begin(), order.end(), std::mt19937_64(17));
  std::vector<std::uint8_t> out(kLoadRows * kKeyBytes);
  for (std::size_t i = 0; i < kLoadRows; ++i) {
    std::uint8_t* k = out.data() + i * kKeyBytes;
    for (int b = 0; b < 8; ++b) k[b] = static_cast<std::uint8_t>(order[i] >> (56 - 8 * b));
    for (int b = 0; b < 8; ++b) k[8 + b] = static_cast<std::uint8_t>(0xa5 ^ b);
  }
  return out;
}

ByteSpan key_at(const std::vector<std::uint8_t>& keys, std::size_t i) {
  return ByteSpan(keys.data() + i * kKeyBytes, kKeyBytes);
}

const ByteVec& load_value() {
  static const ByteVec v = [] {
    ByteVec b(kValueBytes);
    for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<std::uint8_t>(i * 29 + 1);
    return b;
  }();
  return v;
}

std::vector<tree::ColumnSpec> blob_layout() {
  std::vector<tree::ColumnSpec> columns(2);
  columns[0].type = tree::PhysicalType::Blob;
  columns[1].type = tree::PhysicalType::Blob;
  return columns;
}

// A new engine with an empty tree; then one transaction of every put.
Result<void> load_through_log(const std::string& dir, const std::vector<std::uint8_t>& keys) {
  txn::StoreOptions options;
  options.page_size = kPageSize;
  options.frames = 40'000;
  options.synchronous = wal::Synchronous::Full;
  QV_TRY(std::unique_ptr<txn::VersionedStore> engine,
         txn::VersionedStore::create(OsVfs::create(), DbPath::from(dir + "/load.tvb"), options));
  pool::Database& db = engine->database();
  QV_TRY_VOID(db.begin_write());
  QV_TRY(std::uint64_t root, db.allocate(1));
  QV_TRY(tree::LeafBuilder builder, tree::LeafBuilder::make(kPageSize, kTree, blob_layout(), 1));
  QV_TRY(ByteVec empty, builder.encode_empty());
  QV_TRY_VOID(db.install(root, empty));
  tree::PagedTree t = tree::PagedTree::attach(db.pool(), kTree, root, blob_layout(), 1, 1, 0);
  QV_TRY_VOID(db.end_access());
  QV_TRY_VOID(engine->checkpoint());
  QV_TRY_VOID(db.begin_write());
  QV_TRY(txn::Transaction txn, engine->begin(true));
  RowLog log(txn);
  const tree::Datum value = tree::Datum::blob(load_value());
  for (std::size_t i = 0; i < kLoadRows; ++i) {
    const tree::Datum row[] = {tree::Datum::blob(key_at(keys, i)), value};
    QV_TRY_VOID(t.put_new_key(db, log, row));
  }
  QV_TRY_VOID(txn.commit());
  QV_TRY_VOID(db.end_access());
  if (t.row_count() != kLoadRows) return fail(DbError::with_text(code::kInternal, "rows went missing"));
  return {};
}

void quorvandel_load_1m(benchmark::State& state) {
  const auto keys = load_keys(state.range(0) != 0);
  for (auto _ : state) {
    state.PauseTiming();
    const std::string dir = temp_dir();
    state.ResumeTiming();
    if (auto done = load_through_log(dir, keys); !done) return state.SkipWithError(std::string(done.error().detail()).c_str());
    state.PauseTiming();
    std::filesystem::remove_all(dir);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kLoadRows));
}
BENCHMARK(quorvandel_load_1m)->Arg(0)->Arg(1)->ArgName("random")->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

#if QV_HAVE_SQLITE_ORACLE
void sqlite_load_1m(benchmark::State& state) {
  const auto keys = load_keys(state.range(0) != 0);
  const ByteVec& v = load_value();
  for (auto _ : state) {
    state.PauseTiming();
    const std::string dir = temp_dir();
    sqlite3* db = nullptr;
    if (sqlite3_open((dir + "/load.db").c_str(), &db) != SQLITE_OK) return state.SkipWithError("sqlite open failed");
    sqlite3_exec(db,
                 ("PRAGMA page_size=" + std::to_string(kPageSize) +
                  "; PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL; PRAGMA cache_size=-400000;"
                  "CREATE TABLE t(k BLOB PRIMARY KEY, v BLOB) WITHOUT ROWID;")
                     .c_str(),
                 nullptr, nullptr, nullptr);
    state.ResumeTiming();
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    sqlite3_stmt* put = nullptr;
    sqlite3_prepare_v2(db, "INSERT INTO t VALUES(?1, ?2)", -1, &put, nullptr);
    for (std::size_t i = 0; i < kLoadRows; ++i) {
      sqlite3_bind_blob(put, 1, keys.data() + i * kKeyBytes, kKeyBytes, SQLITE_STATIC);
      sqlite3_bind_blob(put, 2, v.data(), static_cast<int>(v.size()), SQLITE_STATIC);
      if (sqlite3_step(put) != SQLITE_DONE) return state.SkipWithError("sqlite insert failed");
      sqlite3_reset(put);
    }
    sqlite3_finalize(put);
    if (sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) return state.SkipWithError("commit failed");
    state.PauseTiming();
    sqlite3_close(db);
    std::filesystem::remove_all(dir);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kLoadRows));
}
BENCHMARK(sqlite_load_1m)->Arg(0)->Arg(1)->ArgName("random")->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
#endif

#ifdef QV_HAVE_LMDB
void lmdb_load_1m(benchmark::State& state) {
  const auto keys = load_keys(state.range(0) != 0);
  const ByteVec& v = load_value();
  for (auto _ : state) {
    state.PauseTiming();
    const std::string dir = temp_dir();
    MDB_env* env = nullptr;
    MDB_dbi dbi = 0;
    MDB_txn* txn = nullptr;
    if (mdb_env_create(&env) != 0 || mdb_env_set_mapsize(env, std::size_t{1} << 31) != 0 ||
        mdb_env_open(env, dir.c_str(), 0, 0600) != 0)
      return state.SkipWithError("lmdb open failed");
    state.ResumeTiming();
    if (mdb_txn_begin(env, nullptr, 0, &txn) != 0 || mdb_dbi_open(txn, nullptr, 0, &dbi) != 0)
      return state.SkipWithError("lmdb begin failed");
    for (std::size_t i = 0; i < kLoadRows; ++i) {
      MDB_val mk{kKeyBytes, const_cast<std::uint8_t*>(keys.data() + i * kKeyBytes)};
      MDB_val mv{v.size(), const_cast<std::uint8_t*>(v.data())};
      if (mdb_put(txn, dbi, &mk, &mv, 0) != 0) return state.SkipWithError("lmdb put failed");
    }
    if (mdb_txn_commit(txn) != 0) return state.SkipWithError("lmdb commit failed");
    state.PauseTiming();
    mdb_env_close(env);
    std::filesystem::remove_all(dir);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kLoadRows));
}
BENCHMARK(lmdb_load_1m)->Arg(0)->Arg(1)->ArgName("random")->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
#endif

}  // namespace
