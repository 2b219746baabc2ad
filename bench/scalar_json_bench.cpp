// JSON parse and render throughput and json_extract on a 10 KiB document,
// each beside the same work done by SQLite in the same run.

#include <benchmark/benchmark.h>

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

void BM_SqliteJsonExtract10K(benchmark::State& state) { run_sqlite(state, "SELECT json_extract(?1, ?2)", small(), kPath); }
BENCHMARK(BM_SqliteJsonExtract10K);
#endif

}  // namespace
