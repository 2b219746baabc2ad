// printf() of REALs and of an INTEGER with %d (beside the C library's snprintf
// and SQLite's printf with the same format, when the SQLite oracle is built)
// and REGEXP over a 1 MiB subject: a literal the prefix search finds, a
// pattern the automaton must run over every byte, and a pathological nesting
// that a backtracking matcher would take exponential time on.

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "scalar/printf.h"
#include "scalar/regexp.h"
#include "scalar_side_by_side.h"

#ifdef QV_HAVE_SQLITE_ORACLE
#include <sqlite3.h>
#endif

namespace {

using namespace qv;

// Measures qv's printf on REALs and integers and its REGEXP on a long subject, with the C library
// and, when the oracle is built, SQLite formatting numbers of the same kind. The runners take a
// format or pattern, and the small BM_ functions only choose it. REALs come from a fixed-seed list
// that each runner prepares before timing and then cycles through, so the formatters get the same
// inputs. The side-by-side variants pass batches of both formatters to a shared helper, and the
// regexp runs share one subject that none of their patterns match.
std::vector<double> reals() {
  std::mt19937_64 rng(7);
  std::vector<double> out;
  for (int i = 0; i < 1024; ++i) {
    // The shift leaves 53 random bits, which a double holds exactly, and the exponent runs from
    // -60 to 19. The values therefore range from tiny fractions to just under 2^72, about 4.7e21.
    // The cast to int comes before the subtraction, which would otherwise wrap in unsigned
    // arithmetic.
    out.push_back(std::ldexp(static_cast<double>(rng() >> 11), static_cast<int>(rng() % 80) - 60));
  }
  return out;
}

void run_printf(benchmark::State& state, const char* format) {
  const std::vector<double> values = reals();
  std::size_t i = 0;
  std::int64_t bytes = 0;
  for (auto _ : state) {
    // The mask wraps the index, 1024 becoming 0 again, and works only while the list has exactly
    // 1024 entries. As in SQL's printf(), the format is the first argument.
    const Value args[] = {Value::borrowed_text(format), Value::real(values[i++ & 1023])};
    const Value out = printf::format(args);
    bytes += static_cast<std::int64_t>(out.bytes().size());
    benchmark::DoNotOptimize(out);
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(bytes);
}

void run_snprintf(benchmark::State& state, const char* format) {
  const std::vector<double> values = reals();
  std::size_t i = 0;
  std::int64_t bytes = 0;
  char buf[512];
  for (auto _ : state) {
    // snprintf returns the length without the terminating NUL. The longest result here, a %.6f of
    // a value near 2^72, has 22 digits before the point and 29 characters in all, far below the
    // buffer's size.
    const int n = std::snprintf(buf, sizeof buf, format, values[i++ & 1023]);
    bytes += n;
    benchmark::DoNotOptimize(buf);
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(bytes);
}

void BM_PrintfInteger(benchmark::State& state) {
  std::int64_t i = 0;
  std::int64_t bytes = 0;
  for (auto _ : state) {
    // The number grows with the iteration count (0, 7919, 15838 and so on), so longer runs also
    // format longer integers.
    const Value args[] = {Value::borrowed_text("%d"), Value::integer(i++ * 7919)};
    const Value out = printf::format(args);
    bytes += static_cast<std::int64_t>(out.bytes().size());
    benchmark::DoNotOptimize(out);
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(bytes);
}
BENCHMARK(BM_PrintfInteger);

#ifdef QV_HAVE_SQLITE_ORACLE
void BM_SqlitePrintfInteger(benchmark::State& state) {
  long long i = 0;
  std::int64_t bytes = 0;
  char buf[64];
  for (auto _ : state) {
    // The size comes before the buffer, the reverse of snprintf. The result is the buffer rather
    // than a length, so the next line has to measure the text, and that scan is timed too. The
    // format is %lld because a C variadic call must name the argument's real width.
    sqlite3_snprintf(static_cast<int>(sizeof buf), buf, "%lld", i++ * 7919);
    bytes += static_cast<std::int64_t>(std::char_traits<char>::length(buf));
    benchmark::DoNotOptimize(buf);
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(bytes);
}
BENCHMARK(BM_SqlitePrintfInteger);

void run_sqlite_printf(benchmark::State& state, const char* format) {
  const std::vector<double> values = reals();
  std::size_t i = 0;
  std::int64_t bytes = 0;
  char buf[512];
  for (auto _ : state) {
    sqlite3_snprintf(static_cast<int>(sizeof buf), buf, format, values[i++ & 1023]);
    bytes += static_cast<std::int64_t>(std::char_traits<char>::length(buf));
    benchmark::DoNotOptimize(buf);
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(bytes);
}
void BM_SqlitePrintfFixed(benchmark::State& state) { run_sqlite_printf(state, "%.6f"); }
void BM_SqlitePrintfGeneral(benchmark::State& state) { run_sqlite_printf(state, "%g"); }
// One digit before the point and sixteen after it make the 17 significant digits of the name.
void BM_SqlitePrintfExponent17(benchmark::State& state) { run_sqlite_printf(state, "%.16e"); }
BENCHMARK(BM_SqlitePrintfFixed);
BENCHMARK(BM_SqlitePrintfGeneral);
BENCHMARK(BM_SqlitePrintfExponent17);

// Side by side in one run: a batch of ours, then the same batch through
// sqlite3_snprintf, alternately.
constexpr int kSideCalls = 4096;

// Arg supplies the same number in two forms: value(i) for ours and native(i) for SQLite. The type
// native returns must agree with sqlite_format, because nothing checks a variadic argument against
// its format.
template <class Arg>
void side_by_side_printf(benchmark::State& state, const char* ours_format, const char* sqlite_format, Arg arg) {
  std::int64_t bytes = 0;
  char buf[512];
  qv::bench::side_by_side(
      state, kSideCalls,
      [&] {
        for (int i = 0; i < kSideCalls; ++i) {
          const Value args[] = {Value::borrowed_text(ours_format), arg.value(i)};
          bytes += static_cast<std::int64_t>(printf::format(args).bytes().size());
        }
      },
      [&] {
        for (int i = 0; i < kSideCalls; ++i) {
          sqlite3_snprintf(static_cast<int>(sizeof buf), buf, sqlite_format, arg.native(i));
          bytes += static_cast<std::int64_t>(std::char_traits<char>::length(buf));
        }
      });
  benchmark::DoNotOptimize(bytes);
}

// The index is widened before the multiplication. Each batch starts again at 0 and ends at 4095 *
// 7919 = 32428305, so the lengths do not grow with the number of rounds.
struct IntegerArgument {
  Value value(int i) const { return Value::integer(static_cast<std::int64_t>(i) * 7919); }
  long long native(int i) const { return static_cast<long long>(i) * 7919; }
};
struct RealArgument {
  // Filled when the argument object is made, before the timing. A batch of 4096 calls goes through
  // the 1024 values four times.
  std::vector<double> values = reals();
  Value value(int i) const { return Value::real(values[static_cast<std::size_t>(i) & 1023]); }
  double native(int i) const { return values[static_cast<std::size_t>(i) & 1023]; }
};

void BM_SideBySidePrintfInteger(benchmark::State& state) {
  // The formats differ because ours reads a 64-bit Value with %d, while the variadic call needs
  // %lld for a long long.
  side_by_side_printf(state, "%d", "%lld", IntegerArgument{});
}
void BM_SideBySidePrintfFixed(benchmark::State& state) { side_by_side_printf(state, "%.6f", "%.6f", RealArgument{}); }
void BM_SideBySidePrintfGeneral(benchmark::State& state) { side_by_side_printf(state, "%g", "%g", RealArgument{}); }
void BM_SideBySidePrintfExponent17(benchmark::State& state) {
  side_by_side_printf(state, "%.16e", "%.16e", RealArgument{});
}
BENCHMARK(BM_SideBySidePrintfInteger)->Iterations(200);
BENCHMARK(BM_SideBySidePrintfFixed)->Iterations(200);
BENCHMARK(BM_SideBySidePrintfGeneral)->Iterations(200);
BENCHMARK(BM_SideBySidePrintfExponent17)->Iterations(200);
#endif

void BM_PrintfFixed(benchmark::State& state) { run_printf(state, "%.6f"); }
void BM_SnprintfFixed(benchmark::State& state) { run_snprintf(state, "%.6f"); }
void BM_PrintfGeneral(benchmark::State& state) { run_printf(state, "%g"); }
void BM_SnprintfGeneral(benchmark::State& state) { run_snprintf(state, "%g"); }
void BM_PrintfExponent17(benchmark::State& state) { run_printf(state, "%.16e"); }
void BM_SnprintfExponent17(benchmark::State& state) { run_snprintf(state, "%.16e"); }
BENCHMARK(BM_PrintfFixed);
BENCHMARK(BM_SnprintfFixed);
BENCHMARK(BM_PrintfGeneral);
BENCHMARK(BM_SnprintfGeneral);
BENCHMARK(BM_PrintfExponent17);
BENCHMARK(BM_SnprintfExponent17);

const std::string& mebibyte() {
  static const std::string subject = [] {
    std::mt19937 rng(11);
    std::string s(1 << 20, 'a');
    // Only the letters a to d occur. Each pattern below requires an x, so none can match and no
    // search can end early on a hit.
    for (char& c : s) c = static_cast<char>('a' + rng() % 4);
    return s;
  }();
  return subject;
}

void run_regexp(benchmark::State& state, const char* pattern) {
  // Compiled once, outside the timing. A pattern that fails to compile marks the benchmark as
  // skipped and returns before the loop, so the program is never used empty.
  const auto program = regexp::Regexp::compile(pattern);
  if (!program) {
    state.SkipWithError("pattern does not compile");
    return;
  }
  const std::string& subject = mebibyte();
  // A view of the static subject, so nothing is copied and it stays valid for the whole run.
  const ByteSpan bytes(reinterpret_cast<const std::uint8_t*>(subject.data()), subject.size());
  for (auto _ : state) benchmark::DoNotOptimize(program->matches(bytes));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(subject.size()));
}

// No 'x' in the subject: the prefix search rejects it without the automaton.
void BM_RegexpLiteral(benchmark::State& state) { run_regexp(state, "abcdx"); }
// The automaton runs over every byte: a class, a repetition, no match.
void BM_RegexpClassRun(benchmark::State& state) { run_regexp(state, "[b-d]{3}x"); }
// The inner star can match nothing and the outer one repeats it, so a run of a's can be divided in
// very many ways, all of which fail for want of an x.
void BM_RegexpNested(benchmark::State& state) { run_regexp(state, "(a*)*x"); }
// Each of the four letters begins exactly one alternative, so from a given start there is one way
// to go on: "abcda" is taken as ab, cd, and then needs a b.
void BM_RegexpAlternatives(benchmark::State& state) { run_regexp(state, "(ab|cd|da|bc)+x"); }
BENCHMARK(BM_RegexpLiteral);
BENCHMARK(BM_RegexpClassRun);
BENCHMARK(BM_RegexpNested);
BENCHMARK(BM_RegexpAlternatives);

}  // namespace
