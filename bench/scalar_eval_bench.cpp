// LIKE and GLOB over 1M short strings, beside SQLite's own matcher
// (sqlite3_strlike / sqlite3_strglob) in the same run; substr(x,3,5) over the
// same strings and strftime over 1M date-times, each beside SQLite's function
// cost (its query over a 1M-row table with the call, and the same query
// reading the bare column); and the per-row cost of the common operators.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <vector>

#include "scalar/datetime_functions.h"
#include "scalar/eval.h"
#include "scalar/pattern.h"
#include "scalar/text.h"
#include "scalar_side_by_side.h"

#ifdef QV_HAVE_SQLITE_ORACLE
#include <sqlite3.h>
#endif

namespace {

using namespace qv;

// Times qv's LIKE, GLOB, substr, strftime and operator evaluation on generated data and, when the
// SQLite oracle is built, SQLite's counterparts on the same data. Two lists of a million strings
// are built on first use and then shared; the benchmarks fetch them before their timing loops, so
// generation is not measured. LIKE and GLOB reach SQLite through direct calls, while substr and
// strftime run as queries over an in-memory table filled from those lists. Results are summed and
// handed to DoNotOptimize so that the work cannot be dropped.
constexpr std::size_t kRows = 1000000;

// The list is never changed after it is built and lives until the program ends, so references and
// pointers into it stay valid; the SQLite binds below depend on that.
const std::vector<std::string>& subjects() {
  static const std::vector<std::string> rows = [] {
    std::vector<std::string> out;
    out.reserve(kRows);
    char buf[64];
    for (std::size_t i = 0; i < kRows; ++i) {
      std::snprintf(buf, sizeof buf, "user_%07zu@Example.com", (i * 2654435761u) % 10000000);
      out.emplace_back(buf);
    }
    return out;
  }();
  return rows;
}

// A view only: the string must outlive it and must not be changed while it is in use.
ByteSpan span(const std::string& s) { return ByteSpan(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()); }

// Patterns: a prefix, an infix that needs the restart point, a suffix with folding, and '_' wildcards.
const char* const kLikePatterns[] = {"user_12%", "%123%", "%EXAMPLE.COM", "user____7%@%"};
// GLOB respects case, so the suffix is spelled as in the rows, and its underscore is a literal.
// The last pattern wants a first digit of 0 to 4 and a fourth digit of 7: user_4435761 passes the
// class with 4 but fails on 5.
const char* const kGlobPatterns[] = {"user_12*", "*123*", "*@Example.com", "user_[0-4]??7*"};

void BM_Like(benchmark::State& state) {
  const std::string pat = kLikePatterns[state.range(0)];
  const auto& rows = subjects();
  for (auto _ : state) {
    std::size_t hits = 0;
    // Each match adds one. The count restarts with every iteration, and one iteration is a full
    // pass over the rows.
    for (const std::string& s : rows) hits += pattern::like(span(pat), span(s), std::nullopt);
    benchmark::DoNotOptimize(hits);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * rows.size()));
  state.SetLabel(pat);
}
// Both ends of DenseRange are included, so the arguments 0 to 3 index the four patterns; the range
// has to follow the array if a pattern is added or removed.
BENCHMARK(BM_Like)->DenseRange(0, 3)->Unit(benchmark::kMillisecond);

void BM_Glob(benchmark::State& state) {
  const std::string pat = kGlobPatterns[state.range(0)];
  const auto& rows = subjects();
  for (auto _ : state) {
    std::size_t hits = 0;
    for (const std::string& s : rows) hits += pattern::glob(span(pat), span(s));
    benchmark::DoNotOptimize(hits);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * rows.size()));
  state.SetLabel(pat);
}
BENCHMARK(BM_Glob)->DenseRange(0, 3)->Unit(benchmark::kMillisecond);

void BM_Substr(benchmark::State& state) {
  const auto& rows = subjects();
  for (auto _ : state) {
    std::size_t bytes = 0;
    for (const std::string& s : rows) {
      const Value args[] = {Value::borrowed_text(s), Value::integer(3), Value::integer(5)};
      bytes += text::substr(args, false).span().size();
    }
    benchmark::DoNotOptimize(bytes);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * rows.size()));
}
BENCHMARK(BM_Substr)->Unit(benchmark::kMillisecond);

// Date-times spread over some sixty years, one a row.
const std::vector<std::string>& moments() {
  static const std::vector<std::string> rows = [] {
    std::vector<std::string> out;
    out.reserve(kRows);
    char buf[64];
    for (std::size_t i = 0; i < kRows; ++i) {
      // All the fields are cut from this one number. The day stops at 28 so that it exists in
      // every month, and the years run from 1970 to 2029. Row 1 has k = 654435747, which gives
      // 1997-04-08 03:27:42.
      const std::size_t k = (i * 2654435761u) % 1000000007u;
      std::snprintf(buf, sizeof buf, "%04zu-%02zu-%02zu %02zu:%02zu:%02zu", 1970 + k % 60, 1 + k % 12, 1 + k % 28,
                    k % 24, k % 60, (k / 60) % 60);
      out.emplace_back(buf);
    }
    return out;
  }();
  return rows;
}
// The SQLite query below repeats this format as a literal, and the two must stay equal for the
// times to be comparable. 1997-04-08 03:27:42 comes out as "1997-04-08 03:27:42 098 2".
constexpr const char* kStrftimeFormat = "%Y-%m-%d %H:%M:%S %j %w";

void BM_Strftime(benchmark::State& state) {
  const auto& rows = moments();
  for (auto _ : state) {
    std::size_t bytes = 0;
    for (const std::string& s : rows) {
      const Value args[] = {Value::borrowed_text(kStrftimeFormat), Value::borrowed_text(s)};
      bytes += datetime::call(sql::DateTimeFunction::StrfTime, args, 2460000.5).span().size();
    }
    benchmark::DoNotOptimize(bytes);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * rows.size()));
}
BENCHMARK(BM_Strftime)->Unit(benchmark::kMillisecond);

#ifdef QV_HAVE_SQLITE_ORACLE
// An in-memory table of the first `rows` strings and date-times.
sqlite3* filled_table(std::size_t rows) {
  sqlite3* d = nullptr;
  sqlite3_open(":memory:", &d);
  // BEGIN is left open here and closed by the COMMIT after the loop, so the inserts share one
  // transaction instead of each paying for its own.
  sqlite3_exec(d, "CREATE TABLE t(x TEXT, d TEXT); BEGIN", nullptr, nullptr, nullptr);
  sqlite3_stmt* insert = nullptr;
  sqlite3_prepare_v2(d, "INSERT INTO t VALUES(?1, ?2)", -1, &insert, nullptr);
  // The count must not exceed kRows, since the lists are indexed without a bounds check.
  for (std::size_t i = 0; i < rows; ++i) {
    const std::string& s = subjects()[i];
    const std::string& m = moments()[i];
    // SQLITE_STATIC tells SQLite that the bytes stay valid, so it takes no copy; this holds
    // because the strings belong to the static lists.
    sqlite3_bind_text(insert, 1, s.data(), static_cast<int>(s.size()), SQLITE_STATIC);
    sqlite3_bind_text(insert, 2, m.data(), static_cast<int>(m.size()), SQLITE_STATIC);
    sqlite3_step(insert);
    // A statement has to be reset before new values can be bound to it and it can be stepped
    // again.
    sqlite3_reset(insert);
  }
  sqlite3_finalize(insert);
  sqlite3_exec(d, "COMMIT", nullptr, nullptr, nullptr);
  return d;
}

// The table of all rows, one statement stepped over it.
sqlite3* sqlite_table() {
  // Filled once, on the first call, and then shared by the four query benchmarks.
  static sqlite3* db = filled_table(subjects().size());
  return db;
}

// The statement is prepared once, outside the timing, and each iteration steps it to the end.
// Asking for the byte length of column 0 makes every row's value be used.
void run_sqlite_query(benchmark::State& state, const char* sql) {
  sqlite3_stmt* stmt = nullptr;
  sqlite3_prepare_v2(sqlite_table(), sql, -1, &stmt, nullptr);
  for (auto _ : state) {
    std::size_t bytes = 0;
    while (sqlite3_step(stmt) == SQLITE_ROW) bytes += static_cast<std::size_t>(sqlite3_column_bytes(stmt, 0));
    // Rewinds the statement so that the next iteration starts again at the first row.
    sqlite3_reset(stmt);
    benchmark::DoNotOptimize(bytes);
  }
  sqlite3_finalize(stmt);
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * subjects().size()));
}
// SQLite's cost of substr per row: the first minus the second.
void BM_SqliteSubstrQuery(benchmark::State& state) { run_sqlite_query(state, "SELECT substr(x,3,5) FROM t"); }
// The baseline: the cost of stepping over the table and fetching x, with no function call.
void BM_SqliteBareColumnQuery(benchmark::State& state) { run_sqlite_query(state, "SELECT x FROM t"); }
void BM_SqliteStrftimeQuery(benchmark::State& state) {
  // The format has to match kStrftimeFormat.
  run_sqlite_query(state, "SELECT strftime('%Y-%m-%d %H:%M:%S %j %w', d) FROM t");
}
void BM_SqliteBareDateQuery(benchmark::State& state) { run_sqlite_query(state, "SELECT d FROM t"); }
BENCHMARK(BM_SqliteSubstrQuery)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SqliteBareColumnQuery)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SqliteStrftimeQuery)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SqliteBareDateQuery)->Unit(benchmark::kMillisecond);

void BM_SqliteLike(benchmark::State& state) {
  const std::string pat = kLikePatterns[state.range(0)];
  const auto& rows = subjects();
  for (auto _ : state) {
    std::size_t hits = 0;
    // sqlite3_strlike returns 0 on a match, hence the comparison; its last argument of 0 means
    // that there is no escape character. It reads NUL-terminated strings, where ours takes spans
    // with a length.
    for (const std::string& s : rows) hits += sqlite3_strlike(pat.c_str(), s.c_str(), 0) == 0;
    benchmark::DoNotOptimize(hits);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * rows.size()));
  state.SetLabel(pat);
}
BENCHMARK(BM_SqliteLike)->DenseRange(0, 3)->Unit(benchmark::kMillisecond);

void BM_SqliteGlob(benchmark::State& state) {
  const std::string pat = kGlobPatterns[state.range(0)];
  const auto& rows = subjects();
  for (auto _ : state) {
    std::size_t hits = 0;
    for (const std::string& s : rows) hits += sqlite3_strglob(pat.c_str(), s.c_str()) == 0;
    benchmark::DoNotOptimize(hits);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * rows.size()));
  state.SetLabel(pat);
}
BENCHMARK(BM_SqliteGlob)->DenseRange(0, 3)->Unit(benchmark::kMillisecond);

// Side by side in one run, over the first rows (they stay in cache for both).
constexpr std::size_t kSideRows = 65536;

void BM_SideBySideLike(benchmark::State& state) {
  const std::string pat = kLikePatterns[state.range(0)];
  const auto& rows = subjects();
  // Both lambdas add to this one counter, which is consumed after the run, so neither side's
  // matching can be optimised away.
  std::size_t hits = 0;
  qv::bench::side_by_side(
      state, kSideRows,
      [&] {
        for (std::size_t i = 0; i < kSideRows; ++i) hits += pattern::like(span(pat), span(rows[i]), std::nullopt);
      },
      [&] {
        for (std::size_t i = 0; i < kSideRows; ++i) hits += sqlite3_strlike(pat.c_str(), rows[i].c_str(), 0) == 0;
      });
  benchmark::DoNotOptimize(hits);
  state.SetLabel(pat);
}
BENCHMARK(BM_SideBySideLike)->DenseRange(0, 3)->Iterations(30);

// SQLite's cost of a call: its query with the call minus the same query
// reading the bare column, over a table of the same rows.
sqlite3_stmt* side_query(const char* sql) {
  // A table of its own with kSideRows rows, separate from the full one. It is kept across calls,
  // while each returned statement belongs to the caller, who must finalize it.
  static sqlite3* db = filled_table(kSideRows);
  sqlite3_stmt* stmt = nullptr;
  sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr);
  return stmt;
}

// Runs the query to its end and resets it, so the same statement can be passed in again for the
// next round.
std::size_t step_all(sqlite3_stmt* stmt) {
  std::size_t bytes = 0;
  while (sqlite3_step(stmt) == SQLITE_ROW) bytes += static_cast<std::size_t>(sqlite3_column_bytes(stmt, 0));
  sqlite3_reset(stmt);
  return bytes;
}

void BM_SideBySideSubstr(benchmark::State& state) {
  const auto& rows = subjects();
  sqlite3_stmt* call = side_query("SELECT substr(x,3,5) FROM t");
  sqlite3_stmt* bare = side_query("SELECT x FROM t");
  std::size_t bytes = 0;
  qv::bench::side_by_side(
      state, kSideRows,
      [&] {
        for (std::size_t i = 0; i < kSideRows; ++i) {
          const Value args[] = {Value::borrowed_text(rows[i]), Value::integer(3), Value::integer(5)};
          bytes += text::substr(args, false).span().size();
        }
      },
      [&] { bytes += step_all(call); }, [&] { bytes += step_all(bare); });
  benchmark::DoNotOptimize(bytes);
  // Only now, because the lambdas step both statements throughout the run.
  sqlite3_finalize(call);
  sqlite3_finalize(bare);
}
BENCHMARK(BM_SideBySideSubstr)->Iterations(30);
#endif

// One operator over a column of values, as an executor batch would call it.
void BM_Operator(benchmark::State& state) {
  const auto op = static_cast<sql::BinaryOp>(state.range(0));
  std::vector<Value> left;
  std::vector<Value> right;
  for (std::int64_t i = 0; i < 4096; ++i) {
    left.push_back(Value::integer(i * 7919));
    // Every third right operand is a REAL, so integer and mixed pairs alternate: 1.5, 2, 3, 4.5
    // and so on. None is zero, so Divide never meets a zero divisor, and the largest product,
    // about 1.3e11, fits in 64 bits.
    right.push_back(i % 3 == 0 ? Value::real(1.5 + static_cast<double>(i)) : Value::integer(i + 1));
  }
  for (auto _ : state) {
    for (std::size_t i = 0; i < left.size(); ++i) {
      // Relies on the enum listing the comparisons up to GreaterEqual ahead of the arithmetic
      // operators; a change to that order would send operators to the wrong function. Concat and
      // ShiftLeft also go through arithmetic.
      Value out = op <= sql::BinaryOp::GreaterEqual
                      ? eval::comparison(op, left[i], right[i], std::nullopt, Collation::Binary, TextEncoding::Utf8)
                      : eval::arithmetic(op, left[i], right[i]);
      benchmark::DoNotOptimize(out);
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * left.size()));
  // The benchmark's argument is just the enum's number, so the label supplies the readable name.
  state.SetLabel(std::string(sql::binary_op_name(op)));
}
BENCHMARK(BM_Operator)
    ->Arg(static_cast<int>(sql::BinaryOp::Add))
    ->Arg(static_cast<int>(sql::BinaryOp::Multiply))
    ->Arg(static_cast<int>(sql::BinaryOp::Divide))
    ->Arg(static_cast<int>(sql::BinaryOp::Less))
    ->Arg(static_cast<int>(sql::BinaryOp::ShiftLeft))
    ->Arg(static_cast<int>(sql::BinaryOp::Concat));

// Comparison of text against a number under NUMERIC affinity: the text is read as a number each time.
void BM_ComparisonWithAffinity(benchmark::State& state) {
  const Value number = Value::integer(12345);
  // Equal to 12345 only once it is read as a number. Both values are made outside the loop, which
  // leaves the conversion and comparison as the timed work.
  const Value text = Value::borrowed_text("12345.0");
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        eval::comparison(sql::BinaryOp::Equal, text, number, Affinity::Numeric, Collation::Binary, TextEncoding::Utf8));
  }
}
BENCHMARK(BM_ComparisonWithAffinity);

}  // namespace
