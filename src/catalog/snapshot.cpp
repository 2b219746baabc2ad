/*
 * Resolves table and index names against a fixed set of per-database catalogs. A name qualified by
 * a database is looked for in that database alone; an unqualified one goes through the databases
 * in search order and, for tables, ends at the eponymous list. The table lookups share one routine
 * that returns a pointer to the stored handle, from which callers take either a plain pointer or a
 * shared handle. The databases never change after construction; the one late write is the
 * eponymous listing, which a once-flag guards.
 */
#include "catalog/snapshot.h"

#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace qv {
namespace {

// Names compare ignoring ASCII case, as SQL names do.
const sql::TableHandle* first_named(const std::vector<sql::TableHandle>& tables, std::string_view name) {
  // Null handles are passed over, and of several equal names the first in load order wins. The
  // result points at the vector's element, so it lasts only while the vector is unchanged.
  for (const sql::TableHandle& table : tables) {
    if (table && sql::equals_ignoring_case(table->folded, name)) return &table;
  }
  return nullptr;
}

// Within temp the schema table is sqlite_temp_master / sqlite_temp_schema,
// so temp.sqlite_master finds it too.
std::string_view schema_alias_in(std::string_view database, std::string_view name) {
  // Outside temp the name passes through untouched. Within temp, both sqlite_master and
  // sqlite_schema are mapped, each to its own temp spelling.
  if (!sql::equals_ignoring_case(database, "temp")) return name;
  if (sql::equals_ignoring_case(name, "sqlite_master")) return "sqlite_temp_master";
  if (sql::equals_ignoring_case(name, "sqlite_schema")) return "sqlite_temp_schema";
  return name;
}

}  // namespace

// Takes the name as given, without the temp aliasing that a qualified snapshot lookup applies.
const sql::TableInfo* DatabaseCatalog::table(std::string_view folded) const {
  const sql::TableHandle* found = first_named(tables, folded);
  return found ? found->get() : nullptr;
}

EponymousList::EponymousList(std::vector<sql::TableHandle> tables) {
  // Filling the list through the once-flag uses the flag up, so tables() later skips its own block
  // and leaves this content alone.
  std::call_once(listed_, [&] { tables_ = std::move(tables); });
}

const std::vector<sql::TableHandle>& EponymousList::tables() const {
  std::call_once(listed_, [this] {
    // The exchange empties make_, so whatever the function captured is released when the listing
    // is done instead of living as long as the list.
    if (make_) tables_ = std::exchange(make_, nullptr)();
  });
  // call_once returns only after the listing has finished, and nothing writes tables_ afterwards,
  // so it can be read without a lock.
  return tables_;
}

CatalogSnapshot::CatalogSnapshot(std::vector<DatabaseCatalog> databases, std::vector<sql::TableHandle> eponymous,
                                 std::uint64_t handle)
    : CatalogSnapshot(Listed{}, std::move(databases), std::make_shared<const EponymousList>(std::move(eponymous)),
                      handle) {}

// A null list is replaced by an empty one, because eponymous() and lookup dereference the pointer
// without a check. The Listed tag keeps this overload apart from the public constructor, which
// delegates here.
CatalogSnapshot::CatalogSnapshot(Listed, std::vector<DatabaseCatalog> databases,
                                 std::shared_ptr<const EponymousList> eponymous, std::uint64_t handle)
    : databases_(std::move(databases)),
      eponymous_(eponymous ? std::move(eponymous)
                           : std::make_shared<const EponymousList>(std::vector<sql::TableHandle>{})),
      handle_(handle) {}

CatalogSnapshot CatalogSnapshot::listing(std::vector<DatabaseCatalog> databases,
                                         std::shared_ptr<const EponymousList> eponymous, std::uint64_t handle) {
  return CatalogSnapshot(Listed{}, std::move(databases), std::move(eponymous), handle);
}

CatalogSnapshot CatalogSnapshot::single(DatabaseCatalog database, std::uint64_t handle) {
  std::vector<DatabaseCatalog> databases;
  databases.push_back(std::move(database));
  return CatalogSnapshot(std::move(databases), {}, handle);
}

// An index out of range gives an empty view. Otherwise the view points into this snapshot's own
// string and must not outlive it.
std::string_view CatalogSnapshot::database_name(std::uint64_t index) const {
  return index < databases_.size() ? std::string_view(databases_[index].name) : std::string_view{};
}

std::optional<std::uint64_t> CatalogSnapshot::database_index(std::string_view name) const {
  for (std::size_t i = 0; i < databases_.size(); ++i) {
    if (sql::equals_ignoring_case(databases_[i].name, name)) return i;
  }
  return std::nullopt;
}

// With main at 0, temp at 1 and an attached database at 2, the order is 1, 0, 2. Without a temp
// database it is simply ascending.
std::vector<std::uint64_t> CatalogSnapshot::search_order() const {
  std::vector<std::uint64_t> order;
  order.reserve(databases_.size());
  std::optional<std::uint64_t> temp;
  for (std::size_t i = 0; i < databases_.size(); ++i) {
    if (databases_[i].name.size() == 4 && sql::equals_ignoring_case(databases_[i].name, "temp")) {
      temp = i;
      break;
    }
  }
  if (temp) order.push_back(*temp);
  for (std::uint64_t i = 0; i < databases_.size(); ++i) {
    // An empty optional compares unequal to every index, so nothing is left out when there is no
    // temp.
    if (i != temp) order.push_back(i);
  }
  return order;
}

const sql::TableHandle* CatalogSnapshot::lookup(std::optional<std::string_view> database, std::string_view name) const {
  if (database) {
    const auto index = database_index(*database);
    // An unknown database ends the lookup. A qualified name never falls back to other databases or
    // to the eponymous tables.
    if (!index) return nullptr;
    const DatabaseCatalog& db = databases_[*index];
    // Only qualified names are aliased. The unqualified search below uses the name as written, so
    // a plain sqlite_master is not turned into temp's schema table just because temp is visited
    // first.
    return first_named(db.tables, schema_alias_in(db.name, name));
  }
  for (std::uint64_t index : search_order()) {
    if (const sql::TableHandle* found = first_named(databases_[index].tables, name)) return found;
  }
  // Coming last, an eponymous table is hidden by a table of the same name in any database, and the
  // listing is not triggered until all of them have missed.
  return first_named(eponymous_->tables(), name);
}

const sql::TableInfo* CatalogSnapshot::find_table(std::optional<std::string_view> database,
                                                  std::string_view name) const {
  const sql::TableHandle* found = lookup(database, name);
  return found ? found->get() : nullptr;
}

sql::TableHandle CatalogSnapshot::shared_table(std::optional<std::string_view> database, std::string_view name) const {
  const sql::TableHandle* found = lookup(database, name);
  return found ? *found : sql::TableHandle{};
}

std::optional<sql::IndexRef> CatalogSnapshot::find_index(std::optional<std::string_view> database,
                                                         std::string_view name) const {
  auto search = [&](const DatabaseCatalog& db) -> std::optional<sql::IndexRef> {
    for (const sql::TableHandle& table : db.tables) {
      if (!table) continue;
      for (const sql::IndexInfo& index : table->indexes) {
        // Both pointers lead into the TableInfo that the handle owns, so the reference is good
        // only while that table lives.
        if (sql::equals_ignoring_case(index.folded, name)) return sql::IndexRef{table.get(), &index};
      }
    }
    return std::nullopt;
  };
  if (database) {
    const auto index = database_index(*database);
    if (!index) return std::nullopt;
    return search(databases_[*index]);
  }
  // Follows the same order as tables do, but stops at the databases: indexes of eponymous tables
  // are not searched.
  for (std::uint64_t index : search_order()) {
    if (auto found = search(databases_[index])) return found;
  }
  return std::nullopt;
}

// Lists by database index, not in search order, so main's tables precede temp's. Eponymous tables
// are left out.
std::vector<const sql::TableInfo*> CatalogSnapshot::every_table() const {
  std::vector<const sql::TableInfo*> out;
  for (const DatabaseCatalog& db : databases_) {
    for (const sql::TableHandle& table : db.tables) {
      if (table) out.push_back(table.get());
    }
  }
  return out;
}

std::vector<const sql::TableInfo*> CatalogSnapshot::tables_of(std::uint64_t database) const {
  std::vector<const sql::TableInfo*> out;
  if (database >= databases_.size()) return out;
  for (const sql::TableHandle& table : databases_[database].tables) {
    if (table) out.push_back(table.get());
  }
  return out;
}

std::uint32_t CatalogSnapshot::schema_cookie(std::uint64_t database) const {
  // The cast drops the high half: a stored cookie of 4294967298 reads as 2.
  return database < databases_.size() ? static_cast<std::uint32_t>(databases_[database].schema_cookie) : 0;
}

}  // namespace qv
