#pragma once
// Node predicates over parse trees of expressions that the schema stores
// (CHECK constraints, DEFAULT values, generated columns, index keys and
// partial-index conditions), and the walk that asks them of every node.

#include <string_view>

#include "sql/ast.h"

namespace qv::sql {
namespace schema_expr {

// The clause names that stored-expression messages end with.
inline constexpr std::string_view kCheckConstraints = "CHECK constraints";
inline constexpr std::string_view kGeneratedColumns = "generated columns";
inline constexpr std::string_view kIndexExpressions = "index expressions";
inline constexpr std::string_view kPartialIndexWhere = "partial index WHERE clauses";

using NodePredicate = bool (*)(const Ast& ast, const Expr& node);

// Whether `holds` is true of the node or of a node below it. Subquery bodies,
// the ORDER BY terms and windows of calls are not entered; an id outside the
// arena gives false.
bool any_node(const Ast& ast, ExprId id, NodePredicate holds);

// EXISTS, a scalar subquery, or IN over a SELECT.
bool is_subquery(const Ast& ast, const Expr& node);
// A column written with its table name (t.c or s.t.c).
bool is_qualified_column(const Ast& ast, const Expr& node);
// A call whose value may change between calls with the same arguments, one of
// CURRENT_DATE, CURRENT_TIME and CURRENT_TIMESTAMP, or a date and time call
// that reads the clock: without arguments, or with a literal 'now',
// 'localtime' or 'utc' among them.
bool is_non_deterministic(const Ast& ast, const Expr& node);
// What a DEFAULT may not hold: a parameter, a column, a star, EXISTS, a
// subquery, RAISE, IN over anything but a value list, or a window call.
bool is_non_constant_default(const Ast& ast, const Expr& node);

}  // namespace schema_expr

// Whether the expression holds a non-deterministic node anywhere.
bool expression_is_volatile(const Ast& ast, ExprId id);

}  // namespace qv::sql
