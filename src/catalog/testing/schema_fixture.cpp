/*
 * Turns CREATE texts into a catalog snapshot in two passes. place parses a text to find its
 * entry's kind, names, root page and database, and catalog_from_sql then hands each database's
 * entries to tables_from_catalog, which builds the tables. One root counter runs through both
 * passes, so no two objects are given the same page. A bad text is reported with ADD_FAILURE,
 * which does not stop the test, so the caller still gets a snapshot holding both databases.
 */
#include "catalog/testing/schema_fixture.h"

#include <gtest/gtest.h>

#include "base/limits.h"
#include "catalog/catalog_tables.h"
#include "catalog/load.h"
#include "sql/parser.h"

namespace qv::testing {
namespace {

struct Placed {
  paged::SchemaEntry entry;
  std::uint64_t database = 0;
};

std::optional<Placed> place(const std::string& sql, std::uint64_t& next_root) {
  auto parsed = sql::parser::parse_next_statement(sql, 0, Limits());
  if (!parsed) {
    ADD_FAILURE() << sql << ": " << parsed.error().message();
    return std::nullopt;
  }
  const sql::Ast& ast = parsed->ast;
  const sql::ParsedStatement& statement = parsed->statement;
  Placed out;
  out.entry.sql = sql;
  auto text = [&](sql::NameId id) { return std::string(ast.text(id)); };
  if (const auto* table = statement.as<sql::ParsedStatement::CreateTable>()) {
    out.entry.kind = paged::SchemaKind::Table;
    out.entry.name = out.entry.table_name = text(table->name);
    out.entry.root = next_root++;
    out.database = table->temporary ? 1 : 0;
  } else if (const auto* vtab = statement.as<sql::ParsedStatement::CreateVirtualTable>()) {
    // A virtual table takes no number from next_root.
    out.entry.kind = paged::SchemaKind::Table;
    out.entry.name = out.entry.table_name = text(vtab->name);
  } else if (const auto* index = statement.as<sql::ParsedStatement::CreateIndex>()) {
    out.entry.kind = paged::SchemaKind::Index;
    out.entry.name = text(index->name);
    out.entry.table_name = text(index->table);
    out.entry.root = next_root++;
    // CREATE INDEX has no TEMP keyword, so the qualifier decides: temp.i goes to database 1, while
    // a plain i goes to main, where the loader then looks for its table, even if that table is
    // temporary.
    out.database = index->database && sql::fold_name(ast.text(*index->database)) == "temp" ? 1 : 0;
  } else if (const auto* view = statement.as<sql::ParsedStatement::CreateView>()) {
    out.entry.kind = paged::SchemaKind::View;
    out.entry.name = out.entry.table_name = text(view->name);
    out.database = view->temporary ? 1 : 0;
  } else if (const auto* trigger = statement.as<sql::ParsedStatement::CreateTrigger>()) {
    out.entry.kind = paged::SchemaKind::Trigger;
    out.entry.name = text(trigger->name);
    out.entry.table_name = text(trigger->table);
    out.database = trigger->temporary ? 1 : 0;
  } else {
    ADD_FAILURE() << sql << ": not a CREATE statement";
    return std::nullopt;
  }
  return out;
}

}  // namespace

CatalogSnapshot catalog_from_sql(const std::vector<std::string>& creates) {
  std::uint64_t next_root = 2;
  std::vector<paged::SchemaEntry> entries[2];
  for (const std::string& sql : creates) {
    if (auto placed = place(sql, next_root)) entries[placed->database].push_back(std::move(placed->entry));
  }
  std::vector<DatabaseCatalog> databases;
  const char* names[2] = {"main", "temp"};
  for (std::uint64_t d = 0; d < 2; ++d) {
    DatabaseCatalog database;
    database.name = names[d];
    database.schema_cookie = 1;
    auto tables = paged::tables_from_catalog(entries[d], d);
    if (!tables) {
      ADD_FAILURE() << "catalog does not load: " << tables.error().to_string() << " (" << tables.error().detail()
                    << ")";
    } else {
      for (auto& table : *tables) {
        for (auto& index : table.indexes) {
          // An automatic index has no CREATE text and so no entry to give it a root. With written
          // objects on pages 2 and 3, the first such index gets 4. This must happen before the
          // table is moved behind its const pointer.
          if (index.root == 0 && table.kind == sql::TableKind::Table) index.root = static_cast<std::uint32_t>(next_root++);
        }
        database.tables.push_back(std::make_shared<const sql::TableInfo>(std::move(table)));
      }
    }
    // This stands outside the else, so the aliases are present even when the entries failed to
    // load.
    for (auto& alias : load::schema_table_aliases(d)) {
      database.tables.push_back(std::make_shared<const sql::TableInfo>(std::move(alias)));
    }
    databases.push_back(std::move(database));
  }
  return CatalogSnapshot(std::move(databases), {}, 1);
}

}  // namespace qv::testing
