/*
 * Keeps a built operator chain so that a SELECT can run again with other values. build stores the
 * slots and settings the chain was made with; run refuses a call that does not match those
 * settings, copies the caller's values into the chain's slots, and resets the chain before reading
 * rows into it.
 */
#include "exec/plan/statement.h"

#include "exec/plan/stages.h"

namespace qv::exec::chain {

Result<Statement> Statement::build(const sql::PhysicalPlan& plan, TreeCatalog& catalog,
                                   const physical::stages::Prepared& prepared, physical::params::Params& params,
                                   ops::collect::SinkPtr sink) {
  Statement out;
  out.prepared_ = prepared;
  // Taken before building and compared after it: a higher count means a value was read while the
  // chain was being made, which fixes the chain to that value.
  const std::uint64_t reads = params.reads();
  QV_TRY(out.pipeline_, build_prepared_described(plan, catalog, out.prepared_, params, std::move(sink)));
  out.reusable_ = params.reads() == reads && out.pipeline_.reusable;
  out.description_ = out.pipeline_.description.value_or(std::vector<std::string>{});
  out.slots_ = params.slots();
  out.length_limit_ = params.context.length_limit;
  out.case_sensitive_like_ = params.context.case_sensitive_like;
  return out;
}

Result<void> Statement::run(physical::params::Params& params) {
  if (!reusable_)
    return fail(physical::stages::refusal(
        "this statement folded a parameter into its operator chain and cannot be re-run against different values"));
  if (params.context.case_sensitive_like != case_sensitive_like_ || params.context.length_limit != length_limit_)
    return fail(physical::stages::refusal(
        "this statement was built under a different length limit or LIKE setting and cannot be re-run under this one"));
  // When the caller holds the very slots the chain reads, the values are already in place and
  // nothing is locked or copied.
  if (params.slots() != slots_) {
    // Over a half-changed set of values the chain would run on stale ones: refuse instead.
    if (params.slots_broken() || slots_->is_broken()) return fail(physical::params::broken_slots());
    auto from = params.slots()->lock();
    auto into = slots_->lock();
    into->copy_from(*from);
  }
  QV_TRY_VOID(pipeline_.head->reset());
  return pipeline_.run(params);
}

}  // namespace qv::exec::chain
