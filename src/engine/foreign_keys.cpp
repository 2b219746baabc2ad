#include "engine/foreign_keys.h"

#include "engine/statements.h"
#include "sql/plan/foreign_key_plan.h"

namespace qv::engine::foreign_keys {
namespace {

using sql::ForeignKeyTriggerKind;

DbError violation() { return DbError::with_text(code::kConstraintForeignkey, "FOREIGN KEY constraint failed"); }

struct Key {
  const sql::TableInfo* child = nullptr;
  const sql::ForeignKeyInfo* key = nullptr;
};

// The key whose enforcement trigger has that name.
std::optional<Key> key_named(const CatalogSnapshot& catalog, const std::string& identity) {
  for (const sql::TableInfo* child : catalog.tables_of(0)) {
    for (const sql::ForeignKeyInfo& key : child->foreign_keys)
      for (ForeignKeyTriggerKind kind : {ForeignKeyTriggerKind::ChildInsert, ForeignKeyTriggerKind::ChildUpdate,
                                         ForeignKeyTriggerKind::ParentDelete, ForeignKeyTriggerKind::ParentUpdate})
        if (sql::foreign_key::trigger_name(child->folded, key.id, kind) == identity) return Key{child, &key};
  }
  return std::nullopt;
}

// Whether some child row breaks the key now; a key whose parent table is
// gone counts every child row with a key.
Result<bool> violated(ImportedDatabase& db, const Key& k) {
  const CatalogSnapshot& catalog = *db.catalog();
  const sql::TableInfo* parent = catalog.find_table("main", k.key->parent);
  const std::optional<std::string> query = parent ? sql::foreign_key::violation_query(*k.child, *parent, *k.key, "main")
                                                  : sql::foreign_key::orphan_query(*k.child, *k.key, "main");
  if (!query) return true;
  QV_TRY(Outcome found, statements::run_internal_sql(db, *query + " LIMIT 1"));
  return !found.rows.empty();
}

}  // namespace

Result<void> settle_statement(ImportedDatabase& db, const std::vector<std::string>& identities) {
  for (const std::string& identity : identities) {
    const std::optional<Key> k = key_named(*db.catalog(), identity);
    if (!k) return fail(violation());
    if (k->key->deferrable && k->key->initially_deferred) {
      db.batch().deferred_checks.insert(identity);
      continue;
    }
    QV_TRY(bool stands, violated(db, *k));
    if (stands) return fail(violation());
  }
  return {};
}

Result<void> settle_commit(ImportedDatabase& db) {
  for (const std::string& identity : db.batch().deferred_checks) {
    const std::optional<Key> k = key_named(*db.catalog(), identity);
    if (!k) continue;  // the table went in this batch
    QV_TRY(bool stands, violated(db, *k));
    if (stands) return fail(violation());
  }
  // The write path does not check deferred keys as it goes: each is checked
  // whole before the commit.
  if (db.settings().foreign_keys && db.batch().txn && db.batch().txn->undo_entries() > 0) {
    const std::shared_ptr<const CatalogSnapshot> catalog = db.catalog();
    for (const sql::TableInfo* child : catalog->tables_of(0))
      for (const sql::ForeignKeyInfo& key : child->foreign_keys) {
        if (!key.deferrable || !key.initially_deferred) continue;
        QV_TRY(bool stands, violated(db, Key{child, &key}));
        if (stands) return fail(violation());
      }
  }
  db.batch().deferred_checks.clear();
  return {};
}

}  // namespace qv::engine::foreign_keys
