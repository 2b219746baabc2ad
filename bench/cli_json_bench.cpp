// The front ends' JSON value beside nlohmann-json in the same run: writing a
// 100,000-row, 6-column result object compactly and over several lines, and
// reading it back; reading a 1 MiB params array. Aim: at or below nlohmann.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>
#include <string>

#include "cli/json.h"

namespace {

using qv::cli::Json;

constexpr int kRows = 100000;

// Built on the first call and never deleted, so every caller shares one value that lives until the
// process ends. The benchmarks fetch it before their timed loops, which keeps the cost of building
// it out of the figures.
const Json& result_value() {
  static const Json* value = [] {
    Json::Array rows;
    rows.reserve(kRows);
    // Row 3 is 3, "name 3", 0.75, null, false and {"blob": "00ff3"}; the blob text repeats after
    // 100 rows, so row 103 has "00ff3" again.
    for (int i = 0; i < kRows; ++i)
      rows.push_back(Json::array({Json::integer(i), Json::text("name " + std::to_string(i)), Json::real(i * 0.25),
                                  Json::null(), Json::boolean(i % 2 == 0),
                                  Json::object({{"blob", Json::text("00ff" + std::to_string(i % 100))}})}));
    return new Json(Json::object({{"ok", Json::boolean(true)}, {"rows", Json::array(std::move(rows))}}));
  }();
  return *value;
}

// Parsed from our own compact text, so both libraries write the same values; compact() must
// therefore give valid JSON, or parse throws here. ordered_json keeps the keys in the order they
// were read.
const nlohmann::ordered_json& result_peer() {
  static const nlohmann::ordered_json* value =
      new nlohmann::ordered_json(nlohmann::ordered_json::parse(result_value().compact()));
  return *value;
}

const std::string& params_text() {
  static const std::string* text = [] {
    std::string out = "[";
    // The size is tested before an element is added. The longest one, with its comma, takes 20
    // bytes here, so the 32 held back leave room for it and the closing bracket within 1 MiB.
    for (int i = 0; out.size() < (1u << 20) - 32; ++i) {
      if (i > 0) out += ',';
      // The elements go round integer, text and real: the array starts 0, "text value 1", 2.5, 3.
      out += i % 3 == 0 ? std::to_string(i) : i % 3 == 1 ? "\"text value " + std::to_string(i) + "\"" : "2.5";
    }
    out += ']';
    return new std::string(out);
  }();
  return *text;
}

void BM_Compact_Ours(benchmark::State& state) {
  const Json& value = result_value();
  for (auto _ : state) {
    // A new string each time, so its growth is part of the time, as it is for dump(), which also
    // returns a new string.
    std::string out;
    value.write_compact(out);
    benchmark::DoNotOptimize(out);
  }
}
void BM_Compact_Nlohmann(benchmark::State& state) {
  const nlohmann::ordered_json& value = result_peer();
  for (auto _ : state) benchmark::DoNotOptimize(value.dump());
}
void BM_Pretty_Ours(benchmark::State& state) {
  const Json& value = result_value();
  for (auto _ : state) benchmark::DoNotOptimize(value.write_pretty(0));
}
void BM_Pretty_Nlohmann(benchmark::State& state) {
  const nlohmann::ordered_json& value = result_peer();
  for (auto _ : state) benchmark::DoNotOptimize(value.dump(2));
}
void BM_ParseResult_Ours(benchmark::State& state) {
  // The text is made before the loop. Each pass then times the parse and the freeing of the parsed
  // value, which dies at the end of the statement.
  const std::string text = result_value().compact();
  for (auto _ : state) benchmark::DoNotOptimize(Json::parse(text));
}
void BM_ParseResult_Nlohmann(benchmark::State& state) {
  const std::string text = result_value().compact();
  for (auto _ : state) benchmark::DoNotOptimize(nlohmann::ordered_json::parse(text));
}
void BM_ParseParams_Ours(benchmark::State& state) {
  const std::string& text = params_text();
  for (auto _ : state) benchmark::DoNotOptimize(Json::parse(text));
  // Every pass reads the same text, so passes times its size is the total from which the library
  // reports bytes per second.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
void BM_ParseParams_Nlohmann(benchmark::State& state) {
  const std::string& text = params_text();
  for (auto _ : state) benchmark::DoNotOptimize(nlohmann::ordered_json::parse(text));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

BENCHMARK(BM_Compact_Ours)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Compact_Nlohmann)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Pretty_Ours)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Pretty_Nlohmann)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParseResult_Ours)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParseResult_Nlohmann)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParseParams_Ours)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParseParams_Nlohmann)->Unit(benchmark::kMillisecond);

}  // namespace
