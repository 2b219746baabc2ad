/*
 * Builds table descriptions from catalog entries in three passes: tables and views, then indexes,
 * then triggers. An index or trigger may therefore come before its table in the catalog. The later
 * passes find their owner through a name lookup made once the table list is complete, and attach
 * to it in place. tables_from_catalog narrows the root page numbers first and then runs the same
 * passes.
 */
#include "catalog/catalog_tables.h"

#include <cstddef>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "catalog/load.h"
#include "sql/parse_error.h"

namespace qv::paged {
namespace {

// Replaces the detail the error carried with the kind and name of the catalog entry, so the
// message says which object could not be loaded.
DbError with_detail(DbError error, std::string_view what, std::string_view name) {
  error.context_mut().detail = std::string(what) + " " + sql::lossy_utf8(name);
  return error;
}

// The first table of each folded name, found without a walk of every table:
// a catalog of thousands of tables and indexes loads in time that grows with
// its size, not with its square.
class TablesByName {
 public:
  explicit TablesByName(std::vector<sql::TableInfo>& tables) : tables_(tables) {
    at_.reserve(tables.size());
    // try_emplace leaves an existing key alone, so the earliest table wins when two share a folded
    // name.
    for (std::size_t i = 0; i < tables.size(); ++i) at_.try_emplace(tables[i].folded, i);
  }
  // The pointer leads into the caller's vector and stays valid only while that vector does not
  // grow.
  sql::TableInfo* first_named(const std::string& folded) const {
    const auto found = at_.find(folded);
    return found == at_.end() ? nullptr : &tables_[found->second];
  }

 private:
  std::vector<sql::TableInfo>& tables_;
  std::unordered_map<std::string, std::size_t> at_;
};

}  // namespace

Result<std::vector<sql::TableInfo>> tables_from_entries(std::span<const SchemaEntry> entries,
                                                        std::span<const std::uint32_t> roots,
                                                        std::uint64_t database) {
  // An entry without a matching root reads as root 0.
  auto root_of = [&](std::size_t i) -> std::uint32_t { return i < roots.size() ? roots[i] : 0; };
  std::vector<sql::TableInfo> tables;

  for (std::size_t i = 0; i < entries.size(); ++i) {
    const SchemaEntry& entry = entries[i];
    if (entry.kind == SchemaKind::Table) {
      auto table = load::table_from_create_sql(entry.sql, database, root_of(i));
      if (!table) return fail(with_detail(std::move(table).error(), "in table", entry.name));
      // The catalog entry's name overrides the one parsed from the SQL, and the folded form is set
      // with it because lookups go by that form.
      table->name = entry.name;
      table->folded = sql::fold_name(entry.name);
      tables.push_back(std::move(*table));
    } else if (entry.kind == SchemaKind::View) {
      auto body = load::view_from_create_sql(entry.sql);
      if (!body) return fail(with_detail(std::move(body).error(), "in view", entry.name));
      // A view gets no root page; its parsed body is stored instead. It shares the list with the
      // tables, so triggers on views are found the same way.
      sql::TableInfo view;
      view.name = entry.name;
      view.folded = sql::fold_name(entry.name);
      view.kind = sql::TableKind::View;
      view.create_sql = entry.sql;
      view.database = database;
      view.view = std::move(*body);
      tables.push_back(std::move(view));
    }
  }

  // Made only after the first pass, since adding tables later could move the vector's storage and
  // would leave the new ones out of the lookup.
  const TablesByName by_name(tables);
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const SchemaEntry& entry = entries[i];
    if (entry.kind != SchemaKind::Index) continue;
    sql::TableInfo* table = by_name.first_named(sql::fold_name(entry.table_name));
    if (table == nullptr) {
      return fail(DbError::detailed(code::kCorrupt, "the catalog has an index on " + sql::lossy_utf8(entry.table_name) +
                                                        ", which it has no table for"));
    }
    if (!entry.sql.empty()) {
      auto index = load::index_from_create_sql(entry.sql, *table, root_of(i));
      if (!index) return fail(with_detail(std::move(index).error(), "in index", entry.name));
      table->indexes.push_back(std::move(*index));
      continue;
    }
    // An automatic index: its description came with the table's text.
    const std::string folded = sql::fold_name(entry.name);
    for (auto& index : table->indexes) {
      if (index.folded == folded) {
        // Only the root is filled in. An entry whose name matches none of the table's indexes
        // changes nothing.
        index.root = root_of(i);
        break;
      }
    }
  }

  for (const SchemaEntry& entry : entries) {
    if (entry.kind != SchemaKind::Trigger) continue;
    // Parsed before the owner is looked up, so a trigger that cannot be read fails the load even
    // when its table is absent.
    auto trigger = load::trigger_from_create_sql(entry.sql);
    if (!trigger) return fail(with_detail(std::move(trigger).error(), "in trigger", entry.name));
    sql::TableInfo* table = by_name.first_named(sql::fold_name(entry.table_name));
    // A trigger without a table is skipped, whereas an index without one is an error.
    if (table == nullptr) continue;
    // A temp trigger on another database's table belongs to that database.
    if (database == 1 && trigger->table_database && *trigger->table_database != "temp") continue;
    table->triggers.push_back(std::move(*trigger));
  }
  return tables;
}

Result<std::vector<sql::TableInfo>> tables_from_catalog(std::span<const SchemaEntry> entries, std::uint64_t database) {
  std::vector<std::uint32_t> roots;
  roots.reserve(entries.size());
  for (const SchemaEntry& entry : entries) {
    // Tested before the cast, which would otherwise keep only the low 32 bits and name a different
    // page.
    if (entry.root > UINT32_MAX) {
      return fail(DbError::detailed(code::kCorrupt, sql::lossy_utf8(entry.name) +
                                                        " is rooted past the largest page a catalog entry can name"));
    }
    // One root is pushed per entry, in order, because the passes pair roots with entries by
    // position.
    roots.push_back(static_cast<std::uint32_t>(entry.root));
  }
  return tables_from_entries(entries, roots, database);
}

}  // namespace qv::paged
