/*
 * Resolves database, table, index and trigger names against a catalog kept in plain vectors. A
 * name with a database is searched in that one database; without one, tables and indexes both go
 * through in_search_order, which keeps their precedence the same. find_table and shared_table are
 * two forms of the same lookup, one lending a pointer and the other copying the handle. Tables
 * refer to their database by its position in the list, so the order in which databases are added
 * gives those numbers their meaning.
 */
#include "sql/bound/catalog_view.h"

namespace qv::sql {
namespace {

constexpr std::string_view kTemp = "temp";

// The name searched in database `database_name`: temp keeps its schema table
// under sqlite_temp_master / sqlite_temp_schema.
std::string_view schema_table_alias(std::string_view database_name, std::string_view name) {
  // With "temp", "sqlite_master" becomes "sqlite_temp_master"; with "main" it stays as it is. The
  // result may be the caller's own view, so it must not outlive `name`.
  if (!equals_ignoring_case(database_name, kTemp)) return name;
  if (equals_ignoring_case(name, "sqlite_master")) return "sqlite_temp_master";
  if (equals_ignoring_case(name, "sqlite_schema")) return "sqlite_temp_schema";
  return name;
}

}  // namespace

std::optional<TriggerRef> CatalogView::find_trigger(std::optional<std::string_view> database,
                                                    std::string_view name) const {
  std::optional<std::uint64_t> only;
  if (database) only = database_index(*database);
  // The first match in catalog order wins. Unlike tables and indexes, triggers get no temp-first
  // precedence here.
  for (const TableInfo* table : every_table()) {
    if (only && table->database != *only) continue;
    for (const auto& trigger : table->triggers) {
      if (equals_ignoring_case(trigger.folded, name)) return TriggerRef{table, &trigger};
    }
  }
  return std::nullopt;
}

StaticCatalog StaticCatalog::empty() {
  StaticCatalog catalog;
  catalog.databases_.push_back(Database{"main", 0});
  return catalog;
}

// The new database takes the next index: after empty(), the first one added is 1. Names are not
// checked for duplicates, and database_index answers the first match, so a repeated name is
// reachable by index only. The builder moves the catalog out, so the caller must go on with the
// returned one.
StaticCatalog StaticCatalog::with_database(std::string name, std::uint32_t schema_cookie) && {
  databases_.push_back(Database{std::move(name), schema_cookie});
  return std::move(*this);
}

StaticCatalog StaticCatalog::with_table(TableInfo table) && {
  tables_.push_back(std::make_shared<const TableInfo>(std::move(table)));
  return std::move(*this);
}

StaticCatalog StaticCatalog::with_eponymous(TableInfo table) && {
  eponymous_.push_back(std::make_shared<const TableInfo>(std::move(table)));
  return std::move(*this);
}

StaticCatalog StaticCatalog::with_shared_eponymous(TableHandle table) && {
  // A null handle is dropped because lookup dereferences each entry of this list without a test.
  if (table) eponymous_.push_back(std::move(table));
  return std::move(*this);
}

StaticCatalog StaticCatalog::with_word(std::uint64_t word) && {
  word_ = word;
  return std::move(*this);
}

// Goes by the order in which tables were added, without regard to database precedence, and leaves
// eponymous tables out.
const TableInfo* StaticCatalog::table_named(std::string_view name) const {
  for (const auto& table : tables_) {
    if (equals_ignoring_case(table->folded, name)) return table.get();
  }
  return nullptr;
}

std::string_view StaticCatalog::database_name(std::uint64_t index) const {
  return index < databases_.size() ? std::string_view(databases_[index].name) : std::string_view{};
}

std::optional<std::uint64_t> StaticCatalog::database_index(std::string_view name) const {
  for (std::size_t i = 0; i < databases_.size(); ++i) {
    if (equals_ignoring_case(databases_[i].name, name)) return i;
  }
  return std::nullopt;
}

template <class Visit>
bool StaticCatalog::in_search_order(Visit&& visit) const {
  // With databases main, temp, aux the visits go 1, 0, 2. The loop skips temp's index so that it
  // is not visited a second time.
  const auto temp = database_index(kTemp);
  if (temp && visit(*temp)) return true;
  for (std::uint64_t i = 0; i < databases_.size(); ++i) {
    if (temp && i == *temp) continue;
    if (visit(i)) return true;
  }
  return false;
}

const TableHandle* StaticCatalog::lookup(std::optional<std::string_view> database, std::string_view name) const {
  // Answers the address of the stored handle, which lets one caller borrow the table and another
  // copy the handle. The address holds only while `tables_` is not changed.
  auto first_in = [&](std::uint64_t index, std::string_view wanted) -> const TableHandle* {
    for (const auto& table : tables_) {
      if (table->database == index && equals_ignoring_case(table->folded, wanted)) return &table;
    }
    return nullptr;
  };
  if (database) {
    const auto index = database_index(*database);
    if (!index) return nullptr;
    // The schema table alias applies only to a lookup that names its database. Without one,
    // "sqlite_master" is searched in temp under that very name, so temp's table called
    // "sqlite_temp_master" does not hide the one in main.
    return first_in(*index, schema_table_alias(databases_[*index].name, name));
  }
  const TableHandle* found = nullptr;
  in_search_order([&](std::uint64_t index) { return (found = first_in(index, name)) != nullptr; });
  if (found) return found;
  // Reached only when no database has the name, so an ordinary table hides an eponymous one of the
  // same name.
  for (const auto& table : eponymous_) {
    if (equals_ignoring_case(table->folded, name)) return &table;
  }
  return nullptr;
}

const TableInfo* StaticCatalog::find_table(std::optional<std::string_view> database, std::string_view name) const {
  const TableHandle* handle = lookup(database, name);
  return handle ? handle->get() : nullptr;
}

TableHandle StaticCatalog::shared_table(std::optional<std::string_view> database, std::string_view name) const {
  const TableHandle* handle = lookup(database, name);
  return handle ? *handle : TableHandle{};
}

std::optional<IndexRef> StaticCatalog::find_index(std::optional<std::string_view> database,
                                                  std::string_view name) const {
  std::optional<IndexRef> found;
  // Answering true ends the walk in in_search_order at the first match; the result itself travels
  // through `found`. Both of its pointers refer into a table the catalog holds.
  auto search = [&](std::uint64_t index) {
    for (const auto& table : tables_) {
      if (table->database != index) continue;
      for (const auto& info : table->indexes) {
        if (equals_ignoring_case(info.folded, name)) {
          found = IndexRef{table.get(), &info};
          return true;
        }
      }
    }
    return false;
  };
  if (database) {
    const auto index = database_index(*database);
    if (index) search(*index);
    return found;
  }
  in_search_order(search);
  return found;
}

std::vector<const TableInfo*> StaticCatalog::every_table() const {
  std::vector<const TableInfo*> tables;
  tables.reserve(tables_.size());
  for (const auto& table : tables_) tables.push_back(table.get());
  return tables;
}

std::vector<const TableInfo*> StaticCatalog::tables_of(std::uint64_t database) const {
  std::vector<const TableInfo*> tables;
  for (const auto& table : tables_) {
    if (table->database == database) tables.push_back(table.get());
  }
  return tables;
}

std::uint32_t StaticCatalog::schema_cookie(std::uint64_t database) const {
  return database < databases_.size() ? databases_[database].schema_cookie : 0;
}

}  // namespace qv::sql
