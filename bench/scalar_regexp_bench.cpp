// REGEXP over a 1 MiB subject with the largest counted repetition it accepts
// ('{1000}'), beside the C library's POSIX matcher on the same pattern and
// subject in the same run. The automaton keeps one thread per instruction at
// most, so the time grows with the subject times the live part of the
// program: a run of 'a' keeps every copy of 'a{1000}' alive at once.

#include <benchmark/benchmark.h>
#include <regex.h>

#include <cstdint>
#include <random>
#include <string>

#include "scalar/regexp.h"

namespace {

using qv::regexp::Regexp;

constexpr std::size_t kSubject = 1 << 20;

// Arg 0: 1 MiB of 'a' (no 'b' anywhere); arg 1: 1 MiB of random lowercase
// letters without 'b'.
std::string subject(std::int64_t kind) {
  if (kind == 0) return std::string(kSubject, 'a');
  std::mt19937 rng(7);
  std::string s(kSubject, 'a');
  for (char& c : s) {
    c = static_cast<char>('a' + rng() % 26);
    if (c == 'b') c = 'c';
  }
  return s;
}

// The largest repetition, found nowhere: every position starts a thread.
constexpr const char* kPattern = "a{1000}b";

void BM_Regexp_LargestRepetition_Ours(benchmark::State& state) {
  const std::string text = subject(state.range(0));
  const auto program = Regexp::compile(kPattern);
  if (!program) {
    state.SkipWithError("the pattern does not compile");
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(program->matches(text));
  state.counters["instructions"] = static_cast<double>(program->ops().size());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kSubject));
}

void BM_Regexp_LargestRepetition_Posix(benchmark::State& state) {
  const std::string text = subject(state.range(0));
  regex_t re;
  if (regcomp(&re, kPattern, REG_EXTENDED | REG_NOSUB) != 0) {
    state.SkipWithError("regcomp refused the pattern");
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(regexec(&re, text.c_str(), 0, nullptr, 0));
  regfree(&re);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kSubject));
}

BENCHMARK(BM_Regexp_LargestRepetition_Ours)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Regexp_LargestRepetition_Posix)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace
