// Parsing throughput over a realistic mix: short point queries, a 50-column
// CREATE TABLE, a 200-row INSERT ... VALUES and a 5-way join with subqueries.
// Each run reuses one arena, as a connection does; the counters give bytes and
// statements per second and the heap allocations one parse makes once warm.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "sql/parser.h"

namespace {

// Measures the parser on four kinds of statement lists, each passed to run() by a BM_ function.
// run() parses the whole list once to warm one arena, then parses it again in each timed
// iteration, passing the arena in and taking it back from the result. The global operator new adds
// to g_allocations, and run() divides the growth of that counter during the timed loop by the
// number of parses.
std::atomic<std::uint64_t> g_allocations{0};

}  // namespace

// The counting allocator pairs malloc with free on purpose.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t size) {
  // Plain array new also ends up here, since the default operator new[] calls this function.
  // Over-aligned requests use a different overload and are not counted.
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
// Memory handed out above comes from malloc, so both forms of delete must give it to free, which
// accepts null.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace {

using namespace qv;
using namespace qv::sql;

std::vector<std::string> point_queries() {
  return {
      "SELECT * FROM users WHERE id = ?",
      "SELECT name, email FROM users WHERE id = :id LIMIT 1",
      "UPDATE users SET last_seen = CURRENT_TIMESTAMP WHERE id = ?1",
      "DELETE FROM sessions WHERE token = ?",
      "INSERT INTO events(kind, at) VALUES ('login', ?)",
  };
}

std::string create_table_50() {
  std::string sql = "CREATE TABLE wide (id INTEGER PRIMARY KEY AUTOINCREMENT";
  // Starting at 1 makes the columns c1 to c49, which together with id gives 50.
  for (int i = 1; i < 50; ++i) {
    sql += ", c" + std::to_string(i);
    // The type cycles with i: c4 is TEXT, c5 becomes INTEGER CHECK (c5 >= 0), c6 is REAL and c7
    // VARCHAR(32) with a collation and UNIQUE.
    switch (i % 4) {
      case 0: sql += " TEXT NOT NULL DEFAULT ''"; break;
      case 1: sql += " INTEGER CHECK (c" + std::to_string(i) + " >= 0)"; break;
      case 2: sql += " REAL"; break;
      default: sql += " VARCHAR(32) COLLATE nocase UNIQUE"; break;
    }
  }
  return sql + ")";
}

std::string insert_200_rows() {
  std::string sql = "INSERT INTO items (id, name, price, tag) VALUES ";
  for (int i = 0; i < 200; ++i) {
    if (i > 0) sql += ", ";
    // Row 3 becomes (3, 'item 3', 3.25, NULL), so literals grow longer as the row number gains
    // digits.
    sql += "(" + std::to_string(i) + ", 'item " + std::to_string(i) + "', " + std::to_string(i) + ".25, NULL)";
  }
  return sql;
}

std::string five_way_join() {
  return "SELECT o.id, c.name, p.title, s.qty, w.city, (SELECT max(at) FROM audits a WHERE a.order_id = o.id) "
         "FROM orders o JOIN customers c ON c.id = o.customer_id "
         "LEFT JOIN (SELECT order_id, sum(qty) AS qty FROM lines GROUP BY order_id) s ON s.order_id = o.id "
         "JOIN products p ON p.id IN (SELECT product_id FROM lines l WHERE l.order_id = o.id) "
         "JOIN warehouses w USING (region) "
         "WHERE o.status IN ('open', 'held') AND EXISTS (SELECT 1 FROM payments y WHERE y.order_id = o.id) "
         "ORDER BY o.created DESC LIMIT 50";
}

void run(benchmark::State& state, const std::vector<std::string>& statements) {
  const Limits limits;
  Ast arena;
  std::uint64_t bytes = 0;
  // bytes is the size of one pass over the list, and it is multiplied by the iteration count at
  // the end.
  for (const auto& s : statements) bytes += s.size();
  // Warm the arena up so that its lists and name buffers have their capacity.
  for (const auto& s : statements) {
    auto parsed = parser::parse_next_statement_into(s, 0, limits, std::move(arena));
    if (!parsed) state.SkipWithError(parsed.error().message().c_str());
    arena = std::move(parsed->ast);
  }
  std::uint64_t parses = 0;
  const std::uint64_t allocations_before = g_allocations.load();
  for (auto _ : state) {
    for (const auto& s : statements) {
      // Every string holds one statement, so parsing starts at offset 0 each time and the returned
      // next offset is not needed.
      auto parsed = parser::parse_next_statement_into(s, 0, limits, std::move(arena));
      benchmark::DoNotOptimize(parsed);
      // The result owns the arena after the call. Taking it back keeps the capacity already gained
      // for the next statement in the list.
      arena = std::move(parsed->ast);
      ++parses;
    }
  }
  const std::uint64_t allocations = g_allocations.load() - allocations_before;
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes * state.iterations()));
  // An item is one statement, so the point query list counts five items per iteration and the
  // other lists one.
  state.SetItemsProcessed(static_cast<std::int64_t>(statements.size() * state.iterations()));
  // parses stays 0 when the timed loop ran no iterations, and the counter is then reported as 0
  // instead of dividing by it.
  state.counters["allocs/parse"] = parses ? static_cast<double>(allocations) / static_cast<double>(parses) : 0;
}

void BM_PointQueries(benchmark::State& state) { run(state, point_queries()); }
// The braces make a list of one statement, so an iteration is a single parse.
void BM_CreateTable50Columns(benchmark::State& state) { run(state, {create_table_50()}); }
void BM_Insert200Rows(benchmark::State& state) { run(state, {insert_200_rows()}); }
void BM_FiveWayJoinWithSubqueries(benchmark::State& state) { run(state, {five_way_join()}); }

BENCHMARK(BM_PointQueries);
BENCHMARK(BM_CreateTable50Columns);
BENCHMARK(BM_Insert200Rows);
BENCHMARK(BM_FiveWayJoinWithSubqueries);

}  // namespace
