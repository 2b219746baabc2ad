/*
 * Wraps the exec layout builders so that key columns carry the collations the schema names. Names
 * are first gathered in key order, then either written into a built layout or checked as
 * acceptable for a key. Both paths use the same gathering functions, so names and key positions
 * line up.
 */
#include "engine/layouts.h"

#include <algorithm>

#include "tree/key.h"

namespace qv::engine::layouts {
namespace {

// The collation names of a layout's key columns, in key order.
std::vector<std::string> index_key_names(const sql::TableInfo& table, const std::vector<sql::IndexColumnInfo>& keys) {
  std::vector<std::string> names;
  for (const sql::IndexColumnInfo& key : keys) {
    // A collation on the key itself wins over the column's own. An expression key without one gets
    // an empty name, which keeps later names at their positions and reads as BINARY.
    if (!key.collation.empty()) names.push_back(key.collation);
    else if (key.column && !key.expr_sql && *key.column < table.columns.size())
      names.push_back(table.columns[*key.column].collation);
    else names.emplace_back();
  }
  return names;
}

std::vector<std::string> primary_key_names(const sql::TableInfo& table) {
  // The primary key's index is preferred, since its columns can carry their own collations.
  for (const sql::IndexInfo& index : table.indexes)
    if (index.origin == sql::IndexOrigin::PrimaryKey) return index_key_names(table, index.columns);
  std::vector<std::size_t> key;
  for (std::size_t c = 0; c < table.columns.size(); ++c)
    if (table.columns[c].primary_key_position) key.push_back(c);
  // Key order can differ from declared order: for columns a, b with PRIMARY KEY (b, a), this gives
  // b, then a.
  std::ranges::sort(key, {}, [&](std::size_t c) { return *table.columns[c].primary_key_position; });
  std::vector<std::string> names;
  for (std::size_t c : key) names.push_back(table.columns[c].collation);
  return names;
}

// Gives the leading key columns the collations their names stand for; a
// layout keyed by anything but BINARY is no longer in plain order.
void apply_key_collations(exec::BuiltLayout& built, const std::vector<std::string>& names) {
  // Columns past the last name keep the collation they were built with.
  for (std::size_t i = 0; i < names.size() && i < built.columns.size(); ++i) {
    const Collation real = named_collation(names[i]);
    if (built.columns[i].collation == real) continue;
    built.columns[i].collation = real;
    if (real != Collation::Binary) built.layout.plain_order.clear();
  }
}

Result<void> check_names(const std::vector<std::string>& names, std::span<const sql::RegisteredCollation> registered) {
  // Stops at the first refused column; the check gets the key position too.
  for (std::size_t i = 0; i < names.size(); ++i)
    QV_TRY_VOID(tree::key::check_key_collation(i, named_collation(names[i], registered)));
  return {};
}

}  // namespace

Collation named_collation(std::string_view name, std::span<const sql::RegisteredCollation> registered) {
  if (name.empty()) return Collation::Binary;
  // Registered collations are searched first, so one can take over a built-in name; a name found
  // nowhere falls back to BINARY.
  for (const sql::RegisteredCollation& c : registered)
    if (sql::equals_ignoring_case(c.name, name)) return c.collation;
  return Collation::from_name(name).value_or(Collation::Binary);
}

Result<exec::BuiltLayout> of_table(const sql::TableInfo& table) {
  QV_TRY(exec::BuiltLayout built, exec::layout::of_table(table));
  // Only a WITHOUT ROWID table is keyed by its primary key columns.
  if (table.without_rowid) apply_key_collations(built, primary_key_names(table));
  return built;
}

exec::BuiltLayout of_index(const sql::TableInfo& table, const sql::IndexInfo& index) {
  exec::BuiltLayout built = exec::layout::index_layout(table, index.columns, index.root);
  apply_key_collations(built, index_key_names(table, index.columns));
  return built;
}

Result<void> check_key_collations(const sql::TableInfo& table, std::span<const sql::RegisteredCollation> registered) {
  if (table.without_rowid) QV_TRY_VOID(check_names(primary_key_names(table), registered));
  for (const sql::IndexInfo& index : table.indexes)
    QV_TRY_VOID(check_names(index_key_names(table, index.columns), registered));
  return {};
}

}  // namespace qv::engine::layouts
