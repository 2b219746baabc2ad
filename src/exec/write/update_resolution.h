#pragma once
// UPDATE's answer to the uniqueness rules a changed row breaks: fail
// (ROLLBACK, ABORT, FAIL), skip the row (IGNORE), or remove the rows it
// collides with and look again (REPLACE), each removal firing the DELETE
// triggers REPLACE fires.

#include <optional>
#include <span>

#include "exec/write/index_entries.h"
#include "exec/write/unique.h"
#include "sql/bound/bound_update.h"

namespace qv::exec::dml::update {

enum class Resolution : std::uint8_t { Proceed, Skip };

// `old_row` is read again after each removal (a trigger may have changed it);
// the answer is Skip when it is gone.
Result<Resolution> resolve_unique(const sql::BoundUpdate& statement, const TableContext& context,
                                  physical::params::Params& params, const Row& row, std::optional<Row>& old_row,
                                  std::span<const OwnedDatum> key, std::uint32_t depth, Action action);

}  // namespace qv::exec::dml::update
