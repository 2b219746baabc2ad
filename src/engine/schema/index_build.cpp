#include "engine/schema/index_build.h"

#include <algorithm>

#include "base/error.h"
#include "engine/errors.h"
#include "engine/layouts.h"
#include "engine/statements.h"
#include "engine/wal_log.h"
#include "sql/bound/bound_write.h"

namespace qv::engine::schema {
namespace {

// A WITHOUT ROWID table's primary-key columns in key order; empty for a rowid table.
std::vector<std::size_t> primary_key_columns(const sql::TableInfo& table) {
  std::vector<std::size_t> key;
  if (!table.without_rowid) return key;
  for (std::size_t c = 0; c < table.columns.size(); ++c)
    if (table.columns[c].primary_key_position) key.push_back(c);
  std::ranges::sort(key, {}, [&](std::size_t c) { return *table.columns[c].primary_key_position; });
  return key;
}

// The tree positions of the index's keys then the row's identity, as the
// table tree stores them; none when a key is not a stored column.
std::optional<std::vector<std::uint64_t>> stored_positions(const exec::TreeLayout& layout, const sql::TableInfo& table,
                                                           const sql::IndexInfo& index) {
  std::vector<std::uint64_t> positions;
  auto stored = [&](std::size_t column) -> std::optional<std::uint64_t> {
    if (column >= layout.column_map.size()) return std::nullopt;
    return layout.column_map[column];
  };
  for (const sql::IndexColumnInfo& key : index.columns) {
    const std::optional<sql::ColumnNumber> column = key.plain_column();
    if (!column) return std::nullopt;
    const std::optional<std::uint64_t> at = stored(*column);
    if (!at) return std::nullopt;
    positions.push_back(*at);
  }
  const std::vector<std::size_t> primary = primary_key_columns(table);
  if (primary.empty()) {
    if (!layout.rowid) return std::nullopt;
    positions.push_back(*layout.rowid);
  }
  for (std::size_t c : primary) {
    const std::optional<std::uint64_t> at = stored(c);
    if (!at) return std::nullopt;
    positions.push_back(*at);
  }
  return positions;
}

std::string quoted(std::string_view name) { return sql::catalog_view::quoted_name(name); }

// A name for the row id that no column of the table takes.
std::optional<std::string> rowid_term(const sql::TableInfo& table) {
  for (const char* name : {"rowid", "_rowid_", "oid"}) {
    const bool taken = std::ranges::any_of(
        table.columns, [&](const sql::ColumnInfo& c) { return sql::equals_ignoring_case(c.name, name); });
    if (!taken) return std::string(name);
  }
  return std::nullopt;
}

std::size_t width_of(const sql::TableInfo& table, const sql::IndexInfo& index) {
  const std::size_t identity = table.without_rowid ? primary_key_columns(table).size() : 1;
  return index.columns.size() + identity;
}

}  // namespace

bool leaf_path_serves(DatabaseState& db, const sql::TableInfo& table, const sql::IndexInfo& index) {
  if (index.partial_sql) return false;
  const std::shared_ptr<const exec::TreeLayout> layout = db.layout(table.root);
  return layout && db.open_tree(table.root) && stored_positions(*layout, table, index).has_value();
}

Result<IndexEntries> query_index_entries(const SchemaTarget& target, const sql::TableInfo& table,
                                         const sql::IndexInfo& index) {
  std::string terms;
  auto add = [&](const std::string& term) {
    if (!terms.empty()) terms += ", ";
    terms += term;
  };
  for (const sql::IndexColumnInfo& key : index.columns) {
    if (std::optional<std::string> computed = key.computed_text(table)) {
      add(*computed);
      continue;
    }
    if (!key.column) return fail(misuse_error("an index key that is neither"));
    if (*key.column >= table.columns.size()) return fail(misuse_error("an index on a column the table has not got"));
    add(quoted(table.columns[*key.column].name));
  }
  const std::vector<std::size_t> primary = primary_key_columns(table);
  if (primary.empty()) {
    const std::optional<std::string> rowid = rowid_term(table);
    if (!rowid) return fail(misuse_error("an index on a table whose row id no name reaches"));
    add(*rowid);
  }
  for (std::size_t c : primary) add(quoted(table.columns[c].name));
  std::string text = "SELECT " + terms + " FROM " + target.qualified(table.name);
  if (index.partial_sql) text += " WHERE (" + *index.partial_sql + ")";
  QV_TRY(Outcome selected, statements::run_internal_sql(target.connection, text));
  IndexEntries entries(width_of(table, index), selected.rows.size());
  for (const tree::OwnedRow& row : selected.rows) entries.add_owned(row);
  return entries;
}

Result<IndexEntries> collect_index_entries(const SchemaTarget& target, const sql::TableInfo& table,
                                           const sql::IndexInfo& index) {
  DatabaseState& db = target.owner;
  if (!leaf_path_serves(db, table, index)) return query_index_entries(target, table, index);
  const std::shared_ptr<const exec::TreeLayout> layout = db.layout(table.root);
  tree::PagedTree* rows = db.open_tree(table.root);
  const std::vector<std::uint64_t> positions = *stored_positions(*layout, table, index);
  IndexEntries entries(positions.size(), rows->row_count());
  const std::vector<std::size_t> columns(positions.begin(), positions.end());
  QV_TRY_VOID(rows->visit_leaves(db.database().pool(), [&](const tree::LeafRef& leaf) -> Result<bool> {
    QV_TRY_VOID(leaf.visit_live(columns, [&](std::span<const tree::Datum> row) -> Result<void> {
      entries.add(row);
      return {};
    }));
    return true;
  }));
  return entries;
}

std::uint64_t nanoseconds_since(std::chrono::steady_clock::time_point start) {
  const auto spent = std::chrono::steady_clock::now() - start;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(spent).count());
}

Result<BuiltTree> build_index_tree(const SchemaTarget& target, const sql::TableInfo& table,
                                   const sql::IndexInfo& index) {
  DatabaseState& db = target.owner;
  BuiltTree out;
  const exec::BuiltLayout built = layouts::of_index(table, index);
  const std::size_t width = built.layout.width;
  auto start = std::chrono::steady_clock::now();
  QV_TRY(IndexEntries entries, collect_index_entries(target, table, index));
  if (entries.width() != width) return fail(internal_error("an index's entries do not fit its layout"));
  out.scan = nanoseconds_since(start);
  pool::Database& file = db.database();
  // A handle of the tree's key order, to order the entries as the tree will.
  start = std::chrono::steady_clock::now();
  const tree::PagedTree shape = tree::PagedTree::attach(file.pool(), index.root, 0, built.columns, width, 0, 0);
  const std::vector<std::uint32_t> order = entries.sorted_order(shape, width);
  out.sort = nanoseconds_since(start);
  if (index.unique) {
    start = std::chrono::steady_clock::now();
    if (entries.first_collision(shape, order, index.columns.size()))
      return fail(DbError::with_text(code::kConstraintUnique, sql::dml::unique_message(table, index)));
    out.unique = nanoseconds_since(start);
  }
  start = std::chrono::steady_clock::now();
  QV_TRY(txn::Transaction * txn, db.writing());
  WalLog log(*txn);
  const OrderedEntries rows(entries, order);
  out.flatten = nanoseconds_since(start);
  start = std::chrono::steady_clock::now();
  QV_TRY(tree::PagedTree tree,
         tree::PagedTree::bulk_build_rows(file, &log, index.root, built.columns, width, rows));
  out.pack = nanoseconds_since(start);
  out.root = tree.root();
  out.first_leaf = tree.cached_shape() ? tree.cached_shape()->leftmost : tree.root();
  out.leaf_count = tree.leaf_count();
  out.row_count = tree.row_count();
  return out;
}

}  // namespace qv::engine::schema
