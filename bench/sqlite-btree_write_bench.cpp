// The SQLite-format B-tree writer beside SQLite 3.53.2, same page size
// (4096) and no journal on either side, each in one transaction on a new
// file: 1M sequential and 1M random rowid inserts of 100-byte rows, an index
// built in bulk against CREATE INDEX on that table, and a delete of every
// third row. QV_BENCH_ROWS changes the row count.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <numeric>
#include <random>

#include "sqlite-btree/build_index.h"
#include "sqlite-btree/mutate.h"
#include "sqlite-btree/pager.h"
#include "sqlite-btree/trees.h"
#include "value/record.h"
#include "vfs/os.h"

#if QV_HAVE_SQLITE_ORACLE
#include <sqlite3.h>
#endif

namespace {

using namespace qv;
using namespace qv::sqlite;

// Fills a table with the same rows through the project's own pager and, where
// QV_HAVE_SQLITE_ORACLE is set, through SQLite, and times inserts, an index build and deletes on
// both. order() supplies the row ids, and ours_with_rows and sqlite_with_rows do the filling. Both
// fill functions return with the write transaction still open, so the benchmark that called them
// must commit. Key formula, text length, page size and cache size have to stay equal on the two
// sides for the times to be comparable.
std::int64_t rows() {
  const char* env = std::getenv("QV_BENCH_ROWS");
  // Text that does not start with a number parses as 0, which gives a run over an empty table.
  return env ? std::atoll(env) : 1000000;
}

std::string fresh(const char* name) {
  const std::string dir = "/tmp/qv_sqlite_write_bench";
  std::filesystem::create_directories(dir);
  const std::string path = dir + "/" + name;
  std::filesystem::remove(path);
  // A rollback journal left beside a deleted database could be taken for one belonging to the new
  // file of the same name, so it goes as well.
  std::filesystem::remove(path + "-journal");
  return path;
}

// Row i: an integer key that is not in rowid order and 90 bytes of text.
ByteVec row(std::int64_t i) {
  static const std::string text(90, 'x');
  // Row 1 gets key 7919, row 126 gets 997794 and row 127 wraps round to 5710. As 1000003 is prime,
  // keys do not repeat until the row count passes 1,000,002.
  return *record::encode_record(std::vector<Value>{Value::integer((i * 7919) % 1000003), Value::borrowed_text(text)},
                                TextEncoding::Utf8, 4);
}

std::vector<std::int64_t> order(bool random) {
  std::vector<std::int64_t> ids(static_cast<std::size_t>(rows()));
  std::iota(ids.begin(), ids.end(), std::int64_t{1});
  // The fixed seed gives both sides the same shuffled order, and gives it again in later runs.
  if (random) std::shuffle(ids.begin(), ids.end(), std::mt19937_64(42));
  return ids;
}

struct Ours {
  // Ours owns the pager with its open transaction. table is the number create_table returned,
  // which the later mutate calls need together with that pager.
  std::unique_ptr<Pager> pager;
  std::uint32_t table = 0;
};

Ours ours_with_rows(const std::string& path, const std::vector<std::int64_t>& ids) {
  Ours o;
  PagerOptions options;
  // 256 << 20 is 268,435,456, the number of bytes that cache_size=-262144 gives SQLite below.
  // Change the two together.
  options.cache_budget = std::uint64_t{256} << 20;
  o.pager = std::move(*Pager::create(OsVfs::create(), DbPath::from(path), options, 4096, 0, TextEncoding::Utf8,
                                     VacuumMode::None));
  (void)o.pager->begin_write();
  o.table = *mutate::create_table(*o.pager);
  for (const std::int64_t id : ids) (void)mutate::insert_row(*o.pager, o.table, id, row(id));
  return o;
}

void BM_InsertsOurs(benchmark::State& state) {
  const auto ids = order(state.range(0) != 0);
  for (auto _ : state) {
    // Removing the old file, creating the new one and encoding the rows all fall inside the
    // measured time, as the matching steps do in BM_InsertsSqlite.
    const std::string path = fresh("ours.db");
    Ours o = ours_with_rows(path, ids);
    if (!o.pager->commit()) state.SkipWithError("commit failed");
  }
  state.SetItemsProcessed(state.iterations() * rows());
}
// Argument 0 inserts in rowid order and 1 in shuffled order. An iteration loads the whole table,
// so the count is fixed at one.
BENCHMARK(BM_InsertsOurs)->ArgName("random")->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_BuildIndexOurs(benchmark::State& state) {
  for (auto _ : state) {
    // Filling the table is left out of the time, but it is not committed. The timed commit below
    // therefore covers the table as well as the index.
    state.PauseTiming();
    Ours o = ours_with_rows(fresh("ours_index.db"), order(false));
    state.ResumeTiming();
    const std::uint32_t index = *mutate::create_index(*o.pager);
    // Column 0 of the record, the scattered integer key, is the one indexed, which matches CREATE
    // INDEX i ON t(a) on the SQLite side.
    if (!mutate::build_index(*o.pager, o.table, index, {{0}, KeyInfo::binary(1), std::nullopt, {}, std::nullopt})) {
      state.SkipWithError("build failed");
    }
    if (!o.pager->commit()) state.SkipWithError("commit failed");
  }
  state.SetItemsProcessed(state.iterations() * rows());
}
BENCHMARK(BM_BuildIndexOurs)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_DeleteEveryThirdOurs(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    Ours o = ours_with_rows(fresh("ours_delete.db"), order(false));
    state.ResumeTiming();
    for (std::int64_t id = 3; id <= rows(); id += 3) (void)mutate::delete_row(*o.pager, o.table, id);
    if (!o.pager->commit()) state.SkipWithError("commit failed");
  }
  // Integer division matches the loop: with 10 rows, ids 3, 6 and 9 are deleted and 10 / 3 is 3.
  state.SetItemsProcessed(state.iterations() * (rows() / 3));
}
BENCHMARK(BM_DeleteEveryThirdOurs)->Iterations(1)->Unit(benchmark::kMillisecond);

#if QV_HAVE_SQLITE_ORACLE
// Returns a connection with BEGIN in force. The caller has to run COMMIT and close it.
sqlite3* sqlite_with_rows(const std::string& path, const std::vector<std::int64_t>& ids) {
  sqlite3* db = nullptr;
  sqlite3_open(path.c_str(), &db);
  // The order matters: page_size has to be set before the first table is written, and journal_mode
  // cannot be switched once a transaction is open, so BEGIN comes last. A negative cache_size is
  // counted in KiB.
  sqlite3_exec(db,
               "PRAGMA page_size=4096; PRAGMA journal_mode=OFF; PRAGMA cache_size=-262144;"
               "CREATE TABLE t(a INTEGER, b TEXT); BEGIN;",
               nullptr, nullptr, nullptr);
  sqlite3_stmt* insert = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO t(rowid, a, b) VALUES (?1, ?2, ?3)", -1, &insert, nullptr);
  static const std::string text(90, 'x');
  for (const std::int64_t id : ids) {
    sqlite3_bind_int64(insert, 1, id);
    sqlite3_bind_int64(insert, 2, (id * 7919) % 1000003);
    // SQLITE_STATIC makes SQLite keep the pointer instead of copying the text, which works because
    // text is static and never changes.
    sqlite3_bind_text(insert, 3, text.data(), static_cast<int>(text.size()), SQLITE_STATIC);
    sqlite3_step(insert);
    // A statement that has been stepped must be reset before new values can be bound to it.
    sqlite3_reset(insert);
  }
  // sqlite3_close refuses to close a connection that still has live statements, so the statement
  // is finalized before the handle is returned.
  sqlite3_finalize(insert);
  return db;
}

void BM_InsertsSqlite(benchmark::State& state) {
  const auto ids = order(state.range(0) != 0);
  for (auto _ : state) {
    sqlite3* db = sqlite_with_rows(fresh("sqlite.db"), ids);
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_close(db);
  }
  state.SetItemsProcessed(state.iterations() * rows());
}
BENCHMARK(BM_InsertsSqlite)->ArgName("random")->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_CreateIndexSqlite(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    sqlite3* db = sqlite_with_rows(fresh("sqlite_index.db"), order(false));
    state.ResumeTiming();
    // The COMMIT is timed with the index build and also ends the transaction that holds the
    // inserted rows, just as in BM_BuildIndexOurs.
    sqlite3_exec(db, "CREATE INDEX i ON t(a); COMMIT;", nullptr, nullptr, nullptr);
    sqlite3_close(db);
  }
  state.SetItemsProcessed(state.iterations() * rows());
}
BENCHMARK(BM_CreateIndexSqlite)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_DeleteEveryThirdSqlite(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    sqlite3* db = sqlite_with_rows(fresh("sqlite_delete.db"), order(false));
    state.ResumeTiming();
    sqlite3_stmt* del = nullptr;
    // Prepared once inside the timed part. The loop then just binds, steps and resets, so the SQL
    // is not parsed again for every row.
    sqlite3_prepare_v2(db, "DELETE FROM t WHERE rowid = ?1", -1, &del, nullptr);
    for (std::int64_t id = 3; id <= rows(); id += 3) {
      sqlite3_bind_int64(del, 1, id);
      sqlite3_step(del);
      sqlite3_reset(del);
    }
    sqlite3_finalize(del);
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_close(db);
  }
  state.SetItemsProcessed(state.iterations() * (rows() / 3));
}
BENCHMARK(BM_DeleteEveryThirdSqlite)->Iterations(1)->Unit(benchmark::kMillisecond);
#endif

}  // namespace
