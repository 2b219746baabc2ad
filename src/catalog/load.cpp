/*
 * Rebuilds the descriptions of tables, indexes, views and triggers from their stored CREATE text.
 * Each reader parses the text, rejects a statement of another kind, and copies what it needs:
 * tables and indexes keep plain strings, while views and triggers take the syntax tree along
 * because their bodies still refer into it. A table is filled in dependent steps, from columns
 * through keys and rowid alias to automatic indexes. An index is read against its finished table,
 * and statistics are matched by name to tables already loaded.
 */
#include "catalog/load.h"

#include <string>

#include "base/error.h"
#include "catalog/analyze.h"
#include "catalog/ddl.h"
#include "catalog/stored_parse.h"

namespace qv::load {
namespace {

using sql::Ast;
using sql::ColumnConstraint;
using sql::ExprId;
using sql::TableConstraint;

// The stored text under a node's span; empty for a span outside the text.
std::string text_of(std::string_view sql, sql::Span span) {
  // Both tests are needed before the cut: a reversed span would make the unsigned length wrap
  // around, and one past the end would quietly be shortened. In a text of 10 bytes, 4 to 10 gives
  // the last six bytes and 4 to 11 gives nothing.
  if (span.end < span.start || span.end > sql.size()) return {};
  return std::string(sql.substr(span.start, span.end - span.start));
}

// Only the full word counts, in any case: INT has integer affinity too, but an INT PRIMARY KEY
// does not become the rowid alias.
bool is_integer_type(std::string_view type) { return type.size() == 7 && sql::fold_name(type) == "integer"; }

// The declared type without the GENERATED ALWAYS that the type name reads
// when a generated column's clause follows it ("INT GENERATED ALWAYS AS ..."
// declares INT; "GENERATED ALWAYS AS ..." declares no type).
std::string declared_type_of(std::string_view type) {
  // Removes the word from the end only where it stands alone, at the start or after a blank, so a
  // type ending in "notalways" is untouched. The blanks before it go too, so that the next call
  // finds the previous word at the very end. The word must be passed in folded form.
  auto strip_word = [](std::string_view& t, std::string_view word) {
    if (t.size() < word.size() || sql::fold_name(t.substr(t.size() - word.size())) != word) return false;
    const std::string_view before = t.substr(0, t.size() - word.size());
    if (!before.empty() && before.back() != ' ' && before.back() != '\t' && before.back() != '\n' &&
        before.back() != '\r' && before.back() != '\f') {
      return false;
    }
    t = before;
    while (!t.empty() && (t.back() == ' ' || t.back() == '\t' || t.back() == '\n' || t.back() == '\r' || t.back() == '\f')) {
      t.remove_suffix(1);
    }
    return true;
  };
  std::string_view t = type;
  // "INT GENERATED ALWAYS" becomes "INT GENERATED" and then "INT". Both words must go: "INT
  // ALWAYS" loses its last word in t only, and the full type is returned.
  if (strip_word(t, "always") && strip_word(t, "generated")) return std::string(t);
  return std::string(type);
}

// A term that names a column, directly or under COLLATE: the column's folded
// name. `collation` receives the outermost COLLATE (the last one written).
struct Term {
  // Unset for an expression and for a name qualified by a table or database; it is not yet checked
  // against the table's columns.
  std::optional<std::string> column;
  std::optional<std::string> collation;
  // The term below its COLLATE wrappers, whose text becomes the key when an index is on an
  // expression.
  ExprId inner;
};

Term read_term(const Ast& ast, const sql::IndexedColumn& indexed) {
  Term term;
  ExprId id = indexed.expr;
  // The collation held by the indexed column itself is taken first, so COLLATE nodes inside the
  // expression cannot replace it.
  if (indexed.collation) term.collation = std::string(ast.text(*indexed.collation));
  // The walk goes from the outside in and keeps the first collation it meets: (x COLLATE nocase)
  // COLLATE rtrim yields rtrim, and the walk still steps past nocase to reach x.
  while (const auto* collate = ast.expr(id).as<sql::Expr::Collate>()) {
    if (!term.collation) term.collation = std::string(ast.text(collate->collation));
    id = collate->operand;
  }
  term.inner = id;
  if (const auto* column = ast.expr(id).as<sql::Expr::Column>()) {
    if (!column->table && !column->database) term.column = std::string(ast.folded(column->column));
  }
  return term;
}

// CORRUPT: the stored text of an object of `what` ("table", ...) is another
// kind of statement; `statement` is the CREATE it should have been.
DbError wrong_kind(std::string_view what, std::string_view statement) {
  return schema_error(code::kCorrupt,
                      "the schema SQL for this " + std::string(what) + " is not a " + std::string(statement));
}

// The caller still has to add the key columns; the name comes from add_automatic_index, and only
// if the index turns out to be a new one.
sql::IndexInfo automatic_index(sql::IndexOrigin origin, std::optional<sql::ConflictAction> conflict) {
  sql::IndexInfo index;
  index.unique = true;
  index.origin = origin;
  index.conflict = conflict;
  return index;
}

bool same_collation(std::string_view a, std::string_view b) {
  // An empty collation means binary, so a column without COLLATE matches one declared COLLATE
  // BINARY.
  return sql::equals_ignoring_case(a.empty() ? "binary" : a, b.empty() ? "binary" : b);
}

// Names and adds an automatic index, unless an earlier one has the same key
// columns and collations: that one then serves both constraints (taking the
// primary-key origin and a conflict action it lacks), and no ordinal is used,
// so the names match those of the same table in a SQLite file.
void add_automatic_index(sql::TableInfo& table, std::string_view table_name, std::uint32_t& ordinal,
                         sql::IndexInfo index) {
  // Columns are compared position by position, so UNIQUE(a, b) and UNIQUE(b, a) stay two indexes.
  // Sort direction is not compared: UNIQUE(a) and UNIQUE(a DESC) share one.
  for (sql::IndexInfo& existing : table.indexes) {
    if (existing.columns.size() != index.columns.size()) continue;
    bool same = true;
    for (std::size_t k = 0; k < index.columns.size() && same; ++k) {
      const auto& a = existing.columns[k];
      const auto& b = index.columns[k];
      // Two unset columns would compare equal, so a.column must be set; a term that names no known
      // column thus never merges with another.
      same = a.column && a.column == b.column && same_collation(a.collation, b.collation);
    }
    if (!same) continue;
    if (index.origin == sql::IndexOrigin::PrimaryKey) existing.origin = sql::IndexOrigin::PrimaryKey;
    // The first conflict action given stays; a later constraint only fills a gap.
    if (!existing.conflict) existing.conflict = index.conflict;
    return;
  }
  // The ordinal is raised before use, so the first index of table t is sqlite_autoindex_t_1.
  index.name = ddl::automatic_index_name(table_name, ++ordinal);
  index.folded = sql::fold_name(index.name);
  table.indexes.push_back(std::move(index));
}

sql::ForeignKeyInfo foreign_key(const Ast& ast, const sql::ForeignKeyClause& clause,
                                std::vector<sql::ColumnNumber> columns) {
  sql::ForeignKeyInfo fk;
  fk.columns = std::move(columns);
  fk.parent = std::string(ast.text(clause.table));
  fk.parent_folded = std::string(ast.folded(clause.table));
  // Stays empty when the clause names no parent columns.
  for (sql::NameId name : clause.columns) fk.parent_columns.push_back(std::string(ast.text(name)));
  // The items are applied in written order, so a repeated ON DELETE, ON UPDATE or MATCH replaces
  // the earlier one.
  for (const sql::ForeignKeyClauseItem& item : clause.actions) {
    if (const auto* d = std::get_if<sql::ForeignKeyClauseItem::OnDelete>(&item.value)) fk.on_delete = d->action;
    if (const auto* u = std::get_if<sql::ForeignKeyClauseItem::OnUpdate>(&item.value)) fk.on_update = u->action;
    if (const auto* m = std::get_if<sql::ForeignKeyClauseItem::Match>(&item.value)) fk.match_clause = std::string(ast.text(m->name));
  }
  fk.deferrable = clause.deferrable.value_or(false);
  fk.initially_deferred = clause.initially_deferred;
  return fk;
}

// The steps of reading a table from its column list, in the order they run:
// each fills what the later ones read.

using Body = sql::TableBody::Columns;

// Columns and their own constraints, in the order written.
void read_columns(std::string_view text, const Ast& ast, const Body& body, sql::TableInfo& table) {
  // Columns are added one for one and in order, which lets the later steps use a single number for
  // both body.columns and table.columns.
  for (const sql::ColumnDef& def : body.columns) {
    sql::ColumnInfo column;
    column.name = std::string(ast.text(def.name));
    column.folded = std::string(ast.folded(def.name));
    // The type is cleaned before anything reads it: the affinity below and the later test for
    // INTEGER would otherwise see the words GENERATED ALWAYS as part of it.
    column.declared_type = declared_type_of(def.declared_type.value_or(""));
    column.affinity = affinity::for_column(column.declared_type);
    // ANY in a STRICT table keeps values as they are given, which Blob affinity does by converting
    // nothing. In other tables the affinity derived from the name stands.
    if (body.strict && column.declared_type.size() == 3 && sql::fold_name(column.declared_type) == "any") {
      column.affinity = Affinity::Blob;
    }
    // A repeated clause overwrites the earlier one. UNIQUE, CHECK and REFERENCES match no branch
    // here; later steps read them.
    for (const auto& [name, constraint] : def.constraints) {
      if (const auto* pk = std::get_if<ColumnConstraint::PrimaryKey>(&constraint.value)) {
        // Positions count from 1, and a key declared on a column has just that column.
        column.primary_key_position = 1;
        column.primary_key_conflict = pk->on_conflict;
      } else if (const auto* nn = std::get_if<ColumnConstraint::NotNull>(&constraint.value)) {
        column.not_null = true;
        column.not_null_conflict = nn->on_conflict;
      } else if (const auto* d = std::get_if<ColumnConstraint::Default>(&constraint.value)) {
        // The text is copied, not the expression's id, because the syntax tree does not outlive
        // the loading of a table.
        column.default_sql = text_of(text, ast.expr_span(d->expr));
      } else if (const auto* c = std::get_if<ColumnConstraint::Collate>(&constraint.value)) {
        column.collation = std::string(ast.text(c->collation));
      } else if (const auto* g = std::get_if<ColumnConstraint::Generated>(&constraint.value)) {
        column.generated = true;
        column.stored = g->stored;
        column.generated_sql = text_of(text, ast.expr_span(g->expr));
      }
    }
    table.columns.push_back(std::move(column));
  }
}

// CHECK constraints: the columns' first, then the table's.
void read_checks(std::string_view text, const Ast& ast, const Body& body, sql::TableInfo& table) {
  for (const sql::ColumnDef& def : body.columns) {
    for (const auto& [name, constraint] : def.constraints) {
      if (const auto* check = std::get_if<ColumnConstraint::Check>(&constraint.value)) {
        sql::CheckInfo info;
        if (name) info.name = std::string(ast.text(*name));
        info.expr_sql = text_of(text, ast.expr_span(check->expr));
        table.checks.push_back(std::move(info));
      }
    }
  }
  for (const auto& [name, constraint] : body.constraints) {
    if (const auto* check = std::get_if<TableConstraint::Check>(&constraint.value)) {
      sql::CheckInfo info;
      if (name) info.name = std::string(ast.text(*name));
      info.expr_sql = text_of(text, ast.expr_span(check->expr));
      // The action is taken from the table-level form only; a check written on a column leaves
      // this field at its default.
      info.conflict = check->on_conflict;
      table.checks.push_back(std::move(info));
    }
  }
}

// Foreign keys: the columns' REFERENCES, then the table's FOREIGN KEYs; one
// naming a column the table does not have is dropped. They are numbered in
// that order.
void read_foreign_keys(const Ast& ast, const Body& body, sql::TableInfo& table) {
  for (std::size_t i = 0; i < body.columns.size(); ++i) {
    for (const auto& [name, constraint] : body.columns[i].constraints) {
      if (const auto* ref = std::get_if<ColumnConstraint::References>(&constraint.value)) {
        // A REFERENCES clause on a column always makes a key of that one column.
        table.foreign_keys.push_back(foreign_key(ast, ref->clause, {static_cast<sql::ColumnNumber>(i)}));
      }
    }
  }
  for (const auto& [name, constraint] : body.constraints) {
    const auto* fk = std::get_if<TableConstraint::ForeignKey>(&constraint.value);
    if (fk == nullptr) continue;
    std::vector<sql::ColumnNumber> columns;
    bool all_known = true;
    for (sql::NameId column : fk->columns) {
      const auto position = table.column_position(ast.folded(column));
      if (!position) {
        // One unknown name is enough to drop the key, and the positions collected so far are
        // discarded with it.
        all_known = false;
        break;
      }
      columns.push_back(*position);
    }
    if (all_known) table.foreign_keys.push_back(foreign_key(ast, fk->clause, std::move(columns)));
  }
  // Numbering waits until unusable keys are gone, so the ids have no gaps: if the second of three
  // is dropped, the other two get 0 and 1.
  for (std::size_t k = 0; k < table.foreign_keys.size(); ++k) table.foreign_keys[k].id = static_cast<std::uint32_t>(k);
}

// The key positions a table-level PRIMARY KEY gives its columns.
void read_table_primary_key(const Ast& ast, const Body& body, sql::TableInfo& table) {
  for (const auto& [name, constraint] : body.constraints) {
    const auto* pk = std::get_if<TableConstraint::PrimaryKey>(&constraint.value);
    if (pk == nullptr) continue;
    // PRIMARY KEY(b, a) gives b position 1 and a position 2, whatever the order of the columns in
    // the table.
    for (std::size_t k = 0; k < pk->columns.size(); ++k) {
      const Term term = read_term(ast, pk->columns[k]);
      if (!term.column) continue;
      if (const auto position = table.column_position(*term.column)) {
        table.columns[*position].primary_key_position = static_cast<std::uint16_t>(k + 1);
      }
    }
  }
}

// The rowid alias of a rowid table: the first column with its own PRIMARY
// KEY decides (an INTEGER one not declared DESC is the alias); without one, a
// one-term table PRIMARY KEY over an INTEGER column.
void choose_rowid_alias(const Ast& ast, const Body& body, sql::TableInfo& table) {
  for (std::size_t i = 0; i < body.columns.size(); ++i) {
    bool has_pk = false;
    // Tracks whether every PRIMARY KEY on the column is DESC, since a column may carry more than
    // one; a single one without DESC is enough for the alias.
    bool all_desc = true;
    for (const auto& [name, constraint] : body.columns[i].constraints) {
      if (const auto* pk = std::get_if<ColumnConstraint::PrimaryKey>(&constraint.value)) {
        has_pk = true;
        all_desc = all_desc && pk->order == sql::SortOrder::Descending;
      }
    }
    if (!has_pk) continue;
    if (!all_desc && is_integer_type(table.columns[i].declared_type)) {
      table.rowid_alias = static_cast<sql::ColumnNumber>(i);
    }
    // The search ends here even when no alias was chosen: with a INT PRIMARY KEY, a table-level
    // key is not considered any more.
    return;
  }
  for (const auto& [name, constraint] : body.constraints) {
    const auto* pk = std::get_if<TableConstraint::PrimaryKey>(&constraint.value);
    // A key of several columns cannot be the alias. Direction is not looked at in this form, so
    // PRIMARY KEY(a DESC) over an INTEGER column still makes a the alias, unlike DESC written on
    // the column.
    if (pk == nullptr || pk->columns.size() != 1) continue;
    const Term term = read_term(ast, pk->columns[0]);
    if (!term.column) continue;
    const auto position = table.column_position(*term.column);
    if (position && is_integer_type(table.columns[*position].declared_type)) {
      table.rowid_alias = *position;
      return;
    }
  }
}

// AUTOINCREMENT counts only on a rowid alias, written on any PRIMARY KEY.
void read_autoincrement(const Body& body, sql::TableInfo& table) {
  // Relies on choose_rowid_alias having run. A WITHOUT ROWID table skips that step, has no alias
  // and so leaves here.
  if (!table.rowid_alias) return;
  for (const sql::ColumnDef& def : body.columns) {
    for (const auto& [name, constraint] : def.constraints) {
      if (const auto* pk = std::get_if<ColumnConstraint::PrimaryKey>(&constraint.value)) {
        table.autoincrement = table.autoincrement || pk->autoincrement;
      }
    }
  }
  for (const auto& [name, constraint] : body.constraints) {
    if (const auto* pk = std::get_if<TableConstraint::PrimaryKey>(&constraint.value)) {
      table.autoincrement = table.autoincrement || pk->autoincrement;
    }
  }
}

// Automatic indexes, numbered in the order their constraints are written:
// the columns' UNIQUE and PRIMARY KEY first, then the table's. A table
// PRIMARY KEY over the rowid alias makes no index; its conflict action goes
// to the alias when the column has none of its own.
void add_automatic_indexes(const Ast& ast, std::string_view table_name, const Body& body, sql::TableInfo& table) {
  // Shared by both loops and raised only when an index is really added. For t(a INTEGER PRIMARY
  // KEY, b UNIQUE, c, UNIQUE(b), UNIQUE(c)), a needs no index, b gets number 1, UNIQUE(b) merges
  // into it and UNIQUE(c) gets number 2.
  std::uint32_t ordinal = 0;
  for (std::size_t i = 0; i < body.columns.size(); ++i) {
    const sql::ColumnInfo& column = table.columns[i];
    for (const auto& [name, constraint] : body.columns[i].constraints) {
      const auto* pk = std::get_if<ColumnConstraint::PrimaryKey>(&constraint.value);
      const auto* unique = std::get_if<ColumnConstraint::Unique>(&constraint.value);
      // Only the PRIMARY KEY of the alias is skipped; a UNIQUE on the same column still makes an
      // index. An unset alias equals no i, so without one the key is indexed.
      if (unique == nullptr && (pk == nullptr || table.rowid_alias == i)) continue;
      sql::IndexInfo index = automatic_index(pk ? sql::IndexOrigin::PrimaryKey : sql::IndexOrigin::Unique,
                                             pk ? pk->on_conflict : unique->on_conflict);
      sql::IndexColumnInfo key;
      key.column = static_cast<sql::ColumnNumber>(i);
      key.collation = column.collation;
      // A generated column that is not stored has no value in the row, so the key carries the
      // expression to compute it from.
      if (column.generated && !column.stored) key.expr_sql = column.generated_sql;
      key.declared_descending = pk != nullptr && pk->order == sql::SortOrder::Descending;
      index.columns.push_back(std::move(key));
      add_automatic_index(table, table_name, ordinal, std::move(index));
    }
  }
  std::optional<sql::ConflictAction> alias_conflict;
  for (const auto& [name, constraint] : body.constraints) {
    const auto* pk = std::get_if<TableConstraint::PrimaryKey>(&constraint.value);
    const auto* unique = std::get_if<TableConstraint::Unique>(&constraint.value);
    if (pk == nullptr && unique == nullptr) continue;
    const auto& terms = pk ? pk->columns : unique->columns;
    const auto conflict = pk ? pk->on_conflict : unique->on_conflict;
    // An alias is required here, so the one-column key of a WITHOUT ROWID table goes on to get its
    // index.
    if (pk && terms.size() == 1 && table.rowid_alias) {
      const Term term = read_term(ast, terms[0]);
      // The alias is known to be set, so an unknown column, which gives no position, cannot match
      // it.
      if (term.column && table.column_position(*term.column) == table.rowid_alias) {
        // With several such keys the first action given is kept.
        if (!alias_conflict) alias_conflict = conflict;
        continue;
      }
    }
    sql::IndexInfo index = automatic_index(pk ? sql::IndexOrigin::PrimaryKey : sql::IndexOrigin::Unique, conflict);
    for (const sql::IndexedColumn& indexed : terms) {
      const Term term = read_term(ast, indexed);
      sql::IndexColumnInfo key;
      if (term.column) key.column = table.column_position(*term.column);
      // A COLLATE written in the constraint wins over the column's own; a term with neither stays
      // empty, which same_collation reads as binary.
      if (term.collation) {
        key.collation = *term.collation;
      } else if (key.column) {
        key.collation = table.columns[*key.column].collation;
      }
      if (key.column) {
        const sql::ColumnInfo& column = table.columns[*key.column];
        if (column.generated && !column.stored) key.expr_sql = column.generated_sql;
      }
      key.declared_descending = indexed.order == sql::SortOrder::Descending;
      key.descending = key.declared_descending;
      index.columns.push_back(std::move(key));
    }
    add_automatic_index(table, table_name, ordinal, std::move(index));
  }
  // Done after the loop, when the table's constraints have all been seen; an action written on the
  // column itself is not replaced.
  if (table.rowid_alias && !table.columns[*table.rowid_alias].primary_key_conflict) {
    table.columns[*table.rowid_alias].primary_key_conflict = alias_conflict;
  }
}

// WITHOUT ROWID: the table's tree is its primary-key index, kept ascending.
void root_primary_key_index(sql::TableInfo& table, std::uint32_t root) {
  const std::vector<sql::ColumnNumber> key = table.primary_key();
  for (sql::IndexInfo& index : table.indexes) {
    // The index must list the key's columns in the key's order. Checking the sizes first keeps the
    // comparison below within both lists.
    if (index.origin != sql::IndexOrigin::PrimaryKey || index.columns.size() != key.size()) continue;
    bool same = true;
    for (std::size_t k = 0; k < key.size() && same; ++k) same = index.columns[k].column == key[k];
    if (!same) continue;
    index.root = root;
    // For PRIMARY KEY(a DESC, b) both columns become ascending here, while declared_descending
    // still records the DESC that was written.
    for (sql::IndexColumnInfo& column : index.columns) column.descending = false;
  }
}

Result<sql::TableInfo> table_from_columns(std::string_view text, const Ast& ast,
                                          const sql::ParsedStatement::CreateTable& create, const Body& body,
                                          std::uint64_t database, std::uint32_t root) {
  sql::TableInfo table;
  table.name = std::string(ast.text(create.name));
  table.folded = std::string(ast.folded(create.name));
  table.database = database;
  table.root = root;
  table.without_rowid = body.without_rowid;
  table.strict = body.strict;
  table.kind = sql::TableKind::Table;
  table.create_sql = std::string(text);

  // The columns come first because the foreign keys, key positions and indexes all look names up
  // in them.
  read_columns(text, ast, body, table);
  read_checks(text, ast, body, table);
  read_foreign_keys(ast, body, table);
  read_table_primary_key(ast, body, table);
  // Key columns are NOT NULL in a WITHOUT ROWID table, and in a STRICT one
  // except for the rowid alias.
  if (table.without_rowid) {
    for (sql::ColumnInfo& column : table.columns) {
      if (column.primary_key_position) column.not_null = true;
    }
  } else {
    // Must come before the STRICT rule, AUTOINCREMENT and the automatic indexes, which all read
    // the alias.
    choose_rowid_alias(ast, body, table);
  }
  if (table.strict) {
    for (std::size_t i = 0; i < table.columns.size(); ++i) {
      // Without an alias the comparison holds for every i, so all key columns become NOT NULL.
      if (table.columns[i].primary_key_position && table.rowid_alias != i) table.columns[i].not_null = true;
    }
  }
  read_autoincrement(body, table);
  add_automatic_indexes(ast, ast.text(create.name), body, table);
  // Needs the indexes made just above, among which it looks for the primary key's.
  if (table.without_rowid) root_primary_key_index(table, root);
  return table;
}

}  // namespace

Result<sql::TableInfo> table_from_create_sql(std::string_view sql, std::uint64_t database, std::uint32_t root) {
  QV_TRY(sql::StatementParse parsed, parse_stored_sql(sql, "CREATE TABLE"));
  // Virtual tables share this entry point. Their text gives only a module and its arguments, so
  // the result has no columns, constraints or indexes.
  if (const auto* virt = parsed.statement.as<sql::ParsedStatement::CreateVirtualTable>()) {
    sql::TableInfo table;
    table.name = std::string(parsed.ast.text(virt->name));
    table.folded = std::string(parsed.ast.folded(virt->name));
    table.database = database;
    table.root = root;
    table.kind = sql::TableKind::Virtual;
    table.create_sql = std::string(sql);
    table.module = sql::ModuleRef{std::string(parsed.ast.text(virt->module)), std::string(parsed.ast.folded(virt->module)),
                                  virt->arguments};
    return table;
  }
  const auto* create = parsed.statement.as<sql::ParsedStatement::CreateTable>();
  if (create == nullptr) return fail(wrong_kind("table", "CREATE TABLE"));
  const auto* body = std::get_if<sql::TableBody::Columns>(&create->body.value);
  // A CREATE TABLE whose body is not a column list, such as the AS SELECT form, is reported as
  // corrupt.
  if (body == nullptr) return fail(schema_error(code::kCorrupt, "a stored CREATE TABLE has no column list"));
  return table_from_columns(sql, parsed.ast, *create, *body, database, root);
}

// The table must be loaded already, since its columns decide whether a term is a column or an
// expression and supply default collations.
Result<sql::IndexInfo> index_from_create_sql(std::string_view sql, const sql::TableInfo& table, std::uint32_t root) {
  QV_TRY(sql::StatementParse parsed, parse_stored_sql(sql, "CREATE INDEX"));
  const auto* create = parsed.statement.as<sql::ParsedStatement::CreateIndex>();
  if (create == nullptr) return fail(wrong_kind("index", "CREATE INDEX"));
  const Ast& ast = parsed.ast;
  sql::IndexInfo index;
  index.name = std::string(ast.text(create->name));
  index.folded = std::string(ast.folded(create->name));
  index.root = root;
  index.unique = create->unique;
  index.origin = sql::IndexOrigin::Created;
  for (const sql::IndexedColumn& indexed : create->columns) {
    const Term term = read_term(ast, indexed);
    sql::IndexColumnInfo key;
    // A name the table does not have leaves the column unset, and the term is then kept as an
    // expression by its text.
    if (term.column) key.column = table.column_position(*term.column);
    if (key.column) {
      const sql::ColumnInfo& column = table.columns[*key.column];
      if (column.generated && !column.stored) key.expr_sql = column.generated_sql;
      key.collation = term.collation.value_or(column.collation);
    } else {
      // The text comes from below the COLLATE: lower(a) COLLATE nocase is stored as lower(a), with
      // nocase in the collation field.
      key.expr_sql = text_of(sql, ast.expr_span(term.inner));
      key.collation = term.collation.value_or("");
    }
    key.declared_descending = indexed.order == sql::SortOrder::Descending;
    key.descending = key.declared_descending;
    index.columns.push_back(std::move(key));
  }
  if (create->filter) index.partial_sql = text_of(sql, ast.expr_span(*create->filter));
  return index;
}

Result<sql::ViewBody> view_from_create_sql(std::string_view sql) {
  QV_TRY(sql::StatementParse parsed, parse_stored_sql(sql, "CREATE VIEW"));
  const auto* create = parsed.statement.as<sql::ParsedStatement::CreateView>();
  if (create == nullptr) return fail(wrong_kind("view", "CREATE VIEW"));
  sql::ViewBody view;
  // The names are copied while parsed.ast still holds them; it is moved away below.
  for (sql::NameId column : create->columns) view.columns.push_back(std::string(parsed.ast.text(column)));
  view.select = create->select;
  // The select refers into this tree, so the two have to travel together.
  view.ast = std::move(parsed.ast);
  return view;
}

Result<sql::TriggerInfo> trigger_from_create_sql(std::string_view sql) {
  QV_TRY(sql::StatementParse parsed, parse_stored_sql(sql, "CREATE TRIGGER"));
  auto* create = parsed.statement.as<sql::ParsedStatement::CreateTrigger>();
  if (create == nullptr) return fail(wrong_kind("trigger", "CREATE TRIGGER"));
  // A reference into parsed, good only until the tree is moved into the trigger at the end; names
  // must be read before that.
  const Ast& ast = parsed.ast;
  sql::TriggerInfo trigger;
  trigger.name = std::string(ast.text(create->name));
  trigger.folded = std::string(ast.folded(create->name));
  // A trigger that states no time runs BEFORE, as SQL in SQLite defines it.
  trigger.time = create->time.value_or(sql::TriggerTime::Before);
  switch (create->event.kind()) {
    case sql::TriggerEvent::Kind::Insert: trigger.event = sql::catalog_view::TriggerEvent::insert(); break;
    case sql::TriggerEvent::Kind::Delete: trigger.event = sql::catalog_view::TriggerEvent::del(); break;
    case sql::TriggerEvent::Kind::Update: {
      std::vector<std::string> columns;
      // The names of UPDATE OF are stored folded, so they compare without regard to case; a plain
      // UPDATE gives an empty list.
      for (sql::NameId name : std::get<sql::TriggerEvent::Update>(create->event.value).columns) {
        columns.push_back(std::string(ast.folded(name)));
      }
      trigger.event = sql::catalog_view::TriggerEvent::update(std::move(columns));
      break;
    }
  }
  trigger.when = create->when;
  if (create->table_database) trigger.table_database = std::string(ast.folded(*create->table_database));
  // The body's statements keep their ids into the arena the trigger owns.
  trigger.body = std::move(create->body);
  trigger.ast = std::move(parsed.ast);
  return trigger;
}

std::vector<sql::TableInfo> schema_table_aliases(std::uint64_t database) {
  // Every alias of every database reads the one text: it is parsed once for
  // the process, and each alias is a copy renamed.
  static const std::optional<sql::TableInfo> schema = [] {
    auto table = table_from_create_sql(
        "CREATE TABLE sqlite_schema(type text,name text,tbl_name text,rootpage integer,sql text)", 0, 1);
    // If the text cannot be read, the static stays empty for the rest of the process and callers
    // get an empty list, not an error.
    return table ? std::optional<sql::TableInfo>(std::move(*table)) : std::nullopt;
  }();
  std::vector<sql::TableInfo> out;
  if (!schema) return out;
  // Database number 1 is the temporary one and gets the sqlite_temp_ names instead of the usual
  // pair.
  const bool temp = database == 1;
  for (std::string_view alias : temp ? std::vector<std::string_view>{"sqlite_temp_schema", "sqlite_temp_master"}
                                     : std::vector<std::string_view>{"sqlite_schema", "sqlite_master"}) {
    // Only the database and the names change; columns, root page 1 and the CREATE text are the
    // same in each alias.
    sql::TableInfo table = *schema;
    table.database = database;
    table.name = std::string(alias);
    table.folded = sql::fold_name(alias);
    out.push_back(std::move(table));
  }
  return out;
}

void apply_statistic(std::vector<sql::TableInfo>& tables, std::string_view table_name,
                     std::optional<std::string_view> index_name, std::string_view stat) {
  const std::string folded = sql::fold_name(table_name);
  sql::TableInfo* table = nullptr;
  for (sql::TableInfo& t : tables) {
    if (t.folded == folded) {
      table = &t;
      break;
    }
  }
  // A statistic for a table that is not in the list is ignored, as is one for an unknown index
  // further down.
  if (!table) return;
  analyze::ParsedStat parsed = analyze::parse_stat(stat);
  const auto rows = static_cast<std::uint64_t>(parsed.rows);
  // Without an index name the statistic describes the table alone, so just its row count is used.
  if (!index_name) {
    table->analysed_rows = rows;
    return;
  }
  const std::string index_folded = sql::fold_name(*index_name);
  // A WITHOUT ROWID table's primary-key index is found under the table's own name.
  const bool primary_key_by_table = table->without_rowid && index_folded == table->folded;
  for (sql::IndexInfo& index : table->indexes) {
    // An index is taken by its own name, or as the primary key of a WITHOUT ROWID table when the
    // statistic names the table twice.
    if (index.folded != index_folded && !(primary_key_by_table && index.origin == sql::IndexOrigin::PrimaryKey))
      continue;
    index.prefix_rows = std::move(parsed.prefix);
    index.analysed_rows = rows;
    // A partial index holds only the rows its filter accepts, so its count says nothing about the
    // size of the whole table.
    if (!index.partial_sql) table->analysed_rows = rows;
    return;
  }
}

}  // namespace qv::load
