/*
 * Parses the triggers that belong to tables outside temp and attaches them to those tables'
 * definitions. keep has to run first, since place reads only the list it leaves; place copies each
 * trigger, so one list can serve again for tables built anew.
 */
#include "engine/state/temp_triggers.h"

#include <algorithm>
#include <memory>
#include <utility>

#include "catalog/load.h"

namespace qv::engine {

Result<void> TempTriggers::keep(const std::vector<paged::SchemaEntry>& entries,
                                const std::vector<sql::TableInfo>& temp_tables) {
  kept_.clear();
  for (const paged::SchemaEntry& entry : entries) {
    if (entry.kind != paged::SchemaKind::Trigger) continue;
    QV_TRY(sql::TriggerInfo trigger, load::trigger_from_create_sql(entry.sql));
    const std::string table = sql::fold_name(entry.table_name);
    const bool named_elsewhere = trigger.table_database && *trigger.table_database != "temp";
    const bool temp_table =
        std::ranges::any_of(temp_tables, [&](const sql::TableInfo& t) { return t.folded == table; });
    // With a table t in temp, a trigger on plain t is skipped here, while one on main.t is kept.
    if (!named_elsewhere && temp_table) continue;
    std::optional<std::string> database = trigger.table_database;
    kept_.push_back(Kept{std::move(database), table, std::move(trigger)});
  }
  return {};
}

void TempTriggers::place(std::vector<sql::TableInfo>& main_tables, std::vector<DatabaseCatalog>& others) const {
  for (const Kept& kept : kept_) {
    // Named with its database, or the first database holding the table.
    if (!kept.database || *kept.database == "main") {
      auto table = std::ranges::find(main_tables, kept.table, &sql::TableInfo::folded);
      if (table != main_tables.end()) {
        table->triggers.push_back(kept.trigger);
        continue;
      }
    }
    for (DatabaseCatalog& catalog : others) {
      if (catalog.name == "temp") continue;
      if (kept.database && sql::fold_name(*kept.database) != sql::fold_name(catalog.name)) continue;
      auto handle = std::ranges::find_if(catalog.tables, [&](const sql::TableHandle& t) {
        return t->folded == kept.table && t->kind != sql::TableKind::Virtual;
      });
      if (handle == catalog.tables.end()) continue;
      // The handle's table is const and may be shared, so a changed copy takes its place; a second
      // trigger on that table starts from this copy and keeps the first.
      sql::TableInfo with = **handle;
      with.triggers.push_back(kept.trigger);
      *handle = std::make_shared<const sql::TableInfo>(std::move(with));
      // Only one table takes the trigger; when none matches, it is placed nowhere and no error is
      // raised.
      break;
    }
  }
}

}  // namespace qv::engine
