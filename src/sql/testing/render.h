#pragma once
// A compact, deterministic rendering of parse trees for tests: expressions as
// S-expressions named after their variants, queries and statements in an
// SQL-like shape that shows every field the parser fills. Names print as their
// text (a quoted name with its quote style), so two renderings compare the
// trees' content, not their ids.

#include <string>

#include "sql/ast.h"
#include "sql/statement.h"

namespace qv::sql::testing {

std::string render_expr(const Ast& ast, ExprId id);
std::string render_select(const Ast& ast, SelectId id);
std::string render_window(const Ast& ast, WindowId id);
std::string render_from_term(const Ast& ast, FromTermId id);
std::string render_statement(const Ast& ast, const ParsedStatement& statement);

}  // namespace qv::sql::testing
