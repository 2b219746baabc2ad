// Placeholder definitions of the grammar members of Parser that are not
// written yet: each fails with "unsupported: <member>" so that the frame links
// and runs before the grammar is complete.
//
// Grammar developer: when you implement a member in its own file (see
// sql/parser/grammar.h), delete its stub here in the same commit. When every
// stub is gone, delete this file.

#include "sql/parser/frame.h"

namespace qv::sql {
namespace {

// Only the current position is read: no token is scanned or consumed, so a failing member leaves
// the parser where its caller had brought it. The name given here becomes the text of the
// unsupported error, so it should match the member that returns it.
std::unexpected<ParseError> stub_error(Parser& parser, std::string_view name) {
  return parse_fail(ParseError::unsupported(name, parser.error_position()));
}

}  // namespace


// Expression lists, ON constraints, CASE branches and CAST operands all come through this member,
// so its error ends each of those constructs at their first expression.
ParseResult<ExprId> Parser::parse_expr() {
  return stub_error(*this, "parse_expr");
}

// The level is one of the kLevel constants of grammar.h. The cast to void only keeps the unused
// parameter from drawing a compiler warning, as in the other stubs that take arguments.
ParseResult<ExprId> Parser::parse_expr_from(int level) {
  (void)level;
  return stub_error(*this, "parse_expr_from");
}

ParseResult<ExprId> Parser::parse_binary(int level) {
  (void)level;
  return stub_error(*this, "parse_binary");
}

ParseResult<ExprId> Parser::parse_pragma_value() {
  return stub_error(*this, "parse_pragma_value");
}

// CAST calls this only when something other than `)` follows AS.
ParseResult<NameId> Parser::parse_type_name() {
  return stub_error(*this, "parse_type_name");
}

// A primary is the operand at the bottom of every expression.
ParseResult<ExprId> Parser::parse_primary() {
  return stub_error(*this, "parse_primary");
}

ParseResult<ExprId> Parser::parse_unary(UnaryOp op) {
  (void)op;
  return stub_error(*this, "parse_unary");
}

ParseResult<ExprId> Parser::parse_case() {
  return stub_error(*this, "parse_case");
}

ParseResult<ExprId> Parser::parse_cast() {
  return stub_error(*this, "parse_cast");
}

ParseResult<ExprId> Parser::parse_raise() {
  return stub_error(*this, "parse_raise");
}

// Callers come here with the name still unread and a `(` seen after it.
ParseResult<ExprId> Parser::parse_function_call() {
  return stub_error(*this, "parse_function_call");
}

ParseResult<ExprId> Parser::parse_column_ref() {
  return stub_error(*this, "parse_column_ref");
}

ParseResult<ParsedStatement> Parser::parse_select_statement() {
  return stub_error(*this, "parse_select_statement");
}

// Subqueries in FROM, parenthesised queries and EXISTS share this member. They have consumed the
// opening parenthesis and still expect the closing one, so it must stop before `)`.
ParseResult<SelectId> Parser::parse_select() {
  return stub_error(*this, "parse_select");
}

ParseResult<With> Parser::parse_with() {
  return stub_error(*this, "parse_with");
}

ParseResult<SelectCoreId> Parser::parse_select_core() {
  return stub_error(*this, "parse_select_core");
}

ParseResult<std::vector<ResultColumn>> Parser::parse_result_columns() {
  return stub_error(*this, "parse_result_columns");
}

// The FROM term parser calls this after every source, whether or not an alias is written. A
// finished member therefore has to succeed with an empty name when there is none, whereas this one
// fails each term.
ParseResult<parser::Alias> Parser::parse_alias() {
  return stub_error(*this, "parse_alias");
}

// A function call consumes ORDER and BY itself before it comes here, so only the terms are left to
// read.
ParseResult<std::vector<OrderTerm>> Parser::parse_order_by() {
  return stub_error(*this, "parse_order_by");
}

ParseResult<parser::LimitOffset> Parser::parse_limit() {
  return stub_error(*this, "parse_limit");
}

ParseResult<std::vector<std::pair<NameId, WindowId>>> Parser::parse_window_clause() {
  return stub_error(*this, "parse_window_clause");
}

// The result is in source order, and parse_from_term calls it again for a parenthesised list.
ParseResult<std::vector<FromTermId>> Parser::parse_from() {
  return stub_error(*this, "parse_from");
}

ParseResult<FromTermId> Parser::parse_from_term(JoinOperator join, bool natural) {
  (void)join;
  (void)natural;
  return stub_error(*this, "parse_from_term");
}

// It is tried after every FROM item, so the absence of ON and USING has to be a success of kind
// None and not an error.
ParseResult<JoinConstraint> Parser::parse_join_constraint() {
  return stub_error(*this, "parse_join_constraint");
}

// The void return leaves no way to report a failure, so unlike its neighbours this one does
// nothing and the term keeps its source as parsed.
void Parser::wrap_nested_join(FromTermId term, bool first) {
  (void)term;
  (void)first;
}

// Reached from a function call once OVER has been consumed, so the window name or definition comes
// next.
ParseResult<WindowId> Parser::parse_window() {
  return stub_error(*this, "parse_window");
}

ParseResult<FrameBound> Parser::parse_frame_bound() {
  return stub_error(*this, "parse_frame_bound");
}

ParseResult<ParsedStatement> Parser::parse_with_statement() {
  return stub_error(*this, "parse_with_statement");
}

ParseResult<ParsedStatement> Parser::parse_trigger_statement() {
  return stub_error(*this, "parse_trigger_statement");
}

ParseResult<ParsedStatement> Parser::parse_delete() {
  return stub_error(*this, "parse_delete");
}

ParseResult<ParsedStatement> Parser::parse_insert() {
  return stub_error(*this, "parse_insert");
}

ParseResult<ParsedStatement> Parser::parse_update() {
  return stub_error(*this, "parse_update");
}

ParseResult<Upsert> Parser::parse_upsert() {
  return stub_error(*this, "parse_upsert");
}

ParseResult<std::vector<Assignment>> Parser::parse_assignments() {
  return stub_error(*this, "parse_assignments");
}

ParseResult<ConflictAction> Parser::parse_conflict_action() {
  return stub_error(*this, "parse_conflict_action");
}

ParseResult<std::vector<ResultColumn>> Parser::parse_returning() {
  return stub_error(*this, "parse_returning");
}

ParseResult<ParsedStatement> Parser::parse_create() {
  return stub_error(*this, "parse_create");
}

ParseResult<ColumnDef> Parser::parse_column_def() {
  return stub_error(*this, "parse_column_def");
}

// create_header calls this before it reads the qualified name, so the error stops a CREATE form
// that uses that helper before any name is taken.
ParseResult<bool> Parser::parse_if_not_exists() {
  return stub_error(*this, "parse_if_not_exists");
}

ParseResult<std::optional<ConflictAction>> Parser::parse_conflict_clause() {
  return stub_error(*this, "parse_conflict_clause");
}

// indexed_column_items calls this once per item and handles the commas itself. With the error on
// the first item, no partial list is returned.
ParseResult<IndexedColumn> Parser::parse_indexed_column() {
  return stub_error(*this, "parse_indexed_column");
}

ParseResult<std::vector<IndexedColumn>> Parser::parse_indexed_column_list() {
  return stub_error(*this, "parse_indexed_column_list");
}

ParseResult<ForeignKeyClause> Parser::parse_foreign_key_clause() {
  return stub_error(*this, "parse_foreign_key_clause");
}

ParseResult<std::vector<std::string>> Parser::capture_arguments() {
  return stub_error(*this, "capture_arguments");
}

ParseResult<ParsedStatement> Parser::parse_drop() {
  return stub_error(*this, "parse_drop");
}

ParseResult<ParsedStatement> Parser::parse_alter_table() {
  return stub_error(*this, "parse_alter_table");
}

ParseResult<AlterAction> Parser::parse_add_column() {
  return stub_error(*this, "parse_add_column");
}

ParseResult<AlterAction> Parser::parse_add_check() {
  return stub_error(*this, "parse_add_check");
}

ParseResult<AlterAction> Parser::parse_alter_column() {
  return stub_error(*this, "parse_alter_column");
}

ParseResult<ParsedStatement> Parser::parse_begin() {
  return stub_error(*this, "parse_begin");
}

ParseResult<ParsedStatement> Parser::parse_commit() {
  return stub_error(*this, "parse_commit");
}

ParseResult<ParsedStatement> Parser::parse_rollback() {
  return stub_error(*this, "parse_rollback");
}

ParseResult<ParsedStatement> Parser::parse_savepoint() {
  return stub_error(*this, "parse_savepoint");
}

ParseResult<ParsedStatement> Parser::parse_release() {
  return stub_error(*this, "parse_release");
}

ParseResult<ParsedStatement> Parser::parse_pragma() {
  return stub_error(*this, "parse_pragma");
}

ParseResult<ParsedStatement> Parser::parse_attach() {
  return stub_error(*this, "parse_attach");
}

ParseResult<ParsedStatement> Parser::parse_detach() {
  return stub_error(*this, "parse_detach");
}

ParseResult<ParsedStatement> Parser::parse_vacuum() {
  return stub_error(*this, "parse_vacuum");
}

ParseResult<ParsedStatement> Parser::parse_analyze() {
  return stub_error(*this, "parse_analyze");
}

ParseResult<ParsedStatement> Parser::parse_reindex() {
  return stub_error(*this, "parse_reindex");
}

ParseResult<ParsedStatement> Parser::parse_explain() {
  return stub_error(*this, "parse_explain");
}


}  // namespace qv::sql
