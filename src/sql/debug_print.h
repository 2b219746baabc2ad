#pragma once
// The debug renderings of the syntax tree, the bound tree and the catalog
// view, by the rules of sql/debug_format.h, with the names of the types,
// fields and variants in declaration order:
//   Binary { op: Add, left: ExprId(0), right: ExprId(1) }
//   And(Null, Integer(1))
//   Column { source: 0, column: 1, slot: 1, affinity: Integer, collation: Binary }
// Names, folded names, declared types and SQL fragments are byte strings and
// render as lists of numbers. A bound subquery renders its whole select in
// place; a source renders the table description its handle shares.
//
// The syntax tree also renders in a compact style (compact_rendering), which
// follows the ids through the arena instead of printing them, so that two
// renderings compare the trees' content, not their ids or spans; the tests
// compare parses by it. Expressions are S-expressions named after their
// variants, queries and statements keep an SQL-like shape that shows every
// field the parser fills, a query in braces, and names print as their text
// in their quote style:
//   (Add 1 (Multiply a "b"))
//   {SELECT a AS x FROM t WHERE (Less a 3) ORDER BY x DESC}
//
// The executor's physical plans have no rendering.

#include <string>

#include "sql/ast.h"
#include "sql/bound/bound.h"
#include "sql/bound/schema_info.h"
#include "sql/debug_format.h"
#include "sql/nodes.h"
#include "sql/statement.h"
#include "sql/token.h"

namespace qv::sql {

// ---- syntax tree ------------------------------------------------------------------
Result<void> debug_render(Quote quote, DebugFormatter& f);
Result<void> debug_render(const Span& span, DebugFormatter& f);
Result<void> debug_render(const Name& name, DebugFormatter& f);
Result<void> debug_render(const InternSlot& slot, DebugFormatter& f);
Result<void> debug_render(const Ast& ast, DebugFormatter& f);
Result<void> debug_render(const Literal& literal, DebugFormatter& f);
Result<void> debug_render(const OrderTerm& term, DebugFormatter& f);
Result<void> debug_render(const InRhs& rhs, DebugFormatter& f);
Result<void> debug_render(const Expr& expr, DebugFormatter& f);
Result<void> debug_render(const CommonTableExpr& cte, DebugFormatter& f);
Result<void> debug_render(const With& with, DebugFormatter& f);
Result<void> debug_render(const ResultColumn& column, DebugFormatter& f);
Result<void> debug_render(const Select& select, DebugFormatter& f);
Result<void> debug_render(const SelectBody& body, DebugFormatter& f);
Result<void> debug_render(const SelectCore& core, DebugFormatter& f);
Result<void> debug_render(const IndexHint& hint, DebugFormatter& f);
Result<void> debug_render(const JoinConstraint& constraint, DebugFormatter& f);
Result<void> debug_render(const FromSource& source, DebugFormatter& f);
Result<void> debug_render(const FromTerm& term, DebugFormatter& f);
Result<void> debug_render(const FrameBound& bound, DebugFormatter& f);
Result<void> debug_render(const Window& window, DebugFormatter& f);
Result<void> debug_render(const IndexedColumn& column, DebugFormatter& f);
Result<void> debug_render(const InsertSource& source, DebugFormatter& f);
Result<void> debug_render(const Upsert& upsert, DebugFormatter& f);
Result<void> debug_render(const Insert& insert, DebugFormatter& f);
Result<void> debug_render(const Update& update, DebugFormatter& f);
Result<void> debug_render(const Delete& del, DebugFormatter& f);
Result<void> debug_render(const ForeignKeyClauseItem& item, DebugFormatter& f);
Result<void> debug_render(const ForeignKeyClause& clause, DebugFormatter& f);
Result<void> debug_render(const ColumnConstraint& constraint, DebugFormatter& f);
Result<void> debug_render(const TableConstraint& constraint, DebugFormatter& f);
Result<void> debug_render(const ColumnDef& column, DebugFormatter& f);
Result<void> debug_render(const TableBody& body, DebugFormatter& f);
Result<void> debug_render(const TriggerEvent& event, DebugFormatter& f);
Result<void> debug_render(const AlterAction& action, DebugFormatter& f);
Result<void> debug_render(const PragmaValue& value, DebugFormatter& f);
Result<void> debug_render(const ParsedStatement& statement, DebugFormatter& f);

// ---- syntax tree, compact style -----------------------------------------------------
std::string compact_rendering(const Ast& ast, ExprId id);
std::string compact_rendering(const Ast& ast, SelectId id);
std::string compact_rendering(const Ast& ast, WindowId id);
std::string compact_rendering(const Ast& ast, FromTermId id);
std::string compact_rendering(const Ast& ast, const ParsedStatement& statement);

// ---- bound tree -------------------------------------------------------------------
Result<void> debug_render(const BoundExpr& expr, DebugFormatter& f);
Result<void> debug_render(const ComparisonRules& rules, DebugFormatter& f);
Result<void> debug_render(const BoundOrderTerm& term, DebugFormatter& f);
Result<void> debug_render(const BoundAggregate& aggregate, DebugFormatter& f);
Result<void> debug_render(const BoundWindow::Call& call, DebugFormatter& f);
Result<void> debug_render(const BoundWindow::FrameBound& bound, DebugFormatter& f);
Result<void> debug_render(const BoundWindow& window, DebugFormatter& f);
Result<void> debug_render(const ColumnOrigin& origin, DebugFormatter& f);
Result<void> debug_render(const BoundResultColumn& column, DebugFormatter& f);
Result<void> debug_render(const BoundIndexExprs& exprs, DebugFormatter& f);
Result<void> debug_render(const DerivedNote& note, DebugFormatter& f);
Result<void> debug_render(const BoundSource::Rows& rows, DebugFormatter& f);
Result<void> debug_render(const BoundSource::IndexHint& hint, DebugFormatter& f);
Result<void> debug_render(const BoundSource& source, DebugFormatter& f);
Result<void> debug_render(const BoundSelect& select, DebugFormatter& f);
Result<void> debug_render(const CompoundArm& arm, DebugFormatter& f);
Result<void> debug_render(const RecursiveBody& body, DebugFormatter& f);

// ---- catalog view -----------------------------------------------------------------
Result<void> debug_render(const ColumnInfo& column, DebugFormatter& f);
Result<void> debug_render(const IndexColumnInfo& column, DebugFormatter& f);
Result<void> debug_render(const IndexInfo& index, DebugFormatter& f);
Result<void> debug_render(const catalog_view::TriggerEvent& event, DebugFormatter& f);
Result<void> debug_render(const TriggerInfo& trigger, DebugFormatter& f);
Result<void> debug_render(const ForeignKeyInfo& key, DebugFormatter& f);
Result<void> debug_render(const ForeignKeyTrigger& trigger, DebugFormatter& f);
Result<void> debug_render(const CheckInfo& check, DebugFormatter& f);
Result<void> debug_render(const ModuleRef& module, DebugFormatter& f);
Result<void> debug_render(const ViewBody& view, DebugFormatter& f);
Result<void> debug_render(const TableInfo& table, DebugFormatter& f);

// The rendering of any renderable value as a string.
template <class T>
std::string debug_string(const T& value) {
  StringSink sink;
  DebugFormatter f(sink);
  (void)debug_render(value, f);  // a string sink never refuses
  return std::move(sink).text();
}

}  // namespace qv::sql
