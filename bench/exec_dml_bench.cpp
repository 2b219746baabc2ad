// Writes through the executor's write entries (the test engine over real
// trees on a memory file system, no syncs) beside SQLite in memory, each in
// one transaction over the same rows, statements prepared once: a bulk
// INSERT (bulk road, row road, SQLite's prepared loop), cached one-row
// INSERTs, an UPDATE and a DELETE of a tenth of the table by key range, and
// one-row UPDATEs by random key. QV_BENCH_ROWS sets the table size
// (default 200000).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>
#include <random>
#include <string>

#include "base/testing/sqlite_oracle.h"
#include "exec/write/cached_insert.h"
#include "exec/write/keys.h"
#include "exec/write/prepared_update.h"
#include "exec/write/write.h"
#include "exec/testing/dml_harness.h"

namespace {

using namespace qv;
using tree::OwnedDatum;
using tree::OwnedRow;

const std::string kCreate = "CREATE TABLE t(id INTEGER PRIMARY KEY, a INTEGER, b TEXT)";

// The size has to be at least 10 for the benchmarks to mean anything: the range updates and
// deletes touch n / 10 rows, and the one-row updates take a remainder by n. Text that is not a
// number reads as 0.
std::int64_t rows_wanted() {
  const char* env = std::getenv("QV_BENCH_ROWS");
  return env ? std::strtoll(env, nullptr, 10) : 200000;
}

// The column a is i * 7 % 1000, so row 143 holds 1 (1001 % 1000) and b holds 'v143'. The SQLite
// load and the cached inserts repeat this formula, and all three have to agree for the tables to
// be equal.
std::vector<OwnedRow> source_rows(std::int64_t n) {
  std::vector<OwnedRow> rows;
  rows.reserve(static_cast<std::size_t>(n));
  for (std::int64_t i = 1; i <= n; ++i)
    rows.push_back({OwnedDatum::integer(i), OwnedDatum::integer(i * 7 % 1000), OwnedDatum::text("v" + std::to_string(i))});
  return rows;
}

// The statement is bound for its target table and three columns; the rows stored are those of
// source_rows, not the constants 1, 2, 3.
std::unique_ptr<exec::testing::DmlHarness> loaded(std::int64_t n) {
  auto h = std::make_unique<exec::testing::DmlHarness>(std::vector<std::string>{kCreate});
  auto bound = h->bind("INSERT INTO t SELECT 1, 2, 3");
  std::optional<std::vector<OwnedRow>> rows = source_rows(n);
  (void)h->bulk_insert(*bound->insert(), rows);
  return h;
}

std::unique_ptr<oracle::Database> sqlite_loaded(std::int64_t n) {
  auto db = std::make_unique<oracle::Database>();
  (void)db->execute(kCreate);
  (void)db->execute("BEGIN");
  // Prepared after the CREATE, since SQLite resolves the table when it prepares.
  oracle::Statement insert = db->prepare("INSERT INTO t VALUES(?1, ?2, ?3)");
  for (std::int64_t i = 1; i <= n; ++i) {
    const std::vector<oracle::Cell> cells{oracle::Cell::of_integer(i), oracle::Cell::of_integer(i * 7 % 1000),
                                          oracle::Cell::of_text("v" + std::to_string(i))};
    insert.bind_all(cells);
    (void)insert.rest();
    // SQLite refuses new bindings on a statement that has been stepped and not reset, so the reset
    // precedes the next row's bind_all.
    insert.reset();
  }
  (void)db->execute("COMMIT");
  return db;
}

// Each iteration times the whole of loaded(): the harness, the binding, the making of the source
// rows and the load. The row road and the SQLite loop below likewise create their table and make
// their values under the clock.
void BM_BulkInsertOurs(benchmark::State& state) {
  const std::int64_t n = rows_wanted();
  for (auto _ : state) benchmark::DoNotOptimize(loaded(n));
  state.SetItemsProcessed(state.iterations() * n);
}

void BM_RowInsertOurs(benchmark::State& state) {
  const std::int64_t n = rows_wanted();
  for (auto _ : state) {
    exec::testing::DmlHarness h({kCreate});
    auto bound = h.bind("INSERT INTO t SELECT 1, 2, 3");
    // Takes the same rows as loaded() but through insert() instead of bulk_insert(), which sets
    // the two roads side by side.
    auto done = exec::dml::insert::insert(*bound->insert(), h, h.params(), source_rows(n));
    benchmark::DoNotOptimize(done);
  }
  state.SetItemsProcessed(state.iterations() * n);
}

void BM_PreparedInsertLoopSqlite(benchmark::State& state) {
  const std::int64_t n = rows_wanted();
  for (auto _ : state) benchmark::DoNotOptimize(sqlite_loaded(n));
  state.SetItemsProcessed(state.iterations() * n);
}

void BM_CachedOneRowInsertsOurs(benchmark::State& state) {
  const std::int64_t n = rows_wanted();
  for (auto _ : state) {
    // A new harness per iteration gives an empty table, so ids 1 to n do not collide with those of
    // the iteration before.
    exec::testing::DmlHarness h({kCreate});
    auto bound = h.bind("INSERT INTO t VALUES(?1, ?2, ?3)");
    // One cell serves all n calls for the same bound statement. It is made together with the
    // harness, so nothing kept in it is carried over to the next iteration's table.
    exec::dml::insert::cached::CacheCell cell;
    for (std::int64_t i = 1; i <= n; ++i) {
      h.params().set(1, Value::integer(i));
      h.params().set(2, Value::integer(i * 7 % 1000));
      h.params().set(3, *Value::owned_text("v" + std::to_string(i)));
      auto done = exec::dml::insert::cached::insert_cached(*bound->insert(), h, h.params(), std::nullopt, cell);
      benchmark::DoNotOptimize(done);
    }
  }
  state.SetItemsProcessed(state.iterations() * n);
}

// The range is half-open and ascending: from 66666 with a count of 20000 it gives 66666 to 86665,
// matching the id >= and id < bounds in the SQLite statements.
std::vector<OwnedRow> key_range(std::int64_t from, std::int64_t count) {
  std::vector<OwnedRow> keys;
  for (std::int64_t i = from; i < from + count; ++i) keys.push_back({OwnedDatum::integer(i)});
  return keys;
}

void BM_UpdateTenthOurs(benchmark::State& state) {
  const std::int64_t n = rows_wanted();
  auto h = loaded(n);
  // The WHERE here does not pick the rows; the keys passed to update_cached do. With 200000 rows
  // these are the 20000 ids from 66666, listed before the clock starts, whereas SQLite finds its
  // range within the timed statement.
  auto bound = h->bind("UPDATE t SET a = a + 1 WHERE id BETWEEN 1 AND 2");
  exec::dml::update::PreparedSlot slot;
  const std::vector<OwnedRow> keys = key_range(n / 3, n / 10);
  // Repeating the update needs no reload: a grows by one each time, while the keys and the number
  // of rows stay the same.
  for (auto _ : state) benchmark::DoNotOptimize(exec::dml::update::update_cached(*bound->update(), *h, h->params(), keys, slot));
  state.SetItemsProcessed(state.iterations() * (n / 10));
}

void BM_UpdateTenthSqlite(benchmark::State& state) {
  const std::int64_t n = rows_wanted();
  auto db = sqlite_loaded(n);
  const std::string sql = "UPDATE t SET a = a + 1 WHERE id >= " + std::to_string(n / 3) + " AND id < " +
                          std::to_string(n / 3 + n / 10);
  oracle::Statement update = db->prepare(sql);
  (void)db->execute("BEGIN");
  for (auto _ : state) {
    (void)update.rest();
    update.reset();
  }
  (void)db->execute("COMMIT");
  state.SetItemsProcessed(state.iterations() * (n / 10));
}

void BM_OneRowUpdatesOurs(benchmark::State& state) {
  const std::int64_t n = rows_wanted();
  auto h = loaded(n);
  auto bound = h->bind("UPDATE t SET b = 'changed' WHERE id = 1");
  exec::dml::update::PreparedSlot slot;
  // The same seed as on SQLite's side, so both update the same sequence of ids.
  std::mt19937_64 rng(3);
  for (auto _ : state) {
    // The remainder is 0 to n - 1, and adding 1 turns it into an id from 1 to n, so the key is
    // present in the table.
    const std::vector<OwnedRow> keys = {{OwnedDatum::integer(static_cast<std::int64_t>(rng() % n) + 1)}};
    benchmark::DoNotOptimize(exec::dml::update::update_cached(*bound->update(), *h, h->params(), keys, slot));
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_OneRowUpdatesSqlite(benchmark::State& state) {
  const std::int64_t n = rows_wanted();
  auto db = sqlite_loaded(n);
  oracle::Statement update = db->prepare("UPDATE t SET b = 'changed' WHERE id = ?1");
  std::mt19937_64 rng(3);
  (void)db->execute("BEGIN");
  for (auto _ : state) {
    update.bind(1, oracle::Cell::of_integer(static_cast<std::int64_t>(rng() % n) + 1));
    (void)update.rest();
    update.reset();
  }
  (void)db->execute("COMMIT");
  state.SetItemsProcessed(state.iterations());
}

void BM_DeleteTenthOurs(benchmark::State& state) {
  const std::int64_t n = rows_wanted();
  for (auto _ : state) {
    // A delete uses up its rows, so the table is loaded again for each iteration, with the clock
    // paused for the load, the binding and the list of keys.
    state.PauseTiming();
    auto h = loaded(n);
    auto bound = h->bind("DELETE FROM t WHERE id = 1");
    const std::vector<OwnedRow> keys = key_range(n / 3, n / 10);
    state.ResumeTiming();
    benchmark::DoNotOptimize(exec::dml::deletion::delete_rows(*bound->del(), *h, h->params(), keys));
  }
  state.SetItemsProcessed(state.iterations() * (n / 10));
}

void BM_DeleteTenthSqlite(benchmark::State& state) {
  const std::int64_t n = rows_wanted();
  for (auto _ : state) {
    state.PauseTiming();
    auto db = sqlite_loaded(n);
    const std::string sql = "DELETE FROM t WHERE id >= " + std::to_string(n / 3) + " AND id < " +
                            std::to_string(n / 3 + n / 10);
    // The statement text is parsed under the clock and, with no BEGIN before it, runs as a
    // transaction of its own.
    state.ResumeTiming();
    (void)db->execute(sql);
  }
  state.SetItemsProcessed(state.iterations() * (n / 10));
}

BENCHMARK(BM_BulkInsertOurs)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RowInsertOurs)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PreparedInsertLoopSqlite)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CachedOneRowInsertsOurs)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UpdateTenthOurs)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UpdateTenthSqlite)->Unit(benchmark::kMillisecond);
// One row per iteration, so this pair keeps the library's default unit of nanoseconds.
BENCHMARK(BM_OneRowUpdatesOurs);
BENCHMARK(BM_OneRowUpdatesSqlite);
BENCHMARK(BM_DeleteTenthOurs)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DeleteTenthSqlite)->Unit(benchmark::kMillisecond);

}  // namespace

// Stands outside the unnamed namespace because the main it defines has to be the global one.
BENCHMARK_MAIN();
