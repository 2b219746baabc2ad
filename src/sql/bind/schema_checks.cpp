// The checks a CREATE TABLE, INDEX, VIEW or TRIGGER passes before it is
// accepted: names in use, collation names, tables that may not be indexed,
// constant defaults, trigger-body targets, and the restrictions on
// expressions the schema stores.
#include <memory>
#include <string>
#include <utility>

#include "sql/bind/binding.h"
#include "sql/schema_expr/predicates.h"

namespace qv::sql {

namespace {

// The permanent and the temporary schema table each answer to two names, so four names are
// compared, all without regard to case.
bool is_schema_table_name(std::string_view name) {
  return equals_ignoring_case(name, "sqlite_master") || equals_ignoring_case(name, "sqlite_schema") ||
         equals_ignoring_case(name, "sqlite_temp_master") || equals_ignoring_case(name, "sqlite_temp_schema");
}

// The span is empty, so the error names the clause and gives no position in the statement. With
// what = "parameters" the message starts "parameters prohibited in " and ends with the clause text
// passed in.
ParseError clause_error(std::string_view what, std::string_view clause) {
  return ParseError::message(std::string(what) + " prohibited in " + std::string(clause), Span{});
}

}  // namespace

// Walks the bound tree depth first and stops at the first parameter. It works on bound
// expressions, so check_schema_expression can ask it only after bind_expr has succeeded.
bool BoundExpr::contains_parameter() const {
  if (kind() == Kind::Parameter) return true;
  for (const BoundExpr* child : children()) {
    if (child->contains_parameter()) return true;
  }
  return false;
}

// Walks the parse tree, not the bound one, so it can run before any name is resolved. The
// predicate is a plain function pointer and can carry no state of its own.
bool Binding::any_expr(ExprId id, bool (*holds)(const Ast&, const Expr&)) const {
  return schema_expr::any_node(*ast_, id, holds);
}

// Builds the error in every case: the lookup only chooses between the words "view" and "table",
// and a name that is not found reads as "table". The caller must therefore already know that the
// name is taken.
ParseError Binding::ensure_name_is_free(std::string_view database, std::string_view folded, NameId name) const {
  const TableInfo* found = catalog_->find_table(database, folded);
  const bool view = found != nullptr && found->kind == TableKind::View;
  const Name* written = ast_->name(name);
  return ParseError::message(std::string(view ? "view " : "table ") + std::string(ast_->text(name)) + " already exists",
                             written != nullptr ? written->span : Span{});
}

// The lookup uses the folded name while the message repeats the written one, so the user sees
// their own spelling.
ParseResult<void> Binding::ensure_index_name_is_free(const CatalogView& catalog, std::string_view database,
                                                     std::string_view folded, std::string_view written) {
  if (catalog.find_index(database, folded)) {
    return parse_fail(ParseError::message("there is already an index named " + std::string(written), Span{}));
  }
  return {};
}

// Works out why an index cannot have this table and returns that reason; there is no success
// result. The order of the tests decides which message wins: temporary index on another database's
// table, then schema table, then missing table.
ParseError Binding::resolve_index_table(std::uint64_t database, NameId table) const {
  const std::string_view written = ast_->text(table);
  const std::string_view target = catalog_->database_name(database);
  // The lookup names no database, so a table living outside the index's database is still found
  // and can be told from one that does not exist.
  if (const TableInfo* found = catalog_->find_table(std::nullopt, ast_->folded(table))) {
    // For an index created in temp on a table t that is found in main, the two database numbers
    // differ and the TEMP message is given instead of "no such table: temp.t".
    if (target == "temp" && found->database != database) {
      return ParseError::message("cannot create a TEMP index on non-TEMP table \"" + found->name + "\"", Span{});
    }
  }
  if (is_schema_table_name(written)) {
    return ParseError::message("table " + std::string(written) + " may not be indexed", Span{});
  }
  return ParseError::message("no such table: " + std::string(target) + "." + std::string(written), Span{});
}

// A collation can stand in two places, the column's own field or a COLLATE node at the top of its
// expression, and both are looked up.
ParseResult<void> Binding::check_index_column_collation(const IndexedColumn& column) const {
  auto resolve = [&](NameId name) -> ParseResult<void> {
    if (!bind::collation_by_name(collations, ast_->text(name))) {
      return parse_fail(bind::no_such_collation_error(ast_->text(name)));
    }
    return {};
  };
  if (column.collation) QV_TRY_VOID(resolve(*column.collation));
  // An id beyond the parsed expressions is passed over, because reading it would run off the end
  // of the list.
  if (column.expr.index < ast_->exprs().size()) {
    if (const auto* collate = ast_->expr(column.expr).as<Expr::Collate>()) QV_TRY_VOID(resolve(collate->collation));
  }
  return {};
}

// Succeeds at the first column without a Generated constraint. For a generated column followed by
// a plain one, the first lets the loop go on and the second ends it; only a non-empty list of
// nothing but generated columns reaches the error.
ParseResult<void> Binding::require_stored_column(const std::vector<ColumnDef>& columns) {
  if (columns.empty()) return {};
  for (const ColumnDef& column : columns) {
    bool generated = false;
    for (const auto& [name, constraint] : column.constraints) {
      generated = generated || constraint.kind() == ColumnConstraint::Kind::Generated;
    }
    if (!generated) return {};
  }
  return parse_fail(ParseError::message("must have at least one non-generated column", Span{}));
}

// Constraints are taken in written order, so when both a default and a collation are bad the one
// written first is reported.
ParseResult<void> Binding::check_column_defaults(const ColumnDef& column) const {
  for (const auto& [name, constraint] : column.constraints) {
    if (const auto* value = std::get_if<ColumnConstraint::Default>(&constraint.value)) {
      // One offending node anywhere inside the default refuses the whole expression, however deep
      // it sits.
      if (any_expr(value->expr, schema_expr::is_non_constant_default)) {
        return parse_fail(ParseError::message(
            "default value of column [" + std::string(ast_->text(column.name)) + "] is not constant", Span{}));
      }
    } else if (const auto* collate = std::get_if<ColumnConstraint::Collate>(&constraint.value)) {
      if (!bind::collation_by_name(collations, ast_->text(collate->collation))) {
        return parse_fail(bind::no_such_collation_error(ast_->text(collate->collation)));
      }
    }
  }
  return {};
}

ParseResult<void> Binding::bind_index_expressions(const TableInfo& table, const std::vector<IndexedColumn>& columns,
                                                  std::optional<ExprId> where) {
  // The collations of all columns are checked before any expression, so an unknown collation is
  // reported ahead of, say, a subquery in an earlier column.
  for (const IndexedColumn& column : columns) QV_TRY_VOID(check_index_column_collation(column));
  std::vector<std::pair<ExprId, std::string_view>> items;
  for (const IndexedColumn& column : columns) {
    ExprId expr = column.expr;
    if (expr.index < ast_->exprs().size()) {
      // Only the outermost COLLATE is peeled off; its name was checked by the loop above, so the
      // operand is what remains to be examined.
      if (const auto* collate = ast_->expr(expr).as<Expr::Collate>()) expr = collate->operand;
    }
    items.emplace_back(expr, schema_expr::kIndexExpressions);
  }
  // The WHERE clause goes last and carries its own clause text, which also exempts it from the
  // refusal of the "." operator below.
  if (where) items.emplace_back(*where, schema_expr::kPartialIndexWhere);
  return check_schema_expression(table, items);
}

ParseResult<void> Binding::check_schema_expression(TableInfo table,
                                                   const std::vector<std::pair<ExprId, std::string_view>>& items) {
  if (items.empty()) return {};

  // A private scope holding only the table: column names resolve to it alone.
  std::vector<std::vector<SourceId>> set_aside = std::exchange(lists.scopes, {});
  const std::size_t source_count = lists.sources.size();
  BoundSource source;
  // The id of a source is its position in the source list. With two sources already present the
  // new one gets id 2, and cutting the list back to size 2 at the end removes it again.
  source.id = source_count;
  source.rows = BoundSource::Table{};
  source.alias = table.name;
  source.table = std::make_shared<const TableInfo>(std::move(table));
  lists.sources.push_back(std::move(source));
  lists.scopes.push_back({source_count});

  auto check = [&](ExprId expr, std::string_view clause) -> ParseResult<void> {
    // The tests on the parse tree come before binding, so a prohibited construct is reported even
    // when the expression also names a column that does not exist.
    if (any_expr(expr, schema_expr::is_subquery)) return parse_fail(clause_error("subqueries", clause));
    // Index expressions and generated columns must write bare column names. CHECK constraints and
    // a partial index's WHERE may write t.a.
    const bool dot_refused = clause == schema_expr::kIndexExpressions || clause == schema_expr::kGeneratedColumns;
    if (dot_refused && any_expr(expr, schema_expr::is_qualified_column)) {
      return parse_fail(clause_error("the \".\" operator", clause));
    }
    // CHECK constraints are the one clause that may call non-deterministic functions.
    if (clause != schema_expr::kCheckConstraints && expression_is_volatile(*ast_, expr)) {
      return parse_fail(clause_error("non-deterministic functions", clause));
    }
    auto bound = bind_expr(expr);
    if (!bound) {
      // A collation that is not there yet does not stop the object: the
      // statements that use it report the missing collation.
      if (bound.error().message().starts_with("no such collation sequence")) return {};
      return parse_fail(std::move(bound.error()));
    }
    if (bound->contains_parameter()) return parse_fail(clause_error("parameters", clause));
    return {};
  };

  // A failure is kept and the loop left, instead of returning at once, so that the lines that
  // restore the binder run on both outcomes.
  ParseResult<void> outcome;
  for (const auto& [expr, clause] : items) {
    outcome = check(expr, clause);
    if (!outcome) break;
  }

  // Cutting back to the old size also drops any source that binding the expressions added after
  // the table.
  lists.sources.resize(source_count);
  lists.scopes = std::move(set_aside);
  return outcome;
}

ParseResult<void> Binding::check_trigger_targets(const Ast& ast, const std::vector<ParsedStatement>& body) {
  // UPDATE and DELETE refer to their target through a FROM term, so the database name has to be
  // read from there. A target that is out of range or not a plain table counts as unqualified.
  auto target_named_database = [&](FromTermId id) {
    if (id.index >= ast.from_terms().size()) return false;
    const auto* table = std::get_if<FromSource::Table>(&ast.from_term(id).source.value);
    return table != nullptr && table->database.has_value();
  };
  for (const ParsedStatement& statement : body) {
    // Stays false for statements other than these three, so a SELECT in the body may name a
    // database. UPDATE main.t is refused, UPDATE t passes.
    bool qualified = false;
    if (const Insert* insert = statement.insert()) qualified = insert->database.has_value();
    else if (const Update* update = statement.update()) qualified = target_named_database(update->target);
    else if (const Delete* del = statement.del()) qualified = target_named_database(del->target);
    if (qualified) {
      return parse_fail(ParseError::message(
          "qualified table names are not allowed on INSERT, UPDATE, and DELETE statements within triggers", Span{}));
    }
  }
  return {};
}

}  // namespace qv::sql
