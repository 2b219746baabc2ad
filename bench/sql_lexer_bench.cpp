// Lexing throughput over a realistic mix of statements, keyword lookup, and
// parsing with a reused arena (with the allocations each parse still makes
// once the arena is warm).
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "sql/keyword.h"
#include "sql/lexer.h"
#include "sql/parser.h"

// Every allocation is counted; the replaced operators pair malloc with free,
// which g++ cannot see through when it inlines them.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {

// Builds SQL text in memory, then times three jobs: splitting text into tokens, looking words up
// as keywords, and parsing statement by statement. The texts are built before the timed loops
// start, so their cost stays out of the results. lex_all and parse_reusing_arena do the measuring,
// and the small BM_ functions hand them a text. The replaced operator new raises g_allocations,
// and parse_reusing_arena reads it before and after its timed loop to get the allocations per
// statement.
std::atomic<std::uint64_t> g_allocations{0};

}  // namespace

void* operator new(std::size_t size) {
  // Relaxed order is enough because the counter guards no other data. It is raised before malloc
  // runs, so a failed request counts too.
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  // malloc(0) may return null, which would look like a failure here, so a zero-size request asks
  // for one byte.
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

using namespace qv::sql;

std::string point_query() { return "SELECT name, email FROM users WHERE id = ?1 AND deleted_at IS NULL;"; }

std::string wide_create_table() {
  std::string sql = "CREATE TABLE wide (id INTEGER PRIMARY KEY";
  for (int i = 0; i < 50; ++i) {
    // The remainder of i by 3 picks the column type: col_0 is TEXT with a default, col_1 REAL,
    // col_2 BLOB, col_3 TEXT again. With id in front the table has 51 columns.
    sql += ", col_" + std::to_string(i) + (i % 3 == 0 ? " TEXT NOT NULL DEFAULT ''" : i % 3 == 1 ? " REAL" : " BLOB");
  }
  return sql + ");";
}

std::string big_insert() {
  std::string sql = "INSERT INTO events (id, kind, payload, score) VALUES ";
  for (int i = 0; i < 200; ++i) {
    if (i > 0) sql += ", ";
    // Row 8, for example, becomes (8, 'kind_1', x'00ff10', 8.25), so integer, string, blob and
    // real literals all occur in each row.
    sql += "(" + std::to_string(i) + ", 'kind_" + std::to_string(i % 7) + "', x'00ff10', " + std::to_string(i) +
           ".25)";
  }
  return sql + ";";
}

std::string join_query() {
  return "SELECT a.id, b.name, c.total, d.flag, e.note FROM a JOIN b ON b.a_id = a.id "
         "LEFT JOIN (SELECT a_id, sum(amount) AS total FROM orders GROUP BY a_id) c ON c.a_id = a.id "
         "JOIN d USING (id) CROSS JOIN e WHERE a.created > '2024-01-01' AND e.id IN (SELECT id FROM f "
         "WHERE f.kind = 'x') ORDER BY c.total DESC LIMIT 10;";
}

std::string mix() {
  std::string sql;
  // Twenty short queries plus the three large statements give 23 statements in the text.
  for (int i = 0; i < 20; ++i) sql += point_query() + "\n";
  sql += wide_create_table() + "\n" + big_insert() + "\n" + join_query() + "\n";
  return sql;
}

void lex_all(benchmark::State& state, const std::string& sql) {
  std::size_t tokens = 0;
  for (auto _ : state) {
    Lexer lexer = Lexer::at(sql, 0);
    while (true) {
      auto token = lexer.next_token();
      // An error ends the pass just as the End token does, and neither is counted as a token.
      if (!token || token->kind == TokenKind::End) break;
      ++tokens;
      benchmark::DoNotOptimize(*token);
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * sql.size()));
  // tokens is summed over all iterations, and kIsRate divides that sum by the measured time.
  state.counters["tokens/s"] = benchmark::Counter(static_cast<double>(tokens), benchmark::Counter::kIsRate);
}

void BM_LexMix(benchmark::State& state) { lex_all(state, mix()); }
void BM_LexPointQuery(benchmark::State& state) { lex_all(state, point_query()); }
void BM_LexWideCreateTable(benchmark::State& state) { lex_all(state, wide_create_table()); }
void BM_LexBigInsert(benchmark::State& state) { lex_all(state, big_insert()); }
void BM_LexJoin(benchmark::State& state) { lex_all(state, join_query()); }

void BM_KeywordLookup(benchmark::State& state) {
  const std::vector<std::string> words = {"select", "FROM", "where", "current_timestamp", "users", "id",
                                          "Join", "not_a_keyword", "x", "AUTOINCREMENT", "email", "on"};
  for (auto _ : state) {
    // One iteration looks up all 12 words, a mix of letter cases, keywords and plain names, which
    // is why the item count is scaled by words.size().
    for (const auto& w : words) benchmark::DoNotOptimize(keyword::lookup(w));
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * words.size()));
}

// Parses a script statement by statement through one reused arena.
void parse_reusing_arena(benchmark::State& state, const std::string& sql) {
  const qv::Limits limits;
  Ast arena;
  std::size_t statements = 0;
  const auto run = [&] {
    std::uint64_t at = 0;
    while (at < sql.size()) {
      // The arena is moved into the parser and comes back inside the result, so it must be moved
      // out again before the next turn. The loop relies on next moving forward until it reaches
      // the end of the text.
      auto parsed = parser::parse_next_statement_into(sql, at, limits, std::move(arena));
      if (!parsed) {
        state.SkipWithError(parsed.error().message().c_str());
        return;
      }
      at = parsed->next;
      arena = std::move(parsed->ast);
      ++statements;
    }
  };
  // If this pass fails, SkipWithError has already been called and the timed loop below runs no
  // iterations.
  run();  // warm the arena
  // The warm-up pass raised this count too, so it is cleared to cover just the timed statements.
  statements = 0;
  const std::uint64_t before = g_allocations.load();
  for (auto _ : state) run();
  const std::uint64_t allocations = g_allocations.load() - before;
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * sql.size()));
  state.counters["statements/s"] = benchmark::Counter(static_cast<double>(statements), benchmark::Counter::kIsRate);
  // The zero test covers a skipped run, where no statement was parsed in the timed loop and the
  // division would have no meaning.
  state.counters["allocs/statement"] =
      statements == 0 ? 0.0 : static_cast<double>(allocations) / static_cast<double>(statements);
}

void BM_ParseMixReusingArena(benchmark::State& state) { parse_reusing_arena(state, mix()); }
void BM_ParsePointQueryReusingArena(benchmark::State& state) { parse_reusing_arena(state, point_query()); }
void BM_ParseBigInsertReusingArena(benchmark::State& state) { parse_reusing_arena(state, big_insert()); }

BENCHMARK(BM_LexMix);
BENCHMARK(BM_LexPointQuery);
BENCHMARK(BM_LexWideCreateTable);
BENCHMARK(BM_LexBigInsert);
BENCHMARK(BM_LexJoin);
BENCHMARK(BM_KeywordLookup);
BENCHMARK(BM_ParseMixReusingArena);
BENCHMARK(BM_ParsePointQueryReusingArena);
BENCHMARK(BM_ParseBigInsertReusingArena);

}  // namespace
