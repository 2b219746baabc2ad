// The C interface of the shared library beside SQLite in the same run: a
// point query by INTEGER PRIMARY KEY over QV_BENCH_ROWS rows (default
// 100000), SQLite reusing its statement and preparing the literal text each
// time, the engine's own prepared statement, the C interface on a prepared
// handle (bind, execute, read, free) and on literal text; then rows out as
// JSON and parameter rows in from JSON, beside nlohmann-json's dump and parse
// of the same values. Files live in QV_BENCH_DIR (default /var/tmp).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>

#include <nlohmann/json.hpp>

#include "base/testing/sqlite_oracle.h"
#include "driver/wire.h"
#include "engine/connect.h"
#include "quorvandel.h"
#include "engine_side_by_side.h"

namespace {

using namespace qv;

std::int64_t rows_wanted() { return bench::rows_wanted(100000); }

std::string path_for(const std::string& name) {
  const char* env = std::getenv("QV_BENCH_DIR");
  const std::string dir = std::string(env ? env : "/var/tmp") + "/qv_driver_bench";
  std::filesystem::create_directories(dir);
  const std::string path = dir + "/" + name;
  std::filesystem::remove_all(path);
  for (const auto& entry : std::filesystem::directory_iterator(dir))
    if (entry.path().filename().string().starts_with(name)) std::filesystem::remove_all(entry.path());
  return path;
}

std::string fill_sql() {
  return "CREATE TABLE t(id INTEGER PRIMARY KEY, a TEXT, b REAL);"
         "INSERT INTO t SELECT value, 'alpha' || (value * 7919 % 1000003), value / 3.0 FROM generate_series(1, " +
         std::to_string(rows_wanted()) + ")";
}

std::int64_t next_key(std::mt19937_64& rng) { return static_cast<std::int64_t>(rng() % rows_wanted()) + 1; }

oracle::Database& sqlite_db() {
  static oracle::Database* db = [] {
    auto* d = new oracle::Database(path_for("point.db"));
    (void)d->execute("PRAGMA page_size=32768; PRAGMA journal_mode=WAL; PRAGMA cache_size=4096");
    (void)d->execute("BEGIN; " + fill_sql() + "; COMMIT");
    return d;
  }();
  return *db;
}

struct Capi {
  quorvandel_db* db = nullptr;
  quorvandel_conn* conn = nullptr;
};

Capi& capi() {
  static Capi* c = [] {
    auto* made = new Capi;
    if (quorvandel_open(path_for("point.qv").c_str(), QUORVANDEL_OPEN_CREATE, &made->db, nullptr) != 0 ||
        quorvandel_connect(made->db, &made->conn, nullptr) != 0 ||
        quorvandel_execute_batch(made->conn, fill_sql().c_str(), nullptr) != 0)
      std::abort();
    return made;
  }();
  return *c;
}

void BM_PointSqliteReused(benchmark::State& state) {
  oracle::Statement select = sqlite_db().prepare("SELECT a, b FROM t WHERE id = ?1");
  std::mt19937_64 rng(1);
  for (auto _ : state) {
    select.reset();
    select.bind(1, oracle::Cell::of_integer(next_key(rng)));
    benchmark::DoNotOptimize(select.next());
  }
}

void BM_PointSqlitePreparedEachTime(benchmark::State& state) {
  oracle::Database& db = sqlite_db();
  std::mt19937_64 rng(1);
  for (auto _ : state) {
    oracle::Statement select = db.prepare("SELECT a, b FROM t WHERE id = " + std::to_string(next_key(rng)));
    benchmark::DoNotOptimize(select.next());
  }
}

connect::Database& engine_db() {
  static connect::Database* db = [] {
    auto opened = connect::Database::open(path_for("engine.qv"), engine::OpenOptions{});
    if (!opened) std::abort();
    auto* d = new connect::Database(std::move(*opened));
    if (!d->connect().execute_batch(fill_sql())) std::abort();
    return d;
  }();
  return *db;
}

void BM_PointEngineStatement(benchmark::State& state) {
  connect::Connection c = engine_db().connect();
  auto select = c.prepare("SELECT a, b FROM t WHERE id = ?1");
  if (!select) std::abort();
  std::mt19937_64 rng(1);
  for (auto _ : state) {
    select->reset();
    (void)select->bind(1, Value::integer(next_key(rng)));
    benchmark::DoNotOptimize(select->step());
  }
}

// The engine preparing the literal text each time: what the C interface's
// roads cost below the driver.
void BM_PointEngineLiteral(benchmark::State& state) {
  connect::Connection c = engine_db().connect();
  std::mt19937_64 rng(1);
  for (auto _ : state) {
    auto select = c.prepare("SELECT a, b FROM t WHERE id = " + std::to_string(next_key(rng)));
    if (!select) std::abort();
    benchmark::DoNotOptimize(select->step());
  }
}

void BM_PointCapiHandle(benchmark::State& state) {
  Capi& c = capi();
  quorvandel_stmt* stmt = nullptr;
  if (quorvandel_prepare(c.conn, "SELECT a, b FROM t WHERE id = ?1", &stmt, nullptr) != 0) std::abort();
  std::mt19937_64 rng(1);
  for (auto _ : state) {
    quorvandel_rows* rows = nullptr;
    quorvandel_bind_int(stmt, 1, next_key(rng));
    if (quorvandel_stmt_execute(stmt, 1, &rows, nullptr) != 0) std::abort();
    benchmark::DoNotOptimize(quorvandel_value_int(rows, 0, 1));
    quorvandel_rows_free(rows);
  }
  quorvandel_stmt_free(stmt);
}

void BM_PointCapiLiteral(benchmark::State& state) {
  Capi& c = capi();
  std::mt19937_64 rng(1);
  for (auto _ : state) {
    quorvandel_rows* rows = nullptr;
    const std::string sql = "SELECT a, b FROM t WHERE id = " + std::to_string(next_key(rng));
    if (quorvandel_execute(c.conn, sql.c_str(), 1, &rows, nullptr) != 0) std::abort();
    benchmark::DoNotOptimize(quorvandel_value_int(rows, 0, 1));
    quorvandel_rows_free(rows);
  }
}

BENCHMARK(BM_PointSqliteReused);
BENCHMARK(BM_PointSqlitePreparedEachTime);
BENCHMARK(BM_PointEngineStatement);
BENCHMARK(BM_PointEngineLiteral);
BENCHMARK(BM_PointCapiHandle);
BENCHMARK(BM_PointCapiLiteral);

// The whole table as rows of driver values, and the same values as JSON.
const driver::rows::Rows& table_rows() {
  static const driver::rows::Rows* rows = [] {
    auto* r = new driver::rows::Rows;
    r->columns = {{"id", ""}, {"a", ""}, {"b", ""}};
    for (std::int64_t i = 1; i <= rows_wanted(); ++i)
      r->rows.push_back({driver::value::Value::integer(i),
                         driver::value::Value::text("alpha" + std::to_string(i * 7919 % 1000003)),
                         driver::value::Value::real(static_cast<double>(i) / 3)});
    r->total = r->rows.size();
    r->tag = "SELECT " + std::to_string(r->total);
    return r;
  }();
  return *rows;
}

nlohmann::json table_json() {
  nlohmann::json rows = nlohmann::json::array();
  for (const auto& row : table_rows().rows)
    rows.push_back({row[0].as_integer(), row[1].bytes(), row[2].as_real()});
  return rows;
}

std::string param_text() {
  std::string out = "[";
  for (const auto& row : table_rows().rows) {
    if (out.size() > 1) out += ',';
    out += '[';
    for (std::size_t c = 0; c < row.size(); ++c) {
      if (c) out += ',';
      driver::wire::value_into(out, row[c]);
    }
    out += ']';
  }
  return out + "]";
}

void BM_RowsToJson(benchmark::State& state) {
  const driver::rows::Rows& rows = table_rows();
  std::size_t bytes = 0;
  for (auto _ : state) {
    const std::string text = driver::wire::rows_to_json(rows);
    bytes += text.size();
    benchmark::DoNotOptimize(text.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}

void BM_RowsNlohmannDump(benchmark::State& state) {
  const nlohmann::json rows = table_json();
  std::size_t bytes = 0;
  for (auto _ : state) {
    const std::string text = rows.dump();
    bytes += text.size();
    benchmark::DoNotOptimize(text.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}

void BM_ParamRowsFromJson(benchmark::State& state) {
  const std::string text = param_text();
  for (auto _ : state) benchmark::DoNotOptimize(driver::wire::param_rows_from_json(text));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void BM_ParamRowsNlohmannParse(benchmark::State& state) {
  const std::string text = param_text();
  for (auto _ : state) benchmark::DoNotOptimize(nlohmann::json::parse(text));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

BENCHMARK(BM_RowsToJson)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RowsNlohmannDump)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParamRowsFromJson)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParamRowsNlohmannParse)->Unit(benchmark::kMillisecond);

}  // namespace
