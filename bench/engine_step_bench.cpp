// Stepping through a long result and loading many rows through one prepared
// INSERT, this engine beside SQLite in the same run, both on files in one
// directory (QV_BENCH_DIR, default /var/tmp): a table of an integer key and
// a text of QV_BENCH_ROWS rows (default 1000000) read back row by row through
// the public statement interface, every value read; and the same rows
// inserted inside one transaction, by this engine in one pass over all the
// parameter rows (run_rows_at_once) and one bound row at a time, by SQLite
// one bound row at a time.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "base/testing/sqlite_oracle.h"
#include "engine/connect.h"
#include "engine_side_by_side.h"

namespace {

using namespace qv;

const char* kCreate = "CREATE TABLE t(id INTEGER PRIMARY KEY, a TEXT)";
const char* kFill =
    "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ?1) "
    "INSERT INTO t SELECT i, 'row ' || i FROM n";

std::int64_t rows_wanted() { return bench::rows_wanted(1000000); }

std::string path_for(const std::string& name) { return bench::fresh_path("qv_step_bench_", name); }

connect::Database ours_filled(const std::string& name) {
  auto db = connect::Database::open(path_for(name + ".tvb"));
  if (!db) std::abort();
  connect::Connection c = db->connect();
  (void)c.execute_batch(kCreate);
  (void)c.query_with(kFill, {Value::integer(rows_wanted())});
  return std::move(*db);
}

std::unique_ptr<oracle::Database> sqlite_filled(const std::string& name) {
  auto db = std::make_unique<oracle::Database>(path_for(name + ".db"));
  (void)db->execute("PRAGMA journal_mode=WAL");
  (void)db->execute(kCreate);
  oracle::Statement fill = db->prepare(kFill);
  fill.bind(1, oracle::Cell::of_integer(rows_wanted()));
  (void)fill.rest();
  return db;
}

void BM_StepOurs(benchmark::State& state) {
  static connect::Database* db = new connect::Database(ours_filled("step"));
  connect::Connection c = db->connect();
  for (auto _ : state) {
    auto s = c.prepare("SELECT id, a FROM t");
    std::int64_t sum = 0;
    while (*s->step()) {
      sum += s->column(0)->as_integer();
      benchmark::DoNotOptimize(s->column(1));
    }
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * rows_wanted());
}
void BM_StepSqlite(benchmark::State& state) {
  static oracle::Database* db = sqlite_filled("step").release();
  for (auto _ : state) {
    oracle::Statement s = db->prepare("SELECT id, a FROM t");
    std::size_t rows = 0;
    while (std::optional<oracle::Row> row = s.next()) {
      benchmark::DoNotOptimize(row);
      ++rows;
    }
    benchmark::DoNotOptimize(rows);
  }
  state.SetItemsProcessed(state.iterations() * rows_wanted());
}

// A fresh file with the empty table, a transaction begun on it and the
// INSERT prepared; built in place, never moved (the connection and the
// statement keep pointers to what comes before them).
struct InsertRun {
  InsertRun() : database(opened(path_for("insert.tvb"))), connection(database.connect()), insert(begun(connection)) {}

  static connect::Database opened(const std::string& path) {
    auto db = connect::Database::open(path);
    if (!db) std::abort();
    return std::move(*db);
  }
  static Result<connect::Statement> begun(connect::Connection& c) {
    (void)c.execute_batch(kCreate);
    (void)c.execute_batch("BEGIN");
    return c.prepare("INSERT INTO t VALUES (?1, ?2)");
  }

  connect::Database database;
  connect::Connection connection;
  Result<connect::Statement> insert;
};

void BM_InsertAtOnceOurs(benchmark::State& state) {
  const std::int64_t n = rows_wanted();
  for (auto _ : state) {
    InsertRun run;
    auto& insert = run.insert;
    std::vector<std::vector<Value>> rows;
    rows.reserve(static_cast<std::size_t>(n));
    for (std::int64_t i = 1; i <= n; ++i) rows.push_back({Value::integer(i), *Value::owned_text("row " + std::to_string(i))});
    auto ran = insert->run_rows_at_once(std::move(rows));
    if (!ran || !ran->has_value()) state.SkipWithError("the rows did not run at once");
    (void)run.connection.execute_batch("COMMIT");
  }
  state.SetItemsProcessed(state.iterations() * n);
}
// The same rows through the same statement stepped once per row, beside the pass over all of them.
void BM_InsertOneByOneOurs(benchmark::State& state) {
  const std::int64_t n = rows_wanted();
  for (auto _ : state) {
    InsertRun run;
    auto& insert = run.insert;
    for (std::int64_t i = 1; i <= n; ++i) {
      (void)insert->bind(1, Value::integer(i));
      (void)insert->bind(2, *Value::owned_text("row " + std::to_string(i)));
      (void)insert->step();
    }
    (void)run.connection.execute_batch("COMMIT");
  }
  state.SetItemsProcessed(state.iterations() * n);
}
void BM_InsertAtOnceSqlite(benchmark::State& state) {
  const std::int64_t n = rows_wanted();
  for (auto _ : state) {
    oracle::Database db(path_for("insert.db"));
    (void)db.execute("PRAGMA journal_mode=WAL");
    (void)db.execute(kCreate);
    (void)db.execute("BEGIN");
    oracle::Statement insert = db.prepare("INSERT INTO t VALUES (?1, ?2)");
    for (std::int64_t i = 1; i <= n; ++i) {
      const std::vector<oracle::Cell> cells{oracle::Cell::of_integer(i), oracle::Cell::of_text("row " + std::to_string(i))};
      insert.bind_all(cells);
      (void)insert.rest();
      insert.reset();
    }
    (void)db.execute("COMMIT");
  }
  state.SetItemsProcessed(state.iterations() * n);
}

}  // namespace

BENCHMARK(BM_StepOurs)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StepSqlite)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_InsertAtOnceOurs)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_InsertOneByOneOurs)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_InsertAtOnceSqlite)->Unit(benchmark::kMillisecond)->Iterations(1);
