// The directive dispatcher: transaction statements, and CREATE and DROP of
// tables, views and triggers through the catalog entries. Each schema change
// ends by loading the schemas again (a new snapshot); the runner commits
// when no explicit batch is open. A failed directive is undone by the runner
// back to its mark, the catalog entries with it.
#include <algorithm>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "catalog/ddl.h"
#include "catalog/load.h"
#include "engine/attach.h"
#include "engine/errors.h"
#include "engine/layouts.h"
#include "engine/pragma/pragma.h"
#include "engine/pragma/versions.h"
#include "engine/savepoints.h"
#include "engine/schema/directives.h"
#include "engine/schema/target.h"
#include "engine/maintenance/analyze.h"
#include "engine/statements.h"
#include "engine/vacuum/vacuum.h"
#include "engine/vtab/directives.h"
#include "engine/vtab/followers.h"
#include "sql/bound/schema_info.h"

namespace qv::engine::statements {
namespace {

using Directive = sql::BoundDirective;
using paged::SchemaEntry;
using paged::SchemaKind;

// The text between the quote characters, each one inside doubled.
std::string quoted_with(std::string_view text, char quote) {
  std::string out(1, quote);
  for (char c : text) {
    out += c;
    if (c == quote) out += quote;
  }
  return out + quote;
}

std::string literal(std::string_view text) { return quoted_with(text, '\''); }

// The table's trees made empty and its catalog entries written: the table,
// then each index of its constraints. A WITHOUT ROWID table's primary key is
// the table's own tree and gets no entry of its own (sqlite_schema lists the
// table alone, as SQLite's does); the loader finds it under the table's root.
Result<void> create_table_from(DatabaseState& db, std::string_view name, const std::string& sql) {
  QV_TRY(sql::TableInfo table, load::table_from_create_sql(sql, 0, 0));
  // Every key must be keyable before any tree exists.
  QV_TRY_VOID(layouts::check_key_collations(table, db.registrations().collations()));
  const std::uint64_t tree_id = db.take_tree_id();
  table.root = static_cast<std::uint32_t>(tree_id);
  QV_TRY(exec::BuiltLayout built, layouts::of_table(table));
  QV_TRY(std::uint64_t root, db.make_empty_tree(tree_id, built));
  SchemaEntry entry;
  entry.kind = SchemaKind::Table;
  entry.name = entry.table_name = std::string(name);
  entry.sql = sql;
  entry.root = entry.first_leaf = root;
  entry.leaf_count = 1;
  entry.tree_id = tree_id;
  QV_TRY(std::int64_t id, db.insert_entry(entry));
  (void)id;
  for (sql::IndexInfo& index : table.indexes) {
    if (table.without_rowid && index.origin == sql::IndexOrigin::PrimaryKey) continue;
    SchemaEntry on;
    on.kind = SchemaKind::Index;
    on.name = index.name;
    on.table_name = std::string(name);
    on.tree_id = db.take_tree_id();
    index.root = static_cast<std::uint32_t>(on.tree_id);
    QV_TRY(on.root, db.make_empty_tree(on.tree_id, layouts::of_index(table, index)));
    on.first_leaf = on.root;
    on.leaf_count = 1;
    QV_TRY(std::int64_t index_id, db.insert_entry(on));
    (void)index_id;
  }
  // AUTOINCREMENT keeps its counters in sqlite_sequence, made with the first such table.
  if (table.autoincrement) {
    bool has_sequence = false;
    for (const auto& [id, e] : db.schema_entries())
      has_sequence = has_sequence || (e.kind == SchemaKind::Table && sql::fold_name(e.name) == "sqlite_sequence");
    if (!has_sequence) QV_TRY_VOID(create_table_from(db, "sqlite_sequence", "CREATE TABLE sqlite_sequence(name,seq)"));
  }
  return {};
}

Result<Outcome> create_table(DatabaseState& db, const CompiledStatement& compiled, const Directive::CreateTable& c) {
  if (c.exists) return Outcome{};
  // An attached database's table goes into that database's own catalog.
  QV_TRY(const schema::SchemaTarget target, schema::target_of(db, c.database, "CREATE TABLE"));
  if (c.deferred_error) return fail(engine_error(*c.deferred_error));
  const std::string sql = ddl::canonical_sql("CREATE TABLE", compiled.text, c.name_offset,
                                             static_cast<std::uint32_t>(compiled.text.size()));
  QV_TRY_VOID(create_table_from(target.owner, c.name, sql));
  QV_TRY_VOID(target.reload());
  return Outcome{};
}

Result<Outcome> create_table_as(DatabaseState& db, const Directive::CreateTableAs& c) {
  if (c.exists) return Outcome{};
  QV_TRY(const schema::SchemaTarget target, schema::target_of(db, c.database, "CREATE TABLE AS"));
  QV_TRY_VOID(create_table_from(target.owner, c.name, c.create_sql));
  QV_TRY_VOID(target.reload());
  // The rows go in inside this statement's transaction: a failing query
  // takes the new table with it.
  QV_TRY(Outcome filled, run_internal_sql(db, "INSERT INTO " + target.qualified(c.name) + " " + c.select_sql));
  (void)filled;
  return Outcome{};
}

Result<Outcome> create_named(DatabaseState& db, const CompiledStatement& compiled, std::uint64_t database,
                             SchemaKind kind, std::string_view prefix, std::string name, std::string table,
                             std::uint32_t name_offset) {
  QV_TRY(DatabaseState * target, db.database_for_writing(database));
  SchemaEntry entry;
  entry.kind = kind;
  entry.name = std::move(name);
  entry.table_name = std::move(table);
  entry.sql = ddl::canonical_sql(prefix, compiled.text, name_offset, static_cast<std::uint32_t>(compiled.text.size()));
  QV_TRY(std::int64_t id, target->insert_entry(entry));
  (void)id;
  QV_TRY_VOID(db.load_schemas_after_change(*target));
  return Outcome{};
}

// Deletes every entry the predicate picks; answers the tree ids they named.
template <class Pick>
Result<std::vector<std::uint64_t>> delete_entries(DatabaseState& db, Pick pick) {
  std::vector<std::pair<std::int64_t, std::uint64_t>> picked;
  for (const auto& [id, entry] : db.schema_entries())
    if (pick(entry)) picked.emplace_back(id, entry.kind == SchemaKind::Table || entry.kind == SchemaKind::Index
                                                 ? entry.tree_id
                                                 : 0);
  std::vector<std::uint64_t> trees;
  for (const auto& [id, tree_id] : picked) {
    QV_TRY_VOID(db.delete_entry(id));
    if (tree_id != 0) trees.push_back(tree_id);
  }
  return trees;
}

Result<Outcome> drop(DatabaseState& db, const Directive::Drop& d) {
  if (!d.found) return Outcome{};
  // An attached database's virtual table goes with its shadow tables.
  if (d.database != 0 && vtab::is_virtual_table(db, d)) return vtab::drop_virtual_table(db, d);
  // The entries and trees are those of the object's own database.
  QV_TRY(const schema::SchemaTarget target, schema::target_of(db, d.database, "DROP"));
  DatabaseState& owner = target.owner;
  const std::string folded = sql::fold_name(d.name);
  QV_TRY_VOID(maintenance::forget_statistics_of(owner, d));
  // The database whose entries change (a temporary trigger on another
  // database's table is an entry of temp's catalog).
  DatabaseState* changed = &owner;
  std::vector<std::uint64_t> trees;
  switch (d.kind) {
    case sql::DropKind::Table: {
      if (vtab::is_virtual_table(db, d)) return vtab::drop_virtual_table(db, d);
      QV_TRY_VOID(vtab::drop_followers(db, d.database, d.name));
      // With foreign keys on, the rows go first, through the ordinary DELETE
      // with its actions, inside this statement's transaction.
      if (db.settings().foreign_keys) {
        QV_TRY(Outcome emptied, run_internal_sql(db, "DELETE FROM " + target.qualified(d.name)));
        (void)emptied;
      }
      // An AUTOINCREMENT table's counter goes with it, from its own database's sqlite_sequence.
      const sql::TableInfo* table = target.find_table(d.name);
      if (table && table->autoincrement && target.find_table("sqlite_sequence")) {
        QV_TRY(Outcome forgotten, run_internal_sql(db, "DELETE FROM " + target.qualified("sqlite_sequence") +
                                                           " WHERE name = " + literal(table->name)));
        (void)forgotten;
      }
      // Its triggers are those the view places on it: a temporary trigger
      // on a table of another database is not the temp table's, and goes
      // with the table it names.
      const sql::TableInfo* placed = db.catalog()->find_table(target.schema, d.name);
      std::set<std::string> its_triggers;
      if (placed)
        for (const sql::TriggerInfo& trigger : placed->triggers) its_triggers.insert(trigger.folded);
      auto is_trigger = [&](const SchemaEntry& e) {
        if (e.kind != SchemaKind::Trigger) return false;
        return placed ? its_triggers.contains(sql::fold_name(e.name)) : sql::fold_name(e.table_name) == folded;
      };
      QV_TRY(trees, delete_entries(owner, [&](const SchemaEntry& e) {
               if (e.kind == SchemaKind::Trigger) return is_trigger(e);
               return sql::fold_name(e.kind == SchemaKind::Table ? e.name : e.table_name) == folded &&
                      e.kind != SchemaKind::View;
             }));
      if (DatabaseState* temp = db.database_at(1); temp && temp != &owner) {
        QV_TRY(std::vector<std::uint64_t> none, delete_entries(*temp, is_trigger));
        if (!its_triggers.empty()) QV_TRY_VOID(temp->load_schemas());
        (void)none;
      }
      break;
    }
    case sql::DropKind::View: {
      // The view's INSTEAD OF triggers go with it.
      const sql::TableInfo* placed = db.catalog()->find_table(target.schema, d.name);
      std::set<std::string> its_triggers;
      if (placed)
        for (const sql::TriggerInfo& trigger : placed->triggers) its_triggers.insert(trigger.folded);
      auto is_trigger = [&](const SchemaEntry& e) {
        return e.kind == SchemaKind::Trigger && its_triggers.contains(sql::fold_name(e.name));
      };
      QV_TRY(trees, delete_entries(owner, [&](const SchemaEntry& e) {
               return is_trigger(e) || (e.kind == SchemaKind::View && sql::fold_name(e.name) == folded);
             }));
      if (DatabaseState* temp = db.database_at(1); temp && temp != &owner && !its_triggers.empty()) {
        QV_TRY(std::vector<std::uint64_t> none, delete_entries(*temp, is_trigger));
        QV_TRY_VOID(temp->load_schemas());
        (void)none;
      }
      break;
    }
    case sql::DropKind::Trigger: {
      auto is_it = [&](const SchemaEntry& e) { return e.kind == SchemaKind::Trigger && sql::fold_name(e.name) == folded; };
      auto holds = [&](DatabaseState& in) { return std::ranges::any_of(in.schema_entries(), [&](const auto& e) { return is_it(e.second); }); };
      if (DatabaseState* temp = db.database_at(1); temp && !holds(owner) && holds(*temp)) changed = temp;
      QV_TRY(trees, delete_entries(*changed, is_it));
      break;
    }
    case sql::DropKind::Index: {
      // A vector index is its virtual table.
      if (vtab::is_vector_index(db, d.database, d.name)) {
        QV_TRY(Outcome dropped, run_internal_sql(db, "DROP TABLE " + target.qualified(d.name)));
        (void)dropped;
        return Outcome{};
      }
      QV_TRY(trees, delete_entries(owner, [&](const SchemaEntry& e) {
               return e.kind == SchemaKind::Index && sql::fold_name(e.name) == folded;
             }));
      break;
    }
  }
  // The trees stay reachable by the batch's undo until it commits.
  for (std::uint64_t tree_id : trees) changed->catalog_trees().forget(tree_id);
  QV_TRY_VOID(db.load_schemas_after_change(*changed));
  return Outcome{};
}

}  // namespace

Result<void> create_internal_table(DatabaseState& db, std::string_view name, const std::string& sql) {
  return create_table_from(db, name, sql);
}

namespace {

Result<Outcome> dispatch(DatabaseState& db, const CompiledStatement& compiled) {
  const Directive& directive = *compiled.bound.directive();
  switch (directive.kind()) {
    case Directive::Kind::Begin:
      QV_TRY_VOID(db.begin_batch(directive.as<Directive::Begin>()->behaviour != sql::BeginBehaviour::Deferred));
      return Outcome{};
    case Directive::Kind::Commit:
      if (!db.in_explicit_batch()) return fail(engine_error("cannot commit - no transaction is active"));
      QV_TRY_VOID(db.commit_batch());
      return Outcome{};
    case Directive::Kind::Rollback:
      if (directive.as<Directive::Rollback>()->savepoint) return run_savepoint_directive(db, directive);
      if (!db.in_explicit_batch()) return fail(engine_error("cannot rollback - no transaction is active"));
      QV_TRY_VOID(db.rollback_batch());
      return Outcome{};
    case Directive::Kind::Savepoint: return run_savepoint_directive(db, directive);
    case Directive::Kind::Release: return run_savepoint_directive(db, directive);
    case Directive::Kind::CreateTable: return create_table(db, compiled, *directive.as<Directive::CreateTable>());
    case Directive::Kind::CreateTableAs: return create_table_as(db, *directive.as<Directive::CreateTableAs>());
    case Directive::Kind::CreateVirtualTable:
      return vtab::create_virtual_table(db, compiled, *directive.as<Directive::CreateVirtualTable>());
    case Directive::Kind::AlterTable: return schema::alter_table(db, compiled, *directive.as<Directive::AlterTable>());
    case Directive::Kind::Reindex: return schema::reindex(db, *directive.as<Directive::Reindex>());
    case Directive::Kind::Vacuum: return vacuum::run_vacuum(db, *directive.as<Directive::Vacuum>());
    case Directive::Kind::Attach: return run_attach_directive(db, directive);
    case Directive::Kind::Detach: return run_attach_directive(db, directive);
    case Directive::Kind::Analyze:
      QV_TRY_VOID(maintenance::analyze(db, *directive.as<Directive::Analyze>()));
      return Outcome{};
    case Directive::Kind::CreateView: {
      const auto& v = *directive.as<Directive::CreateView>();
      if (v.exists) return Outcome{};
      return create_named(db, compiled, v.database, SchemaKind::View, "CREATE VIEW", v.name, v.name, v.name_offset);
    }
    case Directive::Kind::CreateTrigger: {
      const auto& t = *directive.as<Directive::CreateTrigger>();
      if (t.exists) return Outcome{};
      return create_named(db, compiled, t.database, SchemaKind::Trigger, "CREATE TRIGGER", t.name, t.table, t.name_offset);
    }
    case Directive::Kind::CreateIndex: {
      const auto& i = *directive.as<Directive::CreateIndex>();
      if (!i.module) return schema::create_index(db, compiled, i);
      if (i.exists) return Outcome{};
      return vtab::create_vector_index(db, i);
    }
    case Directive::Kind::Drop: return drop(db, *directive.as<Directive::Drop>());
    case Directive::Kind::Pragma: return pragma::run_bound_pragma(db, *directive.as<Directive::Pragma>());
  }
  return fail(internal_error("a directive of no known kind"));
}

bool may_change_schema(Directive::Kind kind) {
  switch (kind) {
    case Directive::Kind::CreateTable:
    case Directive::Kind::CreateTableAs:
    case Directive::Kind::CreateVirtualTable:
    case Directive::Kind::AlterTable:
    case Directive::Kind::CreateView:
    case Directive::Kind::CreateTrigger:
    case Directive::Kind::CreateIndex:
    case Directive::Kind::Drop:
    case Directive::Kind::Analyze:
    case Directive::Kind::Vacuum:
      return true;
    default:
      return false;
  }
}

// The databases of the session by slot (main, temp, then the attached
// ones), none where a slot holds no database.
std::vector<DatabaseState*> session_databases(DatabaseState& db) {
  std::vector<DatabaseState*> out;
  for (std::uint64_t slot = 0; slot < 2 + db.attached_count(); ++slot) out.push_back(db.database_at(slot));
  return out;
}

}  // namespace

// A statement that changes a database's catalog raises its schema version
// once, however many entries it writes.
Result<Outcome> run_directive(DatabaseState& db, const CompiledStatement& compiled) {
  if (!may_change_schema(compiled.bound.directive()->kind())) return dispatch(db, compiled);
  std::vector<std::pair<DatabaseState*, std::uint64_t>> before;
  for (DatabaseState* one : session_databases(db))
    if (one) before.emplace_back(one, one->catalog_writes());
  const auto* vacuum = compiled.bound.directive()->as<Directive::Vacuum>();
  DatabaseState* vacuumed =
      vacuum && !vacuum->into_literal && !vacuum->into_text ? db.database_at(vacuum->database) : nullptr;
  const std::int32_t version_before = vacuumed ? vacuumed->schema_version() : 0;
  QV_TRY(Outcome done, dispatch(db, compiled));
  // A database rebuilt in place is one schema change on, the rebuilt file
  // carrying it; one in memory is kept as it is and counts it here.
  if (vacuumed && vacuumed->schema_version() == version_before) pragma::raise_schema_version(*vacuumed);
  // A database the statement made (the session's temporary one) counts from none.
  for (DatabaseState* one : session_databases(db)) {
    if (!one) continue;
    const auto found = std::ranges::find(before, one, &std::pair<DatabaseState*, std::uint64_t>::first);
    if (one->catalog_writes() != (found == before.end() ? 0 : found->second)) pragma::raise_schema_version(*one);
  }
  return done;
}

}  // namespace qv::engine::statements
