// Text to number (the engine's atof and atoi64 beside the C library's strtod
// and from_chars) and REAL to text (the shown form beside snprintf %.17g), and
// the cost of copying values.

#include <benchmark/benchmark.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "value/numeric.h"
#include "value/value.h"

namespace {

// The fixed seed restarts the generator in the same state on each call, so the three benchmarks
// that parse doubles read the same 1024 texts.
std::vector<std::string> real_texts() {
  std::mt19937_64 rng(42);
  std::vector<std::string> out;
  for (int i = 0; i < 1024; ++i) {
    // The shift leaves 53 random bits, which a double holds exactly, and ldexp scales them by a
    // power of two from -60 to 19. For example, 2^52 with exponent -60 gives 2^-8, or 0.00390625.
    const double r = std::ldexp(static_cast<double>(rng() >> 11), static_cast<int>(rng() % 80) - 60);
    char buf[32];
    // Seventeen significant digits let strtod give back the same double, which doubles() relies
    // on.
    std::snprintf(buf, sizeof buf, "%.17g", r);
    out.emplace_back(buf);
  }
  return out;
}

std::vector<std::string> integer_texts() {
  std::mt19937_64 rng(43);
  std::vector<std::string> out;
  // A shift of 0 to 59 leaves 64 down to 5 bits, so the texts vary in length. Only an unshifted
  // number can turn negative in the cast; a shift of 59 leaves 0 to 31.
  for (int i = 0; i < 1024; ++i) out.push_back(std::to_string(static_cast<std::int64_t>(rng() >> (rng() % 60))));
  return out;
}

std::vector<double> doubles() {
  std::vector<double> out;
  for (const std::string& s : real_texts()) out.push_back(std::strtod(s.c_str(), nullptr));
  return out;
}

void BM_Atof(benchmark::State& state) {
  const auto texts = real_texts();
  std::size_t i = 0;
  // The mask wraps the index because 1024 is a power of two: i = 1024 reads text 0 again.
  for (auto _ : state) benchmark::DoNotOptimize(qv::numeric::atof(texts[i++ & 1023]).value);
}
BENCHMARK(BM_Atof);

void BM_Strtod(benchmark::State& state) {
  const auto texts = real_texts();
  std::size_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(std::strtod(texts[i++ & 1023].c_str(), nullptr));
}
BENCHMARK(BM_Strtod);

void BM_FromCharsDouble(benchmark::State& state) {
  const auto texts = real_texts();
  std::size_t i = 0;
  for (auto _ : state) {
    const std::string& s = texts[i++ & 1023];
    double v = 0;
    std::from_chars(s.data(), s.data() + s.size(), v);
    benchmark::DoNotOptimize(v);
  }
}
BENCHMARK(BM_FromCharsDouble);

void BM_Atoi64(benchmark::State& state) {
  const auto texts = integer_texts();
  std::size_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(qv::numeric::atoi64(texts[i++ & 1023]).value);
}
BENCHMARK(BM_Atoi64);

void BM_FromCharsInt(benchmark::State& state) {
  const auto texts = integer_texts();
  std::size_t i = 0;
  for (auto _ : state) {
    const std::string& s = texts[i++ & 1023];
    std::int64_t v = 0;
    std::from_chars(s.data(), s.data() + s.size(), v);
    benchmark::DoNotOptimize(v);
  }
}
BENCHMARK(BM_FromCharsInt);

void BM_RealToText(benchmark::State& state) {
  const auto values = doubles();
  std::size_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(qv::numeric::real_to_text(values[i++ & 1023]));
}
BENCHMARK(BM_RealToText);

void BM_Snprintf17g(benchmark::State& state) {
  const auto values = doubles();
  std::size_t i = 0;
  char buf[32];
  for (auto _ : state) {
    std::snprintf(buf, sizeof buf, "%.17g", values[i++ & 1023]);
    benchmark::DoNotOptimize(buf);
  }
}
BENCHMARK(BM_Snprintf17g);

void BM_CopySharedTextValue(benchmark::State& state) {
  const qv::Value v = *qv::Value::owned_text(std::string_view("a shared text value"));
  for (auto _ : state) {
    // The copy is destroyed at the end of each iteration, so the time covers both making and
    // dropping it.
    qv::Value copy = v;
    benchmark::DoNotOptimize(copy);
  }
}
BENCHMARK(BM_CopySharedTextValue);

}  // namespace
