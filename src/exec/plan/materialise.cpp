/*
 * Produces the rows of one FROM term, either gathered into a RowSet or pushed into a sink,
 * choosing the way by the source's access path. Both entry points look the source up through the
 * stage's position in the plan. Virtual tables, recursive CTEs and plain subqueries can flow
 * straight into the sink; other sources are first read whole by materialise_stage and then
 * emitted. A subquery's REAL columns are converted on either route, and the rows of a shared
 * subquery are kept in the params, so that a later read finds them there instead of running the
 * plan again.
 */
#include "exec/plan/materialise.h"

#include <bit>

#include "exec/errors.h"
#include "exec/scan/scan.h"
#include "exec/plan/run.h"
#include "exec/plan/recursive.h"
#include "exec/plan/virtual_columns.h"
#include "sql/bound/column_use.h"

namespace qv::exec::chain {
namespace {

using physical::stages::refusal;

// A REAL column makes its integers (and a negative zero) reals.
void apply_real_affinity(const sql::AccessPath::Subquery& sub, OwnedRow& row) {
  // Both lengths bound the loop, so columns past the shorter of the two stay as they are. With
  // affinities {Real}, the row (3, 3) becomes (3.0, 3).
  for (std::size_t c = 0; c < sub.affinities.size() && c < row.size(); ++c) {
    if (sub.affinities[c] != Affinity::Real) continue;
    // -0.0 == 0.0 is true for doubles, so negative zero is told apart by its bit pattern below and
    // replaced by plain 0.0.
    const Datum d = row[c].view();
    if (d.is_integer()) row[c] = OwnedDatum::real(static_cast<double>(d.as_integer()));
    else if (d.kind() == DatumKind::Real && std::bit_cast<std::uint64_t>(d.as_real()) == 0x8000000000000000ULL)
      row[c] = OwnedDatum::real(0.0);
  }
}

// Lets SubqueryRows decide once, at construction, whether batches need copying at all.
bool has_real_column(const sql::AccessPath::Subquery& sub) {
  return std::ranges::find(sub.affinities, Affinity::Real) != sub.affinities.end();
}

Result<RowSet> subquery_rows(const sql::AccessPath::Subquery& sub, TreeCatalog& catalog,
                             physical::params::Params& params) {
  const sql::PhysicalPlan& plan = *sub.plan;
  const std::optional<std::uint64_t> shared = plan.select.shared;
  if (shared)
    if (std::optional<RowSet> kept = params.shared_rows(*shared)) return std::move(*kept);
  QV_TRY(physical::run::RunOutput out, physical::run::run(plan, catalog, params));
  // Conversion comes before the rows are kept, because the early return above hands kept rows out
  // without converting them.
  for (OwnedRow& row : out.rows) apply_real_affinity(sub, row);
  // Must stay ahead of the return, which moves out.rows away.
  if (shared) params.keep_shared_rows(*shared, out.rows);
  return std::move(out.rows);
}

// A subquery's rows on their way to the reader, its REAL columns made reals.
class SubqueryRows final : public ops::collect::Sink {
 public:
  SubqueryRows(const sql::AccessPath::Subquery& sub, ops::collect::Sink& next)
      : sub_(sub), next_(next), converts_(has_real_column(sub)) {}
  Result<bool> push(const Batch& batch) override {
    // With no REAL column the batch goes on untouched, with no row copied.
    if (!converts_) return next_.push(batch);
    // The buffer holds one batch's converted rows at a time; without the clear, earlier rows would
    // be emitted again.
    rows_.clear();
    for (std::uint64_t r = 0; r < batch.logical_rows(); ++r) {
      QV_TRY(OwnedRow row, batch::owned_row(batch, r));
      apply_real_affinity(sub_, row);
      rows_.push_back(std::move(row));
    }
    // The answer of the next sink goes back to the producer, so a request to stop still reaches it
    // through the conversion.
    return ops::collect::emit_rows(rows_, next_);
  }
  // The end is not passed on: run_held_stage finishes the outer sink itself after stream_subquery
  // returns.
  Result<void> finish() override { return {}; }
  Result<void> reset() override { return {}; }

 private:
  const sql::AccessPath::Subquery& sub_;
  ops::collect::Sink& next_;
  bool converts_;
  RowSet rows_;
};

// Pushes the subquery's rows as they are made; one that other readers share
// is held once for them all.
Result<void> stream_subquery(const sql::AccessPath::Subquery& sub, TreeCatalog& catalog,
                             physical::params::Params& params, ops::collect::Sink& sink) {
  if (sub.plan->select.shared) {
    QV_TRY(RowSet rows, subquery_rows(sub, catalog, params));
    QV_TRY(bool stopped, ops::collect::emit_rows(rows, sink));
    (void)stopped;
    return {};
  }
  QV_TRY(physical::stages::Prepared prepared, physical::run::prepare_any(*sub.plan, catalog));
  SubqueryRows converted(sub, sink);
  return physical::run::run_any_into(*sub.plan, catalog, prepared, params, converted);
}

}  // namespace

// Must agree with the branches of run_held_stage. A correlated or shared subquery answers false
// and is gathered through subquery_rows, which is where shared rows are looked up and kept.
bool streams_when_held(const sql::PlannedSource& source) {
  if (source.access.as<sql::AccessPath::VirtualScan>()) return source.table != nullptr;
  if (source.access.as<sql::AccessPath::Recursive>()) return true;
  const auto* sub = source.access.as<sql::AccessPath::Subquery>();
  return sub && !sub->correlated && !sub->plan->select.shared;
}

// The pointer leads into plan.sources, so it is good only while the plan lives and that vector is
// unchanged. With two sources, positions 0 and 1 pass and 2 is refused.
Result<const sql::PlannedSource*> stage_source(const sql::PhysicalPlan& plan, const physical::stages::Stage& stage) {
  if (stage.source_position >= plan.sources.size())
    return fail(refusal("a stage names a FROM term the plan does not have"));
  return &plan.sources[stage.source_position];
}

// row_cap reaches only the recursive CTE; the other paths ignore it and may return more rows than
// the cap.
Result<RowSet> materialise_stage(const sql::PhysicalPlan& plan, TreeCatalog& catalog,
                                 physical::params::Params& params, const physical::stages::Stage& stage,
                                 std::optional<std::uint64_t> row_cap) {
  QV_TRY(const sql::PlannedSource* source, stage_source(plan, stage));
  const sql::AccessPath& access = source->access;
  if (const auto* sub = access.as<sql::AccessPath::Subquery>()) return subquery_rows(*sub, catalog, params);
  if (const auto* recursive = access.as<sql::AccessPath::Recursive>())
    return recursive::materialise(*recursive, *source, catalog, params, row_cap);
  if (const auto* self = access.as<sql::AccessPath::RecursiveSelf>()) {
    // The set belongs to the catalog and is found only while the CTE's loop has put one there; the
    // return below copies it, so the caller's rows are independent of the loop's.
    const RowSet* queued = catalog.recursive_rows(self->cte);
    if (!queued) return fail(refusal("a reference to a recursive CTE outside the loop that fills it"));
    return *queued;
  }
  if (access.as<sql::AccessPath::VirtualScan>()) {
    if (!source->table) return fail(refusal("a virtual table the caller does not have"));
    QV_TRY(std::optional<RowSet> rows,
           catalog.virtual_rows(*source->table, access, params, virtual_columns(plan, *source)));
    // No answer is an error here, whereas an empty RowSet is a valid result. run_held_stage is
    // more lenient and takes a table its cursor does not hold as one without rows.
    if (!rows) return fail(refusal("a virtual table the caller does not have"));
    return std::move(*rows);
  }
  // Any other path: the stage's tree read whole.
  tree::PagedTree* tree = catalog.tree(stage.tree);
  if (!tree) return fail(refusal("no tree imported for root page " + std::to_string(stage.tree)));
  pool::Pool* pool = catalog.pool_for(stage.tree);
  if (!pool) return fail(refusal("a materialised stage names a database this connection does not hold"));
  auto rows = std::make_shared<RowSet>();
  ops::collect::CollectInto sink(std::nullopt, rows);
  const std::shared_ptr<const TreeLayout> layout = catalog.layout(stage.tree);
  // The catalog's layout decides the width when there is one, and the stage's own width is the
  // fallback: a layout of 5 wins over a stage width of 3.
  QV_TRY(bool stopped, paged::scan(*tree, *pool, paged::ScanOptions{layout ? layout->width : stage.width}, sink));
  (void)stopped;
  // The sink shares this set, so the rows may be moved out only once the scan is over.
  return std::move(*rows);
}

Result<void> run_held_stage(const sql::PhysicalPlan& plan, TreeCatalog& catalog, physical::params::Params& params,
                            const physical::stages::Stage& stage, ops::collect::Sink& sink) {
  QV_TRY(const sql::PlannedSource* source, stage_source(plan, stage));
  // A virtual scan with no table skips this branch and ends in materialise_stage, which refuses
  // it.
  if (source->access.as<sql::AccessPath::VirtualScan>() && source->table) {
    // The cursor's answer does not matter: a table it does not hold has no rows.
    QV_TRY(bool held,
           catalog.virtual_cursor(*source->table, source->access, params, virtual_columns(plan, *source), sink));
    (void)held;
    // Each successful path finishes the sink exactly once, even when no row was pushed; an error
    // returns earlier and leaves it unfinished.
    return sink.finish();
  }
  if (const auto* recursive = source->access.as<sql::AccessPath::Recursive>()) {
    QV_TRY_VOID(recursive::stream(*recursive, *source, catalog, params, sink));
    return sink.finish();
  }
  if (const auto* sub = source->access.as<sql::AccessPath::Subquery>(); sub && streams_when_held(*source)) {
    QV_TRY_VOID(stream_subquery(*sub, catalog, params, sink));
    return sink.finish();
  }
  QV_TRY(RowSet rows, materialise_stage(plan, catalog, params, stage, std::nullopt));
  // A sink that wants no more rows is not a failure, so it is still finished below.
  QV_TRY(bool stopped, ops::collect::emit_rows(rows, sink));
  (void)stopped;
  return sink.finish();
}

}  // namespace qv::exec::chain
