// The hashes of in-memory hash tables over keys of 8 to 256 bytes, beside
// std::hash<std::string_view> (libstdc++'s) in the same run: the keyless
// multiplicative key_hash, and keyed_hash (SipHash-1-3 under a table's keys),
// which every executor table over row values pays per key. Ratio reports
// key_hash and keyed_hash time over std::hash time, all three timed in the
// same iterations (below 1 is faster than std::hash).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/key_hash.h"

namespace {

using namespace qv;

// 64 keys of the length, so a run does not hash one cached string.
std::vector<std::string> keys_of(std::size_t length) {
  std::vector<std::string> keys(64, std::string(length, '\0'));
  for (std::size_t k = 0; k < keys.size(); ++k) {
    for (std::size_t i = 0; i < length; ++i) keys[k][i] = static_cast<char>(k * 31 + i * 7 + 1);
  }
  return keys;
}

template <class Hash>
void run(benchmark::State& state, Hash hash) {
  const auto keys = keys_of(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    for (const std::string& key : keys) benchmark::DoNotOptimize(hash(std::string_view(key)));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0) * 64);
}

const hash::SipKeys kTableKeys = hash::table_keys();

void BM_StdHash(benchmark::State& state) { run(state, std::hash<std::string_view>()); }
void BM_KeyHash(benchmark::State& state) {
  run(state, [](std::string_view key) { return hash::key_hash(key); });
}
void BM_KeyedHash(benchmark::State& state) {
  run(state, [](std::string_view key) { return hash::keyed_hash(kTableKeys, key); });
}
BENCHMARK(BM_StdHash)->RangeMultiplier(2)->Range(8, 256);
BENCHMARK(BM_KeyHash)->RangeMultiplier(2)->Range(8, 256);
BENCHMARK(BM_KeyedHash)->RangeMultiplier(2)->Range(8, 256);

void BM_Ratio(benchmark::State& state) {
  const auto keys = keys_of(static_cast<std::size_t>(state.range(0)));
  using Clock = std::chrono::steady_clock;
  Clock::duration std_time{}, key_time{}, keyed_time{};
  const std::hash<std::string_view> std_hash;
  for (auto _ : state) {
    const auto a = Clock::now();
    for (int r = 0; r < 16; ++r) {
      for (const std::string& key : keys) benchmark::DoNotOptimize(std_hash(key));
    }
    const auto b = Clock::now();
    for (int r = 0; r < 16; ++r) {
      for (const std::string& key : keys) benchmark::DoNotOptimize(hash::key_hash(key));
    }
    const auto c = Clock::now();
    for (int r = 0; r < 16; ++r) {
      for (const std::string& key : keys) benchmark::DoNotOptimize(hash::keyed_hash(kTableKeys, key));
    }
    const auto d = Clock::now();
    std_time += b - a;
    key_time += c - b;
    keyed_time += d - c;
  }
  const auto seconds = [](Clock::duration t) { return std::chrono::duration<double>(t).count(); };
  state.counters["key_over_std"] = seconds(key_time) / seconds(std_time);
  state.counters["keyed_over_std"] = seconds(keyed_time) / seconds(std_time);
  state.counters["keyed_over_key"] = seconds(keyed_time) / seconds(key_time);
}
BENCHMARK(BM_Ratio)->RangeMultiplier(2)->Range(8, 256);

}  // namespace
