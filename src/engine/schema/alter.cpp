// ALTER TABLE: renames edit the stored texts of every entry that names the
// table or column (tree ids stay); ADD and DROP COLUMN edit the table's text
// and rebuild its tree under the new layout; the NOT NULL and CHECK changes
// edit the text after checking the rows against the new rule. Views are
// prepared again around the renames and column changes, so that one the
// change would break (or one already broken) fails the statement as
// SQLite's re-check does.
#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "catalog/alter_text.h"
#include "catalog/load.h"
#include "catalog/rename.h"
#include "catalog/snapshot.h"
#include "engine/errors.h"
#include "engine/schema/directives.h"
#include "engine/schema/rebuild.h"
#include "engine/schema/target.h"
#include "engine/state.h"
#include "engine/vtab/followers.h"
#include "sql/authorizer.h"
#include "sql/binder.h"
#include "sql/parse_error.h"
#include "value/affinity.h"

namespace qv::engine::schema {
namespace {

using Action = sql::BoundAlterAction;
using paged::SchemaEntry;
using paged::SchemaKind;

std::string quoted(std::string_view name) { return sql::catalog_view::quoted_name(name); }
// Makes an SQL string literal by writing each single quote twice, so that a name holding one
// cannot end the literal early: O'Neil comes out as 'O''Neil'.
std::string literal(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    out += c;
    if (c == '\'') out += '\'';
  }
  return out + "'";
}

// Every view of the target database prepared afresh; the first failure is
// reported as "error in view <name><when>: <message>".
Result<void> check_views(const SchemaTarget& target, std::string_view when) {
  DatabaseState& db = target.owner;
  // The names are copied out first, so the entries are not being walked while the statements are
  // prepared.
  std::vector<std::string> views;
  for (const auto& [id, entry] : db.schema_entries())
    if (entry.kind == SchemaKind::View) views.push_back(entry.name);
  for (const std::string& view : views) {
    // The entries come from the owning state but the statement is prepared on the connection,
    // under the qualified name, so the view is found in the target database even when another one
    // has a view of that name.
    Result<std::shared_ptr<const CompiledStatement>> prepared =
        statements::prepare(target.connection, "SELECT * FROM " + target.qualified(view));
    if (!prepared)
      return fail(engine_error("error in view " + view + std::string(when) + ": " +
                               std::string(prepared.error().message())));
  }
  return {};
}

// A trigger of the main database bound afresh against the schema as it is,
// with the connection's functions and collations; a failure is reported as
// "error in trigger <name>: <message>".
Result<void> check_trigger(const SchemaTarget& target, const SchemaEntry& entry) {
  // Triggers outside the connection's own main schema are not bound here and count as sound, as
  // does one whose table or trigger record the lookups below do not find.
  if (target.attached() || target.schema != "main") return {};
  DatabaseState& db = target.connection;
  const sql::TableInfo* table = target.find_table(entry.table_name);
  if (!table) return {};
  const std::string folded = alter_text::folded(entry.name);
  const auto trigger = std::ranges::find_if(table->triggers, [&](const sql::TriggerInfo& t) { return t.folded == folded; });
  if (trigger == table->triggers.end()) return {};
  // The binder works on a reference into this snapshot, so the shared pointer has to outlive the
  // binding.
  const std::shared_ptr<const CatalogSnapshot> snapshot = db.catalog();
  sql::Binder binder(*snapshot, trigger->ast, sql::default_authorizer());
  binder.sql = entry.sql;
  binder.in_schema = true;
  binder.external_functions = db.function_names();
  binder.collations = db.registrations().collations();
  binder.trusted_schema = db.settings().trusted_schema;
  sql::ParseResult<void> bound = binder.check_trigger(*trigger, *table);
  if (!bound) return fail(engine_error("error in trigger " + entry.name + ": " + std::string(bound.error().message())));
  return {};
}

// Every view and trigger of the target database, in the schema's order,
// found sound as the schema is before a change: the first that is not fails
// the statement.
Result<void> check_schema_before_change(const SchemaTarget& target) {
  // Views and triggers are gathered into one list and not two, because the error must be that of
  // whichever unsound object comes first in the schema, whatever its kind.
  std::vector<SchemaEntry> entries;
  for (const auto& [id, entry] : target.owner.schema_entries())
    if (entry.kind == SchemaKind::View || entry.kind == SchemaKind::Trigger) entries.push_back(entry);
  for (const SchemaEntry& entry : entries) {
    if (entry.kind == SchemaKind::Trigger) {
      // A sound trigger moves on to the next entry; only views go through the SELECT below.
      QV_TRY_VOID(check_trigger(target, entry));
      continue;
    }
    Result<std::shared_ptr<const CompiledStatement>> prepared =
        statements::prepare(target.connection, "SELECT * FROM " + target.qualified(entry.name));
    if (!prepared)
      return fail(engine_error("error in view " + entry.name + ": " + std::string(prepared.error().message())));
  }
  return {};
}

// Writes every entry whose text or names the edit changed.
Result<void> write_changed(DatabaseState& db, const std::vector<std::pair<std::int64_t, SchemaEntry>>& changed) {
  // The callers collect their edits while walking the schema entries and write them here
  // afterwards, so no entry is replaced during that walk. The first write that fails ends the
  // loop.
  for (const auto& [id, entry] : changed) QV_TRY_VOID(db.replace_entry(id, entry));
  return {};
}

rename::EntryKind kind_of(SchemaKind kind) {
  switch (kind) {
    case SchemaKind::Table: return rename::EntryKind::Table;
    case SchemaKind::Index: return rename::EntryKind::Index;
    case SchemaKind::View: return rename::EntryKind::View;
    case SchemaKind::Trigger: return rename::EntryKind::Trigger;
  }
  // Reached only by a value outside the four cases above.
  return rename::EntryKind::Table;
}

// Visits each entry of the schema, since other tables, views and triggers may name this table in
// their texts. An entry is edited in up to three places: its text, the table it belongs to, and
// its own name when it is the table or one of its automatic indexes.
Result<void> rename_table(const SchemaTarget& target, const sql::TableInfo& table, const Action::RenameTo& to) {
  DatabaseState& db = target.owner;
  const std::string folded = sql::fold_name(table.name);
  // The closing underscore keeps the prefix exact: for table t it matches sqlite_autoindex_t_1 but
  // not sqlite_autoindex_t2_1.
  const std::string autoindex = "sqlite_autoindex_" + table.name + "_";
  std::vector<std::pair<std::int64_t, SchemaEntry>> changed;
  for (const auto& [id, entry] : db.schema_entries()) {
    SchemaEntry next = entry;
    const bool own = sql::fold_name(entry.table_name) == folded;
    // An entry without a text has nothing to rewrite, but its name and table name below may still
    // have to change.
    if (!entry.sql.empty()) {
      QV_TRY(next.sql, rename::rewrite_table(entry.sql, table.name, to.new_name, true, true));
      // Only a text the rewrite altered is parsed again; an untouched one stays byte for byte as
      // it was stored.
      if (next.sql != entry.sql) {
        QV_TRY(next.sql, rename::reparsed(std::move(next.sql)));
      }
    }
    // Indexes and triggers on the table are its own entries too: they take the new table name but
    // keep their own names, except for the automatic indexes.
    if (own) {
      next.table_name = to.new_name;
      if (entry.kind == SchemaKind::Table) next.name = to.new_name;
      // Keeps the number at the end: renaming t to u turns sqlite_autoindex_t_2 into
      // sqlite_autoindex_u_2.
      if (entry.kind == SchemaKind::Index && entry.name.starts_with(autoindex))
        next.name = "sqlite_autoindex_" + to.new_name + "_" + entry.name.substr(autoindex.size());
    }
    // The whole entry is compared and not just the text, so one whose names alone changed is
    // written as well.
    if (next != entry) changed.emplace_back(id, std::move(next));
  }
  QV_TRY_VOID(write_changed(db, changed));
  // The AUTOINCREMENT counter is kept in a row found by table name. Left under the old name, it
  // would no longer be found for the renamed table, and the numbering would lose its high mark.
  // The names are values in this statement, hence literals and not quoted identifiers.
  if (table.autoincrement && db.catalog()->find_table("main", "sqlite_sequence")) {
    QV_TRY(Outcome renamed, statements::run_internal_sql(target.connection, "UPDATE " + target.qualified("sqlite_sequence") + " SET name = " +
                                                                 literal(to.new_name) + " WHERE name = " +
                                                                 literal(table.name)));
    (void)renamed;
  }
  return {};
}

Result<void> rename_column(const SchemaTarget& target, const sql::TableInfo& table, const Action::RenameColumn& column) {
  DatabaseState& db = target.owner;
  const std::string old_folded = sql::fold_name(column.old_name);
  const std::string new_folded = sql::fold_name(column.new_name);
  // A clash with another column is refused before any text is edited. A new name that folds to the
  // old one is let through, so changing only the case, as from id to ID, works.
  for (const sql::ColumnInfo& c : table.columns)
    if (c.folded == new_folded && c.folded != old_folded)
      return fail(engine_error("error in table " + table.name + " after rename: duplicate column name: " +
                               column.new_name));
  rename::ColumnRename edit;
  // The table and the old column are folded because they are matched against folded tokens; the
  // new name stays as the user wrote it, since it goes into the stored texts.
  edit.table = alter_text::folded(table.name);
  edit.old_column = alter_text::folded(column.old_name);
  edit.new_column = column.new_name;
  edit.always_quote = column.new_name_quoted;
  // The rewriter is given the columns of every table that is not a view, not just those of the
  // altered one, because the texts it edits may name several tables.
  for (const sql::TableHandle& t : db.catalog()->databases()[0].tables) {
    if (t->kind == sql::TableKind::View) continue;
    rename::TableColumns columns;
    columns.table = alter_text::folded(t->name);
    for (const sql::ColumnInfo& c : t->columns) columns.columns.push_back(alter_text::folded(c.name));
    edit.tables.push_back(std::move(columns));
  }
  std::vector<std::pair<std::int64_t, SchemaEntry>> changed;
  for (const auto& [id, entry] : db.schema_entries()) {
    // Nothing but the text changes in a column rename, so an entry without one can be skipped,
    // unlike in a table rename.
    if (entry.sql.empty()) continue;
    const std::string entry_table = alter_text::folded(entry.table_name);
    SchemaEntry next = entry;
    // The flag after the table name is true for just one sort of entry, the altered table's own
    // CREATE TABLE text; its indexes and triggers share the table name but not the kind.
    QV_TRY(next.sql, rename::rewrite_column(entry.sql, kind_of(entry.kind), entry_table,
                                            entry_table == edit.table && entry.kind == SchemaKind::Table, edit));
    if (next.sql == entry.sql) continue;
    QV_TRY(next.sql, rename::reparsed(std::move(next.sql)));
    changed.emplace_back(id, std::move(next));
  }
  return write_changed(db, changed);
}

// Whether a stored text mentions the (folded) name as a token.
bool mentions(std::string_view text, std::string_view folded_name) {
  Result<alter_text::LexedSql> lexed = alter_text::lex_schema_sql(text);
  // A text that cannot be split into tokens counts as not mentioning the name. Whole tokens are
  // compared, so id is not found inside paid.
  if (!lexed) return false;
  for (std::size_t i = 0; i < lexed->size(); ++i)
    if (std::optional<std::string> name = alter_text::token_name(*lexed, i); name && *name == folded_name)
      return true;
  return false;
}

// Whether a table constraint FOREIGN KEY(...) of the text lists the (folded) column.
bool names_in_foreign_key(std::string_view text, std::string_view folded_name) {
  Result<alter_text::LexedSql> lexed = alter_text::lex_schema_sql(text);
  if (!lexed) return false;
  // Written as i + 2 < size because the size is unsigned: size - 2 would wrap around for a text of
  // fewer than two tokens.
  for (std::size_t i = 0; i + 2 < lexed->size(); ++i) {
    if (!lexed->is_bare(i, "foreign") || !lexed->is_bare(i + 1, "key") || !lexed->is_punct(i + 2, sql::Punct::LParen))
      continue;
    // Stops at the first closing parenthesis, so only the table's own columns are seen: in FOREIGN
    // KEY(a, b) REFERENCES p(c) the names a and b are compared and c is not.
    for (std::size_t k = i + 3; k < lexed->size() && !lexed->is_punct(k, sql::Punct::RParen); ++k)
      if (std::optional<std::string> name = alter_text::token_name(*lexed, k); name && *name == folded_name)
        return true;
  }
  return false;
}

// The value the rows already there take for the added column: its DEFAULT
// under the column's affinity, NULL without one.
Result<tree::OwnedDatum> added_value(DatabaseState& db, const sql::ColumnInfo& column) {
  // A generated column has no default to hand to the existing rows, so it gets NULL here like a
  // column without a DEFAULT.
  if (!column.default_sql || column.generated) return tree::OwnedDatum();
  // The default is evaluated once and the result serves every existing row. The parentheses let
  // any expression stand as the one result column.
  QV_TRY(Outcome value, statements::run_internal_sql(db, "SELECT (" + *column.default_sql + ")"));
  if (value.rows.empty() || value.rows[0].empty()) return tree::OwnedDatum();
  // This only borrows from the result row, which must stay alive until the value has been copied
  // out below.
  const tree::Datum d = value.rows[0][0].view();
  Value v;
  switch (d.kind()) {
    case tree::DatumKind::Null: return tree::OwnedDatum();
    case tree::DatumKind::Integer: v = Value::integer(d.as_integer()); break;
    case tree::DatumKind::Real: v = Value::real(d.as_real()); break;
    case tree::DatumKind::Text: {
      QV_TRY(v, Value::owned_text(d.bytes()));
      break;
    }
    // A blob is returned as it is, since affinity does not convert blobs.
    case tree::DatumKind::Blob: return value.rows[0][0];
  }
  // The value is stored as an insert would store it: DEFAULT '5' on a column of INTEGER affinity
  // gives the existing rows the integer 5 and not the text.
  QV_TRY(Value converted, affinity::apply_affinity(std::move(v), column.affinity, TextEncoding::Utf8));
  return tree::OwnedDatum::from(std::move(converted));
}

// A STRICT table's columns name one of its datatypes.
Result<void> check_strict_type(const sql::TableInfo& table, const sql::ColumnInfo& column) {
  const std::string where = table.name + "." + column.name;
  const std::string prefix = "error in table " + table.name + " after add column: ";
  if (column.declared_type.empty()) return fail(engine_error(prefix + "missing datatype for " + where));
  // Only ASCII letters are raised, and only in a copy, so the error below can show the type as
  // declared. The whole type must match: int passes, varchar does not.
  std::string upper = column.declared_type;
  for (char& c : upper) c = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
  for (std::string_view type : {"INT", "INTEGER", "REAL", "TEXT", "BLOB", "ANY"})
    if (upper == type) return {};
  return fail(engine_error(prefix + "unknown datatype for " + where + ": \"" + column.declared_type + "\""));
}

Result<bool> has_rows(const SchemaTarget& target, const sql::TableInfo& table) {
  // One row answers the question, so the LIMIT keeps a large table from being read through.
  QV_TRY(Outcome any, statements::run_internal_sql(target.connection, "SELECT 1 FROM " + target.qualified(table.name) + " LIMIT 1"));
  return !any.rows.empty();
}

// Refuses what can be told from the statement, then edits the text, parses it into the new
// column's description, rebuilds the tree with a value for the existing rows, and last queries
// those rows against the constraints. The reload between the rebuild and the queries is needed
// because they name the new column.
Result<void> add_column(const SchemaTarget& target, const CompiledStatement& compiled, const sql::TableInfo& table,
                        const Action::AddColumn& add) {
  DatabaseState& db = target.owner;
  // Refused only while foreign keys are enforced; with the setting off the column is added.
  if (add.references_with_default && db.settings().foreign_keys)
    return fail(engine_error("Cannot add a REFERENCES column with non-NULL default value"));
  if (add.not_null_without_default) {
    // An empty table has no row that would hold the NULL, so there the column is allowed.
    QV_TRY(bool filled, has_rows(target, table));
    if (filled) return fail(engine_error("Cannot add a NOT NULL column with default value NULL"));
  }
  if (add.non_constant_default) return fail(engine_error("Cannot add a column with non-constant default"));
  if (add.stored_generated) return fail(engine_error("cannot add a STORED column"));
  const std::string definition = alter_text::trimmed_span(compiled.text, add.start, add.end);
  QV_TRY(std::string sql, rename::add_column_definition(table.create_sql, definition));
  QV_TRY(sql, rename::reparsed(std::move(sql)));
  // The new layout is read from the edited text before anything is stored, because the added
  // column's type, affinity and default are needed to work out the value for the rebuild. The new
  // column is the last one.
  QV_TRY(sql::TableInfo changed, load::table_from_create_sql(sql, 0, table.root));
  if (changed.columns.empty()) return fail(internal_error("an added column went missing"));
  if (table.strict) QV_TRY_VOID(check_strict_type(table, changed.columns.back()));
  // Evaluated on the connection and not on the owning state, while the rebuild below works on the
  // owner.
  QV_TRY(tree::OwnedDatum value, added_value(target.connection, changed.columns.back()));
  QV_TRY_VOID(rebuild_table(db, table, sql, value));
  QV_TRY_VOID(target.reload());
  // The rows must satisfy the table's CHECK constraints and the new column's
  // NOT NULL, as they would had they been inserted so.
  const sql::TableInfo* now = db.catalog()->find_table("main", table.name);
  if (!now) return fail(internal_error("an altered table went missing"));
  const sql::ColumnInfo& column = now->columns.back();
  if (column.not_null) {
    QV_TRY(Outcome nulls, statements::run_internal_sql(target.connection, "SELECT 1 FROM " + target.qualified(now->name) + " WHERE " +
                                                               quoted(column.name) + " IS NULL LIMIT 1"));
    if (!nulls.rows.empty()) return fail(engine_error("NOT NULL constraint failed"));
  }
  for (const sql::CheckInfo& check : now->checks) {
    // A CHECK that comes out NULL is satisfied, and NOT (NULL) is NULL, so such a row is not
    // selected. With CHECK (c > 0), a row with c NULL passes and one with c = -1 fails the
    // statement.
    QV_TRY(Outcome broken, statements::run_internal_sql(target.connection, "SELECT 1 FROM " + target.qualified(now->name) +
                                                                " WHERE NOT (" + check.expr_sql + ") LIMIT 1"));
    if (!broken.rows.empty()) return fail(engine_error("CHECK constraint failed"));
  }
  return {};
}

// A trigger that reads the dropped column: one on the table, or one whose
// statements name the table, mentioning the column where no other table it
// names has a column of that name. Reported with the mention as written;
// a view before it in the schema that mentions the column the same way is
// reported in its place, as SQLite names the first object it cannot read
// (views alone are checked once the table is rebuilt).
Result<void> check_triggers_after_drop(const SchemaTarget& target, const sql::TableInfo& table,
                                       const Action::DropColumn& drop) {
  DatabaseState& db = target.owner;
  const std::string column = alter_text::folded(drop.name);
  const std::string altered = alter_text::folded(table.name);
  std::optional<std::string> earlier_view;
  for (const auto& [id, entry] : db.schema_entries()) {
    if (entry.kind != SchemaKind::Trigger && entry.kind != SchemaKind::View) continue;
    // Only the first matching view can be reported, so later ones need no scan.
    if (entry.kind == SchemaKind::View && earlier_view) continue;
    std::vector<std::string> named = rename::referenced_tables(entry.sql);
    // The entry's own table is added because a trigger's statements need not name the table it is
    // on.
    named.push_back(alter_text::folded(entry.table_name));
    if (std::ranges::find(named, altered) == named.end()) continue;
    // Names are matched as tokens and not resolved, so a mention that could belong to another
    // table is left alone: if a trigger names t and u and both have a column c, dropping t.c is
    // not refused here.
    const bool elsewhere = std::ranges::any_of(named, [&](const std::string& other) {
      if (other == altered) return false;
      const sql::TableInfo* t = db.catalog()->find_table("main", other);
      return t && t->column_position(column);
    });
    if (elsewhere) continue;
    Result<alter_text::LexedSql> lexed = alter_text::lex_schema_sql(entry.sql);
    if (!lexed) continue;
    for (std::size_t i = 0; i < lexed->size(); ++i) {
      const std::optional<std::string> name = alter_text::token_name(*lexed, i);
      if (!name || *name != column) continue;
      std::string shown(lexed->token_text(i));
      // Puts the qualifier back into the message, so new.c is shown as new.c and not as c. The
      // index test keeps i - 2 from going below zero.
      if (i >= 2 && lexed->is_punct(i - 1, sql::Punct::Dot))
        shown = std::string(lexed->token_text(i - 2)) + "." + shown;
      if (entry.kind == SchemaKind::View) {
        // Held and not returned at once: it is used only if a trigger further on fails too.
        // Otherwise the function succeeds and the view is left to the check after the change.
        earlier_view = "error in view " + entry.name + " after drop column: no such column: " + shown;
        break;
      }
      return fail(engine_error(earlier_view ? *earlier_view
                                            : "error in trigger " + entry.name + " after drop column: no such column: " +
                                                  shown));
    }
  }
  return {};
}

// Every refusal comes before the rebuild, so a column still in use leaves the table as it was. The
// order decides which error is seen: indexes first, then triggers, foreign keys, and last the
// CHECKs and generated columns.
Result<void> drop_column(const SchemaTarget& target, const sql::TableInfo& table, const Action::DropColumn& drop) {
  DatabaseState& db = target.owner;
  const std::string column = alter_text::folded(drop.name);
  // An index, a CHECK or a foreign key of the table that reads the column
  // would name a column the table no longer has.
  for (const sql::IndexInfo& index : table.indexes) {
    // An index can read the column in three ways: in the WHERE of a partial index, as a plain key,
    // or inside a key expression.
    bool reads = index.partial_sql && mentions(*index.partial_sql, column);
    for (const sql::IndexColumnInfo& key : index.columns)
      reads = reads || key.plain_column() == drop.position || (key.expr_sql && mentions(*key.expr_sql, column));
    if (reads) return fail(engine_error("error in index " + index.name + " after drop column: no such column: " +
                                        drop.name));
  }
  QV_TRY_VOID(check_triggers_after_drop(target, table, drop));
  QV_TRY(std::string sql, rename::drop_column(table.create_sql, drop.position));
  QV_TRY(sql, rename::reparsed(std::move(sql)));
  // The edited text is searched and not the old one: a REFERENCES clause in the dropped column's
  // own definition has gone with it, so only a table constraint can still list the column.
  if (names_in_foreign_key(sql, column))
    return fail(engine_error("error in table " + table.name + " after drop column: unknown column \"" + drop.name +
                             "\" in foreign key definition"));
  bool read_elsewhere = false;
  // A CHECK of the dropped column's own definition goes with it.
  for (const sql::CheckInfo& check : table.checks)
    read_elsewhere = read_elsewhere || (mentions(check.expr_sql, column) && sql.find(check.expr_sql) != std::string::npos);
  for (const sql::ColumnInfo& other : table.columns)
    read_elsewhere = read_elsewhere || (other.generated_sql && mentions(*other.generated_sql, column));
  if (read_elsewhere)
    return fail(engine_error("error in table " + table.name + " after drop column: no such column: " + drop.name));
  // No column is added, so the value for new columns is an empty one.
  QV_TRY_VOID(rebuild_table(db, table, sql, tree::OwnedDatum()));
  return {};
}

// Rows that break the new rule: "constraint failed".
Result<void> refuse_rows(const SchemaTarget& target, const sql::TableInfo& table, const std::string& broken_when) {
  // The condition goes into the WHERE as it stands, so callers must pass a complete expression
  // with its names already quoted. A single matching row is enough to refuse.
  QV_TRY(Outcome broken, statements::run_internal_sql(target.connection, "SELECT 1 FROM " + target.qualified(table.name) + " WHERE " +
                                                              broken_when + " LIMIT 1"));
  if (!broken.rows.empty()) return fail(DbError::with_text(code::kConstraint, "constraint failed"));
  return {};
}

// For changes that leave the row layout alone: only the stored text is replaced, and the tree with
// its rows stays as it is.
Result<void> rewrite_table_text(DatabaseState& db, const sql::TableInfo& table, std::string sql) {
  QV_TRY(sql, rename::reparsed(std::move(sql)));
  for (const auto& [id, entry] : db.schema_entries()) {
    // The row is found by tree id and kind, which does not depend on how the name is spelled.
    if (entry.kind != SchemaKind::Table || entry.tree_id != table.root) continue;
    SchemaEntry next = entry;
    next.sql = sql;
    // Returning at once matters, since the entries being walked have just been changed.
    return db.replace_entry(id, next);
  }
  return fail(internal_error("an altered table has no catalog row"));
}

Result<void> set_not_null(const SchemaTarget& target, const CompiledStatement& compiled, const sql::TableInfo& table,
                          const Action::SetNotNull& set) {
  DatabaseState& db = target.owner;
  const std::string constraint = alter_text::trimmed_span(compiled.text, set.start, set.end);
  QV_TRY(std::optional<std::string> sql, alter_text::set_not_null(table.create_sql, set.position, constraint));
  // No text back means there is nothing to change, so the statement succeeds without reading the
  // rows.
  if (!sql) return {};
  QV_TRY_VOID(refuse_rows(target, table, quoted(set.name) + " IS NULL"));
  return rewrite_table_text(db, table, std::move(*sql));
}

Result<void> drop_not_null(DatabaseState& db, const sql::TableInfo& table, const Action::DropNotNull& drop) {
  // Dropping the rule cannot make an existing row invalid, so the rows are not queried.
  QV_TRY(std::optional<std::string> sql, alter_text::drop_not_null(table.create_sql, drop.position));
  if (!sql) return {};
  return rewrite_table_text(db, table, std::move(*sql));
}

Result<void> add_check(const SchemaTarget& target, const CompiledStatement& compiled, const sql::TableInfo& table,
                       const Action::AddCheck& check) {
  DatabaseState& db = target.owner;
  const std::string expression = alter_text::trimmed_span(compiled.text, check.check_start, check.check_end);
  // A row for which the new rule is NULL breaks it too.
  QV_TRY_VOID(refuse_rows(target, table, "(" + expression + ") IS NOT TRUE"));
  // Two spans of the statement are used: the expression alone to test the rows, and here the whole
  // constraint, which goes into the table's text.
  const std::string constraint = alter_text::trimmed_span(compiled.text, check.start, check.end);
  QV_TRY(std::string sql, rename::add_column(table.create_sql, constraint));
  return rewrite_table_text(db, table, std::move(sql));
}

Result<void> drop_constraint(DatabaseState& db, const sql::TableInfo& table, const Action::DropConstraint& drop) {
  QV_TRY(alter_text::DropOutcome dropped, alter_text::drop_constraint(table.create_sql, alter_text::folded(drop.name)));
  // The two refusals return from inside the switch, so the text is written only when the
  // constraint was found and cut out.
  switch (dropped.kind) {
    case alter_text::DropOutcome::Kind::NotFound: return fail(engine_error("no such constraint: " + drop.name));
    case alter_text::DropOutcome::Kind::NotDroppable:
      return fail(engine_error("constraint may not be dropped: " + drop.name));
    case alter_text::DropOutcome::Kind::Edited: break;
  }
  return rewrite_table_text(db, table, std::move(dropped.text));
}

}  // namespace

// Resolves the target, copies the table's description, runs the one action, then lets the virtual
// tables follow, reloads the schema and, for renames and DROP COLUMN, checks the views. The
// connection runs the queries while the owner holds the entries that are edited; for an attached
// database the two can differ.
Result<Outcome> alter_table(DatabaseState& db, const CompiledStatement& compiled,
                            const sql::BoundDirective::AlterTable& alter) {
  QV_TRY(const SchemaTarget target, target_of(db, alter.database, "ALTER TABLE"));
  DatabaseState& owner = target.owner;
  const sql::TableInfo* found = target.find_table(alter.table);
  if (!found || found->kind != sql::TableKind::Table) return fail(engine_error("no such table: " + alter.table));
  // The snapshot may change under the edits; the table is read from a copy.
  const sql::TableInfo table = *found;
  // Doubles as the switch for the view check at the end: it stays empty for the actions that skip
  // that check.
  std::string_view when;
  switch (alter.action.kind()) {
    case Action::Kind::RenameTo:
    case Action::Kind::RenameColumn: when = " after rename"; break;
    case Action::Kind::DropColumn: when = " after drop column"; break;
    default: break;
  }
  // An error already known for an ADD COLUMN is reported only now, so a missing table is named
  // first. This return also means the AddColumnError case below has nothing to do.
  if (const auto* error = std::get_if<Action::AddColumnError>(&alter.action.value))
    return fail(engine_error(error->message));
  // The renames and DROP COLUMN first find every view and trigger sound as
  // it is.
  const Action::Kind kind = alter.action.kind();
  if (kind == Action::Kind::RenameTo || kind == Action::Kind::RenameColumn || kind == Action::Kind::DropColumn) {
    QV_TRY_VOID(check_schema_before_change(target));
  }
  const auto& action = alter.action.value;
  switch (alter.action.kind()) {
    case Action::Kind::RenameTo: QV_TRY_VOID(rename_table(target, table, std::get<Action::RenameTo>(action))); break;
    case Action::Kind::RenameColumn:
      QV_TRY_VOID(rename_column(target, table, std::get<Action::RenameColumn>(action)));
      break;
    case Action::Kind::AddColumn:
      QV_TRY_VOID(add_column(target, compiled, table, std::get<Action::AddColumn>(action)));
      break;
    case Action::Kind::AddColumnError: break;
    case Action::Kind::DropColumn: QV_TRY_VOID(drop_column(target, table, std::get<Action::DropColumn>(action))); break;
    case Action::Kind::SetNotNull:
      QV_TRY_VOID(set_not_null(target, compiled, table, std::get<Action::SetNotNull>(action)));
      break;
    case Action::Kind::DropNotNull: QV_TRY_VOID(drop_not_null(owner, table, std::get<Action::DropNotNull>(action))); break;
    case Action::Kind::AddCheck: QV_TRY_VOID(add_check(target, compiled, table, std::get<Action::AddCheck>(action))); break;
    case Action::Kind::DropConstraint:
      QV_TRY_VOID(drop_constraint(owner, table, std::get<Action::DropConstraint>(action)));
      break;
  }
  // Given the copy taken before the edits, since it needs the table as it was named before the
  // change.
  QV_TRY_VOID(vtab::follow_rename(db, owner, alter.database, table, alter.action));
  // Must come before the view check, which would otherwise prepare the views against the old
  // schema.
  QV_TRY_VOID(target.reload());
  if (!when.empty()) QV_TRY_VOID(check_views(target, when));
  return Outcome{};
}

}  // namespace qv::engine::schema
