#include "engine/foreign_keys.h"

#include <algorithm>

#include "engine/errors.h"
#include "engine/statements.h"
#include "sql/plan/foreign_key_plan.h"

namespace qv::engine::foreign_keys {
namespace {

using sql::ForeignKeyTriggerKind;

DbError violation() { return DbError::with_text(code::kConstraintForeignkey, "FOREIGN KEY constraint failed"); }

struct Key {
  const sql::TableInfo* child = nullptr;
  const sql::ForeignKeyInfo* key = nullptr;
  std::string database;  // the child's database, where its parent is looked up
};

// The keys whose enforcement trigger has that name, main's first, then those
// of the other databases in slot order (a trigger name carries no database).
std::vector<Key> keys_named(const CatalogSnapshot& catalog, const std::string& identity) {
  std::vector<Key> out;
  for (std::uint64_t slot = 0; slot < catalog.database_count(); ++slot)
    for (const sql::TableInfo* child : catalog.tables_of(slot)) {
      for (const sql::ForeignKeyInfo& key : child->foreign_keys)
        for (ForeignKeyTriggerKind kind : {ForeignKeyTriggerKind::ChildInsert, ForeignKeyTriggerKind::ChildUpdate,
                                           ForeignKeyTriggerKind::ParentDelete, ForeignKeyTriggerKind::ParentUpdate})
          if (sql::foreign_key::trigger_name(child->folded, key.id, kind) == identity) {
            out.push_back(Key{child, &key, std::string(catalog.database_name(slot))});
            break;
          }
    }
  return out;
}

// Whether some child row breaks the key now; a key whose parent table is
// gone counts every child row with a key.
Result<bool> violated(DatabaseState& db, const Key& k) {
  const CatalogSnapshot& catalog = *db.catalog();
  const sql::TableInfo* parent = catalog.find_table(k.database, k.key->parent);
  const std::optional<std::string> query =
      parent ? sql::foreign_key::violation_query(*k.child, *parent, *k.key, k.database)
             : sql::foreign_key::orphan_query(*k.child, *k.key, k.database);
  if (!query) return true;
  QV_TRY(Outcome found, statements::run_internal_sql(db, *query + " LIMIT 1"));
  return !found.rows.empty();
}

// Whether a key of that name is deferred, and whether one of them stands broken.
struct Settled {
  bool deferred = false;
  bool stands = false;
};
Result<Settled> settle(DatabaseState& db, const std::string& identity) {
  const std::vector<Key> keys = keys_named(*db.catalog(), identity);
  if (keys.empty()) return Settled{false, true};
  Settled out;
  for (const Key& k : keys) {
    if (k.key->deferrable && k.key->initially_deferred) {
      out.deferred = true;
      continue;
    }
    QV_TRY(bool stands, violated(db, k));
    out.stands = out.stands || stands;
  }
  return out;
}

}  // namespace

Result<void> settle_statement(DatabaseState& db, const std::vector<std::string>& identities) {
  for (const std::string& identity : identities) {
    QV_TRY(Settled settled, settle(db, identity));
    if (settled.deferred) db.batch().deferred_checks.insert(identity);
    if (settled.stands) return fail(violation());
  }
  return {};
}

Result<void> settle_commit(DatabaseState& db) {
  for (const std::string& identity : db.batch().deferred_checks)
    for (const Key& k : keys_named(*db.catalog(), identity)) {  // none: the table went in this batch
      if (!k.key->deferrable || !k.key->initially_deferred) continue;
      QV_TRY(bool stands, violated(db, k));
      if (stands) return fail(violation());
    }
  // The write path does not check deferred keys as it goes: each is checked
  // whole before the commit (an attached database's at every commit). Under
  // PRAGMA defer_foreign_keys every key was deferred, the immediate ones too.
  const bool every_key = db.settings().defer_foreign_keys;
  if (db.settings().foreign_keys && db.batch().txn) {
    const std::shared_ptr<const CatalogSnapshot> catalog = db.catalog();
    const bool main_written = db.batch().txn->undo_entries() > 0;
    for (std::uint64_t slot = 0; slot < catalog->database_count(); ++slot) {
      if (slot == 0 ? !main_written : slot == 1) continue;
      const std::string database(catalog->database_name(slot));
      for (const sql::TableInfo* child : catalog->tables_of(slot))
        for (const sql::ForeignKeyInfo& key : child->foreign_keys) {
          if (!every_key && (!key.deferrable || !key.initially_deferred)) continue;
          QV_TRY(bool stands, violated(db, Key{child, &key, database}));
          if (stands) return fail(violation());
        }
    }
  }
  db.batch().deferred_checks.clear();
  return {};
}

Result<void> settle_cyclic_actions(DatabaseState& db) {
  if (!db.settings().foreign_keys) return {};
  const std::vector<const sql::TableInfo*> tables = db.catalog()->every_table();
  std::vector<std::string> sweeps;
  for (const sql::TableInfo* child : tables) {
    if (child->kind != sql::TableKind::Table) continue;
    for (const sql::ForeignKeyInfo& key : child->foreign_keys) {
      if (!key.cyclic) continue;
      // The parent of the same database, as the key's triggers name it.
      const auto parent = std::ranges::find_if(tables, [&](const sql::TableInfo* t) {
        return t->kind == sql::TableKind::Table && t->database == child->database && t->folded == key.parent_folded;
      });
      if (parent == tables.end()) continue;
      const std::string database(db.catalog()->database_name(child->database));
      if (std::optional<std::string> sweep = sql::foreign_key::sweep_statement(*child, **parent, key, database))
        sweeps.push_back(std::move(*sweep));
    }
  }
  if (sweeps.empty()) return {};
  constexpr std::uint32_t kMostRounds = 1'000'000;
  for (std::uint32_t round = 0; round < kMostRounds; ++round) {
    bool changed = false;
    for (const std::string& sweep : sweeps) {
      QV_TRY(Outcome done, statements::run_internal_sql(db, sweep));
      changed = changed || done.changes != 0;
    }
    if (!changed) return {};
  }
  return fail(misuse_error("a foreign key's action did not settle; the schema may have a cycle that cannot resolve"));
}

}  // namespace qv::engine::foreign_keys
