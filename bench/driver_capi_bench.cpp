// The C interface of the shared library beside SQLite in the same run: a
// point query by INTEGER PRIMARY KEY over QV_BENCH_ROWS rows (default
// 100000), SQLite reusing its statement and preparing the literal text each
// time, the engine's own prepared statement, the C interface on a prepared
// handle (bind, execute, read, free) and on literal text; then rows out as
// JSON and parameter rows in from JSON, beside nlohmann-json's dump and parse
// of the same values. Files live in QV_BENCH_DIR (default /var/tmp).
//
// Then the everyday road, each shape timed as the minimum of three rounds in
// one run beside SQLite (WAL, synchronous NORMAL, a 32 MiB cache, the same
// settings asked of this engine) and printed as a table with the ratio of
// times, ours over SQLite: INSERTs in one transaction through one prepared
// statement and through one execute_many, autocommit INSERTs prepared and as
// literal text, point SELECTs by rowid and by a secondary index (file and
// :memory:) and 1,000 rows by an index range, over QV_ROAD_ROWS rows
// (default 1000000). SQLite's rows are read into the oracle's cells, which
// costs it more than a bare step loop. The read rows also run by themselves
// (BM_ReadRoad), ours reading every value of its rows.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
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

// ---- the everyday road

std::int64_t road_rows() {
  const char* env = std::getenv("QV_ROAD_ROWS");
  return env ? std::strtoll(env, nullptr, 10) : 1000000;
}

const char* kRoadSettings = "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; PRAGMA cache_size=-32768";
const char* kRoadTable = "CREATE TABLE r(id INTEGER PRIMARY KEY, k INTEGER, a TEXT); CREATE INDEX rk ON r(k)";

// The table filled: k a permutation of the keys, so that k = ?1 finds one
// row and a range of 1,000 keys 1,000 rows. SQLite's build has no
// generate_series: its rows come from a recursive common table expression.
std::string road_fill(bool for_sqlite) {
  const std::string n = std::to_string(road_rows());
  const std::string with =
      for_sqlite ? "WITH RECURSIVE s(value) AS (SELECT 1 UNION ALL SELECT value + 1 FROM s WHERE value < " + n + ") "
                 : std::string();
  const std::string from = for_sqlite ? std::string("s") : "generate_series(1, " + n + ")";
  return std::string(kRoadTable) + "; " + with + "INSERT INTO r SELECT value, value * 7 % " + n +
         ", 'alpha' || value FROM " + from;
}

// Seconds of the fastest of three rounds; each op count comes back through `ops`.
double fastest(const std::function<void()>& round) {
  double best = 1e300;
  for (int i = 0; i < 3; ++i) {
    const auto start = std::chrono::steady_clock::now();
    round();
    best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  return best;
}

struct RoadSide {
  oracle::Database* sqlite = nullptr;
  quorvandel_db* db = nullptr;
  quorvandel_conn* conn = nullptr;
};

RoadSide road_side(bool in_memory, const std::string& name, bool filled) {
  RoadSide side;
  side.sqlite = new oracle::Database(in_memory ? ":memory:" : path_for(name + ".db"));
  (void)side.sqlite->execute(kRoadSettings);
  const std::string path = in_memory ? std::string(":memory:") : path_for(name + ".qv");
  quorvandel_error* refused = nullptr;
  if (quorvandel_open(path.c_str(), QUORVANDEL_OPEN_CREATE, &side.db, &refused) != 0 ||
      quorvandel_connect(side.db, &side.conn, &refused) != 0) {
    std::fprintf(stderr, "%s: %s\n", path.c_str(), refused ? quorvandel_error_message(refused) : "");
    std::abort();
  }
  quorvandel_error* ignored = nullptr;
  if (quorvandel_execute_batch(side.conn, "PRAGMA synchronous=NORMAL; PRAGMA cache_size=-32768", &ignored) != 0)
    quorvandel_error_free(ignored);
  const std::string fill = filled ? road_fill(false) : std::string(kRoadTable);
  const std::string sqlite_fill = filled ? road_fill(true) : std::string(kRoadTable);
  if (const oracle::Status made = side.sqlite->execute("BEGIN; " + sqlite_fill + "; COMMIT"); !made.ok()) {
    std::fprintf(stderr, "SQLite: %s\n", made.message.c_str());
    std::abort();
  }
  if (quorvandel_execute_batch(side.conn, fill.c_str(), &refused) != 0) {
    std::fprintf(stderr, "%s: %s\n", path.c_str(), quorvandel_error_message(refused));
    std::abort();
  }
  return side;
}

void road_close(RoadSide& side) {
  delete side.sqlite;
  quorvandel_conn_free(side.conn);
  (void)quorvandel_close(side.db, nullptr);
}

void capi_batch(quorvandel_conn* conn, const char* sql) {
  if (quorvandel_execute_batch(conn, sql, nullptr) != 0) std::abort();
}

void capi_run(quorvandel_stmt* stmt) {
  quorvandel_rows* rows = nullptr;
  if (quorvandel_stmt_execute(stmt, UINT64_MAX, &rows, nullptr) != 0) std::abort();
  benchmark::DoNotOptimize(quorvandel_rows_count(rows));
  quorvandel_rows_free(rows);
}

void sqlite_run(oracle::Statement& stmt) {
  stmt.reset();
  while (auto row = stmt.next()) benchmark::DoNotOptimize(row->size());
}

struct RoadLine {
  std::string shape;
  double ops = 0;
  double sqlite_s = 0;
  double ours_s = 0;
};

void print_road(const std::vector<RoadLine>& lines) {
  std::printf("\n%-58s %12s %12s %8s\n", "shape", "SQLite us/op", "ours us/op", "ratio");
  for (const RoadLine& l : lines)
    std::printf("%-58s %12.2f %12.2f %8.2f\n", l.shape.c_str(), l.sqlite_s * 1e6 / l.ops, l.ours_s * 1e6 / l.ops,
                l.ours_s / l.sqlite_s);
  std::fflush(stdout);
}

// SQLite's three rounds of `n` INSERTs through one prepared statement, keys going on from 1.
double sqlite_inserts(oracle::Database& db, std::int64_t n, bool one_transaction) {
  std::int64_t next = 1;
  oracle::Statement mine = db.prepare("INSERT INTO r VALUES (?1, ?2, ?3)");
  return fastest([&] {
    if (one_transaction) (void)db.execute("BEGIN");
    for (std::int64_t i = 0; i < n; ++i, ++next) {
      mine.reset();
      mine.bind(1, oracle::Cell::of_integer(next)).bind(2, oracle::Cell::of_integer(next % 1000));
      mine.bind(3, oracle::Cell::of_text("alpha"));
      (void)mine.next();
    }
    if (one_transaction) (void)db.execute("COMMIT");
  });
}

// A road of INSERTs of `n` rows into r: both sides open, SQLite's time taken
// (in one transaction or each its own), and this side's INSERT prepared.
struct InsertRoad {
  RoadSide side;
  RoadLine line;
  quorvandel_stmt* ours = nullptr;
};

InsertRoad insert_road(const std::string& file, std::string shape, std::int64_t n, bool one_transaction) {
  InsertRoad road{road_side(false, file, false), RoadLine{std::move(shape), static_cast<double>(n)}};
  road.line.sqlite_s = sqlite_inserts(*road.side.sqlite, n, one_transaction);
  if (quorvandel_prepare(road.side.conn, "INSERT INTO r VALUES (?1, ?2, ?3)", &road.ours, nullptr) != 0) std::abort();
  return road;
}

RoadLine finish_road(InsertRoad& road) {
  quorvandel_stmt_free(road.ours);
  road_close(road.side);
  return road.line;
}

// One round of `n` INSERTs through the prepared statement, keys going on
// from `next`. Kept out of line so that callgrind's --toggle-collect can name it.
[[gnu::noinline]] void our_insert_round(quorvandel_stmt* insert, std::int64_t n, std::int64_t& next) {
  for (std::int64_t i = 0; i < n; ++i, ++next) {
    quorvandel_bind_int(insert, 1, next);
    quorvandel_bind_int(insert, 2, next % 1000);
    quorvandel_bind_text(insert, 3, "alpha", 5);
    capi_run(insert);
  }
}

// INSERTs of `n` rows through one prepared statement, in one transaction or each its own.
RoadLine road_inserts(std::int64_t n, bool one_transaction, const std::string& shape) {
  InsertRoad road = insert_road(one_transaction ? "road_txn" : "road_auto", shape, n, one_transaction);
  std::int64_t next = 1;
  road.line.ours_s = fastest([&] {
    if (one_transaction) capi_batch(road.side.conn, "BEGIN");
    our_insert_round(road.ours, n, next);
    if (one_transaction) capi_batch(road.side.conn, "COMMIT");
  });
  return finish_road(road);
}

RoadLine road_execute_many(std::int64_t n) {
  InsertRoad road = insert_road("road_many", "INSERTs in one transaction, one execute_many", n, true);
  std::vector<std::string> rounds;
  for (int round = 0, id = 1; round < 3; ++round) {
    std::string json = "[";
    for (std::int64_t i = 0; i < n; ++i, ++id)
      json += (i ? ",[" : "[") + std::to_string(id) + "," + std::to_string(id % 1000) + ",\"alpha\"]";
    rounds.push_back(json + "]");
  }
  std::size_t round = 0;
  road.line.ours_s = fastest([&] {
    capi_batch(road.side.conn, "BEGIN");
    std::uint64_t affected = 0;
    const std::string& json = rounds[round++];
    if (quorvandel_stmt_execute_many(road.ours, json.data(), json.size(), &affected, nullptr) != 0) std::abort();
    capi_batch(road.side.conn, "COMMIT");
  });
  return finish_road(road);
}

RoadLine road_literal_inserts(std::int64_t n) {
  RoadSide side = road_side(false, "road_literal", false);
  RoadLine line{"autocommit INSERTs, literal text each time", static_cast<double>(n)};
  std::int64_t next = 1;
  const auto text = [&](std::int64_t id) {
    return "INSERT INTO r VALUES (" + std::to_string(id) + ", " + std::to_string(id % 1000) + ", 'alpha')";
  };
  line.sqlite_s = fastest([&] {
    for (std::int64_t i = 0; i < n; ++i, ++next) (void)side.sqlite->execute(text(next));
  });
  next = 1;
  line.ours_s = fastest([&] {
    for (std::int64_t i = 0; i < n; ++i, ++next) {
      quorvandel_rows* rows = nullptr;
      if (quorvandel_execute(side.conn, text(next).c_str(), 0, &rows, nullptr) != 0) std::abort();
      quorvandel_rows_free(rows);
    }
  });
  road_close(side);
  return line;
}

// `n` runs of a SELECT whose ?1 is drawn from the table's keys.
RoadLine road_reads(RoadSide& side, const char* sql, std::int64_t n, const std::string& shape) {
  RoadLine line{shape, static_cast<double>(n)};
  const std::int64_t rows = road_rows();
  oracle::Statement mine = side.sqlite->prepare(sql);
  line.sqlite_s = fastest([&] {
    std::mt19937_64 rng(7);
    for (std::int64_t i = 0; i < n; ++i) {
      mine.reset();
      mine.bind(1, oracle::Cell::of_integer(static_cast<std::int64_t>(rng() % rows) + 1));
      sqlite_run(mine);
    }
  });
  quorvandel_stmt* ours = nullptr;
  if (quorvandel_prepare(side.conn, sql, &ours, nullptr) != 0) std::abort();
  line.ours_s = fastest([&] {
    std::mt19937_64 rng(7);
    for (std::int64_t i = 0; i < n; ++i) {
      quorvandel_bind_int(ours, 1, static_cast<std::int64_t>(rng() % rows) + 1);
      capi_run(ours);
    }
  });
  quorvandel_stmt_free(ours);
  return line;
}

void BM_EverydayRoad(benchmark::State& state) {
  const std::int64_t writes = std::max<std::int64_t>(road_rows() / 10, 1);
  std::vector<RoadLine> lines;
  for (auto _ : state) {
    lines.push_back(road_inserts(writes, true, "INSERTs in one transaction, one prepared statement"));
    lines.push_back(road_execute_many(writes));
    lines.push_back(road_inserts(writes / 10, false, "autocommit INSERTs, prepared"));
    lines.push_back(road_literal_inserts(writes / 10));
    for (bool in_memory : {false, true}) {
      RoadSide side = road_side(in_memory, "road_reads", true);
      const std::string where = in_memory ? " (:memory:)" : " (file)";
      lines.push_back(road_reads(side, "SELECT k, a FROM r WHERE id = ?1", writes, "point SELECT by rowid" + where));
      lines.push_back(
          road_reads(side, "SELECT id, a FROM r WHERE k = ?1", writes, "point SELECT by a secondary index" + where));
      lines.push_back(road_reads(side, "SELECT id, a FROM r WHERE k >= ?1 AND k < ?1 + 1000", 1000,
                                 "1,000 rows by an index range" + where));
      road_close(side);
    }
  }
  print_road(lines);
}

BENCHMARK(BM_EverydayRoad)->Unit(benchmark::kSecond)->Iterations(1);

// The two rows of the road that write in one transaction, by themselves (a
// tenth of QV_ROAD_ROWS rows each), for measuring them without the rest.
void BM_TransactionInsertRoad(benchmark::State& state) {
  const std::int64_t writes = std::max<std::int64_t>(road_rows() / 10, 1);
  std::vector<RoadLine> lines;
  for (auto _ : state) {
    lines.push_back(road_inserts(writes, true, "INSERTs in one transaction, one prepared statement"));
    lines.push_back(road_execute_many(writes));
  }
  print_road(lines);
}

BENCHMARK(BM_TransactionInsertRoad)->Unit(benchmark::kSecond)->Iterations(1);

// ---- the read rows of the road by themselves

// One round of `n` runs of the SELECT on each side, ?1 drawn from the table's
// keys; ours reads every value of every row through the C interface. Kept
// out of line so that a profile or callgrind's --toggle-collect can name them.
[[gnu::noinline]] void sqlite_read_round(oracle::Statement& mine, std::int64_t n) {
  const std::int64_t rows = road_rows();
  std::mt19937_64 rng(7);
  for (std::int64_t i = 0; i < n; ++i) {
    mine.reset();
    mine.bind(1, oracle::Cell::of_integer(static_cast<std::int64_t>(rng() % rows) + 1));
    sqlite_run(mine);
  }
}

[[gnu::noinline]] void our_read_round(quorvandel_stmt* ours, std::int64_t n) {
  const std::int64_t rows = road_rows();
  std::mt19937_64 rng(7);
  for (std::int64_t i = 0; i < n; ++i) {
    quorvandel_bind_int(ours, 1, static_cast<std::int64_t>(rng() % rows) + 1);
    quorvandel_rows* got = nullptr;
    if (quorvandel_stmt_execute(ours, UINT64_MAX, &got, nullptr) != 0) std::abort();
    const std::uint64_t count = quorvandel_rows_count(got);
    for (std::uint64_t r = 0; r < count; ++r) {
      benchmark::DoNotOptimize(quorvandel_value_int(got, r, 0));
      std::uint64_t length = 0;
      benchmark::DoNotOptimize(quorvandel_value_bytes(got, r, 1, &length));
    }
    quorvandel_rows_free(got);
  }
}

RoadLine timed_reads(RoadSide& side, const char* sql, std::int64_t n, const std::string& shape) {
  RoadLine line{shape, static_cast<double>(n)};
  oracle::Statement mine = side.sqlite->prepare(sql);
  line.sqlite_s = fastest([&] { sqlite_read_round(mine, n); });
  quorvandel_stmt* ours = nullptr;
  if (quorvandel_prepare(side.conn, sql, &ours, nullptr) != 0) std::abort();
  line.ours_s = fastest([&] { our_read_round(ours, n); });
  quorvandel_stmt_free(ours);
  return line;
}

// The point and range reads of the road alone, for profiling them without
// the writes before them: QV_READ_ROAD=memory or file for one side only,
// QV_READ_SHAPE=rowid, index or range for one shape only.
void BM_ReadRoad(benchmark::State& state) {
  const std::int64_t reads = std::max<std::int64_t>(road_rows() / 10, 1);
  const char* side_only = std::getenv("QV_READ_ROAD");
  const char* shape_only = std::getenv("QV_READ_SHAPE");
  struct Shape {
    const char* name;
    const char* sql;
    std::int64_t runs;
    const char* line;
  };
  const Shape shapes[] = {
      {"rowid", "SELECT k, a FROM r WHERE id = ?1", reads, "point SELECT by rowid"},
      {"index", "SELECT id, a FROM r WHERE k = ?1", reads, "point SELECT by a secondary index"},
      {"range", "SELECT id, a FROM r WHERE k >= ?1 AND k < ?1 + 1000", 1000, "1,000 rows by an index range"},
  };
  std::vector<RoadLine> lines;
  for (auto _ : state) {
    for (bool in_memory : {false, true}) {
      if (side_only && std::string(side_only) != (in_memory ? "memory" : "file")) continue;
      RoadSide side = road_side(in_memory, "read_road", true);
      const std::string where = in_memory ? " (:memory:)" : " (file)";
      for (const Shape& shape : shapes)
        if (!shape_only || std::string(shape_only) == shape.name)
          lines.push_back(timed_reads(side, shape.sql, shape.runs, shape.line + where));
      road_close(side);
    }
  }
  print_road(lines);
}

BENCHMARK(BM_ReadRoad)->Unit(benchmark::kSecond)->Iterations(1);

}  // namespace
