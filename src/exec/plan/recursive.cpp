#include "exec/plan/recursive.h"

#include <algorithm>
#include <deque>
#include <functional>
#include <limits>
#include <span>

#include "base/budget.h"
#include "exec/errors.h"
#include "exec/expr/lower.h"
#include "exec/plan/run.h"
#include "exec/plan/with_queue.h"
#include "exec/plan/recursive_references.h"
#include "exec/plan/select_rows.h"
#include "exec/set/setop.h"
#include "exec/sort/collect.h"
#include "sql/plan/pushdown.h"
#include "sql/plan/select_plan.h"

namespace qv::exec::recursive {
namespace {

// Each column's collation: that of the first arm, seeds before steps, whose
// column has one; BINARY when none has.
std::vector<Collation> column_collations(const Description& d) {
  std::vector<Collation> out;
  for (std::size_t i = 0; i < std::max<std::size_t>(d.columns, 1); ++i) {
    std::optional<Collation> c;
    for (const std::vector<Arm>* arms : {&d.seeds, &d.steps})
      for (const Arm& arm : *arms)
        if (!c && i < arm.plan->select.columns.size()) c = arm.plan->select.columns[i].expr.collation();
    out.push_back(c.value_or(Collation::Binary));
  }
  return out;
}

// Rows seen so far, keyed by every column under its collation, so texts the
// collation holds equal are one row.
class Seen {
 public:
  explicit Seen(const Description& d) : keys_(column_collations(d)) {}
  bool remember(const Row& row) {
    datums_.clear();
    for (const OwnedDatum& d : row) datums_.push_back(d.view());
    return keys_.remember(datums_);
  }

 private:
  setop::SetKeys keys_;
  std::vector<Datum> datums_;
};

// A recursive arm computed as a filter and result columns over the queue.
// Its expressions read no subquery: each queue row is a one-row batch of its
// values, made once for the filter and every column.
struct Program {
  std::unique_ptr<dml::RowSpace> space;
  expr::tree::EvalPtr filter;
  std::vector<expr::tree::EvalPtr> columns;
  std::size_t width = 0;
  // The queue row being read, kept between rows.
  std::unique_ptr<std::vector<Datum>> values = std::make_unique<std::vector<Datum>>();
  std::unique_ptr<Batch> row = std::make_unique<Batch>();

  // Makes `row` the batch of the queue row's values (NULL past its width).
  const Batch& read(const Row& queued) const {
    values->assign(std::max<std::size_t>(width, 1), Datum::null());
    for (std::size_t j = 0; j < width && j < queued.size(); ++j) (*values)[j] = queued[j].view();
    row->rows = 1;
    row->selection.reset();
    row->columns.clear();
    for (std::size_t j = 0; j < values->size(); ++j) row->columns.push_back(Vector::values(std::span(&(*values)[j], 1)));
    return *row;
  }
};

// One recursive arm: its expression program, or its planned select run once
// per queue row with its stages prepared once.
struct Step {
  std::optional<Program> program;
  const sql::PhysicalPlan* plan = nullptr;
  physical::stages::Prepared prepared;
};

// The queue rows a step reads, answered through one catalog for the whole run.
struct Queue {
  RowSet rows;
  physical::catalog::WithQueue catalog;
  Queue(TreeCatalog& inner, std::uint64_t cte) : catalog(inner, rows, cte) {}
};

bool is_plain_step(const sql::PhysicalPlan& plan, std::uint64_t queue) {
  const sql::BoundSelect& s = plan.select;
  if (s.sources.size() != 1 || plan.has_subquery || !plan.compounds.empty()) return false;
  const auto* self = std::get_if<sql::BoundSource::RecursiveSelf>(&s.sources[0].rows);
  return self && self->cte == queue && !s.sources[0].constraint && s.group_by.empty() && !s.having &&
         s.order_by.empty() && !s.limit && !s.offset && !s.distinct && s.aggregates.empty() && s.values.empty() &&
         s.compounds.empty() && s.windows.empty() && s.correlations.empty();
}

Result<Program> program_of(const sql::BoundSelect& s, std::size_t width, const Description& d) {
  auto layout = std::make_shared<TreeLayout>();
  for (std::size_t c = 0; c < width; ++c) {
    layout->column_map.push_back(c);
    layout->classes.push_back(3);
  }
  layout->width = width;
  Program program;
  program.width = width;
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

Result<std::vector<Step>> steps_of(const Description& d, Queue& queue) {
  std::vector<Step> out;
  for (const Arm& arm : d.steps) {
    const sql::BoundSelect& s = arm.plan->select;
    QV_TRY_VOID(check_step(s, d.queue, d.name));
    if (!s.aggregates.empty() || !s.group_by.empty())
      return fail(DbError::with_text(code::kError, "recursive aggregate queries not supported"));
    if (!s.windows.empty())
      return fail(DbError::with_text(code::kError, "cannot use window functions in recursive queries"));
    Step step;
    step.plan = arm.plan;
    if (is_plain_step(*arm.plan, d.queue)) {
      QV_TRY(Program program, program_of(arm.plan->select, d.columns, d));
      step.program = std::move(program);
    } else {
      QV_TRY(step.prepared, physical::run::prepare_any(*arm.plan, queue.catalog));
    }
    out.push_back(std::move(step));
  }
  return out;
}

// Every arm's rows for one queue row, arm after arm, appended to `added`.
Result<void> step_rows(const std::vector<Step>& steps, const Row& row, Queue& queue, const Description& d,
                       std::vector<Row>& added) {
  for (const Step& step : steps) {
    if (!step.program) {
      queue.rows.assign(1, row);
      QV_TRY(physical::run::RunOutput output,
             physical::run::run_any_prepared(*step.plan, queue.catalog, step.prepared, *d.params));
      for (Row& r : output.rows) added.push_back(std::move(r));
      continue;
    }
    const Program& program = *step.program;
    const Batch& batch = program.read(row);
    if (program.filter) {
      QV_TRY(expr::tree::Computed keep, program.filter->value(batch, 0));
      if (!dml::holds_true(keep.get())) continue;
    }
    Row produced;
    produced.reserve(program.columns.size());
    for (const expr::tree::EvalPtr& eval : program.columns) {
      QV_TRY(expr::tree::Computed value, eval->value(batch, 0));
      produced.push_back(std::move(value).into_owned());
    }
    added.push_back(std::move(produced));
  }
  return {};
}

// Whether the recursive arms may run on a row before the reader has it: each
// is an expression program whose every expression gives the same for the
// same row and acts on nothing (no user function, RAISE, subquery or
// volatile call). Rows then go to the reader in batches; an arm's error
// waits until the reader has had every row taken before it.
bool steps_run_ahead(const std::vector<Step>& steps) {
  return std::ranges::all_of(steps, [](const Step& step) {
    if (!step.program) return false;
    const sql::BoundSelect& s = step.plan->select;
    if (s.filter && !sql::plan::pushdown::is_repeatable_condition(*s.filter)) return false;
    return std::ranges::all_of(s.columns, [](const sql::BoundResultColumn& c) {
      return sql::plan::pushdown::is_repeatable_condition(c.expr);
    });
  });
}

Result<std::vector<Row>> run_seed(const Arm& arm, const Description& d) {
  QV_TRY_VOID(check_seed(arm.plan->select, d.queue, d.name));
  QV_TRY(physical::run::RunOutput output, physical::run::run(*arm.plan, *d.catalog, *d.params));
  return std::move(output.rows);
}

bool dedupes(const Description& d) {
  for (const Arm& a : d.seeds)
    if (!a.union_all) return true;
  for (const Arm& a : d.steps)
    if (!a.union_all) return true;
  return false;
}

// The identity the steps' own reference names: the first recursive source
// among their planned sources, else `fallback`.
std::uint64_t queue_identity(const std::vector<Arm>& steps, std::uint64_t fallback) {
  for (const Arm& arm : steps)
    for (const sql::PlannedSource& source : arm.plan->sources)
      if (const auto* self = source.access.as<sql::AccessPath::RecursiveSelf>()) return self->cte;
  return fallback;
}

}  // namespace

Description describe(const sql::BoundSource& source, TreeCatalog& catalog, physical::params::Params& params) {
  Description d;
  d.catalog = &catalog;
  d.params = &params;
  const auto& body = *std::get<sql::BoundSource::Recursive>(source.rows).body;
  auto planned = [&](const sql::CompoundArm& arm) {
    auto plan = std::make_shared<const sql::PhysicalPlan>(sql::plan::plan_select_with(arm.select, {}));
    d.owned.push_back(plan);
    return Arm{arm.op == sql::CompoundOp::UnionAll, plan.get()};
  };
  for (const sql::CompoundArm& arm : body.seeds) d.seeds.push_back(planned(arm));
  for (const sql::CompoundArm& arm : body.steps) d.steps.push_back(planned(arm));
  d.columns = source.table ? source.table->columns.size() : 0;
  d.queue = queue_identity(d.steps, source.id);
  d.name = source.table ? source.table->name : source.alias;
  d.order_by = body.order_by;
  return d;
}

Description describe_planned(const sql::AccessPath::Recursive& path, const sql::PlannedSource& source,
                             TreeCatalog& catalog, physical::params::Params& params) {
  Description d;
  d.catalog = &catalog;
  d.params = &params;
  for (const sql::PlannedArm& arm : path.seeds) d.seeds.push_back(Arm{arm.op == sql::CompoundOp::UnionAll, &arm.plan});
  for (const sql::PlannedArm& arm : path.steps) d.steps.push_back(Arm{arm.op == sql::CompoundOp::UnionAll, &arm.plan});
  d.columns = static_cast<std::size_t>(path.columns);
  d.queue = queue_identity(d.steps, source.id);
  d.name = source.table ? source.table->name : source.alias;
  d.order_by = path.order_by;
  return d;
}

Result<std::vector<SortKey>> order_columns(const std::vector<sql::BoundOrderTerm>& terms) {
  std::vector<SortKey> keys;
  for (const sql::BoundOrderTerm& term : terms) {
    const auto* column = std::get_if<sql::BoundExpr::SorterColumn>(&term.expr.node);
    if (!column) return fail(DbError::detailed(code::kMisuse, "a recursive query ordered by an expression"));
    keys.push_back(SortKey{term.collation, column->column, term.order == sql::SortOrder::Descending,
                                       term.nulls == sql::NullsOrder::First});
  }
  return keys;
}

namespace {

// The bytes of the rows a run holds, charged to the statement budget as their
// peak grows: a queue that stays short costs its length however long the run.
class Held {
 public:
  Result<void> add(const Row& row) {
    now_ += ops::order::row_size(row);
    if (now_ > peak_) {
      QV_TRY_VOID(budget::materialise(now_ - peak_));
      peak_ = now_;
    }
    return {};
  }
  void drop(const Row& row) { now_ -= std::min<std::uint64_t>(now_, ops::order::row_size(row)); }

 private:
  std::uint64_t now_ = 0;
  std::uint64_t peak_ = 0;
};

// Where the rows go as they come off the queue: the first `skip` dropped,
// then at most `limit` handed to `emit`.
struct Output {
  std::uint64_t skip = 0;
  std::optional<std::uint64_t> limit;
  std::function<Result<bool>(std::span<const Row>)> emit;

  // True when no more rows are wanted.
  Result<bool> take(std::span<const Row> rows) {
    const std::size_t dropped = static_cast<std::size_t>(std::min<std::uint64_t>(skip, rows.size()));
    skip -= dropped;
    std::span<const Row> kept = rows.subspan(dropped);
    if (limit) {
      if (kept.size() > *limit) kept = kept.first(static_cast<std::size_t>(*limit));
      *limit -= kept.size();
    }
    if (!kept.empty()) {
      QV_TRY(bool stop, emit(kept));
      if (stop) return true;
    }
    return limit && *limit == 0;
  }
};

// The rows not yet fed back, first in, first out (breadth first).
class FifoQueue {
 public:
  void push(Row row) { rows_.push_back(std::move(row)); }
  bool empty() const { return rows_.empty(); }
  Row take() {
    Row row = std::move(rows_.front());
    rows_.pop_front();
    return row;
  }

 private:
  std::deque<Row> rows_;
};

// The rows not yet fed back in the order of the recursive select's ORDER BY:
// a heap whose least row is taken next, among equal ones the earliest queued.
class OrderedQueue {
 public:
  explicit OrderedQueue(std::vector<SortKey> keys) : keys_(std::move(keys)) {}
  void push(Row row) {
    heap_.push_back(Queued{queued_++, std::move(row)});
    std::ranges::push_heap(heap_, later());
  }
  bool empty() const { return heap_.empty(); }
  Row take() {
    std::ranges::pop_heap(heap_, later());
    Row row = std::move(heap_.back().row);
    heap_.pop_back();
    return row;
  }

 private:
  struct Queued {
    std::uint64_t order = 0;
    Row row;
  };
  struct Later {
    const std::vector<SortKey>* keys;
    bool operator()(const Queued& a, const Queued& b) const {
      const std::weak_ordering c = ops::order::compare_rows(a.row, b.row, *keys);
      return c > 0 || (c == 0 && a.order > b.order);
    }
  };
  Later later() const { return Later{&keys_}; }
  std::vector<SortKey> keys_;
  std::vector<Queued> heap_;
  std::uint64_t queued_ = 0;
};

// The seeds fill the queue; then each row taken off it is handed on before
// the recursive arms read it, so a reader that stops early stops the run,
// and only the rows not yet fed back are held.
template <class RowQueue>
Result<void> produce_from(const Description& d, RowQueue& waiting, Output& out) {
  const bool dedupe = dedupes(d);
  Seen seen(d);
  Held held;
  auto enqueue = [&](std::vector<Row>& rows) -> Result<void> {
    for (Row& r : rows) {
      if (dedupe && !seen.remember(r)) continue;
      QV_TRY_VOID(held.add(r));
      waiting.push(std::move(r));
    }
    return {};
  };
  for (const Arm& arm : d.seeds) {
    QV_TRY(std::vector<Row> rows, run_seed(arm, d));
    QV_TRY_VOID(enqueue(rows));
  }
  Queue queue(*d.catalog, d.queue);
  QV_TRY(std::vector<Step> steps, steps_of(d, queue));
  const std::size_t batch = steps_run_ahead(steps) ? kBatchRows : 1;
  std::vector<Row> taken;  // rows off the queue the reader has not had yet
  taken.reserve(batch);
  auto hand_on = [&]() -> Result<bool> {
    if (taken.empty()) return false;
    Result<bool> stop = out.take(taken);
    taken.clear();
    return stop;
  };
  std::vector<Row> added;
  for (;;) {
    QV_TRY_VOID(budget::check());
    if (waiting.empty()) {
      QV_TRY(bool stop, hand_on());
      (void)stop;
      return {};
    }
    Row row = waiting.take();
    held.drop(row);
    if (batch == 1) {
      QV_TRY(bool stop, out.take(std::span(&row, 1)));
      if (stop) return {};
    }
    added.clear();
    Result<void> stepped = step_rows(steps, row, queue, d, added);
    if (batch > 1) taken.push_back(std::move(row));
    if (!stepped) {
      // The rows taken up to this one reach the reader first, which may stop there.
      QV_TRY(bool stop, hand_on());
      if (stop) return {};
      return fail(std::move(stepped).error());
    }
    QV_TRY_VOID(enqueue(added));
    if (taken.size() >= batch) {
      QV_TRY(bool stop, hand_on());
      if (stop) return {};
    }
  }
}

Result<void> produce_queued(const Description& d, Output& out) {
  FifoQueue waiting;
  return produce_from(d, waiting, out);
}

Result<void> produce_ordered(const Description& d, Output& out) {
  QV_TRY(std::vector<SortKey> keys, order_columns(d.order_by));
  OrderedQueue waiting(std::move(keys));
  return produce_from(d, waiting, out);
}

Result<void> produce(const Description& d, Output& out) {
  return d.order_by.empty() ? produce_queued(d, out) : produce_ordered(d, out);
}

// The rows of a run held whole for a reader that needs them all, each
// charged to the statement budget as it is kept.
Result<std::vector<Row>> collected(const Description& d, std::uint64_t skip, std::optional<std::uint64_t> limit,
                                   Result<void> (*producer)(const Description&, Output&) = produce) {
  std::vector<Row> rows;
  Output out{skip, limit, [&](std::span<const Row> kept) -> Result<bool> {
               for (const Row& r : kept) {
                 QV_TRY_VOID(budget::materialise(ops::order::row_size(r)));
                 rows.push_back(r);
               }
               return false;
             }};
  QV_TRY_VOID(producer(d, out));
  return rows;
}

// The CTE's own OFFSET and LIMIT.
struct Bounds {
  std::uint64_t skip = 0;
  std::optional<std::uint64_t> limit;
};

Result<Bounds> bounds_of(const sql::AccessPath::Recursive& path, TreeCatalog& catalog,
                         physical::params::Params& params) {
  physical::LowerContext context;
  context.params = &params;
  context.catalog = &catalog;
  QV_TRY(std::optional<std::uint64_t> limit, rowop::count_of(path.limit, context, true));
  QV_TRY(std::optional<std::uint64_t> offset, rowop::count_of(path.offset, context, false));
  return Bounds{offset.value_or(0), limit};
}

}  // namespace

Result<std::vector<Row>> run(const Description& d, std::optional<std::uint64_t> cap) {
  return collected(d, 0, cap, produce_queued);
}

Result<std::vector<Row>> run_ordered(const Description& d, std::optional<std::uint64_t> cap) {
  return collected(d, 0, cap, produce_ordered);
}

Result<RowSet> materialise(const sql::AccessPath::Recursive& path, const sql::PlannedSource& source, TreeCatalog& catalog,
                           physical::params::Params& params, std::optional<std::uint64_t> row_cap) {
  QV_TRY(Bounds bounds, bounds_of(path, catalog, params));
  if (row_cap) bounds.limit = std::min(bounds.limit.value_or(std::numeric_limits<std::uint64_t>::max()), *row_cap);
  const Description d = describe_planned(path, source, catalog, params);
  return collected(d, bounds.skip, bounds.limit);
}

Result<void> stream(const sql::AccessPath::Recursive& path, const sql::PlannedSource& source, TreeCatalog& catalog,
                    physical::params::Params& params, ops::collect::Sink& sink) {
  QV_TRY(Bounds bounds, bounds_of(path, catalog, params));
  const Description d = describe_planned(path, source, catalog, params);
  Output out{bounds.skip, bounds.limit,
             [&](std::span<const Row> kept) { return ops::collect::emit_rows(kept, sink); }};
  return produce(d, out);
}

Result<RowSet> source_rows(const sql::PlannedSource& source, TreeCatalog& catalog,
                           physical::params::Params& params) {
  if (const auto* recursive = source.access.as<sql::AccessPath::Recursive>())
    return materialise(*recursive, source, catalog, params, std::nullopt);
  const auto* self = source.access.as<sql::AccessPath::RecursiveSelf>();
  if (!self) return fail(physical::stages::refusal("a source that reads no recursive CTE"));
  const RowSet* queued = catalog.recursive_rows(self->cte);
  if (!queued) return fail(physical::stages::refusal("a reference to a recursive CTE outside the loop that fills it"));
  return *queued;
}

}  // namespace qv::exec::recursive
