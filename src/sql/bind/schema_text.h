#pragma once
// Small services of the DDL binders: the datatypes of a STRICT table, how a
// name is written into generated SQL, the direct sub-expressions of a parse
// tree expression, and two fixed diagnostics.

#include <string>
#include <string_view>
#include <vector>

#include "sql/ast.h"
#include "sql/parse_error.h"
#include "sql/statement.h"

namespace qv::sql::schema_text {

// Every column of a STRICT table declares INT, INTEGER, REAL, TEXT, BLOB or
// ANY (any ASCII case); the first column that does not fails.
ParseResult<void> check_strict_datatypes(const Ast& ast, NameId table, const std::vector<ColumnDef>& columns);

// The name bare when it is a plain word that is not a keyword, else in double
// quotes with every double quote inside doubled.
std::string quote_identifier(std::string_view name);

// The direct sub-expressions of `id`, in a fixed order; none for leaves,
// subqueries and row values, and for an id out of range.
std::vector<ExprId> expression_children(const std::vector<Expr>& exprs, ExprId id);

// "no such column: " and the name in double quotes.
ParseError no_such_quoted_column_error(std::string_view name);
// "unable to identify the object to be reindexed".
ParseError reindex_target_error();

}  // namespace qv::sql::schema_text
