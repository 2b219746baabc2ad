/*
 * Keeps the operator chain built for a plan so that later runs refill only its parameter values.
 * Slot's entry points go through acquire, which builds a Compiled or hands back the one held; when
 * there is none, or the slot is already in use, the full pipeline runs instead. The chain reads
 * its parameters from slots_ and its collecting end shares rows_ with the statement, so a run
 * first copies values in and afterwards moves the rows out. settle comes last, because it may
 * destroy the statement that just ran.
 */
#include "exec/plan/compiled.h"

#include <algorithm>

#include "exec/plan/join_steps.h"
#include "exec/sort/collect.h"
#include "exec/plan/run.h"
#include "exec/expr/subquery_fold.h"

namespace qv::exec::compiled {
namespace {

using ops::collect::Sink;

// Whether running the plan folds a subquery's rows into its chain as
// constants, which a later run with other values or other rows could not see.
bool folds_a_subquery(const sql::PhysicalPlan& plan) {
  if (!plan.has_subquery) return false;
  std::vector<subquery::Pending> pending;
  subquery::visit_select(plan.select, pending);
  // Correlated subqueries do not count here; a single uncorrelated one among them is enough to
  // refuse the plan.
  return std::ranges::any_of(pending, [](const subquery::Pending& p) { return !p.correlated; });
}

// No LIMIT, or a literal one of at least one row (the LIMIT 1 a subquery
// answered per row is given), leaves whether a row comes unchanged.
bool at_least_one(const sql::OptionalExpr& limit) {
  if (!limit) return true;
  // A limit that is not an integer literal, such as a parameter, gives null here and counts as
  // unknown: the answer is false, as it is for LIMIT 0.
  const auto* n = limit->as<sql::BoundExpr::Integer>();
  return n && n->value >= 1;
}

// Keeps whether a logical row came, and stops at the first.
class AnyRow final : public Sink {
 public:
  Result<bool> push(const Batch& batch) override {
    // A batch can arrive with no logical rows and proves nothing: false lets the source go on,
    // true ends it.
    if (batch.logical_rows() == 0) return false;
    found = true;
    return true;
  }
  Result<void> finish() override { return {}; }
  Result<void> reset() override {
    found = false;
    return {};
  }
  bool found = false;
};

}  // namespace

// The chain is tied to these settings as they stood when it was built. The catalog's own LIKE
// setting is compared with its saved value, since it can change while the catalog stays the same
// object.
bool Compiled::built_under(const physical::params::Params& params) const {
  return params.context.length_limit == length_limit_ && params.context.case_sensitive_like == case_sensitive_like_ &&
         catalog_->case_sensitive_like() == catalog_like_;
}

Result<void> Compiled::take_values(physical::params::Params& params) {
  // Over half-changed values the chain would read stale ones: fail instead.
  if (params.slots_broken() || slots_->is_broken()) return fail(physical::params::broken_slots());
  // The run that built the chain usually passes the very list the chain reads, so there is nothing
  // to copy.
  if (params.slots() == slots_) return {};
  // Both lists belong to statements of the database whose call this run
  // holds, and no one else touches them meanwhile: no mutex is taken.
  auto into = physical::params::slots_of_run(slots_);
  into->copy_from(physical::params::slots_read_by_run(params.slots()));
  return {};
}

Result<void> Compiled::run(const sql::PhysicalPlan&, TreeCatalog&, physical::params::Params& params,
                           PackedRows* packed) {
  // A chain whose building read a parameter holds that value for good, so it gets one run and
  // refuses the second.
  if (ran_ && !reusable_)
    return fail(physical::stages::refusal(
        "this statement folded a parameter into its operator chain and cannot be re-run against different values"));
  // Comes before ran_ is set: a failure to take the values does not use up the single run of a
  // statement that is not reusable.
  QV_TRY_VOID(take_values(params));
  ran_ = true;
  QV_TRY_VOID(pipeline_.head->reset());
  rows_->packed = packed;
  const Result<void> ran = pipeline_.run(params);
  // Cleared on failure too, since rows_ outlives the call and the caller's buffer may not.
  rows_->packed = nullptr;
  return ran;
}

// Leaves an empty set behind, so the next run does not start with these rows.
RowSet Compiled::take_rows() { return std::exchange(rows_->rows, {}); }

// True when a row from the source alone proves a row of the result, and none proves there is none.
// Aggregates break this: count(*) over an empty table still returns one row. So does OFFSET, which
// with 5 discards a source's only row.
bool Compiled::answers_existence(const sql::PhysicalPlan& plan) const {
  const sql::BoundSelect& select = plan.select;
  return !joined_ && stages_.stages.size() == 1 &&
         std::ranges::none_of(plan.source_filters, [](const sql::OptionalExpr& f) { return static_cast<bool>(f); }) &&
         !plan.constant_filter && select.group_by.empty() && select.aggregates.empty() && !select.having &&
         plan.compounds.empty() && select.windows.empty() && !select.offset && at_least_one(select.limit);
}

// Feeds the source straight into the flag instead of the chain's head, so no row is collected and
// rows_ stays as it was.
Result<bool> Compiled::any_row(const sql::PhysicalPlan&, TreeCatalog&, physical::params::Params& params) {
  QV_TRY_VOID(take_values(params));
  AnyRow flag;
  QV_TRY_VOID(pipeline_.source(params, flag));
  return flag.found;
}

// A null pointer without an error means the plan must go through the full pipeline; an error means
// building itself failed.
Result<std::unique_ptr<Compiled>> try_compile_limited(const sql::PhysicalPlan& plan, TreeCatalog& catalog,
                                                      const physical::stages::Prepared& prepared,
                                                      physical::params::Params& params,
                                                      std::optional<std::uint64_t> limit) {
  using Out = std::unique_ptr<Compiled>;
  if (!plan.compounds.empty() || !plan.select.windows.empty() || !plan.select.values.empty()) return Out();
  if (folds_a_subquery(plan)) return Out();
  auto out = std::make_unique<Compiled>();
  out->stages_ = prepared;
  out->rows_ = std::make_shared<ops::collect::RowTarget>();
  // Taken before building, so that the comparison below shows whether building read a parameter: 3
  // before and 4 after makes the statement good for one run only.
  const std::uint64_t reads = params.reads();
  QV_TRY(out->pipeline_, chain::build_prepared(plan, catalog, out->stages_, params,
                                               std::make_unique<ops::collect::CollectTarget>(limit, out->rows_)));
  // The join steps read some later source whole while building: each run would need it again.
  if (!out->pipeline_.reusable) return Out();
  out->reusable_ = params.reads() == reads;
  out->joined_ = join::steps::wanted(plan);
  // The chain reads from this list from now on; runs that bring another have its values copied
  // into it.
  out->slots_ = params.slots();
  out->length_limit_ = params.context.length_limit;
  out->case_sensitive_like_ = params.context.case_sensitive_like;
  out->catalog_ = &catalog;
  out->catalog_like_ = catalog.case_sensitive_like();
  return out;
}

Result<std::unique_ptr<Compiled>> try_compile(const sql::PhysicalPlan& plan, TreeCatalog& catalog,
                                              const physical::stages::Prepared& prepared,
                                              physical::params::Params& params) {
  return try_compile_limited(plan, catalog, prepared, params, std::nullopt);
}

// Returns null when the plan cannot be compiled, and remembers that, so later calls do not try
// again. The limit matters only when a statement is built here; one already held keeps the limit
// it was built with. If building fails with an error the state stays Untried.
Result<Compiled*> Slot::acquire(const sql::PhysicalPlan& plan, TreeCatalog& catalog,
                                const physical::stages::Prepared& prepared, physical::params::Params& params,
                                std::optional<std::uint64_t> limit) {
  if (state_ == State::Compiled && !statement_->built_under(params)) {
    statement_.reset();
    state_ = State::Untried;
  }
  if (state_ == State::Untried) {
    QV_TRY(statement_, try_compile_limited(plan, catalog, prepared, params, limit));
    state_ = statement_ ? State::Compiled : State::NotCompilable;
    fresh_ = statement_ != nullptr;
  }
  return statement_.get();
}

// After a compiled run: a fresh statement that failed is dropped (the next
// run tries again); one that may not run again is dropped for good.
void Slot::settle(bool ok) {
  // A statement that has already been through an earlier run survives a failure. The other branch
  // reads statement_, so settle may be called only after a statement ran.
  if (!ok && fresh_) {
    statement_.reset();
    state_ = State::Untried;
  } else if (ok && !statement_->reusable()) {
    statement_.reset();
    state_ = State::NotCompilable;
  }
  fresh_ = false;
}

Result<void> Slot::run_into(const sql::PhysicalPlan& plan, TreeCatalog& catalog,
                            const physical::stages::Prepared& prepared, physical::params::Params& params,
                            std::optional<std::uint64_t> limit, PackedRows* packed, RowSet& rows) {
  auto full = [&]() -> Result<void> {
    if (packed) {
      QV_TRY(std::vector<std::string> names, physical::run::run_any_packed(plan, catalog, prepared, params, *packed));
      (void)names;
      return {};
    }
    QV_TRY(physical::run::RunOutput out, physical::run::run_any_prepared(plan, catalog, prepared, params));
    rows = std::move(out.rows);
    return {};
  };
  // A nested call on the same slot would overwrite the rows and values of the run in progress, so
  // it takes the full pipeline.
  if (in_use_) return full();
  in_use_ = true;
  const Result<Compiled*> statement = acquire(plan, catalog, prepared, params, limit);
  if (!statement || !*statement) {
    // Released before the fallback, which does not touch the slot's statement.
    in_use_ = false;
    if (!statement) return fail(statement.error());
    return full();
  }
  const Result<void> ran = (*statement)->run(plan, catalog, params, packed);
  // Must precede settle, which may drop the statement together with its rows.
  if (!packed) rows = (*statement)->take_rows();
  settle(ran.has_value());
  in_use_ = false;
  if (!ran) {
    // As the full pipeline does, the rows collected before the failure stay for the caller.
    if (!packed) physical::run::keep_partial_rows(std::exchange(rows, {}));
    return fail(ran.error());
  }
  return {};
}

Result<RowSet> Slot::run(const sql::PhysicalPlan& plan, TreeCatalog& catalog,
                         const physical::stages::Prepared& prepared, physical::params::Params& params,
                         std::optional<std::uint64_t> limit) {
  RowSet rows;
  QV_TRY_VOID(run_into(plan, catalog, prepared, params, limit, nullptr, rows));
  return rows;
}

Result<void> Slot::run_packed(const sql::PhysicalPlan& plan, TreeCatalog& catalog,
                              const physical::stages::Prepared& prepared, physical::params::Params& params,
                              PackedRows& out) {
  // Stays empty: with a packed target, neither path writes to the row set.
  RowSet unused;
  return run_into(plan, catalog, prepared, params, std::nullopt, &out, unused);
}

Result<bool> Slot::any(const sql::PhysicalPlan& plan, TreeCatalog& catalog, const physical::stages::Prepared& prepared,
                       physical::params::Params& params) {
  if (!in_use_) {
    in_use_ = true;
    // One row settles the question, so a chain built here collects no more than that.
    const Result<Compiled*> statement = acquire(plan, catalog, prepared, params, 1);
    if (statement && *statement && (*statement)->answers_existence(plan)) {
      const Result<bool> found = (*statement)->any_row(plan, catalog, params);
      settle(found.has_value());
      in_use_ = false;
      return found;
    }
    // No settle here, as nothing ran: a statement just built stays fresh, and the run below picks
    // it up and settles it.
    in_use_ = false;
    if (!statement) return fail(statement.error());
  }
  QV_TRY(RowSet rows, run(plan, catalog, prepared, params, 1));
  return !rows.empty();
}

}  // namespace qv::exec::compiled
