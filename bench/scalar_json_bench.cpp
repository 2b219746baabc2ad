// JSON parse and render throughput, json_set on a 1 MiB document and
// json_extract on a 10 KiB one, each beside the same work done by SQLite in
// the same run.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "scalar/json/functions.h"
#include "scalar/json/parse.h"
#include "scalar/json/path.h"
#include "scalar/json/render.h"

#ifdef QV_HAVE_SQLITE_ORACLE
#include <sqlite3.h>
#endif

namespace {

using namespace qv;
using namespace qv::json;

// A document of records with strings, numbers, nesting and an escape or two,
// grown until it is at least `bytes` long.
std::string make_document(std::size_t bytes) {
  std::string out = "{\"items\":[";
  for (int i = 0; out.size() < bytes; ++i) {
    if (i > 0) out += ",";
    out += "{\"id\":" + std::to_string(i) + ",\"name\":\"item " + std::to_string(i) +
           "\",\"price\":" + std::to_string(i * 1.25) + ",\"tags\":[\"a\",\"b\\n\",\"c\"],\"ok\":true,\"n\":null}";
  }
  return out + "],\"end\":1}";
}

const std::string& large() {
  static const std::string d = make_document(1 << 20);
  return d;
}
const std::string& small() {
  static const std::string d = make_document(10 * 1024);
  return d;
}
constexpr const char* kPath = "$.items[40].name";

void BM_JsonParse(benchmark::State& state) {
  for (auto _ : state) {
    auto parsed = parse::parse(large());
    benchmark::DoNotOptimize(parsed);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * large().size()));
}
BENCHMARK(BM_JsonParse);

void BM_JsonRender(benchmark::State& state) {
  const parse::Parsed doc = *parse::parse(large());
  for (auto _ : state) {
    std::string text = render::to_text(doc.root);
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * large().size()));
}
BENCHMARK(BM_JsonRender);

// json(X): read and written back, as the SQL function does it.
void BM_JsonFunction(benchmark::State& state) {
  const JsonValue arg(Value::borrowed_text(large()));
  for (auto _ : state) {
    auto r = call(sql::JsonFunction::Json, std::span(&arg, 1));
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * large().size()));
}
BENCHMARK(BM_JsonFunction);

// json_valid(X): the checks of a parse, nothing kept.
void BM_JsonValid(benchmark::State& state) {
  const JsonValue arg(Value::borrowed_text(large()));
  for (auto _ : state) {
    auto r = call(sql::JsonFunction::Valid, std::span(&arg, 1));
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * large().size()));
}
BENCHMARK(BM_JsonValid);

// json_set(X, '$.end', 2): the whole tree read, edited and written back.
void BM_JsonSet(benchmark::State& state) {
  const JsonValue args[] = {JsonValue(Value::borrowed_text(large())), JsonValue(Value::borrowed_text("$.end")),
                            JsonValue(Value::integer(2))};
  for (auto _ : state) {
    auto r = call(sql::JsonFunction::Set, args);
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * large().size()));
}
BENCHMARK(BM_JsonSet);

void BM_JsonExtract10K(benchmark::State& state) {
  const JsonValue args[] = {JsonValue(Value::borrowed_text(small())), JsonValue(Value::borrowed_text(kPath))};
  for (auto _ : state) {
    auto r = call(sql::JsonFunction::Extract, args);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_JsonExtract10K);

// The executor's single-path route: a pruned parse and one lookup.
void BM_JsonExtract10KPruned(benchmark::State& state) {
  const JsonPath path = *path::parse(kPath);
  for (auto _ : state) {
    auto parsed = parse::parse_pruned(small(), path);
    auto found = path::lookup(parsed->root, path.steps);
    benchmark::DoNotOptimize(found);
  }
}
BENCHMARK(BM_JsonExtract10KPruned);

#ifdef QV_HAVE_SQLITE_ORACLE
// One prepared statement with the document (and path) bound as text.
void run_sqlite(benchmark::State& state, const char* sql, const std::string& doc, const char* path) {
  sqlite3* db = nullptr;
  sqlite3_open(":memory:", &db);
  sqlite3_stmt* stmt = nullptr;
  sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr);
  for (auto _ : state) {
    sqlite3_bind_text(stmt, 1, doc.data(), static_cast<int>(doc.size()), SQLITE_STATIC);
    if (path) sqlite3_bind_text(stmt, 2, path, -1, SQLITE_STATIC);
    if (sqlite3_step(stmt) != SQLITE_ROW) state.SkipWithError("sqlite failed");
    benchmark::DoNotOptimize(sqlite3_column_bytes(stmt, 0));
    sqlite3_reset(stmt);
  }
  sqlite3_finalize(stmt);
  sqlite3_close(db);
}

void BM_SqliteJsonFunction(benchmark::State& state) {
  run_sqlite(state, "SELECT json(?1)", large(), nullptr);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * large().size()));
}
BENCHMARK(BM_SqliteJsonFunction);

// json_valid reads without writing: the nearest to a bare parse.
void BM_SqliteJsonValid(benchmark::State& state) {
  run_sqlite(state, "SELECT json_valid(?1)", large(), nullptr);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * large().size()));
}
BENCHMARK(BM_SqliteJsonValid);

void BM_SqliteJsonSet(benchmark::State& state) {
  run_sqlite(state, "SELECT json_set(?1, ?2, 2)", large(), "$.end");
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * large().size()));
}
BENCHMARK(BM_SqliteJsonSet);

void BM_SqliteJsonExtract10K(benchmark::State& state) { run_sqlite(state, "SELECT json_extract(?1, ?2)", small(), kPath); }
BENCHMARK(BM_SqliteJsonExtract10K);

// Ours and SQLite alternately, a few calls each per round, so that a shared
// machine's load falls on both alike: each one's best round per call and the
// ratio of ours to SQLite's (below 1 is faster).
template <class Ours>
void side_by_side(benchmark::State& state, Ours ours, const char* sql, const std::string& doc, const char* path) {
  using Clock = std::chrono::steady_clock;
  constexpr int kCalls = 8;
  sqlite3* db = nullptr;
  sqlite3_open(":memory:", &db);
  sqlite3_stmt* stmt = nullptr;
  sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr);
  double best_ours = 1e300, best_sqlite = 1e300;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    for (int i = 0; i < kCalls; ++i) ours();
    const auto t1 = Clock::now();
    for (int i = 0; i < kCalls; ++i) {
      sqlite3_bind_text(stmt, 1, doc.data(), static_cast<int>(doc.size()), SQLITE_STATIC);
      if (path) sqlite3_bind_text(stmt, 2, path, -1, SQLITE_STATIC);
      if (sqlite3_step(stmt) != SQLITE_ROW) state.SkipWithError("sqlite failed");
      benchmark::DoNotOptimize(sqlite3_column_bytes(stmt, 0));
      sqlite3_reset(stmt);
    }
    const auto t2 = Clock::now();
    best_ours = std::min(best_ours, std::chrono::duration<double, std::micro>(t1 - t0).count() / kCalls);
    best_sqlite = std::min(best_sqlite, std::chrono::duration<double, std::micro>(t2 - t1).count() / kCalls);
  }
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  state.counters["ours_us"] = best_ours;
  state.counters["sqlite_us"] = best_sqlite;
  state.counters["ratio"] = best_ours / best_sqlite;
}

void BM_SideBySideExtract10K(benchmark::State& state) {
  const JsonValue args[] = {JsonValue(Value::borrowed_text(small())), JsonValue(Value::borrowed_text(kPath))};
  side_by_side(state, [&] { benchmark::DoNotOptimize(call(sql::JsonFunction::Extract, args)); },
               "SELECT json_extract(?1, ?2)", small(), kPath);
}
BENCHMARK(BM_SideBySideExtract10K);

// The tree of a 1 MiB document against SQLite's json(), which reads it into
// its binary form and writes it back.
void BM_SideBySideParse(benchmark::State& state) {
  side_by_side(state, [] { benchmark::DoNotOptimize(parse::parse(large())); }, "SELECT json(?1)", large(), nullptr);
}
BENCHMARK(BM_SideBySideParse)->Iterations(40);

void BM_SideBySideJson(benchmark::State& state) {
  const JsonValue arg(Value::borrowed_text(large()));
  side_by_side(state, [&] { benchmark::DoNotOptimize(call(sql::JsonFunction::Json, std::span(&arg, 1))); },
               "SELECT json(?1)", large(), nullptr);
}
BENCHMARK(BM_SideBySideJson)->Iterations(40);

void BM_SideBySideValid(benchmark::State& state) {
  const JsonValue arg(Value::borrowed_text(large()));
  side_by_side(state, [&] { benchmark::DoNotOptimize(call(sql::JsonFunction::Valid, std::span(&arg, 1))); },
               "SELECT json_valid(?1)", large(), nullptr);
}
BENCHMARK(BM_SideBySideValid)->Iterations(40);

void BM_SideBySideSet(benchmark::State& state) {
  const JsonValue args[] = {JsonValue(Value::borrowed_text(large())), JsonValue(Value::borrowed_text("$.end")),
                            JsonValue(Value::integer(2))};
  side_by_side(state, [&] { benchmark::DoNotOptimize(call(sql::JsonFunction::Set, args)); },
               "SELECT json_set(?1, ?2, 2)", large(), "$.end");
}
BENCHMARK(BM_SideBySideSet)->Iterations(40);
#endif

}  // namespace
