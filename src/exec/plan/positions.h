#pragma once
// Where a FROM term's columns sit in the joined row a pipeline's operators
// read. A term may be read by more than one stage (an index, then the table
// row it leads to), and a stage may carry only some of the table's columns:
// a column resolves to the last stage of its term that carries it, a table
// lookup winning at once; the row id to the first stage that carries it.

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "exec/plan/stages.h"
#include "sql/bound/bound.h"

namespace qv::exec::chain {

using physical::stages::RowLayout;
using physical::stages::Stage;

std::optional<std::uint64_t> rowid_position(const std::vector<Stage>& stages, const RowLayout& layout,
                                            sql::SourceId source);
std::optional<std::uint64_t> column_position(const std::vector<Stage>& stages, const RowLayout& layout,
                                             sql::SourceId source, sql::ColumnNumber column);
// A column a stage delivers after its layout's own, named with its arguments.
std::optional<std::uint64_t> expression_position(const std::vector<Stage>& stages, const RowLayout& layout,
                                                 sql::SourceId source, std::string_view name,
                                                 const sql::BoundExprList& arguments);
// Whether a column or rowid reference resolves below `bound`; false for any other expression.
std::function<bool(const sql::BoundExpr&)> reads_before(const std::vector<Stage>& stages, const RowLayout& layout,
                                                        std::uint64_t bound);

}  // namespace qv::exec::chain
