// Parse + bind, planning, and parse + bind + plan of a point query, a 5-way
// and a 10-way join and an 8-source inner join (whose join-order search
// prices 8! orders; runs of 9 or more keep FROM order) against a fixed
// schema, beside sqlite3_prepare_v2 of the same statements on the same
// schema; and INSERT literal lifting of a 200-row INSERT beside SQLite's
// prepare of the same text. The binder side reuses its arena and scratch
// lists as a connection does; the Ratio benchmarks time both sides in the
// same iteration and report ours_over_sqlite (below 1 means our side is
// cheaper than a whole prepare).
// BM_CopyBound deep-copies the bound point query and 5-way join, counting the allocations of
// each copy (this program counts every operator new).
#include <benchmark/benchmark.h>

#include <chrono>
#include <atomic>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "base/limits.h"
#include "sql/binder.h"
#include "sql/bound/catalog_view.h"
#include "sql/lift/lift.h"
#include "sql/parser.h"
#include "sql/plan/select_plan.h"

#if QV_HAVE_SQLITE_ORACLE
#include <sqlite3.h>
#endif

// Every allocation through operator new is counted, so that a benchmark can
// report allocations per operation.
namespace {
std::atomic<std::uint64_t> g_allocations{0};
}  // namespace

void* operator new(std::size_t size) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  return std::malloc(size == 0 ? 1 : size);
}
// Kept out of line, so that the compiler does not pair a free it would inline
// with the operator new of the caller.
__attribute__((noinline)) void operator delete(void* p) noexcept { std::free(p); }
__attribute__((noinline)) void operator delete(void* p, std::size_t) noexcept { std::free(p); }
__attribute__((noinline)) void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }

namespace {

using namespace qv;
using namespace qv::sql;

const char* const kPointQuery = "SELECT b, c FROM t1 WHERE a = ?";
const char* const kJoin5 =
    "SELECT o.id, c.name, p.title, l.qty, w.city FROM orders o "
    "JOIN customers c ON c.id = o.customer_id "
    "JOIN lines l ON l.order_id = o.id "
    "JOIN products p ON p.id = l.product_id "
    "JOIN warehouses w ON w.id = p.warehouse_id "
    "WHERE o.status = ? AND l.qty > 0 ORDER BY o.id LIMIT 50";
const char* const kJoin10 =
    "SELECT j0.v, j9.v FROM j0 JOIN j1 ON j1.id = j0.k JOIN j2 ON j2.id = j1.k JOIN j3 ON j3.id = j2.k "
    "JOIN j4 ON j4.id = j3.k JOIN j5 ON j5.id = j4.k JOIN j6 ON j6.id = j5.k JOIN j7 ON j7.id = j6.k "
    "JOIN j8 ON j8.id = j7.k JOIN j9 ON j9.id = j8.k WHERE j0.v = ?";
const char* const kInner8 =
    "SELECT j0.v, j7.v FROM j7, j6, j5, j4, j3, j2, j1, j0 WHERE j1.id = j0.k AND j2.id = j1.k AND j3.id = j2.k "
    "AND j4.id = j3.k AND j5.id = j4.k AND j6.id = j5.k AND j7.id = j6.k AND j0.v = ?";

// A 200-row INSERT of literals, as a bulk load sends it.
const std::string& insert_200() {
  static const std::string sql = [] {
    std::string text = "INSERT INTO ins(a, b, c) VALUES ";
    for (int i = 0; i < 200; ++i) {
      text += (i ? ", (" : "(") + std::to_string(i * 7919) + ", 'name " + std::to_string(i) + "', " +
              std::to_string(i) + ".25)";
    }
    return text;
  }();
  return sql;
}

#if QV_HAVE_SQLITE_ORACLE
// The schema both sides bind against, as CREATE texts for SQLite.
const std::vector<std::string>& schema_sql() {
  static const std::vector<std::string> sql = {
      "CREATE TABLE t1(a INTEGER PRIMARY KEY, b TEXT, c REAL)",
      "CREATE TABLE customers(id INTEGER PRIMARY KEY, name TEXT, region TEXT)",
      "CREATE TABLE orders(id INTEGER PRIMARY KEY, customer_id INTEGER, status TEXT, created INTEGER)",
      "CREATE TABLE lines(id INTEGER PRIMARY KEY, order_id INTEGER, product_id INTEGER, qty INTEGER)",
      "CREATE TABLE products(id INTEGER PRIMARY KEY, title TEXT, warehouse_id INTEGER)",
      "CREATE TABLE warehouses(id INTEGER PRIMARY KEY, city TEXT)",
      "CREATE TABLE j0(id INTEGER PRIMARY KEY, k INTEGER, v TEXT)",
      "CREATE TABLE j1(id INTEGER PRIMARY KEY, k INTEGER, v TEXT)",
      "CREATE TABLE j2(id INTEGER PRIMARY KEY, k INTEGER, v TEXT)",
      "CREATE TABLE j3(id INTEGER PRIMARY KEY, k INTEGER, v TEXT)",
      "CREATE TABLE j4(id INTEGER PRIMARY KEY, k INTEGER, v TEXT)",
      "CREATE TABLE j5(id INTEGER PRIMARY KEY, k INTEGER, v TEXT)",
      "CREATE TABLE j6(id INTEGER PRIMARY KEY, k INTEGER, v TEXT)",
      "CREATE TABLE j7(id INTEGER PRIMARY KEY, k INTEGER, v TEXT)",
      "CREATE TABLE j8(id INTEGER PRIMARY KEY, k INTEGER, v TEXT)",
      "CREATE TABLE j9(id INTEGER PRIMARY KEY, k INTEGER, v TEXT)",
      "CREATE TABLE ins(a INTEGER, b TEXT, c REAL)",
  };
  return sql;
}
#endif

// A rowid table whose first column is the INTEGER PRIMARY KEY.
TableInfo rowid_table(std::string_view name, std::uint32_t root, std::vector<std::pair<const char*, const char*>> cols) {
  std::vector<ColumnInfo> columns;
  for (const auto& [column, type] : cols) columns.push_back(ColumnInfo::named(column, type));
  TableInfo table = TableInfo::subquery(name, 0, std::move(columns));
  table.kind = TableKind::Table;
  table.without_rowid = false;
  table.root = root;
  table.rowid_alias = 0;
  table.columns[0].primary_key_position = 1;
  return table;
}

StaticCatalog with_join_tables(StaticCatalog catalog) {
  for (int i = 0; i < 10; ++i) {
    catalog = std::move(catalog).with_table(rowid_table("j" + std::to_string(i), static_cast<std::uint32_t>(10 + i),
                                                        {{"id", "INTEGER"}, {"k", "INTEGER"}, {"v", "TEXT"}}));
  }
  return catalog;
}

const StaticCatalog& catalog() {
  static const StaticCatalog catalog = with_join_tables(
      StaticCatalog::empty()
          .with_database("temp")
          .with_table(rowid_table("t1", 2, {{"a", "INTEGER"}, {"b", "TEXT"}, {"c", "REAL"}}))
          .with_table(rowid_table("customers", 3, {{"id", "INTEGER"}, {"name", "TEXT"}, {"region", "TEXT"}}))
          .with_table(rowid_table("orders", 4,
                                  {{"id", "INTEGER"}, {"customer_id", "INTEGER"}, {"status", "TEXT"},
                                   {"created", "INTEGER"}}))
          .with_table(rowid_table("lines", 5,
                                  {{"id", "INTEGER"}, {"order_id", "INTEGER"}, {"product_id", "INTEGER"},
                                   {"qty", "INTEGER"}}))
          .with_table(rowid_table("products", 6, {{"id", "INTEGER"}, {"title", "TEXT"}, {"warehouse_id", "INTEGER"}}))
          .with_table(rowid_table("warehouses", 7, {{"id", "INTEGER"}, {"city", "TEXT"}})));
  return catalog;
}

// One parse + bind, reusing the arena and the binder's lists.
class OurSide {
 public:
  // Parse + bind, and with `plan` the planning of the bound SELECT too.
  void run(std::string_view sql, bool plan = false) {
    auto parsed = parser::parse_next_statement_into(sql, 0, limits_, std::move(ast_));
    if (!parsed) std::abort();
    Binder binder =
        Binder(catalog(), parsed->ast, default_authorizer()).with_limits(limits_).with_scratch(std::move(scratch_));
    auto bound = binder.bind_statement(parsed->statement);
    if (!bound) std::abort();
    benchmark::DoNotOptimize(*bound);
    if (plan) {
      auto* select = std::get_if<Box<BoundSelect>>(&bound->node);
      if (select == nullptr) std::abort();
      PhysicalPlan planned = plan::plan_select_with(std::move(**select), Levers{});
      benchmark::DoNotOptimize(planned);
    }
    scratch_ = std::move(binder).into_scratch();
    ast_ = std::move(parsed->ast);
  }

 private:
  Limits limits_;
  Ast ast_;
  BinderScratch scratch_;
};

// The parse alone, to tell the two halves apart.
void BM_Parse(benchmark::State& state, const char* sql) {
  Limits limits;
  Ast ast;
  const std::uint64_t before = g_allocations.load(std::memory_order_relaxed);
  for (auto _ : state) {
    auto parsed = parser::parse_next_statement_into(sql, 0, limits, std::move(ast));
    if (!parsed) std::abort();
    benchmark::DoNotOptimize(parsed->statement);
    ast = std::move(parsed->ast);
  }
  const std::uint64_t allocations = g_allocations.load(std::memory_order_relaxed) - before;
  state.counters["allocations"] = static_cast<double>(allocations) / static_cast<double>(state.iterations());
}
BENCHMARK_CAPTURE(BM_Parse, point_query, kPointQuery);
BENCHMARK_CAPTURE(BM_Parse, join5, kJoin5);

void BM_ParseBind(benchmark::State& state, const char* sql) {
  OurSide ours;
  const std::uint64_t before = g_allocations.load(std::memory_order_relaxed);
  for (auto _ : state) ours.run(sql);
  const std::uint64_t allocations = g_allocations.load(std::memory_order_relaxed) - before;
  state.counters["allocations"] = static_cast<double>(allocations) / static_cast<double>(state.iterations());
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK_CAPTURE(BM_ParseBind, point_query, kPointQuery);
BENCHMARK_CAPTURE(BM_ParseBind, join5, kJoin5);
BENCHMARK_CAPTURE(BM_ParseBind, join10, kJoin10);

// The bound SELECT of a text, bound once.
BoundSelect bound_select(const char* sql) {
  auto parsed = parser::parse_next_statement(sql, 0, Limits());
  if (!parsed) std::abort();
  Binder binder(catalog(), parsed->ast, default_authorizer());
  auto bound = binder.bind_statement(parsed->statement);
  if (!bound || bound->select() == nullptr) std::abort();
  return *bound->select();
}

// Planning alone: a copy of the bound select (the planner owns what it plans).
class PlanSide {
 public:
  explicit PlanSide(const char* sql) : select_(bound_select(sql)) {}
  void run() {
    PhysicalPlan plan = plan::plan_select_with(select_, Levers{});
    benchmark::DoNotOptimize(plan);
  }

 private:
  BoundSelect select_;
};

void BM_Plan(benchmark::State& state, const char* sql) {
  PlanSide plan(sql);
  for (auto _ : state) plan.run();
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK_CAPTURE(BM_Plan, point_query, kPointQuery);
BENCHMARK_CAPTURE(BM_Plan, join5, kJoin5);
BENCHMARK_CAPTURE(BM_Plan, join10, kJoin10);
BENCHMARK_CAPTURE(BM_Plan, inner8, kInner8);

void BM_ParseBindPlan(benchmark::State& state, const char* sql) {
  OurSide ours;
  for (auto _ : state) ours.run(sql, true);
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK_CAPTURE(BM_ParseBindPlan, point_query, kPointQuery);
BENCHMARK_CAPTURE(BM_ParseBindPlan, join5, kJoin5);
BENCHMARK_CAPTURE(BM_ParseBindPlan, join10, kJoin10);

// Literal lifting on the plan-cache hit path.
void BM_LiftInsert(benchmark::State& state) {
  const std::string& sql = insert_200();
  for (auto _ : state) {
    auto lifted = lift::lift_insert_literals(sql);
    if (!lifted) std::abort();
    benchmark::DoNotOptimize(lifted);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * sql.size()));
}
BENCHMARK(BM_LiftInsert);

// A deep copy of a bound statement: every expression, list and name is new
// storage, and each source shares its table description.
void BM_CopyBound(benchmark::State& state, const char* sql) {
  Limits limits;
  auto parsed = parser::parse_next_statement(sql, 0, limits);
  if (!parsed) std::abort();
  Binder binder = Binder(catalog(), parsed->ast, default_authorizer()).with_limits(limits);
  auto bound = binder.bind_statement(parsed->statement);
  if (!bound) std::abort();
  std::uint64_t allocations = 0;
  for (auto _ : state) {
    const std::uint64_t before = g_allocations.load(std::memory_order_relaxed);
    BoundStatement copy = *bound;
    allocations += g_allocations.load(std::memory_order_relaxed) - before;
    benchmark::DoNotOptimize(copy);
  }
  state.counters["allocations"] = static_cast<double>(allocations) / static_cast<double>(state.iterations());
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK_CAPTURE(BM_CopyBound, point_query, kPointQuery);
BENCHMARK_CAPTURE(BM_CopyBound, join5, kJoin5);

#if QV_HAVE_SQLITE_ORACLE

class SqliteSide {
 public:
  SqliteSide() {
    sqlite3_open(":memory:", &db_);
    for (const std::string& create : schema_sql()) {
      if (sqlite3_exec(db_, create.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) std::abort();
    }
  }
  ~SqliteSide() { sqlite3_close(db_); }
  SqliteSide(const SqliteSide&) = delete;
  SqliteSide& operator=(const SqliteSide&) = delete;

  void run(const char* sql) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db_, sql, -1, &stmt, nullptr) != SQLITE_OK) std::abort();
    sqlite3_finalize(stmt);
  }

 private:
  sqlite3* db_ = nullptr;
};

void BM_SqlitePrepare(benchmark::State& state, const char* sql) {
  SqliteSide sqlite;
  for (auto _ : state) sqlite.run(sql);
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK_CAPTURE(BM_SqlitePrepare, point_query, kPointQuery);
BENCHMARK_CAPTURE(BM_SqlitePrepare, join5, kJoin5);
BENCHMARK_CAPTURE(BM_SqlitePrepare, join10, kJoin10);
BENCHMARK_CAPTURE(BM_SqlitePrepare, inner8, kInner8);

// Both sides in each iteration, `rounds` statements each, timed apart.
template <class Ours>
void time_both(benchmark::State& state, const char* sql, int rounds, Ours&& ours) {
  SqliteSide sqlite;
  using Clock = std::chrono::steady_clock;
  Clock::duration our_time{};
  Clock::duration sqlite_time{};
  for (auto _ : state) {
    const auto start = Clock::now();
    for (int i = 0; i < rounds; ++i) ours();
    const auto middle = Clock::now();
    for (int i = 0; i < rounds; ++i) sqlite.run(sql);
    const auto end = Clock::now();
    our_time += middle - start;
    sqlite_time += end - middle;
  }
  const double statements = static_cast<double>(state.iterations()) * rounds;
  state.counters["ours_ns"] = std::chrono::duration<double, std::nano>(our_time).count() / statements;
  state.counters["sqlite_ns"] = std::chrono::duration<double, std::nano>(sqlite_time).count() / statements;
  state.counters["ours_over_sqlite"] =
      std::chrono::duration<double>(our_time).count() / std::chrono::duration<double>(sqlite_time).count();
}

// Parse + bind against SQLite's prepare.
void BM_Ratio(benchmark::State& state, const char* sql) {
  OurSide ours;
  time_both(state, sql, 64, [&] { ours.run(sql); });
}
BENCHMARK_CAPTURE(BM_Ratio, point_query, kPointQuery);
BENCHMARK_CAPTURE(BM_Ratio, join5, kJoin5);
BENCHMARK_CAPTURE(BM_Ratio, join10, kJoin10);

// Planning alone against SQLite's whole prepare.
void BM_PlanRatio(benchmark::State& state, const char* sql) {
  PlanSide plan(sql);
  time_both(state, sql, 64, [&] { plan.run(); });
}
BENCHMARK_CAPTURE(BM_PlanRatio, point_query, kPointQuery);
BENCHMARK_CAPTURE(BM_PlanRatio, join5, kJoin5);
BENCHMARK_CAPTURE(BM_PlanRatio, join10, kJoin10);
BENCHMARK_CAPTURE(BM_PlanRatio, inner8, kInner8);

// Parse + bind + plan against SQLite's prepare.
void BM_PreparedRatio(benchmark::State& state, const char* sql) {
  OurSide ours;
  time_both(state, sql, 64, [&] { ours.run(sql, true); });
}
BENCHMARK_CAPTURE(BM_PreparedRatio, point_query, kPointQuery);
BENCHMARK_CAPTURE(BM_PreparedRatio, join5, kJoin5);
BENCHMARK_CAPTURE(BM_PreparedRatio, join10, kJoin10);

// Lifting a 200-row INSERT's literals against SQLite's prepare of the same
// text: the aim is at most half its time.
void BM_LiftRatio(benchmark::State& state) {
  const std::string& sql = insert_200();
  time_both(state, sql.c_str(), 8, [&] {
    auto lifted = lift::lift_insert_literals(sql);
    benchmark::DoNotOptimize(lifted);
  });
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * 8 * sql.size()));
}
BENCHMARK(BM_LiftRatio);

#endif

}  // namespace
