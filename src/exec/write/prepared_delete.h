#pragma once
// A DELETE of a table compiled once: its row space, RETURNING and
// declarations (the partial-index and index-expression evaluators its
// entries need). A prepared delete lives in a slot of the compiled statement
// and is reused while the table's layout is the same object and the
// parameters' settings it was built under hold, as a prepared update is.

#include <cstdint>
#include <memory>
#include <vector>

#include "exec/write/declarations.h"
#include "exec/write/kept_write.h"
#include "exec/write_target.h"
#include "sql/bound/bound_update.h"

namespace qv::exec::dml::deletion {

struct PreparedDelete : KeptWrite {
  std::vector<expr::tree::EvalPtr> returning;
  WriteDeclarations declarations;
};

// Holds at most one prepared delete for a compiled statement.
struct PreparedSlot {
  std::shared_ptr<const PreparedDelete> prepared;
};

// Built for a table or a view (a view's layout is its own each time, so a
// view's delete is never taken from a slot).
Result<std::shared_ptr<const PreparedDelete>> prepare(const sql::BoundDelete& statement, WriteTarget& target,
                                                      physical::params::Params& params,
                                                      std::shared_ptr<const TreeLayout> layout);
// The slot's prepared delete when it may serve this run, else a fresh one
// (kept in the slot when preparing read no parameter).
Result<std::shared_ptr<const PreparedDelete>> take_or_prepare(const sql::BoundDelete& statement, WriteTarget& target,
                                                              physical::params::Params& params,
                                                              std::shared_ptr<const TreeLayout> layout,
                                                              PreparedSlot& slot);

}  // namespace qv::exec::dml::deletion
