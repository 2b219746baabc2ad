/*
 * Records what a compiled write depended on and decides later whether it may run again.
 * note_compiled_under fills the record at the end of a prepare, may_serve compares it with the run
 * at hand, and share_subquery_slots refreshes the parameter values of a write that is taken again.
 */
#include "exec/write/kept_write.h"

namespace qv::exec::dml {

void share_subquery_slots(const physical::params::Params& current, const physical::params::SharedSlots& shared) {
  if (!shared || current.slots() == shared) return;
  // Both belong to statements of the database whose call the run holds: no mutex is taken.
  auto into = physical::params::slots_of_run(shared);
  into->copy_from(physical::params::slots_read_by_run(current.slots()));
}

void note_compiled_under(KeptWrite& kept, const physical::params::Params& params, TreeCatalog& catalog,
                         std::uint64_t reads_before) {
  kept.slots = params.slots();
  kept.length_limit = params.context.length_limit;
  kept.case_sensitive_like = catalog.case_sensitive_like();
  // A prepare that read a parameter may have built its value into the compiled form, so any change
  // in the count bars reuse.
  kept.reusable = params.reads() == reads_before;
}

bool may_serve(const KeptWrite& held, const std::shared_ptr<const TreeLayout>& layout,
               const physical::params::Params& params, TreeCatalog& catalog) {
  return held.reusable && held.layout == layout && held.length_limit == params.context.length_limit &&
         held.case_sensitive_like == catalog.case_sensitive_like();
}

}  // namespace qv::exec::dml
