// CREATE TABLE with a column list: the definition checked in a fixed order;
// the engine parses the text again to build the table.
#include "sql/bind/create_table.h"

#include <algorithm>
#include <string>

#include "sql/bind/binding.h"
#include "sql/bind/schema_text.h"
#include "sql/schema_expr/predicates.h"

namespace qv::sql {
namespace create_table {
namespace {

ParseError message(std::string text) { return ParseError::message(std::move(text), Span{}); }

ParseError autoincrement_error() { return message("AUTOINCREMENT is only allowed on an INTEGER PRIMARY KEY"); }
ParseError without_rowid_autoincrement_error() {
  return message("AUTOINCREMENT not allowed on WITHOUT ROWID tables");
}
ParseError generated_key_error() { return message("generated columns cannot be part of the PRIMARY KEY"); }

// Requires exactly the word INTEGER, with ASCII case ignored: integer passes, INT and BIGINT do
// not. The length test must come first, because std::equal reads as many characters of the literal
// as the type has.
bool is_integer_word(const std::optional<std::string>& type) {
  if (!type || type->size() != 7) return false;
  return std::equal(type->begin(), type->end(), "INTEGER", [](char a, char b) {
    return (a >= 'a' && a <= 'z' ? static_cast<char>(a - 'a' + 'A') : a) == b;
  });
}

// The column a key term names: a column reference without a qualifier, one
// COLLATE looked through; none for an expression.
std::optional<NameId> term_column(const Ast& ast, ExprId id) {
  if (id.index >= ast.exprs().size()) return std::nullopt;
  const Expr* expr = &ast.expr(id);
  if (const auto* collate = expr->as<Expr::Collate>()) {
    if (collate->operand.index >= ast.exprs().size()) return std::nullopt;
    expr = &ast.expr(collate->operand);
  }
  // A second COLLATE layer or a qualified name such as t.a ends here as none, which
  // bind_create_table() reports as a prohibited expression.
  const auto* column = expr->as<Expr::Column>();
  if (column == nullptr || column->table || column->database) return std::nullopt;
  return column->column;
}

// Null for constraints without key terms, such as CHECK and FOREIGN KEY, which lets callers pass
// over them with one test.
const std::vector<IndexedColumn>* key_terms(const TableConstraint& constraint) {
  if (const auto* key = std::get_if<TableConstraint::PrimaryKey>(&constraint.value)) return &key->columns;
  if (const auto* unique = std::get_if<TableConstraint::Unique>(&constraint.value)) return &unique->columns;
  return nullptr;
}

// The name must already be folded, since it is compared with folded column names.
std::optional<std::size_t> column_named(const Ast& ast, const std::vector<ColumnDef>& columns,
                                        std::string_view folded) {
  for (std::size_t i = 0; i < columns.size(); ++i) {
    if (ast.folded(columns[i].name) == folded) return i;
  }
  return std::nullopt;
}

using Constraints = std::vector<std::pair<std::optional<NameId>, TableConstraint>>;

// Handles AUTOINCREMENT in a table-level key such as PRIMARY KEY (id AUTOINCREMENT);
// check_autoincrement() handles the form written on a column. The key must be a single plain
// column declared INTEGER, and an unknown column gets the same message as a wrong type.
ParseResult<void> check_table_key_autoincrement(const Ast& ast, const std::vector<ColumnDef>& columns,
                                                const Constraints& constraints, bool without_rowid) {
  for (const auto& [name, constraint] : constraints) {
    const auto* key = std::get_if<TableConstraint::PrimaryKey>(&constraint.value);
    if (key == nullptr || !key->autoincrement) continue;
    if (without_rowid) return parse_fail(without_rowid_autoincrement_error());
    if (key->columns.size() != 1) return parse_fail(autoincrement_error());
    const auto term = term_column(ast, key->columns.front().expr);
    if (!term) return parse_fail(autoincrement_error());
    const auto position = column_named(ast, columns, ast.folded(*term));
    if (!position || !is_integer_word(columns[*position].declared_type)) return parse_fail(autoincrement_error());
  }
  return {};
}

ParseResult<void> check_autoincrement(const std::vector<ColumnDef>& columns, bool without_rowid) {
  for (const ColumnDef& column : columns) {
    for (const auto& [name, constraint] : column.constraints) {
      const auto* key = std::get_if<ColumnConstraint::PrimaryKey>(&constraint.value);
      if (key == nullptr || !key->autoincrement) continue;
      if (without_rowid) return parse_fail(without_rowid_autoincrement_error());
      // A descending key is refused here too, so id INTEGER PRIMARY KEY DESC AUTOINCREMENT fails
      // although its type is right.
      if (!is_integer_word(column.declared_type) || key->order == SortOrder::Descending) {
        return parse_fail(autoincrement_error());
      }
    }
  }
  return {};
}

// Counts keys written on columns and on the table together, so a INT PRIMARY KEY with a separate
// PRIMARY KEY (a) makes 2 and is refused by the caller.
std::size_t primary_key_count(const std::vector<ColumnDef>& columns, const Constraints& constraints) {
  std::size_t keys = 0;
  for (const ColumnDef& column : columns) {
    for (const auto& [name, constraint] : column.constraints) {
      keys += constraint.kind() == ColumnConstraint::Kind::PrimaryKey ? 1 : 0;
    }
  }
  for (const auto& [name, constraint] : constraints) {
    keys += constraint.kind() == TableConstraint::Kind::PrimaryKey ? 1 : 0;
  }
  return keys;
}

bool has_primary_key(const std::vector<ColumnDef>& columns, const Constraints& constraints) {
  return primary_key_count(columns, constraints) > 0;
}

// The loop message when generated columns depend on each other in a cycle.
ParseResult<std::optional<std::string>> check_generated_columns(const Ast& ast, const std::vector<ColumnDef>& columns,
                                                                const Constraints& constraints) {
  // For each generated column: the positions it reads.
  std::vector<std::optional<std::vector<std::size_t>>> reads(columns.size());
  // An entry in reads stays empty for an ordinary column. A generated column that reads nothing
  // gets an empty list instead, and the steps below rely on that difference to tell the two apart.
  for (std::size_t i = 0; i < columns.size(); ++i) {
    QV_TRY(auto expr, check_generated_constraints(ast, columns[i]));
    if (!expr) continue;
    std::vector<std::size_t> positions;
    for (const std::string& name : referenced_column_names(ast, *expr)) {
      const auto position = column_named(ast, columns, name);
      if (!position) return parse_fail(message("no such column: " + lossy_utf8(name)));
      positions.push_back(*position);
    }
    reads[i] = std::move(positions);
  }
  for (const auto& [name, constraint] : constraints) {
    const auto* key = std::get_if<TableConstraint::PrimaryKey>(&constraint.value);
    if (key == nullptr) continue;
    for (const IndexedColumn& term : key->columns) {
      if (term.expr.index >= ast.exprs().size()) continue;
      const auto* column = ast.expr(term.expr).as<Expr::Column>();
      if (column == nullptr || column->table) continue;
      const auto position = column_named(ast, columns, ast.folded(column->column));
      // Covers keys written at table level; a key on the generated column itself was refused by
      // check_generated_constraints().
      if (position && reads[*position]) return parse_fail(generated_key_error());
    }
  }
  // Repeatedly removes generated columns that read only ordinary or already removed ones. With c
  // ordinary, b AS (c) and a AS (b), in the order a, b, c, the first pass removes b, the second a,
  // and the third finds nothing and stops. Each repeat needs a removal, so the loop ends.
  std::vector<bool> removed(columns.size(), false);
  for (bool progress = true; progress;) {
    progress = false;
    for (std::size_t i = 0; i < columns.size(); ++i) {
      if (!reads[i] || removed[i]) continue;
      const bool ready = std::all_of(reads[i]->begin(), reads[i]->end(),
                                     [&](std::size_t read) { return !reads[read] || removed[read]; });
      if (ready) removed[i] = progress = true;
    }
  }
  // Whatever remains is in a loop or depends on one; a column that reads itself remains too.
  // Scanning backwards names the last such column: for a AS (b), b AS (a) the message names b.
  for (std::size_t i = columns.size(); i-- > 0;) {
    if (reads[i] && !removed[i]) {
      // The loop is returned as a value, not as a failure, so the caller can finish its other
      // checks and hand the message on.
      return std::optional<std::string>("generated column loop on \"" + lossy_utf8(ast.text(columns[i].name)) + "\"");
    }
  }
  return std::optional<std::string>{};
}

}  // namespace

// Returns the column's generating expression, or none for an ordinary column. Constraints are read
// in written order, which decides the message: DEFAULT after the generated clause gets its own
// text, while DEFAULT before it, a second generated clause or bad storage gets the general one.
ParseResult<std::optional<ExprId>> check_generated_constraints(const Ast& ast, const ColumnDef& column) {
  std::optional<ExprId> generated;
  bool default_seen = false;
  bool key_seen = false;
  for (const auto& [name, constraint] : column.constraints) {
    if (constraint.kind() == ColumnConstraint::Kind::PrimaryKey) {
      key_seen = true;
    } else if (constraint.kind() == ColumnConstraint::Kind::Default) {
      if (generated) return parse_fail(message("cannot use DEFAULT on a generated column"));
      default_seen = true;
    } else if (const auto* gen = std::get_if<ColumnConstraint::Generated>(&constraint.value)) {
      if (generated || default_seen || gen->bad_storage) {
        return parse_fail(message("error in generated column \"" + lossy_utf8(ast.text(column.name)) + "\""));
      }
      generated = gen->expr;
      default_seen = false;
    }
  }
  // Tested after the loop because PRIMARY KEY may stand before or after the generated clause.
  if (generated && key_seen) return parse_fail(generated_key_error());
  return generated;
}

// Collects folded names without duplicates, in order of first appearance: b + a + b gives b, a. An
// explicit stack replaces recursion, so deep nesting does not use up the call stack. Ids outside
// the expression table are skipped.
std::vector<std::string> referenced_column_names(const Ast& ast, ExprId id) {
  std::vector<std::string> names;
  std::vector<ExprId> pending{id};
  while (!pending.empty()) {
    const ExprId next = pending.back();
    pending.pop_back();
    if (next.index >= ast.exprs().size()) continue;
    const Expr& expr = ast.expr(next);
    std::vector<ExprId> children;
    if (const auto* column = expr.as<Expr::Column>()) {
      std::string folded(ast.folded(column->column));
      if (std::find(names.begin(), names.end(), folded) == names.end()) names.push_back(std::move(folded));
    } else if (const auto* row = expr.as<Expr::RowValue>()) {
      // A row value's elements are read like any operand.
      children = row->items;
    } else {
      children = schema_text::expression_children(ast.exprs(), next);
    }
    // Pushed in reverse so that the first child is popped next. This keeps the names in order, and
    // with it which unknown column check_generated_columns() reports.
    pending.insert(pending.end(), children.rbegin(), children.rend());
  }
  return names;
}

}  // namespace create_table

// Looks up each COLLATE written on a column among the registered and built-in collations, and
// stops at the first unknown name.
ParseResult<void> Binding::check_column_collations(const std::vector<ColumnDef>& columns) const {
  for (const ColumnDef& column : columns) {
    for (const auto& [name, constraint] : column.constraints) {
      const auto* collate = std::get_if<ColumnConstraint::Collate>(&constraint.value);
      if (collate == nullptr) continue;
      const std::string_view written = ast_->text(collate->collation);
      if (!bind::collation_by_name(collations, written)) return parse_fail(bind::no_such_collation_error(lossy_utf8(written)));
    }
  }
  return {};
}

// The first failing check returns at once, so the order of the steps decides which error a
// definition with several mistakes reports. Moving a step changes messages.
ParseResult<BoundDirective> Binding::bind_create_table(const ParsedStatement::CreateTable& create,
                                                       const TableBody::Columns& body) {
  using namespace create_table;
  const auto& columns = body.columns;
  const auto& constraints = body.constraints;
  auto fail = [](std::string text) { return parse_fail(message(std::move(text))); };

  QV_TRY(auto temp_database, resolve_create_database(create.temporary, create.database, false));
  QV_TRY_VOID(check_table_key_autoincrement(*ast_, columns, constraints, body.without_rowid));
  // A separate pass, so an unsupported NULLS in a later constraint is reported ahead of an unknown
  // column in an earlier one.
  for (const auto& [name, constraint] : constraints) {
    if (const auto* terms = key_terms(constraint)) {
      for (const IndexedColumn& term : *terms) {
        if (term.nulls) return fail(std::string("unsupported use of NULLS ") + (*term.nulls == NullsOrder::First ? "FIRST" : "LAST"));
      }
    }
  }
  for (std::size_t i = 0; i < columns.size(); ++i) {
    // Each column is compared with those before it, so the repeat is the one named: for a, b, A
    // the error is about the third column. Folded names make the match ignore case.
    for (std::size_t j = 0; j < i; ++j) {
      if (ast_->folded(columns[i].name) == ast_->folded(columns[j].name)) {
        return fail("duplicate column name: " + name_text(columns[i].name));
      }
    }
  }
  if (primary_key_count(columns, constraints) >= 2) {
    return fail("table \"" + name_text(create.name) + "\" has more than one primary key");
  }
  for (const auto& [name, constraint] : constraints) {
    if (const auto* terms = key_terms(constraint)) {
      for (const IndexedColumn& term : *terms) {
        const auto column = term_column(*ast_, term.expr);
        // Tested before the lookup, because an expression has no column name to look up.
        if (!column) return fail("expressions prohibited in PRIMARY KEY and UNIQUE constraints");
        if (!column_named(*ast_, columns, ast_->folded(*column))) return fail("no such column: " + name_text(*column));
      }
    } else if (const auto* key = std::get_if<TableConstraint::ForeignKey>(&constraint.value)) {
      // Checks the referencing columns, which belong to this table; the referenced table is not
      // looked up here.
      for (NameId column : key->columns) {
        if (!column_named(*ast_, columns, ast_->folded(column))) {
          return fail("unknown column \"" + name_text(column) + "\" in foreign key definition");
        }
      }
    }
  }
  for (const ColumnDef& column : columns) QV_TRY_VOID(check_column_defaults(column));
  for (const auto& [name, constraint] : constraints) {
    if (const auto* terms = key_terms(constraint)) {
      for (const IndexedColumn& term : *terms) QV_TRY_VOID(check_index_column_collation(term));
    }
  }

  // Pairs each expression with the label of the place it stands in. Column constraints are
  // gathered first, in column order, and table-level CHECKs follow.
  std::vector<std::pair<ExprId, std::string_view>> items;
  for (const ColumnDef& column : columns) {
    for (const auto& [name, constraint] : column.constraints) {
      if (const auto* check = std::get_if<ColumnConstraint::Check>(&constraint.value)) {
        items.emplace_back(check->expr, schema_expr::kCheckConstraints);
      } else if (const auto* generated = std::get_if<ColumnConstraint::Generated>(&constraint.value)) {
        items.emplace_back(generated->expr, schema_expr::kGeneratedColumns);
      }
    }
  }
  for (const auto& [name, constraint] : constraints) {
    if (const auto* check = std::get_if<TableConstraint::Check>(&constraint.value)) {
      items.emplace_back(check->expr, schema_expr::kCheckConstraints);
    }
  }
  // The table is not in the catalog yet, so a temporary description stands in for it. It is built
  // only when there is an expression to check.
  if (!items.empty()) {
    // The new table as far as its expressions can see it: its column names.
    TableInfo table;
    table.name = name_text(create.name);
    table.folded = std::string(ast_->folded(create.name));
    table.without_rowid = body.without_rowid;
    for (const ColumnDef& column : columns) {
      // A column without a declared type is described with an empty one.
      table.columns.push_back(ColumnInfo::named(ast_->text(column.name), column.declared_type.value_or("")));
    }
    QV_TRY_VOID(check_schema_expression(std::move(table), items));
  }

  // A WITHOUT ROWID table needs a key of its own, since it has no rowid to find its rows by. A key
  // on a column or on the table will do.
  if (body.without_rowid && !has_primary_key(columns, constraints)) {
    return fail("PRIMARY KEY missing on table " + name_text(create.name));
  }
  QV_TRY_VOID(check_autoincrement(columns, body.without_rowid));
  QV_TRY_VOID(check_column_collations(columns));
  // The datatype rules apply to STRICT tables alone; other tables may declare any type or none.
  if (body.strict) QV_TRY_VOID(schema_text::check_strict_datatypes(*ast_, create.name, columns));
  // Two outcomes are kept apart: a bad generated column fails here, while a dependency loop comes
  // back as text and travels in the directive at the end.
  QV_TRY(auto deferred_error, check_generated_columns(*ast_, columns, constraints));
  QV_TRY_VOID(require_stored_column(columns));
  if (columns.empty()) return fail("a table must have at least one column");

  std::uint64_t database = 0;
  if (temp_database) {
    database = *temp_database;
  } else {
    // Reached when resolve_create_database() settled on no database. Errors from this lookup
    // therefore come after those about the columns and constraints.
    QV_TRY(database, resolve_database(create.database));
  }
  const std::string written = name_text(create.name);
  const std::string folded(ast_->folded(create.name));
  const std::string database_name(catalog_->database_name(database));
  // While writable_schema is on, CREATE TABLE IF NOT EXISTS of an internal
  // table already there does nothing, as a dump script's sqlite_sequence line
  // needs; any other use of an internal name is refused.
  const bool existing_internal = writable_schema && create.if_not_exists &&
                                 catalog_->find_table(database_name, folded) != nullptr;
  if (is_reserved_name(folded) && !existing_internal) return parse_fail(reserved_name_error(written));

  bool exists = false;
  if (catalog_->find_table(database_name, folded) != nullptr) {
    // As in claim_table_name(), the name is known to be taken, and the call supplies the error.
    if (!create.if_not_exists) return parse_fail(ensure_name_is_free(database_name, folded, create.name));
    // The directive is still built, with exists set beside the IF NOT EXISTS flag, so whoever
    // carries it out can tell that the table is already there.
    exists = true;
  } else {
    QV_TRY_VOID(ensure_index_name_is_free(*catalog_, database_name, folded, written));
  }
  // Every check has passed by now, so a refused definition returns without making this call.
  schema_cookie_of(database);
  return BoundDirective{BoundDirective::CreateTable{written, std::move(deferred_error), database,
                                                    name_offset(create.database, create.name),
                                                    create.if_not_exists, exists}};
}

}  // namespace qv::sql
