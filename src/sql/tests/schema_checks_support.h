/*
 * Parses one statement, builds a Binding over its syntax tree and the given catalog, and passes it
 * to the table or the index routine, which returns at the first check that fails. The parse result
 * is declared before the binder and so outlives it. Messages come back without their position, so
 * a test that needs the span has to call the binder itself. The order of the checks decides which
 * message a statement with several errors gets.
 */
#pragma once
// Runs the CREATE-time checks of one CREATE TABLE or CREATE INDEX text in the
// order the directive binder runs them, against a catalog: the message of the
// first failure, or "" when the statement passes.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/limits.h"
#include "sql/bind/binding.h"
#include "sql/parser.h"
#include "sql/schema_expr/predicates.h"
#include "sql/testing/static_catalog.h"

namespace qv::sql::testing {

inline std::string failure_of(const ParseResult<void>& result) { return result ? "" : result.error().message(); }

inline std::string create_table_error(Binding& binder, const ParsedStatement::CreateTable& create,
                                      std::string_view database) {
  const Ast& ast = binder.ast();
  // ensure_name_is_free returns an error, not a result, so it is called only once the lookup has
  // found the name taken. The lookup folds case but the message keeps the spelling: T over an
  // existing t gives "table T already exists".
  if (binder.catalog().find_table(database, ast.folded(create.name)) != nullptr) {
    return binder.ensure_name_is_free(database, ast.folded(create.name), create.name).message();
  }
  auto free = Binding::ensure_index_name_is_free(binder.catalog(), database, ast.folded(create.name),
                                                 ast.text(create.name));
  if (!free) return free.error().message();
  const auto* body = std::get_if<TableBody::Columns>(&create.body.value);
  // A body that is no column list brings no column definitions or expressions, so it passes once
  // its name is free.
  if (body == nullptr) return "";
  std::vector<ColumnInfo> columns;
  // Expressions are collected here and checked after the loop, because a CHECK may name a column
  // declared further on and needs the finished column list. A bad default in a later column is
  // therefore reported before a bad CHECK in an earlier one.
  std::vector<std::pair<ExprId, std::string_view>> items;
  for (const ColumnDef& def : body->columns) {
    auto checked = binder.check_column_defaults(def);
    if (!checked) return checked.error().message();
    columns.push_back(column(ast.text(def.name), def.declared_type.value_or("")));
    for (const auto& [name, constraint] : def.constraints) {
      if (const auto* check = std::get_if<ColumnConstraint::Check>(&constraint.value)) {
        items.emplace_back(check->expr, schema_expr::kCheckConstraints);
      } else if (const auto* generated = std::get_if<ColumnConstraint::Generated>(&constraint.value)) {
        items.emplace_back(generated->expr, schema_expr::kGeneratedColumns);
      }
    }
  }
  for (const auto& [name, constraint] : body->constraints) {
    if (const auto* check = std::get_if<TableConstraint::Check>(&constraint.value)) {
      items.emplace_back(check->expr, schema_expr::kCheckConstraints);
    }
  }
  auto expressions = binder.check_schema_expression(table(ast.text(create.name), std::move(columns)), items);
  if (!expressions) return expressions.error().message();
  // Runs last: in g(a AS (1)) the expression itself passes, and the missing stored column is what
  // fails.
  return failure_of(Binding::require_stored_column(body->columns));
}

inline std::string create_index_error(Binding& binder, const ParsedStatement::CreateIndex& create) {
  const Ast& ast = binder.ast();
  const std::string database = create.database ? std::string(ast.folded(*create.database)) : "main";
  const auto index = binder.catalog().database_index(database);
  if (!index) return "unknown database " + database;
  if (binder.catalog().find_table(database, ast.folded(create.name)) != nullptr) {
    return binder.ensure_name_is_free(database, ast.folded(create.name), create.name).message();
  }
  const TableInfo* table = binder.catalog().find_table(database, ast.folded(create.table));
  // The target is tested by its folded name, so SQLite_Schema is caught too. resolve_index_table
  // then words the error for a missing and for a reserved table alike.
  if (table == nullptr || ast.folded(create.table).starts_with("sqlite_")) {
    return binder.resolve_index_table(*index, create.table).message();
  }
  return failure_of(binder.bind_index_expressions(*table, create.columns, create.filter));
}

// The first failure of the checks for `sql`, "" when it passes: the parse
// error of a text that does not parse; a text that is no CREATE TABLE or
// INDEX says so.
inline std::string creation_error(const CatalogView& catalog, std::string_view sql,
                                  std::vector<RegisteredCollation> collations = {}) {
  auto parsed = parser::parse_next_statement(sql, 0, Limits());
  if (!parsed) return parsed.error().message();
  Binding binder(catalog, parsed->ast, default_authorizer());
  binder.sql = std::string(sql);
  // Must be set before the checks run, since COLLATE names are resolved during them.
  binder.collations = std::move(collations);
  if (const auto* create = parsed->statement.as<ParsedStatement::CreateTable>()) {
    return create_table_error(binder, *create, create->database ? parsed->ast.folded(*create->database) : "main");
  }
  if (const auto* create = parsed->statement.as<ParsedStatement::CreateIndex>()) {
    return create_index_error(binder, *create);
  }
  return "not a CREATE TABLE or INDEX";
}

}  // namespace qv::sql::testing
