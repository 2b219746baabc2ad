// Single-table SELECTs through the executor (real trees on a memory file
// system, loaded through the test harness) beside SQLite in memory over the
// same rows, both warm: the statement is planned once per run on our side
// (parse and bind included, which SQLite's prepared statement skips) and
// prepared once on SQLite's; the prepared probes build our statement once
// too and re-run it with new values. FilterKernel times a filter's batch plan
// beside the row evaluator it stands in for, over batches of 1 to 2,048 rows,
// so that a plan slower than the evaluator shows.
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "exec/batch.h"
#include "exec/expr/tree.h"
#include "exec/plan/statement.h"
#include "exec/sort/row.h"
#include "exec_side_by_side.h"

namespace {

using namespace qv;

constexpr int kRows = 200000;

bench::ExecSideBySide& data() {
  static bench::ExecSideBySide d = [] {
    bench::ExecSideBySide out({"CREATE TABLE t(id INTEGER PRIMARY KEY, a INTEGER, b TEXT, c REAL)"});
    std::mt19937_64 rng(1);
    for (int i = 1; i <= kRows; ++i) {
      const std::int64_t a = static_cast<std::int64_t>(rng() % 100000);
      const std::string b = "name" + std::to_string(rng() % 50000);
      const double c = static_cast<double>(rng() % 1000000) / 7.0;
      out.insert("t", {Value::integer(i), Value::integer(a), *Value::owned_text(b), Value::real(c)});
    }
    out.loaded();
    return out;
  }();
  return d;
}

const char* kQueries[] = {
    "SELECT a + 1, c * 2 FROM t WHERE a < 50000",
    "SELECT id FROM t WHERE b LIKE 'name1%'",
    "SELECT id FROM t WHERE a IN (1, 7, 99, 1000, 5000, 70000)",
    "SELECT b FROM t ORDER BY b",
    "SELECT c FROM t ORDER BY c DESC",
    "SELECT id FROM t ORDER BY c DESC LIMIT 10",
    "SELECT json_extract('{\"a\":' || a || '}', '$.a') FROM t",
    // Filter shapes over the whole table: arithmetic and comparisons, a range
    // beside a text test, a LIKE that is not a prefix.
    "SELECT count(*) FROM t WHERE a % 7 = 3 AND c > 1000.0",
    "SELECT count(*), sum(a) FROM t WHERE a BETWEEN 1000 AND 60000 AND b <> 'name5'",
    "SELECT count(*) FROM t WHERE b LIKE '%99%'",
    // ORs of equalities on a column without an index, integers and texts.
    "SELECT count(*), sum(a) FROM t WHERE a = 5 OR a = 7919 OR a = 15838 OR a = 99999",
    "SELECT count(*) FROM t WHERE b = 'name5' OR b = 'name77' OR b = 'name999' OR b = 'name4242'",
};

void Ours(benchmark::State& state) { bench::time_ours(state, data().ours(), kQueries[state.range(0)]); }
void Sqlite(benchmark::State& state) { bench::time_sqlite(state, data().sqlite(), kQueries[state.range(0)]); }

void Probes(benchmark::State& state) {
  bench::ExecSideBySide& d = data();
  std::mt19937_64 rng(2);
  for (auto _ : state) {
    const std::string sql = "SELECT a FROM t WHERE id = " + std::to_string(1 + rng() % kRows);
    benchmark::DoNotOptimize(d.ours().query(sql));
  }
}

// The probe built once as a statement and run with a new row id each time, as SQLite's prepared one is.
void PreparedProbes(benchmark::State& state) {
  bench::ExecSideBySide& d = data();
  std::mt19937_64 rng(2);
  auto plan = d.ours().plan("SELECT a FROM t WHERE id = ?1");
  auto prepared = exec::physical::stages::prepare(*plan, d.ours().catalog());
  auto rows = std::make_shared<exec::RowSet>();
  exec::physical::params::Params& params = d.ours().params();
  auto statement = exec::chain::build_statement(*plan, d.ours().catalog(), *prepared, params,
                                                std::make_unique<exec::ops::collect::CollectInto>(std::nullopt, rows));
  if (!statement) {
    state.SkipWithError("the statement did not build");
    return;
  }
  for (auto _ : state) {
    params.set(1, Value::integer(static_cast<std::int64_t>(1 + rng() % kRows)));
    benchmark::DoNotOptimize(statement->run(params));
  }
}

void SqliteProbes(benchmark::State& state) {
  bench::ExecSideBySide& d = data();
  std::mt19937_64 rng(2);
  oracle::Statement statement = d.sqlite().prepare("SELECT a FROM t WHERE id = ?1");
  for (auto _ : state) {
    const oracle::Cell key = oracle::Cell::of_integer(static_cast<std::int64_t>(1 + rng() % kRows));
    statement.bind(1, key);
    benchmark::DoNotOptimize(statement.rest());
    statement.reset();
  }
}

// ---- a filter's batch plan beside the row evaluator it replaces

// One batch as a scan gives it: column 0 plain 8-byte integers, column 1
// texts in slots of offset and length over a heap, `rows` rows.
struct KernelBatch {
  std::vector<std::uint8_t> ints, slots, heap;
  exec::Batch batch;

  explicit KernelBatch(std::size_t rows) {
    std::mt19937_64 rng(3);
    for (std::size_t r = 0; r < rows; ++r) {
      const std::int64_t a = static_cast<std::int64_t>(rng() % 100000);
      const std::string b = "name" + std::to_string(rng() % 50000);
      ints.resize(ints.size() + 8);
      std::memcpy(ints.data() + ints.size() - 8, &a, 8);
      const std::uint32_t at[2] = {static_cast<std::uint32_t>(heap.size()), static_cast<std::uint32_t>(b.size())};
      slots.resize(slots.size() + 8);
      std::memcpy(slots.data() + slots.size() - 8, at, 8);
      heap.insert(heap.end(), b.begin(), b.end());
    }
    batch.columns.push_back(exec::Vector(exec::Vector::Ints{ints, 8, 0, {}}));
    batch.columns.push_back(exec::Vector(exec::Vector::Bytes{slots, heap, 8, true}));
    batch.rows = rows;
  }
};

using Tree = exec::expr::tree::ExprTree;
using exec::OwnedDatum;

Tree int_is(std::int64_t k) {
  return Tree::Compare{Tree::column(0), Tree::literal(OwnedDatum::integer(k)), exec::expr::tree::CompareOp::Equal};
}
Tree text_is(const char* k, exec::expr::tree::CompareOp op = exec::expr::tree::CompareOp::Equal) {
  return Tree::AffinityCompare{Collation::Binary, Tree::column(1), Tree::literal(OwnedDatum::text(k)), op,
                               Affinity::Text};
}

// The filter shapes of the queries above, as they are lowered.
Tree kernel_shape(std::int64_t which) {
  using Op = exec::expr::tree::CompareOp;
  switch (which) {
    case 0: return Tree::Or{Tree(Tree::Or{Tree(Tree::Or{int_is(5), int_is(7919)}), int_is(15838)}), int_is(99999)};
    case 1:
      return Tree::Or{Tree(Tree::Or{Tree(Tree::Or{text_is("name5"), text_is("name77")}), text_is("name999")}),
                      text_is("name4242")};
    case 2: return Tree::Compare{Tree::column(0), Tree::literal(OwnedDatum::integer(50000)), Op::Less};
    case 3:
      return Tree::And{Tree(Tree::Between{Collation::Binary, Collation::Binary, Tree::column(0),
                                     Tree::literal(OwnedDatum::integer(1000)), Tree::literal(OwnedDatum::integer(60000)),
                                     false, Affinity::Integer, Affinity::Integer}),
                       text_is("name5", Op::NotEqual)};
    default: {
      Tree::Pattern p;
      p.operand = Tree::column(1);
      p.pattern = Tree::literal(OwnedDatum::text("%99%"));
      return p;
    }
  }
}

const char* const kKernelShapes[] = {"a = 5 OR a = 7919 OR a = 15838 OR a = 99999",
                                     "b = 'name5' OR b = 'name77' OR b = 'name999' OR b = 'name4242'", "a < 50000",
                                     "a BETWEEN 1000 AND 60000 AND b <> 'name5'", "b LIKE '%99%'"};

// The shape (first argument) over batches of the second argument's rows,
// 2,048 rows a round, through its batch plan (third argument 1) or through
// the row evaluator alone (0).
void FilterKernel(benchmark::State& state) {
  const auto rows = static_cast<std::size_t>(state.range(1));
  KernelBatch kernel(rows);
  const Tree tree = kernel_shape(state.range(0));
  const std::vector<std::uint8_t> kinds{0, 2};
  auto eval = state.range(2) ? exec::expr::tree::compile(tree, kinds) : exec::expr::tree::compile_rows(tree, kinds);
  if (!eval) return state.SkipWithError("the filter did not compile");
  std::vector<std::uint32_t> selected;
  for (auto _ : state) {
    for (std::size_t done = 0; done < exec::kBatchRows; done += rows) {
      if (!exec::ops::row::select_true(**eval, kernel.batch, selected)) state.SkipWithError("the filter failed");
      benchmark::DoNotOptimize(selected.data());
    }
  }
  state.SetLabel(std::string(state.range(2) ? "batch plan: " : "row evaluator: ") + kKernelShapes[state.range(0)]);
}

// What choosing the batch plan adds to compiling the shape (1) beside the
// row evaluator's nodes alone (0): a short statement pays it once a run.
void FilterCompile(benchmark::State& state) {
  const Tree tree = kernel_shape(state.range(0));
  const std::vector<std::uint8_t> kinds{0, 2};
  for (auto _ : state) {
    auto eval = state.range(1) ? exec::expr::tree::compile(tree, kinds) : exec::expr::tree::compile_rows(tree, kinds);
    benchmark::DoNotOptimize(eval);
  }
  state.SetLabel(std::string(state.range(1) ? "with the batch plan: " : "row evaluator: ") + kKernelShapes[state.range(0)]);
}

BENCHMARK(Ours)->DenseRange(0, 11)->Unit(benchmark::kMillisecond);
BENCHMARK(Sqlite)->DenseRange(0, 11)->Unit(benchmark::kMillisecond);
BENCHMARK(Probes)->Unit(benchmark::kMicrosecond);
BENCHMARK(PreparedProbes)->Unit(benchmark::kMicrosecond);
BENCHMARK(SqliteProbes)->Unit(benchmark::kMicrosecond);
BENCHMARK(FilterCompile)->ArgsProduct({{0, 1, 2, 3, 4}, {0, 1}});
BENCHMARK(FilterKernel)->ArgsProduct({{0, 1, 2, 3, 4}, {1, 2, 4, 16, 2048}, {0, 1}})->Unit(benchmark::kMicrosecond);

}  // namespace
