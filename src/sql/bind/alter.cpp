// ALTER TABLE: finds the table, refuses views, other non-tables and the
// internal tables, and checks each of the eight actions against the catalog.
// ADD COLUMN hands the engine verdicts about the new column; the engine
// decides when they refuse the change.
#include "base/limits.h"
#include "sql/bind/binding.h"
#include "sql/bind/create_table.h"
#include "sql/bind/schema_text.h"
#include "sql/parser.h"

namespace qv::sql {
namespace {

// Errors built here carry an empty span, so they reach the user as plain messages without a
// position in the statement.
ParseError message(std::string text) { return ParseError::message(std::move(text), Span{}); }

// The wording follows the action, not the view. The default branch serves the four constraint
// edits: SET NOT NULL, DROP NOT NULL, ADD CHECK and DROP CONSTRAINT.
ParseError view_refusal(const AlterAction& action, const std::string& view) {
  const std::string quoted = "\"" + view + "\"";
  switch (action.kind()) {
    case AlterAction::Kind::RenameTo: return message("view " + view + " may not be altered");
    case AlterAction::Kind::RenameColumn: return message("cannot rename columns of view " + quoted);
    case AlterAction::Kind::AddColumn: return message("Cannot add a column to a view");
    case AlterAction::Kind::DropColumn: return message("cannot drop column from view " + quoted);
    default: return message("cannot edit constraints of view " + quoted);
  }
}

// A DEFAULT the engine can evaluate once for every existing row: a literal
// other than the current-time ones, or a bare name, under unary signs.
bool is_constant_default(const Ast& ast, ExprId id) {
  // Each pass peels one sign by moving `id` to the operand. For -(+5) the loop sees Negate, then
  // Identity, then the literal 5, and answers true; for -CURRENT_TIME it ends at the literal and
  // answers false. An id outside the tree ends the loop and counts as not constant.
  while (id.index < ast.exprs().size()) {
    const Expr& expr = ast.expr(id);
    if (const auto* unary = expr.as<Expr::Unary>()) {
      if (unary->op != UnaryOp::Identity && unary->op != UnaryOp::Negate) return false;
      id = unary->operand;
      continue;
    }
    if (const auto* literal = expr.as<Literal>()) {
      return literal->kind != Literal::Kind::CurrentDate && literal->kind != Literal::Kind::CurrentTime &&
             literal->kind != Literal::Kind::CurrentTimestamp;
    }
    // A bare word such as DEFAULT abc parses as a column without qualifiers and is accepted; t.abc
    // is not.
    if (const auto* column = expr.as<Expr::Column>()) return !column->database && !column->table;
    return false;
  }
  return false;
}

// Only a literal NULL standing directly at `id` counts. Signs are not peeled as they are in
// is_constant_default, and an id out of range answers false.
bool is_null_literal(const Ast& ast, ExprId id) {
  if (id.index >= ast.exprs().size()) return false;
  const auto* literal = ast.expr(id).as<Literal>();
  return literal != nullptr && literal->kind == Literal::Kind::Null;
}

// Whether the table's stored CREATE text gives the column at `position` a
// UNIQUE constraint; text that does not read as a column list says no.
bool declared_unique(const TableInfo& table, ColumnNumber position) {
  // The stored text is parsed again with default limits, since the answer is read from the
  // constraints as written in the CREATE statement.
  auto parsed = parser::parse_next_statement(table.create_sql, 0, Limits());
  if (!parsed) return false;
  const auto* create = parsed->statement.as<ParsedStatement::CreateTable>();
  if (create == nullptr) return false;
  const auto* body = std::get_if<TableBody::Columns>(&create->body.value);
  // The catalog position is used as an index into the parsed column list, so it is checked against
  // that list's length first. A CREATE TABLE whose body is not a column list also ends here.
  if (body == nullptr || position >= body->columns.size()) return false;
  for (const auto& [name, constraint] : body->columns[position].constraints) {
    if (constraint.kind() == ColumnConstraint::Kind::Unique) return true;
  }
  return false;
}

}  // namespace

// Compares folded names in declaration order and returns the first match with the catalog's
// spelling, so later steps do not depend on how the statement wrote the name. `ast` must be the
// tree that `name` belongs to.
ParseResult<std::pair<std::string, ColumnNumber>> Binding::find_column_by_name(const Ast& ast,
                                                                      const std::vector<ColumnInfo>& columns,
                                                                      NameId name) {
  const std::string_view folded = ast.folded(name);
  for (std::size_t i = 0; i < columns.size(); ++i) {
    if (columns[i].folded == folded) return std::pair{columns[i].name, static_cast<ColumnNumber>(i)};
  }
  return parse_fail(message("no such column: " + lossy_utf8(ast.text(name))));
}

// The order of the checks decides which message the user sees: dropping the only column of a table
// reports PRIMARY KEY first if it is the key. `written` is the name from the statement and serves
// the messages only.
ParseResult<void> Binding::check_drop_column(const TableInfo& table, ColumnNumber position, std::string_view written) {
  const std::string quoted = "\"" + std::string(written) + "\"";
  // Both tests are needed to cover a column that stands for the rowid and one that is a member of
  // the primary key. The bound on `position` comes before the index into the columns.
  if (table.rowid_alias == position ||
      (position < table.columns.size() && table.columns[position].primary_key_position)) {
    return parse_fail(message("cannot drop PRIMARY KEY column: " + quoted));
  }
  if (declared_unique(table, position)) return parse_fail(message("cannot drop UNIQUE column: " + quoted));
  if (table.columns.size() < 2) {
    return parse_fail(message("cannot drop column " + quoted + ": no other columns exist"));
  }
  bool ordinary_left = false;
  // Looks for a column other than the dropped one that is not generated. In t(a, b AS (a+1)),
  // dropping a leaves only the generated b and is refused, while dropping b leaves a and passes.
  for (std::size_t c = 0; c < table.columns.size(); ++c)
    ordinary_left = ordinary_left || (c != position && !table.columns[c].generated);
  if (!ordinary_left) {
    return parse_fail(
        message("error in table " + table.name + " after drop column: must have at least one non-generated column"));
  }
  return {};
}

// Existence is settled first, then the kind of object, then reserved names, and only then the
// action. The steps below can therefore rely on an ordinary table that was found in the catalog.
ParseResult<BoundDirective> Binding::bind_alter_table(const ParsedStatement::AlterTable& alter) {
  const std::string written = name_text(alter.table);
  std::optional<std::string> database_name;
  if (alter.database) {
    auto resolved = resolve_database(alter.database);
    // An unknown qualifier is reported as a missing table, replacing the error that
    // resolve_database returned.
    if (!resolved) return parse_fail(message("no such table: " + name_text(*alter.database) + "." + written));
    // From here on the catalog's own name for the database is used in the lookup, not the
    // qualifier as written.
    database_name = std::string(catalog().database_name(*resolved));
  }
  const std::string_view folded = ast().folded(alter.table);
  const TableInfo* table = catalog().find_table(database_name, folded);
  // Named as written, its database too.
  if (table == nullptr)
    return parse_fail(message("no such table: " + (alter.database ? name_text(*alter.database) + "." : "") + written));
  // Views are tested before the other kinds because their message depends on the action; every
  // other kind that is no table shares one message.
  if (table->kind == TableKind::View) return parse_fail(view_refusal(alter.action, table->name));
  if (table->kind != TableKind::Table) return parse_fail(message("cannot alter " + table->name + ": not a table"));
  // The prefix is tested on the folded name, so the case in which the internal table was written
  // makes no difference.
  if (table->folded.starts_with("sqlite_")) return parse_fail(message("table " + table->name + " may not be altered"));
  // Recorded once the table is accepted and before the action is bound, so the bind notes the
  // schema of the database it read. A repeated call for the same database adds nothing.
  schema_cookie_of(table->database);
  QV_TRY(auto action, bind_alter_action(*table, alter.action));
  BoundDirective::AlterTable out;
  out.table = table->name;
  out.action = std::move(action);
  out.database = table->database;
  return BoundDirective{std::move(out)};
}

ParseResult<BoundAlterAction> Binding::bind_alter_action(const TableInfo& table, const AlterAction& action) {
  const std::string_view database_name = catalog().database_name(table.database);
  switch (action.kind()) {
    case AlterAction::Kind::RenameTo: {
      const NameId name = std::get<AlterAction::RenameTo>(action.value).name;
      const std::string new_name = name_text(name);
      const std::string_view folded = ast().folded(name);
      if (is_reserved_name(folded)) return parse_fail(reserved_name_error(new_name));
      // The new name must be free among both the tables and the indexes of the table's own
      // database. Views count too, since find_table returns them. The table being renamed is not
      // exempt: renaming t to T finds t itself and is refused.
      if (catalog().find_table(database_name, folded) != nullptr || catalog().find_index(database_name, folded)) {
        return parse_fail(message("there is already another table or index with this name: " + new_name));
      }
      return BoundAlterAction{BoundAlterAction::RenameTo{new_name}};
    }
    case AlterAction::Kind::RenameColumn: {
      const auto& rename = std::get<AlterAction::RenameColumn>(action.value);
      const auto position = table.column_position(ast().folded(rename.from));
      if (!position) return parse_fail(schema_text::no_such_quoted_column_error(name_text(rename.from)));
      // The name may be absent from the tree, hence the null test. The flag tells the receiver
      // whether the new name was written in quotes, which the plain text no longer shows.
      const Name* to = ast().name(rename.to);
      return BoundAlterAction{BoundAlterAction::RenameColumn{table.columns[*position].name, name_text(rename.to),
                                                             to != nullptr && to->quote != Quote::Bare}};
    }
    case AlterAction::Kind::AddColumn:
      return bind_add_column(table, std::get<AlterAction::AddColumn>(action.value).column);
    case AlterAction::Kind::DropColumn: {
      const NameId name = std::get<AlterAction::DropColumn>(action.value).column;
      const auto position = table.column_position(ast().folded(name));
      if (!position) return parse_fail(schema_text::no_such_quoted_column_error(name_text(name)));
      // The checks get the name as written for their messages, while the action below carries the
      // catalog's spelling and the position.
      QV_TRY_VOID(check_drop_column(table, *position, name_text(name)));
      return BoundAlterAction{BoundAlterAction::DropColumn{table.columns[*position].name, *position}};
    }
    case AlterAction::Kind::SetNotNull: {
      const auto& set = std::get<AlterAction::SetNotNull>(action.value);
      QV_TRY(auto found, find_column_by_name(ast(), table.columns, set.column));
      return BoundAlterAction{BoundAlterAction::SetNotNull{found.first, found.second, set.start, set.end}};
    }
    case AlterAction::Kind::DropNotNull: {
      QV_TRY(auto found, find_column_by_name(ast(), table.columns, std::get<AlterAction::DropNotNull>(action.value).column));
      return BoundAlterAction{BoundAlterAction::DropNotNull{found.first, found.second}};
    }
    case AlterAction::Kind::AddCheck: {
      const auto& check = std::get<AlterAction::AddCheck>(action.value);
      // The columns are checked before anything is filled in, so an action is returned only when
      // every column in the expression resolves.
      QV_TRY_VOID(check_added_check_columns(table, check.expr));
      const Span span = ast().expr_span(check.expr);
      BoundAlterAction::AddCheck out;
      if (check.name) out.name = name_text(*check.name);
      // Two ranges are passed on: check_start to check_end is the span of the expression alone,
      // start to end is the range the parser stored with the action.
      out.check_start = span.start;
      out.check_end = span.end;
      out.start = check.start;
      out.end = check.end;
      return BoundAlterAction{std::move(out)};
    }
    // The constraint name is passed on as written; no lookup takes place in this step.
    case AlterAction::Kind::DropConstraint:
      return BoundAlterAction{
          BoundAlterAction::DropConstraint{name_text(std::get<AlterAction::DropConstraint>(action.value).name)}};
  }
  return parse_fail(ParseError::unsupported("that ALTER TABLE form", Span{}));
}

// Some findings fail the bind at once, such as a duplicate name, a bad default or a key
// constraint. The others are returned as flags in a successful action, so a caller must inspect
// the result as well as the error.
ParseResult<BoundAlterAction> Binding::bind_add_column(const TableInfo& table, const ColumnDef& column) {
  const std::string written = name_text(column.name);
  if (table.column_position(ast().folded(column.name))) {
    return parse_fail(message("duplicate column name: " + written));
  }
  QV_TRY_VOID(check_column_defaults(column));
  // Called only for its errors; the value it returns is not needed here.
  QV_TRY(auto generation, create_table::check_generated_constraints(ast(), column));
  (void)generation;
  bool not_null = false;
  bool references = false;
  std::optional<ExprId> default_expr;
  const ColumnConstraint::Generated* generated = nullptr;
  // Gathers what the flags below depend on. When DEFAULT is written more than once, the last one
  // is kept.
  for (const auto& [name, constraint] : column.constraints) {
    switch (constraint.kind()) {
      case ColumnConstraint::Kind::PrimaryKey: return parse_fail(message("Cannot add a PRIMARY KEY column"));
      case ColumnConstraint::Kind::Unique: return parse_fail(message("Cannot add a UNIQUE column"));
      case ColumnConstraint::Kind::NotNull: not_null = true; break;
      case ColumnConstraint::Kind::Default:
        default_expr = std::get<ColumnConstraint::Default>(constraint.value).expr;
        break;
      case ColumnConstraint::Kind::References: references = true; break;
      case ColumnConstraint::Kind::Generated:
        generated = &std::get<ColumnConstraint::Generated>(constraint.value);
        break;
      default: break;
    }
  }
  // This is a successful result that carries an error text, not a failed bind. It stands after the
  // loop, so a PRIMARY KEY or UNIQUE constraint is reported first.
  if (column.deferred_failure) {
    return BoundAlterAction{BoundAlterAction::AddColumnError{"error in table " + table.name +
                                                             " after add column: " +
                                                             std::string(*column.deferred_failure)}};
  }
  // NOT NULL without a default and NOT NULL DEFAULT NULL both leave this false and set
  // not_null_without_default. REFERENCES p DEFAULT 5 sets references_with_default, and DEFAULT
  // CURRENT_TIME sets non_constant_default. A missing default counts as constant.
  const bool non_null_default = default_expr && !is_null_literal(ast(), *default_expr);
  const bool constant_default = !default_expr || is_constant_default(ast(), *default_expr);
  BoundAlterAction::AddColumn out;
  // The first three flags apply to ordinary columns only, because a generated column takes its
  // value from its expression; the fourth applies only to stored generated ones.
  out.references_with_default = generated == nullptr && references && non_null_default;
  out.not_null_without_default = generated == nullptr && not_null && !non_null_default;
  out.non_constant_default = generated == nullptr && !constant_default && non_null_default;
  out.stored_generated = generated != nullptr && generated->stored;
  out.start = column.span.start;
  out.end = column.span.end;
  return BoundAlterAction{std::move(out)};
}

// Walks the expression depth first and stops at the first column that does not resolve. An id
// outside the tree has nothing to check and passes.
ParseResult<void> Binding::check_added_check_columns(const TableInfo& table, ExprId id) const {
  if (id.index >= ast().exprs().size()) return {};
  if (const auto* column = ast().expr(id).as<Expr::Column>()) {
    const std::string_view folded = ast().folded(column->column);
    // A qualifier is accepted only if it names the altered table itself, so other.a fails even
    // when the table has a column a.
    const bool table_ok = !column->table || ast().folded(*column->table) == table.folded;
    // The three rowid names are accepted even though they are not in the column list.
    const bool column_ok = table.column_position(folded) || folded == "rowid" || folded == "oid" ||
                           folded == "_rowid_";
    if (!table_ok || !column_ok) {
      std::string shown = name_text(column->column);
      if (column->table) shown = name_text(*column->table) + "." + shown;
      return parse_fail(message("no such column: " + shown));
    }
    return {};
  }
  for (ExprId child : schema_text::expression_children(ast().exprs(), id)) QV_TRY_VOID(check_added_check_columns(table, child));
  return {};
}

}  // namespace qv::sql
