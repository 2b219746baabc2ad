#pragma once
// The key query of an UPDATE or DELETE: an ordinary SELECT of the target's
// key (its rowid, or its primary-key columns) under the statement's WHERE,
// ORDER BY, LIMIT and OFFSET, planned and run like any other, so that no
// write walks the table it changes.

#include <optional>
#include <vector>

#include "exec/write_target.h"
#include "sql/bound/bound.h"

namespace qv::exec::dml::keys {

Result<sql::BoundSelect> keys_query_joined(const sql::TableHandle& table, sql::SourceId source,
                                           const sql::OptionalExpr& where, const sql::OptionalExpr& limit,
                                           const sql::OptionalExpr& offset, const TreeLayout& layout,
                                           const std::vector<sql::BoundSource>& others,
                                           const std::vector<sql::BoundExpr>& values);
Result<sql::BoundSelect> keys_query(const sql::TableHandle& table, sql::SourceId source,
                                    const sql::OptionalExpr& where, const sql::OptionalExpr& limit,
                                    const sql::OptionalExpr& offset, const TreeLayout& layout);
void hint_target(sql::BoundSelect& query, const std::optional<sql::BoundSource::IndexHint>& hint,
                 const std::vector<sql::BoundIndexExprs>& index_exprs);
// One row per target row: the last row for a key wins, at the place where
// the key first appeared.
std::vector<Row> one_row_per_target(std::vector<Row> rows, std::size_t value_count);

// Plans and runs a select to completion.
Result<std::vector<Row>> run_select(const sql::BoundSelect& select, WriteTarget& target,
                                    physical::params::Params& params);

}  // namespace qv::exec::dml::keys
