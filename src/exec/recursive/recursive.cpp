/*
 * Computes every row of a recursive common table expression in memory. The bound source is first
 * turned into a description of seed and step arms; both evaluators run the seeds through the
 * planner or as plain VALUES, then compile each step arm into a program evaluated directly on
 * queue rows. One evaluator feeds each whole generation to the arms, the other takes single rows
 * in sort order. Both share the duplicate check, in which one set of seen rows spans seeds and
 * steps, and both return an error for a step arm that is more than a filter with result columns.
 */
#include "exec/recursive/recursive.h"

#include <string>
#include <unordered_set>

#include "base/budget.h"
#include "base/key_hash.h"
#include "exec/errors.h"
#include "exec/physical/run.h"
#include "sql/plan/select_plan.h"

namespace qv::exec::recursive {
namespace {

// Rows seen so far under every column, BINARY.
class KeySet {
 public:
  KeySet() : seen_(16, hash::KeyedHasher(hash::table_keys())) {}
  // Returns true the first time a row is met and false afterwards. The key is the tagged encodings
  // of the columns joined in order, so two rows count as the same only when those joined bytes are
  // equal.
  bool remember(const Row& row) {
    std::string key;
    for (const OwnedDatum& d : row) {
      ByteVec bytes;
      d.view().encode_tagged(bytes);
      key.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    }
    return seen_.insert(std::move(key)).second;
  }

 private:
  std::unordered_set<std::string, hash::KeyedHasher> seen_;
};

// A recursive arm computed as a filter and result columns over the queue.
struct Program {
  std::unique_ptr<dml::RowSpace> space;
  // Null when the arm has no WHERE; every queue row then passes.
  expr::tree::EvalPtr filter;
  std::vector<expr::tree::EvalPtr> columns;
};

// The arm may read one source, the queue itself under the same id, and use nothing but a filter
// and result columns. Any clause that needs more than one row at a time, or another table, has to
// be refused here, because the program built from the arm looks at neither.
bool is_plain_step(const sql::BoundSelect& s, sql::SourceId queue) {
  if (s.sources.size() != 1) return false;
  const auto* self = std::get_if<sql::BoundSource::RecursiveSelf>(&s.sources[0].rows);
  return self && self->cte == queue && !s.sources[0].constraint && s.group_by.empty() && !s.having &&
         s.order_by.empty() && !s.limit && !s.offset && !s.distinct && s.aggregates.empty() && s.values.empty() &&
         s.compounds.empty() && s.windows.empty() && s.correlations.empty();
}

// Lays the queue row out so that column c sits at position c, which lets the compiled expressions
// read a materialised row without any remapping. Call it only for an arm that passed the
// plain-step test: it takes the first source unchecked and ignores every clause but the filter and
// the columns.
Result<Program> program_of(const sql::BoundSelect& s, std::size_t width, const Description& d) {
  auto layout = std::make_shared<TreeLayout>();
  for (std::size_t c = 0; c < width; ++c) {
    layout->column_map.push_back(c);
    layout->classes.push_back(3);
  }
  layout->width = width;
  Program program;
  program.space = std::make_unique<dml::RowSpace>(std::vector<sql::SourceId>{s.sources[0].id}, layout, true);
  if (s.filter) {
    QV_TRY(program.filter, program.space->compile(*s.filter, *d.params, *d.catalog));
  }
  for (const sql::BoundResultColumn& c : s.columns) {
    QV_TRY(expr::tree::EvalPtr eval, program.space->compile(c.expr, *d.params, *d.catalog));
    program.columns.push_back(std::move(eval));
  }
  return program;
}

// The arm's rows, in groups by the queue row they came from.
Result<std::vector<std::vector<Row>>> program_groups(const Program& program, std::span<const Row> queue) {
  // One group per queue row, created up front. A row the filter rejects leaves its group empty, so
  // group q still belongs to queue row q when the arms are interleaved later.
  std::vector<std::vector<Row>> out(queue.size());
  for (std::size_t q = 0; q < queue.size(); ++q) {
    const Row& row = queue[q];
    if (program.filter) {
      QV_TRY(OwnedDatum keep, program.space->evaluate_on(*program.filter, row));
      // A filter that yields NULL does not hold true, so such a row is dropped like a false one.
      if (!dml::holds_true(keep.view())) continue;
    }
    Row produced;
    for (const expr::tree::EvalPtr& eval : program.columns) {
      QV_TRY(OwnedDatum value, program.space->evaluate_on(*eval, row));
      produced.push_back(std::move(value));
    }
    out[q].push_back(std::move(produced));
  }
  return out;
}

// Flattens the groups in queue order, for the caller that does not need to interleave arms.
Result<std::vector<Row>> program_rows(const Program& program, std::span<const Row> queue) {
  QV_TRY(std::vector<std::vector<Row>> groups, program_groups(program, queue));
  std::vector<Row> out;
  for (std::vector<Row>& g : groups)
    for (Row& r : g) out.push_back(std::move(r));
  return out;
}

Result<std::vector<Row>> run_seed(const sql::BoundSelect& select, const Description& d) {
  // A VALUES seed: its rows read nothing.
  if (!select.values.empty() && select.compounds.empty() && select.sources.empty()) {
    auto layout = std::make_shared<TreeLayout>();
    const dml::RowSpace space({}, layout, true);
    std::vector<Row> rows;
    for (const sql::BoundExprList& list : select.values) {
      Row row;
      for (const sql::BoundExpr& e : list) {
        QV_TRY(expr::tree::EvalPtr eval, space.compile(e, *d.params, *d.catalog));
        // With no source there is no row to read, so each expression is evaluated against an empty
        // row space.
        QV_TRY(OwnedDatum value, space.evaluate_empty(*eval));
        row.push_back(std::move(value));
      }
      rows.push_back(std::move(row));
    }
    return rows;
  }
  const sql::PhysicalPlan plan = sql::plan::plan_select_with(select, {});
  QV_TRY(physical::run::RunOutput output, physical::run::run_select(plan, *d.params, *d.catalog));
  return std::move(output.rows);
}

Result<std::vector<Program>> programs_of(const Description& d) {
  std::vector<Program> out;
  for (const Arm& arm : d.steps) {
    if (!is_plain_step(*arm.select, d.queue))
      return fail(errors::unhandled("a recursive step other than a filter over the recursive rows"));
    QV_TRY(Program program, program_of(*arm.select, d.columns, d));
    out.push_back(std::move(program));
  }
  return out;
}

// One arm joined by UNION is enough to make the whole recursion drop duplicates, including those
// that UNION ALL arms produce.
bool dedupes(const Description& d) {
  for (const Arm& a : d.seeds)
    if (!a.union_all) return true;
  for (const Arm& a : d.steps)
    if (!a.union_all) return true;
  return false;
}

}  // namespace

// The arms point into the source's bound body, and the catalog and parameters are held by pointer,
// so all three must outlive the description. Only the ORDER BY terms are copied.
Description describe(const sql::BoundSource& source, TreeCatalog& catalog, physical::params::Params& params) {
  Description d;
  d.catalog = &catalog;
  d.params = &params;
  d.queue = source.id;
  const auto& body = *std::get<sql::BoundSource::Recursive>(source.rows).body;
  for (const sql::CompoundArm& arm : body.seeds)
    d.seeds.push_back(Arm{arm.op == sql::CompoundOp::UnionAll, &arm.select});
  for (const sql::CompoundArm& arm : body.steps)
    d.steps.push_back(Arm{arm.op == sql::CompoundOp::UnionAll, &arm.select});
  d.columns = source.table ? source.table->columns.size() : 0;
  d.order_by = body.order_by;
  return d;
}

Result<std::vector<SortKey>> order_columns(const std::vector<sql::BoundOrderTerm>& terms) {
  std::vector<SortKey> keys;
  for (const sql::BoundOrderTerm& term : terms) {
    const auto* column = std::get_if<sql::BoundExpr::SorterColumn>(&term.expr.node);
    // Sorting reads finished rows by column number, so a term that is not already a result column
    // has no value to compare and is refused.
    if (!column) return fail(DbError::detailed(code::kMisuse, "a recursive query ordered by an expression"));
    keys.push_back(SortKey{term.collation, column->column, term.order == sql::SortOrder::Descending,
                                       term.nulls == sql::NullsOrder::First});
  }
  return keys;
}

// Works generation by generation. With seed 1 and a step x+1 where x < 3, the queue is {1}, then
// {2}, then {3}; the last adds nothing and the loop ends with 1, 2, 3. The cap is tested between
// steps, not rows, so the result can hold more rows than the cap.
Result<std::vector<Row>> run(const Description& d, std::optional<std::uint64_t> cap) {
  const bool dedupe = dedupes(d);
  KeySet seen;
  std::vector<Row> result;
  for (const Arm& arm : d.seeds) {
    QV_TRY(std::vector<Row> rows, run_seed(*arm.select, d));
    for (Row& r : rows) result.push_back(std::move(r));
  }
  // Runs after all seeds are gathered, so duplicates between seed arms go too. The predicate
  // captures the set by reference, so copies of it made by the algorithm still share one record.
  if (dedupe) std::erase_if(result, [&](const Row& r) { return !seen.remember(r); });
  QV_TRY(std::vector<Program> programs, programs_of(d));
  QV_TRY_VOID(budget::check());
  std::size_t window = 0;  // where the rows of the last step begin
  for (;;) {
    if (window == result.size() || (cap && result.size() >= *cap)) break;
    const std::vector<Row> queue(result.begin() + static_cast<std::ptrdiff_t>(window), result.end());
    // Moves the window before anything is appended, so the next pass reads just the rows this step
    // adds.
    window = result.size();
    // Each queue row's arms in turn, as a queue taken row by row gives them.
    std::vector<std::vector<std::vector<Row>>> by_arm;
    for (const Program& program : programs) {
      QV_TRY(std::vector<std::vector<Row>> groups, program_groups(program, queue));
      by_arm.push_back(std::move(groups));
    }
    std::vector<Row> added;
    // Queue row outside, arm inside: rows a and b with arms 1 and 2 come out as a1, a2, b1, b2.
    // Swapping the loops would change the order of the result.
    for (std::size_t q = 0; q < queue.size(); ++q)
      for (auto& groups : by_arm)
        for (Row& r : groups[q]) added.push_back(std::move(r));
    // The set also holds the rows of earlier steps, so a cycle in the data stops producing rows
    // and the recursion ends.
    if (dedupe) std::erase_if(added, [&](const Row& r) { return !seen.remember(r); });
    if (added.empty()) break;
    for (Row& r : added) {
      // Charged after duplicates are dropped, so a step's repeated rows do not count.
      QV_TRY_VOID(budget::materialise(ops::order::row_size(r)));
      result.push_back(std::move(r));
    }
    if (cap && result.size() >= *cap) break;
    QV_TRY_VOID(budget::check());
  }
  return result;
}

// Takes one row at a time, so a row produced by a step can overtake rows queued long before it.
// The cap is tested after each output row, so the output does not exceed it; a cap of 0 gives no
// rows, though the seeds have run by then.
Result<std::vector<Row>> run_ordered(const Description& d, std::optional<std::uint64_t> cap) {
  QV_TRY(std::vector<SortKey> keys, order_columns(d.order_by));
  const bool dedupe = dedupes(d);
  KeySet seen;
  std::vector<Row> queue;
  auto enqueue = [&](std::vector<Row> rows) -> Result<void> {
    for (Row& r : rows) {
      // Duplicates are dropped on entry, and the set keeps rows that have already left the queue,
      // so a row once output cannot come back.
      if (dedupe && !seen.remember(r)) continue;
      QV_TRY_VOID(budget::materialise(ops::order::row_size(r)));
      queue.push_back(std::move(r));
    }
    return {};
  };
  for (const Arm& arm : d.seeds) {
    QV_TRY(std::vector<Row> rows, run_seed(*arm.select, d));
    QV_TRY_VOID(enqueue(std::move(rows)));
  }
  QV_TRY(std::vector<Program> programs, programs_of(d));
  std::vector<Row> output;
  for (;;) {
    if (cap && output.size() >= *cap) break;
    QV_TRY_VOID(budget::check());
    if (queue.empty()) break;
    // The least row; among equal ones the earliest queued.
    std::size_t least = 0;
    for (std::size_t i = 1; i < queue.size(); ++i)
      if (ops::order::compare_rows(queue[i], queue[least], keys) < 0) least = i;
    Row row = std::move(queue[least]);
    // Erasing in place keeps the others in arrival order, which the tie rule above relies on;
    // swapping in the last element would break it.
    queue.erase(queue.begin() + static_cast<std::ptrdiff_t>(least));
    // Copied rather than moved, since the arms still read the row below.
    output.push_back(row);
    if (cap && output.size() >= *cap) break;
    for (const Program& program : programs) {
      QV_TRY(std::vector<Row> rows, program_rows(program, std::span(&row, 1)));
      QV_TRY_VOID(enqueue(std::move(rows)));
    }
  }
  return output;
}

}  // namespace qv::exec::recursive
