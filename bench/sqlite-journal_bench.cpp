// The SQLite-format reader and pager beside SQLite 3.53.2 on the same files:
// a scan of a 1M-row table, random rowid seeks against a prepared rowid
// SELECT, and one-page commits in log and rollback mode (syncs per commit
// counted on our side).

#include <benchmark/benchmark.h>

#include <filesystem>
#include <random>

#include "sqlite-btree/cursor.h"
#include "sqlite-journal/recovery.h"
#include "value/record.h"
#include "vfs/os.h"

#if QV_HAVE_SQLITE_ORACLE
#include <sqlite3.h>
#endif

namespace {

using namespace qv;
using namespace qv::sqlite;

// Times table scans, rowid seeks and one-page commits through the project's own pager and cursor
// against the same work in SQLite. SQLite creates all the test files: big_file makes the large
// table that the scan and seek runs share, and commit_file makes a fresh small one for each commit
// run. open_reader and table_root lead from a path to a pager and the root page of its table. In
// the commit run, CountingVfs wraps the files it opens in CountingFile, so that their syncs add to
// one shared counter.
constexpr std::int64_t kRows = 1000000;

// Counts the syncs of every file it opens; forwards everything else.
class CountingFile final : public VfsFile {
 public:
  // The counter is shared with the CountingVfs that opened the file, so the total outlives any
  // single file.
  CountingFile(std::unique_ptr<VfsFile> inner, std::shared_ptr<std::uint64_t> syncs)
      : inner_(std::move(inner)), syncs_(std::move(syncs)) {}
  std::string debug() const override { return inner_->debug(); }
  VfsResult<void> read_exact_at(std::uint64_t o, MutByteSpan b) override { return inner_->read_exact_at(o, b); }
  VfsResult<void> write_all_at(std::uint64_t o, ByteSpan d) override { return inner_->write_all_at(o, d); }
  VfsResult<std::uint64_t> file_size() override { return inner_->file_size(); }
  VfsResult<void> truncate(std::uint64_t s) override { return inner_->truncate(s); }
  VfsResult<void> sync(std::uint8_t mode) override {
    // Raised before the call is forwarded, so a sync that fails is counted as well.
    ++*syncs_;
    return inner_->sync(mode);
  }
  VfsResult<void> lock(LockLevel l) override { return inner_->lock(l); }
  VfsResult<void> unlock(LockLevel l) override { return inner_->unlock(l); }
  LockLevel lock_level() const override { return inner_->lock_level(); }
  VfsResult<bool> check_reserved_lock() override { return inner_->check_reserved_lock(); }
  DeviceCharacteristics device_characteristics() const override { return inner_->device_characteristics(); }
  VfsResult<std::shared_ptr<SharedMemory>> shared_memory() override { return inner_->shared_memory(); }
  VfsResult<FileIdentity> file_identity() override { return inner_->file_identity(); }

 private:
  std::unique_ptr<VfsFile> inner_;
  std::shared_ptr<std::uint64_t> syncs_;
};

// Passes all work on to OsVfs and changes just open(), which wraps the file. Directory syncs do
// not go through a CountingFile, so a full total is *syncs plus directory_syncs().
class CountingVfs final : public Vfs {
 public:
  // Held as the concrete OsVfs because directory_syncs() is read from it.
  std::shared_ptr<OsVfs> os = OsVfs::create();
  std::shared_ptr<std::uint64_t> syncs = std::make_shared<std::uint64_t>(0);
  std::uint64_t directory_syncs() const { return os->directory_syncs(); }
  std::string debug() const override { return "counting"; }
  std::string name() const override { return "counting"; }
  // Database, log and journal files opened here all get the same counter, and a failed open
  // creates no wrapper.
  VfsResult<std::unique_ptr<VfsFile>> open(const DbPath& p, OpenOptions o) override {
    QV_VTRY(auto file, os->open(p, o));
    return std::unique_ptr<VfsFile>(std::make_unique<CountingFile>(std::move(file), syncs));
  }
  VfsResult<void> delete_file(const DbPath& p, bool s) override { return os->delete_file(p, s); }
  VfsResult<void> rename(const DbPath& a, const DbPath& b) override { return os->rename(a, b); }
  VfsResult<bool> access(const DbPath& p, AccessKind k) override { return os->access(p, k); }
  VfsResult<DbPath> full_pathname(const DbPath& p) override { return os->full_pathname(p); }
  VfsResult<void> randomness(MutByteSpan b) override { return os->randomness(b); }
  VfsResult<WallTime> current_time() override { return os->current_time(); }
  VfsResult<DbPath> temp_path(std::string_view p) override { return os->temp_path(p); }
  VfsResult<void> sleep(std::uint64_t us) override { return os->sleep(us); }
};

std::string bench_dir() {
  const std::string dir = "/tmp/qv_sqlite_bench";
  std::filesystem::create_directories(dir);
  return dir;
}

#if QV_HAVE_SQLITE_ORACLE

// The 1M-row file, built once by SQLite.
const std::string& big_file() {
  // The lambda runs once per process, on first use, and later calls return the stored path.
  static const std::string path = [] {
    const std::string p = bench_dir() + "/scan.db";
    // The file stays on disk between runs. After a change to the SQL below or to kRows it must be
    // deleted by hand, or the old table is used.
    if (!std::filesystem::exists(p)) {
      sqlite3* db = nullptr;
      sqlite3_open(p.c_str(), &db);
      // The recursion yields i from 1 up to and including 1,000,000, which has to equal kRows. Row
      // 4 holds 28, 'row number 4' and 1.0, and rowids follow i because the table starts empty.
      sqlite3_exec(db,
                   "CREATE TABLE t(a INTEGER, b TEXT, c REAL);"
                   "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<1000000) "
                   "INSERT INTO t SELECT i * 7, 'row number ' || i, i * 0.25 FROM n;",
                   nullptr, nullptr, nullptr);
      sqlite3_close(db);
    }
    return p;
  }();
  return path;
}

// Returns a pager with a read already begun, or null if opening the file or starting the read
// fails.
std::unique_ptr<Pager> open_reader(const std::string& path) {
  recovery::OpenSettings s;
  s.writable = false;
  // 64 << 20 is 67,108,864, the number of bytes that cache_size=-65536 gives the SQLite runs.
  s.pager.cache_budget = 64u << 20;
  auto pager = recovery::open_database(OsVfs::create(), DbPath::from(path), s);
  if (!pager || !(*pager)->begin_read()) return nullptr;
  return std::move(*pager);
}

// Page 1 is the root of the schema table in the SQLite format, and column 3 of its rows is
// rootpage. Taking the first row works because these files contain a single table. An empty schema
// or a read error gives 0, which is not a valid page number. The pager must have a read open.
std::uint32_t table_root(Pager& pager) {
  auto c = BTreeCursor::table(1);
  if (!c.first(pager).value_or(false)) return 0;
  return static_cast<std::uint32_t>(c.record_values(pager, Limits::defaults())->at(3).as_integer());
}

void BM_ScanOurs(benchmark::State& state) {
  auto pager = open_reader(big_file());
  const std::uint32_t root = table_root(*pager);
  const Limits limits = Limits::defaults();
  // Both buffers live outside the loop and are refilled for each row, so their capacity is reused.
  std::vector<RecordField> fields;
  ByteVec payload;
  for (auto _ : state) {
    auto c = BTreeCursor::table(root);
    std::int64_t sum = 0;
    // The scan stops at the end of the table and also on an error, because either makes the
    // condition false.
    for (auto at = c.first(*pager); at && *at; at = c.next(*pager)) {
      (void)c.payload_into(*pager, limits, payload);
      (void)RecordRef::parse_into(payload, limits, fields);
      // The integer is really decoded, while for the text just the length from the record header
      // is used. Row 4 adds 28 + 12 = 40, the same sum that column_int64 and column_bytes give in
      // BM_ScanSqlite.
      const Value a = *record::decode_field(fields[0].serial_type, ByteSpan(payload).subspan(fields[0].offset,
                                                                                             fields[0].length),
                                            TextEncoding::Utf8);
      sum += a.as_integer() + static_cast<std::int64_t>(fields[1].length);
    }
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}
BENCHMARK(BM_ScanOurs)->Unit(benchmark::kMillisecond);

void BM_ScanSqlite(benchmark::State& state) {
  sqlite3* db = nullptr;
  sqlite3_open_v2(big_file().c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
  sqlite3_exec(db, "PRAGMA cache_size=-65536", nullptr, nullptr, nullptr);
  sqlite3_stmt* scan = nullptr;
  sqlite3_prepare_v2(db, "SELECT a, b FROM t", -1, &scan, nullptr);
  for (auto _ : state) {
    std::int64_t sum = 0;
    while (sqlite3_step(scan) == SQLITE_ROW) sum += sqlite3_column_int64(scan, 0) + sqlite3_column_bytes(scan, 1);
    // Rewinds the statement so that the next iteration starts again at the first row.
    sqlite3_reset(scan);
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * kRows);
  sqlite3_finalize(scan);
  sqlite3_close(db);
}
BENCHMARK(BM_ScanSqlite)->Unit(benchmark::kMillisecond);

void BM_SeekRowidOurs(benchmark::State& state) {
  auto pager = open_reader(big_file());
  const std::uint32_t root = table_root(*pager);
  auto c = BTreeCursor::table(root);
  // BM_SeekRowidSqlite uses the same seed, so both sides look up the same sequence of rowids.
  std::mt19937_64 rng(1);
  const Limits limits = Limits::defaults();
  ByteVec payload;
  for (auto _ : state) {
    // The remainder is 0 to 999,999, and adding 1 turns it into a rowid that exists in the table.
    const std::int64_t key = static_cast<std::int64_t>(rng() % kRows) + 1;
    (void)c.seek_rowid(*pager, key, false);
    (void)c.payload_into(*pager, limits, payload);
    benchmark::DoNotOptimize(payload.data());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SeekRowidOurs);

void BM_SeekRowidSqlite(benchmark::State& state) {
  sqlite3* db = nullptr;
  sqlite3_open_v2(big_file().c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
  sqlite3_exec(db, "PRAGMA cache_size=-65536", nullptr, nullptr, nullptr);
  sqlite3_stmt* seek = nullptr;
  sqlite3_prepare_v2(db, "SELECT a, b, c FROM t WHERE rowid = ?1", -1, &seek, nullptr);
  // Keeps one read transaction open across all seeks, as open_reader does for the other side.
  // Without it each SELECT would start and end its own and add locking to the time.
  sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
  std::mt19937_64 rng(1);
  for (auto _ : state) {
    sqlite3_bind_int64(seek, 1, static_cast<std::int64_t>(rng() % kRows) + 1);
    // Asking for the size of b makes SQLite reach into the row, much as payload_into does in
    // BM_SeekRowidOurs.
    if (sqlite3_step(seek) == SQLITE_ROW) benchmark::DoNotOptimize(sqlite3_column_bytes(seek, 1));
    sqlite3_reset(seek);
  }
  sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  state.SetItemsProcessed(state.iterations());
  sqlite3_finalize(seek);
  sqlite3_close(db);
}
BENCHMARK(BM_SeekRowidSqlite);

// A 10,000-row table; each commit changes one row's text in place (one leaf page).
std::string commit_file(const std::string& name, bool wal) {
  const std::string path = bench_dir() + "/" + name;
  // The side files go with the database, since a leftover log or journal could be applied to the
  // new file.
  for (const char* s : {"", "-wal", "-shm", "-journal"}) std::filesystem::remove(path + s);
  sqlite3* db = nullptr;
  sqlite3_open(path.c_str(), &db);
  // WAL mode is recorded in the database file, so it still holds when the file is opened again.
  // DELETE is SQLite's default.
  sqlite3_exec(db, wal ? "PRAGMA journal_mode=WAL" : "PRAGMA journal_mode=DELETE", nullptr, nullptr, nullptr);
  // Column a is the rowid itself, so rows can be found with seek_rowid. The text is padded to 20
  // digits, 42 being '00000000000000000042', so a digit can be replaced without changing the row's
  // length. As b is the last column, its last digit is the last byte of the record.
  sqlite3_exec(db,
               "CREATE TABLE t(a INTEGER PRIMARY KEY, b TEXT);"
               "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<10000) "
               "INSERT INTO t SELECT i, printf('%020d', i) FROM n;",
               nullptr, nullptr, nullptr);
  sqlite3_close(db);
  return path;
}

void BM_OnePageCommitOurs(benchmark::State& state) {
  const bool wal = state.range(0) == 1;
  const std::string path = commit_file(wal ? "ours_wal.db" : "ours_delete.db", wal);
  auto vfs = std::make_shared<CountingVfs>();
  recovery::OpenSettings s;
  s.journal_mode = wal ? transaction::JournalMode::Wal : transaction::JournalMode::Delete;
  auto pager = std::move(*recovery::open_database(vfs, DbPath::from(path), s));
  (void)pager->begin_read();
  const std::uint32_t root = table_root(*pager);
  auto c = BTreeCursor::table(root);
  std::mt19937_64 rng(2);
  // Read after the file has been opened, so syncs made while opening do not count towards the
  // commits.
  const std::uint64_t syncs_before = *vfs->syncs + vfs->directory_syncs();
  std::uint64_t commits = 0;
  for (auto _ : state) {
    (void)c.seek_rowid(*pager, static_cast<std::int64_t>(rng() % 10000) + 1, false);
    // The last entry of the path is the leaf holding the row. leaf refers into the cursor, so the
    // page number and byte offset are copied into locals before c.reset() and leaf is not used
    // after it.
    const PathEntry& leaf = c.path().back();
    const auto cell = *btree::BTreePage(leaf.pin.bytes(), *leaf.layout).cell(leaf.index);
    const std::uint32_t page = leaf.page;
    // The last byte of the payload is the last digit of b. A record here has 3 header bytes and 20
    // digits, so a payload at offset 4000 gives 4000 + 23 - 1 = 4022.
    const std::uint32_t at = cell.payload_offset + cell.local_size - 1;
    c.reset();
    if (!pager->begin_write()) return state.SkipWithError("begin_write failed");
    (void)pager->edit_page(page, [&](MutByteSpan b) -> Result<void> {
      // Commit number 23 writes the character '3'. One byte replaces another, so no cell moves and
      // a single page changes.
      b[at] = static_cast<std::uint8_t>('0' + commits % 10);
      return {};
    });
    if (!pager->commit()) return state.SkipWithError("commit failed");
    ++commits;
  }
  // File and directory syncs are added up and the starting total taken away. With 10,000 commits,
  // a growth of 20,000 would be reported as 2.
  state.counters["syncs_per_commit"] =
      static_cast<double>(*vfs->syncs + vfs->directory_syncs() - syncs_before) / static_cast<double>(commits);
  (void)pager->end_read();
  (void)pager->close();
}
// Argument 1 runs with the write-ahead log and 0 with the rollback journal. The fixed count makes
// both sides do the same number of commits on the same sequence of rows.
BENCHMARK(BM_OnePageCommitOurs)->Arg(1)->Arg(0)->Iterations(10000)->Unit(benchmark::kMicrosecond);

void BM_OnePageCommitSqlite(benchmark::State& state) {
  const bool wal = state.range(0) == 1;
  const std::string path = commit_file(wal ? "sqlite_wal.db" : "sqlite_delete.db", wal);
  sqlite3* db = nullptr;
  sqlite3_open(path.c_str(), &db);
  sqlite3_stmt* update = nullptr;
  // ?1 serves as both the row key and the base of the new text. For row 42 and ?2 = 3 the text is
  // 45 padded to 20 digits, so the row keeps its size.
  sqlite3_prepare_v2(db, "UPDATE t SET b = printf('%020d', ?1 + ?2) WHERE a = ?1", -1, &update, nullptr);
  std::mt19937_64 rng(2);
  std::int64_t commits = 0;
  for (auto _ : state) {
    sqlite3_bind_int64(update, 1, static_cast<std::int64_t>(rng() % 10000) + 1);
    sqlite3_bind_int64(update, 2, commits++ % 10);
    // No BEGIN is issued, so each step is a transaction of its own and includes the commit.
    sqlite3_step(update);
    sqlite3_reset(update);
  }
  sqlite3_finalize(update);
  sqlite3_close(db);
}
BENCHMARK(BM_OnePageCommitSqlite)->Arg(1)->Arg(0)->Iterations(10000)->Unit(benchmark::kMicrosecond);

#endif

}  // namespace
