#pragma once
// What an UPDATE or DELETE compiled once for a statement keeps beside its own
// parts, and the one rule for taking it again: a kept write serves a later
// run while the table's layout is the same object, the length limit and the
// LIKE setting it was built under hold, and preparing it read no parameter.
// A run that takes it brings the kept parameter slots up to its own values.

#include <cstdint>
#include <memory>

#include "base/result.h"
#include "exec/write/declarations.h"
#include "exec/write_target.h"

namespace qv::exec::dml {

struct KeptWrite {
  std::shared_ptr<const TreeLayout> layout;
  std::unique_ptr<RowSpace> space;
  // The parameter slots the compiled expressions read.
  physical::params::SharedSlots slots;
  std::uint64_t length_limit = 0;
  bool case_sensitive_like = false;
  bool reusable = false;
};

// Brings the slots a compiled form reads up to the current parameters'
// values, when they are not the same slots.
void share_subquery_slots(const physical::params::Params& current, const physical::params::SharedSlots& shared);

// Notes the settings a write was compiled under, at the end of its prepare;
// `reads_before` is the parameters' read count when the prepare began.
void note_compiled_under(KeptWrite& kept, const physical::params::Params& params, TreeCatalog& catalog,
                         std::uint64_t reads_before);

// True when the held write may serve this run over `layout`.
bool may_serve(const KeptWrite& held, const std::shared_ptr<const TreeLayout>& layout,
               const physical::params::Params& params, TreeCatalog& catalog);

// The slot's write when it may serve this run (readied for it), else a fresh
// one from `prepare`, kept in the slot when it is reusable.
template <class Prepared, class Prepare>
Result<std::shared_ptr<const Prepared>> take_or_prepare_kept(std::shared_ptr<const Prepared>& slot,
                                                             const std::shared_ptr<const TreeLayout>& layout,
                                                             WriteTarget& target, physical::params::Params& params,
                                                             Prepare&& prepare) {
  if (slot && may_serve(*slot, layout, params, target.catalog())) {
    share_subquery_slots(params, slot->slots);
    slot->space->use_run(target.catalog(), params);
    return slot;
  }
  QV_TRY(std::shared_ptr<const Prepared> fresh, prepare());
  if (fresh->reusable) slot = fresh;
  return fresh;
}

}  // namespace qv::exec::dml
