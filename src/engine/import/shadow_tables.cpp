/*
 * Collects from a catalog's virtual tables the names that is_shadow later tests: a built-in module
 * that can list its shadow tables gives exact names, and any other virtual table is kept by name
 * for a prefix match.
 */
#include "engine/import/shadow_tables.h"

#include <algorithm>

#include "base/ascii.h"
#include "catalog/sqlite_catalog.h"
#include "engine/vtab/modules.h"

namespace qv::engine::import {

namespace {

std::string lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ascii::lower(c);
  return out;
}

}  // namespace

bool VirtualTables::is_shadow(std::string_view name) const {
  if (shadows.contains(lower_ascii(name))) return true;
  // At least one character must follow the underscore: beside a virtual table docs, docs_data
  // matches, while docs_ and docs do not.
  return std::ranges::any_of(unknown_modules, [&](const std::string& table) {
    return name.size() > table.size() + 1 && name.starts_with(table) && name[table.size()] == '_';
  });
}

VirtualTables virtual_tables_of(const DatabaseCatalog& catalog) {
  const registry::Registry registry = vtab::builtin_registry();
  VirtualTables out;
  for (const sql::TableHandle& table : catalog.tables) {
    if (table->kind != sql::TableKind::Virtual) continue;
    std::shared_ptr<const ::qv::vtab::Module> module = table->module ? registry.module(table->module->folded) : nullptr;
    if (module) {
      sql::vtab::ModuleArguments arguments;
      arguments.module = table->module->name;
      arguments.database = "main";
      arguments.table = table->name;
      arguments.arguments = table->module->arguments;
      // When the module cannot list its tables, control falls through to unknown_modules, so they
      // are still matched by prefix.
      if (auto specs = module->shadow_tables(arguments)) {
        for (const ::qv::vtab::ShadowTableSpec& spec : *specs) {
          // Folded on insertion because is_shadow looks up the folded name; a spec without a
          // prefix takes the virtual table's own name.
          out.shadows.insert(lower_ascii(spec.prefix.value_or(table->name) + "_" + spec.suffix));
        }
        continue;
      }
    }
    out.unknown_modules.push_back(table->name);
  }
  return out;
}

Result<VirtualTables> virtual_tables_of(sqlite::SqliteFile& file) {
  QV_TRY(DatabaseCatalog catalog, load::load_database_catalog(file.pager(), "main", 0));
  return virtual_tables_of(catalog);
}

}  // namespace qv::engine::import
