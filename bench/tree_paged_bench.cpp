// Paged B-tree: 8-byte integer keys with 100-byte values, inserted in one
// go (sequential keys through the bulk builder; random keys through the bulk
// builder after a sort, and one row at a time through put), random point
// lookups, a full ordered scan, and updates and deletes of a random tenth of
// a million rows (one at a time, on a freshly built tree each round). LMDB, when found at configure time, runs
// the same work in the same binary (one write transaction for the inserts,
// MDB_APPEND for the sequential load) so the ratios read off one run; so does
// SQLite, on a WITHOUT ROWID table in a file under /tmp (its lock held as
// ours is, no journal, no sync, one transaction for the inserts, a page cache
// that holds the whole table).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "pool/file.h"
#include "tree/tree.h"
#include "tree/tree_log.h"
#include "vfs/os.h"

#include <unistd.h>

#ifdef QV_HAVE_LMDB
#include <lmdb.h>
#endif
#ifdef QV_HAVE_SQLITE_ORACLE
#include <sqlite3.h>
#endif

namespace qv::tree {
namespace {

// Row counts: the full million for the bulk loads, lookups and scans; the
// row-at-a-time put runs a fifth of it so one run stays within seconds.
constexpr std::size_t kRows = 1'000'000;
constexpr std::size_t kPutRows = 200'000;
constexpr std::size_t kValueBytes = 100;
constexpr std::uint32_t kPageSize = 8192;
// Enough frames that the whole tree stays resident (about 120 MB of rows).
constexpr std::uint64_t kFrames = 40'000;

// A log that keeps nothing; the benchmark measures the tree, not the log.
class NullLog final : public TreeLog {
 public:
  Result<std::uint64_t> log(const wal::Record&) override { return next_ += 8; }
  bool is_logging() const override { return false; }
  void expect_undo(std::size_t) override {}
  Result<void> undo(std::uint64_t, std::span<const Datum>, std::optional<OwnedRow>) override { return {}; }
  Result<void> undo_from_page(std::uint64_t, std::span<const Datum>, SharedImage, std::uint32_t,
                              std::uint32_t) override {
    return {};
  }

 private:
  std::uint64_t next_ = 0;
};

void die(const char* what, const DbError& e) {
  std::fprintf(stderr, "%s: %s\n", what, e.to_string().c_str());
  std::abort();
}

std::vector<ColumnSpec> layout() {
  ColumnSpec key;
  key.type = PhysicalType::Int64;
  ColumnSpec value;
  value.type = PhysicalType::Blob;
  return {key, value};
}

// The keys: 0..n-1 in order, or n distinct random 63-bit keys in random order.
std::vector<std::int64_t> keys(std::size_t n, bool random) {
  std::vector<std::int64_t> k(n);
  if (!random) {
    std::iota(k.begin(), k.end(), 0);
    return k;
  }
  std::mt19937_64 rng(7);
  for (auto& v : k) v = static_cast<std::int64_t>(rng() >> 1);
  std::sort(k.begin(), k.end());
  k.erase(std::unique(k.begin(), k.end()), k.end());
  while (k.size() < n) k.push_back(k.back() + 1);
  std::shuffle(k.begin(), k.end(), rng);
  return k;
}

// One shared 100-byte value; every row borrows it.
const ByteVec& value_bytes() {
  static const ByteVec v = [] {
    ByteVec b(kValueBytes);
    for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<std::uint8_t>(i * 31 + 7);
    return b;
  }();
  return v;
}

std::vector<std::vector<Datum>> rows_of(const std::vector<std::int64_t>& k) {
  std::vector<std::vector<Datum>> rows;
  rows.reserve(k.size());
  const Datum value = Datum::blob(value_bytes());
  for (const std::int64_t key : k) rows.push_back({Datum::integer(key), value});
  return rows;
}

// A fresh database file in a temporary directory, write lock held. Like the
// LMDB side it lives on the machine's file system and is never synced.
std::string fresh_path() {
  char tmpl[] = "/tmp/qv_tree_bench_XXXXXX";
  if (mkdtemp(tmpl) == nullptr) std::abort();
  return std::string(tmpl) + "/bench.tvb";
}

struct BenchFile {
  std::string path = fresh_path();
  ~BenchFile() {
    std::remove(path.c_str());
    rmdir(path.substr(0, path.rfind('/')).c_str());
  }
};

// A kept file lives until the program ends; any other one until the next
// call (every caller drops its database before it asks for another).
std::unique_ptr<pool::Database> fresh_db(bool keep = false) {
  static std::vector<std::unique_ptr<BenchFile>> kept;
  static std::unique_ptr<BenchFile> last;
  auto file = std::make_unique<BenchFile>();
  const std::string path = file->path;
  if (keep) {
    kept.push_back(std::move(file));
  } else {
    last = std::move(file);
  }
  auto made = pool::Database::create(OsVfs::create(), DbPath::from(path), kPageSize, kFrames);
  if (!made) die("create", made.error());
  auto db = std::move(*made);
  if (auto done = db->finish_new_file(); !done) die("finish", done.error());
  if (auto began = db->begin_write(); !began) die("begin_write", began.error());
  return db;
}

PagedTree bulk(pool::Database& db, const std::vector<std::vector<Datum>>& sorted) {
  RowList source(sorted);
  auto tree = PagedTree::bulk_build_rows_syncing(db, nullptr, 9, layout(), 1, source, false);
  if (!tree) die("bulk_build_rows", tree.error());
  return std::move(*tree);
}

PagedTree empty_tree(pool::Database& db) {
  auto root = db.allocate(1);
  if (!root) die("allocate", root.error());
  auto builder = LeafBuilder::make(kPageSize, 9, layout(), 1);
  if (!builder) die("builder", builder.error());
  auto image = builder->encode_empty();
  if (!image) die("encode_empty", image.error());
  if (auto put = db.install(*root, *image); !put) die("install", put.error());
  return PagedTree::attach(db.pool(), 9, *root, layout(), 1, 1, 0);
}

// A built tree over 0..kRows-1 for the lookups and scans.
struct Built {
  std::unique_ptr<pool::Database> db = fresh_db(true);
  PagedTree tree = bulk(*db, rows_of(keys(kRows, false)));
};
Built& built() {
  static Built b;
  return b;
}

void finish(benchmark::State& state, std::size_t per_iteration) {
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * per_iteration));
  state.counters["rows"] = static_cast<double>(per_iteration);
}

void BM_Tree_BulkSequential(benchmark::State& state) {
  const auto rows = rows_of(keys(kRows, false));
  for (auto _ : state) {
    auto db = fresh_db();
    benchmark::DoNotOptimize(bulk(*db, rows).root());
    state.PauseTiming();
    db.reset();
    state.ResumeTiming();
  }
  finish(state, kRows);
}

// Random keys: the sort to key order is part of the measured work.
void BM_Tree_BulkRandom(benchmark::State& state) {
  const auto k = keys(kRows, true);
  for (auto _ : state) {
    auto db = fresh_db();
    auto sorted = k;
    std::sort(sorted.begin(), sorted.end());
    const auto rows = rows_of(sorted);
    benchmark::DoNotOptimize(bulk(*db, rows).root());
    state.PauseTiming();
    db.reset();
    state.ResumeTiming();
  }
  finish(state, kRows);
}

void put_all(benchmark::State& state, bool random) {
  const auto rows = rows_of(keys(kPutRows, random));
  NullLog log;
  for (auto _ : state) {
    auto db = fresh_db();
    auto tree = empty_tree(*db);
    for (const auto& row : rows) {
      if (auto r = tree.put(*db, log, row); !r) die("put", r.error());
    }
    benchmark::DoNotOptimize(tree.row_count());
    state.PauseTiming();
    db.reset();
    state.ResumeTiming();
  }
  finish(state, kPutRows);
}
void BM_Tree_Put200kSequential(benchmark::State& state) { put_all(state, false); }
void BM_Tree_Put200kRandom(benchmark::State& state) { put_all(state, true); }

void BM_Tree_PointLookup(benchmark::State& state) {
  Built& b = built();
  std::mt19937_64 rng(3);
  std::vector<std::int64_t> probes(1 << 16);
  for (auto& p : probes) p = static_cast<std::int64_t>(rng() % kRows);
  std::size_t i = 0;
  for (auto _ : state) {
    const Datum key[] = {Datum::integer(probes[i++ & (probes.size() - 1)])};
    auto row = b.tree.point(b.db->pool(), key);
    if (!row || !*row) std::abort();
    benchmark::DoNotOptimize(row->value()[1]);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}

// The same probes read in place, as a cursor positioned on the key reads its
// row (LMDB's mdb_get also hands back a pointer into the page).
void BM_Tree_PointLookupInPlace(benchmark::State& state) {
  Built& b = built();
  std::mt19937_64 rng(3);
  std::vector<std::int64_t> probes(1 << 16);
  for (auto& p : probes) p = static_cast<std::int64_t>(rng() % kRows);
  std::size_t i = 0;
  for (auto _ : state) {
    const Datum key[] = {Datum::integer(probes[i++ & (probes.size() - 1)])};
    std::size_t found = 0;
    auto seen = b.tree.visit_equal(b.db->pool(), key, [&](const LeafRef& leaf, std::uint32_t start, std::uint32_t end) -> Result<bool> {
      for (std::uint32_t r = start; r < end; ++r) {
        QV_TRY(const Datum value, leaf.value(r, 1));
        benchmark::DoNotOptimize(value);
        ++found;
      }
      return true;
    });
    if (!seen || found != 1) std::abort();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}

// Every key of a tree filled by row-at-a-time puts (its leaves hold delta
// rows) looked up in key order through the equality walk, as a nested-loop
// join on the key does: each leaf is asked for many times in a row, so the
// walk works on merged copies while the pool has room for them.
constexpr std::size_t kMergedRows = 100'000;
void BM_Tree_EqualWalkAfterPuts(benchmark::State& state) {
  auto db = fresh_db();
  auto tree = empty_tree(*db);
  NullLog log;
  std::vector<std::int64_t> order = keys(kMergedRows, false);
  std::shuffle(order.begin(), order.end(), std::mt19937_64(5));
  for (const auto& row : rows_of(order)) {
    if (auto r = tree.put(*db, log, row); !r) die("put", r.error());
  }
  for (auto _ : state) {
    std::size_t found = 0;
    for (std::size_t k = 0; k < kMergedRows; ++k) {
      const Datum key[] = {Datum::integer(static_cast<std::int64_t>(k))};
      auto seen = tree.visit_equal(db->pool(), key, [&](const LeafRef&, std::uint32_t start, std::uint32_t end) -> Result<bool> {
        found += end - start;
        return true;
      });
      if (!seen) die("visit_equal", seen.error());
    }
    benchmark::DoNotOptimize(found);
  }
  finish(state, kMergedRows);
}

// Every row in key order, reading its key and value.
void BM_Tree_Scan(benchmark::State& state) {
  Built& b = built();
  for (auto _ : state) {
    std::size_t seen = 0;
    std::int64_t sum = 0;
    auto walked = b.tree.visit_leaves(b.db->pool(), [&](const LeafRef& leaf) -> Result<bool> {
      // A scan reads each column of a leaf through one reader.
      QV_TRY(const MiniColumn keys, leaf.column(0));
      QV_TRY(const MiniColumn values, leaf.column(1));
      for (std::uint32_t r = 0; r < leaf.rows(); ++r) {
        QV_TRY(const Datum key, keys.value(r));
        QV_TRY(const Datum value, values.value(r));
        sum += key.as_integer();
        benchmark::DoNotOptimize(value);
        ++seen;
      }
      return true;
    });
    if (!walked || seen != kRows) std::abort();
    benchmark::DoNotOptimize(sum);
  }
  finish(state, kRows);
}

// A random tenth of the built tree's keys, each once, in random order.
constexpr std::size_t kChangedRows = kRows / 10;
std::vector<std::int64_t> tenth_of_keys() {
  std::vector<std::int64_t> k = keys(kRows, false);
  std::shuffle(k.begin(), k.end(), std::mt19937_64(11));
  k.resize(kChangedRows);
  return k;
}

// The new value of an updated row: as long as the old one, other bytes.
const ByteVec& other_value_bytes() {
  static const ByteVec v = [] {
    ByteVec b(kValueBytes);
    for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<std::uint8_t>(i * 17 + 3);
    return b;
  }();
  return v;
}

// Each round: a fresh tree over 0..kRows-1 read into the pool (not timed),
// then the change of every key of the tenth, one row at a time.
template <typename Change>
void change_tenth(benchmark::State& state, Change change) {
  const auto sorted = rows_of(keys(kRows, false));
  const auto k = tenth_of_keys();
  NullLog log;
  for (auto _ : state) {
    state.PauseTiming();
    auto db = fresh_db();
    PagedTree tree = bulk(*db, sorted);
    // The built leaves go straight to the file; read them into the pool
    // first, as LMDB's and SQLite's pages are in memory after their loads.
    if (auto warmed = tree.visit_leaves(db->pool(), [](const LeafRef&) -> Result<bool> { return true; }); !warmed) {
      die("visit_leaves", warmed.error());
    }
    state.ResumeTiming();
    for (const std::int64_t key : k) change(*db, tree, log, key);
    benchmark::DoNotOptimize(tree.row_count());
    state.PauseTiming();
    db.reset();
    state.ResumeTiming();
  }
  finish(state, kChangedRows);
}

void BM_Tree_Update10pct(benchmark::State& state) {
  const Datum value = Datum::blob(other_value_bytes());
  change_tenth(state, [&](pool::Database& db, PagedTree& tree, NullLog& log, std::int64_t key) {
    const Datum row[] = {Datum::integer(key), value};
    auto r = tree.put(db, log, row);
    if (!r || !*r) std::abort();
  });
}

void BM_Tree_Delete10pct(benchmark::State& state) {
  change_tenth(state, [](pool::Database& db, PagedTree& tree, NullLog& log, std::int64_t key) {
    const Datum k[] = {Datum::integer(key)};
    auto r = tree.delete_key(db, log, k);
    if (!r || !*r) std::abort();
  });
}

BENCHMARK(BM_Tree_BulkSequential)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_Tree_BulkRandom)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_Tree_Put200kSequential)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_Tree_Put200kRandom)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_Tree_PointLookup);
BENCHMARK(BM_Tree_PointLookupInPlace);
BENCHMARK(BM_Tree_EqualWalkAfterPuts)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Tree_Scan)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Tree_Update10pct)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_Tree_Delete10pct)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

#ifdef QV_HAVE_LMDB
// ---- LMDB, the same work in a scratch directory under /tmp (MDB_NOSYNC: no
// fsync, as the memory file system above has none).

void check(int rc, const char* what) {
  if (rc != 0) {
    std::fprintf(stderr, "%s: %s\n", what, mdb_strerror(rc));
    std::abort();
  }
}

struct Lmdb {
  std::string dir;
  MDB_env* env = nullptr;
  MDB_dbi dbi = 0;
  Lmdb() {
    char tmpl[] = "/tmp/qv_lmdb_bench_XXXXXX";
    if (mkdtemp(tmpl) == nullptr) std::abort();
    dir = tmpl;
    check(mdb_env_create(&env), "env_create");
    check(mdb_env_set_mapsize(env, std::size_t{1} << 31), "mapsize");
    check(mdb_env_open(env, dir.c_str(), MDB_NOSYNC | MDB_NOMETASYNC, 0600), "env_open");
    MDB_txn* txn = nullptr;
    check(mdb_txn_begin(env, nullptr, 0, &txn), "txn_begin");
    check(mdb_dbi_open(txn, nullptr, MDB_INTEGERKEY, &dbi), "dbi_open");
    check(mdb_txn_commit(txn), "commit");
  }
  ~Lmdb() {
    mdb_env_close(env);
    std::remove((dir + "/data.mdb").c_str());
    std::remove((dir + "/lock.mdb").c_str());
    rmdir(dir.c_str());
  }
  // All keys in one write transaction.
  void load(const std::vector<std::int64_t>& k, bool append) {
    MDB_txn* txn = nullptr;
    check(mdb_txn_begin(env, nullptr, 0, &txn), "txn_begin");
    const ByteVec& v = value_bytes();
    for (std::int64_t key : k) {
      auto u = static_cast<std::uint64_t>(key);
      MDB_val mk{sizeof u, &u};
      MDB_val mv{v.size(), const_cast<std::uint8_t*>(v.data())};
      check(mdb_put(txn, dbi, &mk, &mv, append ? MDB_APPEND : 0), "put");
    }
    check(mdb_txn_commit(txn), "commit");
  }
};

void lmdb_load(benchmark::State& state, std::size_t n, bool random, bool append) {
  const auto k = keys(n, random);
  for (auto _ : state) {
    state.PauseTiming();
    auto db = std::make_unique<Lmdb>();
    state.ResumeTiming();
    db->load(k, append);
    state.PauseTiming();
    db.reset();
    state.ResumeTiming();
  }
  finish(state, n);
}
void BM_Lmdb_BulkSequential(benchmark::State& state) { lmdb_load(state, kRows, false, true); }
void BM_Lmdb_BulkRandom(benchmark::State& state) { lmdb_load(state, kRows, true, false); }
void BM_Lmdb_Put200kSequential(benchmark::State& state) { lmdb_load(state, kPutRows, false, false); }
void BM_Lmdb_Put200kRandom(benchmark::State& state) { lmdb_load(state, kPutRows, true, false); }

// Destroyed at exit, which removes its directory.
Lmdb& lmdb_built() {
  static Lmdb b;
  static const bool loaded = [] {
    b.load(keys(kRows, false), true);
    return true;
  }();
  (void)loaded;
  return b;
}

void BM_Lmdb_PointLookup(benchmark::State& state) {
  Lmdb& l = lmdb_built();
  std::mt19937_64 rng(3);
  std::vector<std::uint64_t> probes(1 << 16);
  for (auto& p : probes) p = rng() % kRows;
  MDB_txn* txn = nullptr;
  check(mdb_txn_begin(l.env, nullptr, MDB_RDONLY, &txn), "txn_begin");
  std::size_t i = 0;
  for (auto _ : state) {
    std::uint64_t u = probes[i++ & (probes.size() - 1)];
    MDB_val mk{sizeof u, &u};
    MDB_val mv;
    check(mdb_get(txn, l.dbi, &mk, &mv), "get");
    benchmark::DoNotOptimize(mv.mv_data);
  }
  mdb_txn_abort(txn);
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}

void BM_Lmdb_Scan(benchmark::State& state) {
  Lmdb& l = lmdb_built();
  for (auto _ : state) {
    MDB_txn* txn = nullptr;
    check(mdb_txn_begin(l.env, nullptr, MDB_RDONLY, &txn), "txn_begin");
    MDB_cursor* cur = nullptr;
    check(mdb_cursor_open(txn, l.dbi, &cur), "cursor_open");
    MDB_val mk, mv;
    std::size_t seen = 0;
    std::uint64_t sum = 0;
    for (int rc = mdb_cursor_get(cur, &mk, &mv, MDB_FIRST); rc == 0; rc = mdb_cursor_get(cur, &mk, &mv, MDB_NEXT)) {
      std::uint64_t u;
      std::memcpy(&u, mk.mv_data, sizeof u);
      sum += u;
      benchmark::DoNotOptimize(mv.mv_data);
      ++seen;
    }
    mdb_cursor_close(cur);
    mdb_txn_abort(txn);
    if (seen != kRows) std::abort();
    benchmark::DoNotOptimize(sum);
  }
  finish(state, kRows);
}

// Each round: a fresh file loaded with 0..kRows-1 (not timed), then the
// change of every key of the tenth in one write transaction.
template <typename Change>
void lmdb_change_tenth(benchmark::State& state, Change change) {
  const auto all = keys(kRows, false);
  const auto k = tenth_of_keys();
  for (auto _ : state) {
    state.PauseTiming();
    auto db = std::make_unique<Lmdb>();
    db->load(all, true);
    state.ResumeTiming();
    MDB_txn* txn = nullptr;
    check(mdb_txn_begin(db->env, nullptr, 0, &txn), "txn_begin");
    for (const std::int64_t key : k) {
      auto u = static_cast<std::uint64_t>(key);
      MDB_val mk{sizeof u, &u};
      change(txn, db->dbi, mk);
    }
    check(mdb_txn_commit(txn), "commit");
    state.PauseTiming();
    db.reset();
    state.ResumeTiming();
  }
  finish(state, kChangedRows);
}
void BM_Lmdb_Update10pct(benchmark::State& state) {
  const ByteVec& v = other_value_bytes();
  lmdb_change_tenth(state, [&](MDB_txn* txn, MDB_dbi dbi, MDB_val& key) {
    MDB_val mv{v.size(), const_cast<std::uint8_t*>(v.data())};
    check(mdb_put(txn, dbi, &key, &mv, 0), "put");
  });
}
void BM_Lmdb_Delete10pct(benchmark::State& state) {
  lmdb_change_tenth(state, [](MDB_txn* txn, MDB_dbi dbi, MDB_val& key) { check(mdb_del(txn, dbi, &key, nullptr), "del"); });
}

BENCHMARK(BM_Lmdb_BulkSequential)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_Lmdb_BulkRandom)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_Lmdb_Put200kSequential)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_Lmdb_Put200kRandom)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_Lmdb_PointLookup);
BENCHMARK(BM_Lmdb_Scan)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Lmdb_Update10pct)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_Lmdb_Delete10pct)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
#endif

#ifdef QV_HAVE_SQLITE_ORACLE
// ---- SQLite, a WITHOUT ROWID table of (k INTEGER PRIMARY KEY, v BLOB).

struct Sqlite {
  std::string path = fresh_path();
  sqlite3* db = nullptr;
  Sqlite() {
    if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) std::abort();
    exec("PRAGMA locking_mode=EXCLUSIVE; PRAGMA journal_mode=OFF; PRAGMA synchronous=OFF; PRAGMA cache_size=-400000;"
         "CREATE TABLE t(k INTEGER PRIMARY KEY, v BLOB) WITHOUT ROWID");
  }
  ~Sqlite() {
    sqlite3_close(db);
    std::remove(path.c_str());
    rmdir(path.substr(0, path.rfind('/')).c_str());
  }
  void exec(const char* sql) {
    if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) {
      std::fprintf(stderr, "sqlite: %s\n", sqlite3_errmsg(db));
      std::abort();
    }
  }
  // All keys in one transaction.
  void load(const std::vector<std::int64_t>& k) {
    exec("BEGIN");
    sqlite3_stmt* insert = nullptr;
    sqlite3_prepare_v2(db, "INSERT INTO t VALUES(?1, ?2)", -1, &insert, nullptr);
    const ByteVec& v = value_bytes();
    for (std::int64_t key : k) {
      sqlite3_bind_int64(insert, 1, key);
      sqlite3_bind_blob(insert, 2, v.data(), static_cast<int>(v.size()), SQLITE_STATIC);
      if (sqlite3_step(insert) != SQLITE_DONE) std::abort();
      sqlite3_reset(insert);
    }
    sqlite3_finalize(insert);
    exec("COMMIT");
  }
};

void sqlite_load(benchmark::State& state, std::size_t n, bool random) {
  const auto k = keys(n, random);
  for (auto _ : state) {
    state.PauseTiming();
    auto db = std::make_unique<Sqlite>();
    state.ResumeTiming();
    db->load(k);
    state.PauseTiming();
    db.reset();
    state.ResumeTiming();
  }
  finish(state, n);
}
void BM_Sqlite_Put200kSequential(benchmark::State& state) { sqlite_load(state, kPutRows, false); }
void BM_Sqlite_Put200kRandom(benchmark::State& state) { sqlite_load(state, kPutRows, true); }

Sqlite& sqlite_built() {
  static Sqlite b;
  static const bool loaded = [] {
    b.load(keys(kRows, false));
    return true;
  }();
  (void)loaded;
  return b;
}

void BM_Sqlite_PointLookup(benchmark::State& state) {
  Sqlite& s = sqlite_built();
  std::mt19937_64 rng(3);
  std::vector<std::int64_t> probes(1 << 16);
  for (auto& p : probes) p = static_cast<std::int64_t>(rng() % kRows);
  sqlite3_stmt* get = nullptr;
  sqlite3_prepare_v2(s.db, "SELECT v FROM t WHERE k = ?1", -1, &get, nullptr);
  std::size_t i = 0;
  for (auto _ : state) {
    sqlite3_bind_int64(get, 1, probes[i++ & (probes.size() - 1)]);
    if (sqlite3_step(get) != SQLITE_ROW) std::abort();
    benchmark::DoNotOptimize(sqlite3_column_blob(get, 0));
    sqlite3_reset(get);
  }
  sqlite3_finalize(get);
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}

void BM_Sqlite_Scan(benchmark::State& state) {
  Sqlite& s = sqlite_built();
  sqlite3_stmt* scan = nullptr;
  sqlite3_prepare_v2(s.db, "SELECT k, v FROM t ORDER BY k", -1, &scan, nullptr);
  for (auto _ : state) {
    std::size_t seen = 0;
    std::int64_t sum = 0;
    while (sqlite3_step(scan) == SQLITE_ROW) {
      sum += sqlite3_column_int64(scan, 0);
      benchmark::DoNotOptimize(sqlite3_column_blob(scan, 1));
      ++seen;
    }
    sqlite3_reset(scan);
    if (seen != kRows) std::abort();
    benchmark::DoNotOptimize(sum);
  }
  sqlite3_finalize(scan);
  finish(state, kRows);
}

// Each round: a fresh file loaded with 0..kRows-1 (not timed), then one
// statement per key of the tenth in one transaction.
void sqlite_change_tenth(benchmark::State& state, const char* sql, bool binds_value) {
  const auto all = keys(kRows, false);
  const auto k = tenth_of_keys();
  const ByteVec& v = other_value_bytes();
  for (auto _ : state) {
    state.PauseTiming();
    auto db = std::make_unique<Sqlite>();
    db->load(all);
    state.ResumeTiming();
    db->exec("BEGIN");
    sqlite3_stmt* stmt = nullptr;
    sqlite3_prepare_v2(db->db, sql, -1, &stmt, nullptr);
    for (const std::int64_t key : k) {
      sqlite3_bind_int64(stmt, 1, key);
      if (binds_value) sqlite3_bind_blob(stmt, 2, v.data(), static_cast<int>(v.size()), SQLITE_STATIC);
      if (sqlite3_step(stmt) != SQLITE_DONE || sqlite3_changes(db->db) != 1) std::abort();
      sqlite3_reset(stmt);
    }
    sqlite3_finalize(stmt);
    db->exec("COMMIT");
    state.PauseTiming();
    db.reset();
    state.ResumeTiming();
  }
  finish(state, kChangedRows);
}
void BM_Sqlite_Update10pct(benchmark::State& state) {
  sqlite_change_tenth(state, "UPDATE t SET v = ?2 WHERE k = ?1", true);
}
void BM_Sqlite_Delete10pct(benchmark::State& state) { sqlite_change_tenth(state, "DELETE FROM t WHERE k = ?1", false); }

BENCHMARK(BM_Sqlite_Put200kSequential)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_Sqlite_Put200kRandom)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_Sqlite_PointLookup);
BENCHMARK(BM_Sqlite_Scan)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Sqlite_Update10pct)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_Sqlite_Delete10pct)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
#endif

}  // namespace
}  // namespace qv::tree
