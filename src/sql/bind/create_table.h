#pragma once
// Column checks of CREATE TABLE that ALTER TABLE ... ADD COLUMN shares.

#include <optional>
#include <string>
#include <vector>

#include "sql/ast.h"
#include "sql/parse_error.h"
#include "sql/statement.h"

namespace qv::sql::create_table {

// One column's DEFAULT, GENERATED and PRIMARY KEY constraints together: the
// generation expression of a generated column, none for another column.
ParseResult<std::optional<ExprId>> check_generated_constraints(const Ast& ast, const ColumnDef& column);

// The distinct folded names of every column reference in the expression, in
// first-seen order (row values included).
std::vector<std::string> referenced_column_names(const Ast& ast, ExprId id);

}  // namespace qv::sql::create_table
