/*
 * Works out, from schema information, which position each value takes in a tree's rows. The
 * tree-backed builders append a column spec and a class code together for each position and note
 * that position in column_map just before the append, so the three stay in step. type_of and
 * collation_code settle the storage of each table column, and width is read from the finished
 * column list, so it must be set after the last append. virtual_table builds no specs and counts
 * positions in width itself.
 */
#include "exec/catalog.h"

#include <algorithm>
#include <cctype>

namespace qv::exec::layout {
namespace {

// A storage type and the class code that goes into TreeLayout::classes. The two are picked
// together: Int64 has 0, Float64 1, Text 2, and Blob and Tagged both 3.
struct ColumnType {
  tree::PhysicalType type;
  std::uint8_t cls;
};

// The declared type is tested before the affinity, so a column declared exactly "any", in whatever
// case, is Tagged whichever affinity it carries.
ColumnType type_of(const ColumnInfo& column) {
  const std::string& t = column.declared_type;
  if (t.size() == 3 && std::tolower(t[0]) == 'a' && std::tolower(t[1]) == 'n' && std::tolower(t[2]) == 'y')
    return {tree::PhysicalType::Tagged, 3};
  switch (column.affinity) {
    case Affinity::Blob: return {tree::PhysicalType::Blob, 3};
    case Affinity::Text: return {tree::PhysicalType::Text, 2};
    case Affinity::Integer: return {tree::PhysicalType::Int64, 0};
    case Affinity::Real: return {tree::PhysicalType::Float64, 1};
    // Numeric is among the affinities that end here: its values may be integers, reals or others,
    // so no single class fits and each slot carries its own tag.
    default: return {tree::PhysicalType::Tagged, 3};
  }
}

tree::ColumnSpec spec(Collation collation, tree::PhysicalType type) {
  tree::ColumnSpec s;
  s.collation = collation;
  s.descending = 0;
  s.type = type;
  return s;
}

}  // namespace

// A name that from_name recognises still becomes Binary unless its tag is NoCase or RTrim, and so
// does an unknown one; callers have no failure to handle.
Collation collation_code(std::string_view name) {
  const std::optional<Collation> c = Collation::from_name(name);
  if (c && (c->tag() == Collation::NoCase || c->tag() == Collation::RTrim)) return *c;
  return Collation::Binary;
}

// With columns 0 and 2 used of a table of three, the rowid read and one function called, column 0
// maps to position 0 and column 2 to 1, column 1 stays unmapped, rowid is 2, functions_at is 3 and
// width is 4.
TreeLayout virtual_table(const sql::ColumnUse& use, std::size_t table_width) {
  TreeLayout layout;
  layout.column_map.resize(table_width);
  // The binary search needs use.columns in ascending order; a column it misses is left out of the
  // rows.
  for (std::size_t c = 0; c < table_width; ++c)
    if (use.every_column || std::ranges::binary_search(use.columns, static_cast<sql::ColumnNumber>(c)))
      layout.column_map[c] = layout.width++;
  if (use.rowid) layout.rowid = layout.width++;
  layout.functions_at = layout.width;
  for (const sql::ColumnUse::ModuleCall& call : use.functions) {
    // A repeated call shares the position of its first occurrence, which keeps functions[i] at
    // position functions_at + i.
    if (std::ranges::find(layout.functions, call) != layout.functions.end()) continue;
    layout.functions.push_back(call);
    ++layout.width;
  }
  layout.classes.assign(layout.width, 3);
  return layout;
}

// Position 0 belongs to the row id, so stored columns start at 1. For columns a, id (the alias)
// and b the map is 1, 0, 2 and the width is 3.
BuiltLayout rowid_table(const TableInfo& table) {
  BuiltLayout out;
  out.columns.push_back(spec(Collation::Binary, tree::PhysicalType::Int64));
  out.layout.classes.push_back(0);
  out.layout.column_map.resize(table.columns.size());
  for (std::size_t c = 0; c < table.columns.size(); ++c) {
    const ColumnInfo& column = table.columns[c];
    if (table.rowid_alias && *table.rowid_alias == c) {
      out.layout.column_map[c] = 0;
      continue;
    }
    // A column that is not stored keeps an empty map slot, which tells readers that the tree does
    // not hold it.
    if (!column.is_stored()) continue;
    const ColumnType t = type_of(column);
    out.layout.column_map[c] = out.columns.size();
    out.columns.push_back(spec(collation_code(column.collation), t.type));
    out.layout.classes.push_back(t.cls);
  }
  out.layout.key_columns = 1;
  out.layout.identity = {0};
  out.layout.rowid = 0;
  out.layout.plain_order = {0};
  out.layout.width = out.columns.size();
  out.layout.tree_id = table.root;
  return out;
}

// The tree follows primary-key order, not table order. For columns a, b, c with PRIMARY KEY (c, a)
// the tree holds c, a, b, so column_map is 1, 2, 0.
Result<BuiltLayout> without_rowid(const TableInfo& table) {
  std::vector<std::size_t> key;
  for (std::size_t c = 0; c < table.columns.size(); ++c)
    if (table.columns[c].primary_key_position) key.push_back(c);
  if (key.empty())
    return fail(DbError::detailed(code::kMisuse, "a WITHOUT ROWID table with no primary key cannot be keyed"));
  // The key columns were gathered in table order; sorting by key position puts the leading key
  // column first.
  std::ranges::sort(key, {}, [&](std::size_t c) { return *table.columns[c].primary_key_position; });
  const IndexInfo* pk = nullptr;
  for (const IndexInfo& index : table.indexes)
    if (index.origin == IndexOrigin::PrimaryKey) pk = &index;
  BuiltLayout out;
  out.layout.column_map.resize(table.columns.size());
  bool plain = true;
  for (std::size_t i = 0; i < key.size(); ++i) {
    const ColumnInfo& column = table.columns[key[i]];
    // The primary-key index may give a key column another collation than the column itself has.
    // Its entry i is matched with key column i, so this must come after the sort.
    const Collation collation = pk && pk->columns.size() > i ? collation_code(pk->columns[i].collation)
                                                              : collation_code(column.collation);
    plain = plain && collation == Collation::Binary;
    const ColumnType t = type_of(column);
    out.layout.column_map[key[i]] = out.columns.size();
    out.columns.push_back(spec(collation, t.type));
    // An integer-affinity key still holds text, reals and blobs.
    if (t.type == tree::PhysicalType::Int64) out.columns.back().flags |= tree::column_flag::kAnyClassKey;
    out.layout.classes.push_back(t.cls);
  }
  for (std::size_t c = 0; c < table.columns.size(); ++c) {
    const ColumnInfo& column = table.columns[c];
    if (column.primary_key_position || !column.is_stored()) continue;
    const ColumnType t = type_of(column);
    out.layout.column_map[c] = out.columns.size();
    out.columns.push_back(spec(collation_code(column.collation), t.type));
    out.layout.classes.push_back(t.cls);
  }
  out.layout.key_columns = key.size();
  for (std::size_t i = 0; i < key.size(); ++i) out.layout.identity.push_back(i);
  // One key column that is not Binary leaves plain_order empty, since plain comparison would then
  // disagree with the order of the tree.
  if (plain) out.layout.plain_order = out.layout.identity;
  out.layout.width = out.columns.size();
  out.layout.tree_id = table.root;
  return out;
}

// For a rowid table (id alias, x, y) and an index on y, the entry is y then the row id: y maps to
// 0, id to 1, key_columns is 1, identity is {1} and width is 2.
BuiltLayout index_layout(const TableInfo& table, const std::vector<sql::IndexColumnInfo>& columns,
                         std::uint64_t tree_id) {
  std::vector<std::size_t> identity;
  if (table.without_rowid) {
    for (std::size_t c = 0; c < table.columns.size(); ++c)
      if (table.columns[c].primary_key_position) identity.push_back(c);
    std::ranges::sort(identity, {}, [&](std::size_t c) { return *table.columns[c].primary_key_position; });
  }
  BuiltLayout out;
  out.layout.column_map.resize(table.columns.size());
  bool plain = true;
  for (const sql::IndexColumnInfo& key : columns) {
    tree::ColumnSpec spec_of;
    spec_of.descending = key.descending ? 1 : 0;
    std::uint8_t cls = 3;
    if (!key.column) {
      spec_of.collation = Collation::Binary;
      spec_of.type = tree::PhysicalType::Tagged;
    } else {
      const std::size_t c = *key.column;
      const bool in_table = c < table.columns.size();
      // Only a key that is the bare column is entered in the map; otherwise a read of the column
      // would get the value of an expression over it.
      const bool plain_column = in_table && !key.expr_sql;
      const ColumnType t = plain_column ? type_of(table.columns[c]) : ColumnType{tree::PhysicalType::Tagged, 3};
      spec_of.type = t.type;
      cls = t.cls;
      // The collation named in the index wins, then the one of the table column, then Binary.
      spec_of.collation = !key.collation.empty() ? collation_code(key.collation)
                          : in_table            ? collation_code(table.columns[c].collation)
                                                : Collation(Collation::Binary);
      if (plain_column) out.layout.column_map[c] = out.columns.size();
      plain = plain && !key.descending && spec_of.collation == Collation::Binary && !key.expr_sql;
    }
    out.columns.push_back(spec_of);
    out.layout.classes.push_back(cls);
  }
  const std::size_t n = columns.size();
  if (identity.empty()) {
    if (table.rowid_alias) out.layout.column_map[*table.rowid_alias] = out.columns.size();
    out.columns.push_back(spec(Collation::Binary, tree::PhysicalType::Int64));
    out.layout.classes.push_back(0);
  } else {
    for (std::size_t c : identity) {
      const ColumnType t = type_of(table.columns[c]);
      const Collation collation = collation_code(table.columns[c].collation);
      plain = plain && collation == Collation::Binary;
      // A primary-key column that is also an index key keeps its key position in the map, though
      // its value is stored again in the tail. With key a and an index on (a, b) the entry is a,
      // b, a, where a maps to 0 and identity is {2}.
      if (!out.layout.column_map[c]) out.layout.column_map[c] = out.columns.size();
      out.columns.push_back(spec(collation, t.type));
      out.layout.classes.push_back(t.cls);
    }
  }
  out.layout.index = true;
  out.layout.key_columns = n;
  out.layout.ends_with_rowid = identity.empty();
  if (identity.empty()) out.layout.rowid = n;
  // The identity is the tail after the n index keys: the row id alone, or the primary-key columns
  // in key order.
  for (std::size_t p = n; p < out.columns.size(); ++p) out.layout.identity.push_back(p);
  out.layout.width = out.columns.size();
  out.layout.tree_id = tree_id;
  if (plain)
    for (std::size_t p = 0; p < out.layout.width; ++p) out.layout.plain_order.push_back(p);
  return out;
}

Result<BuiltLayout> of_table(const TableInfo& table) {
  if (table.without_rowid) return without_rowid(table);
  return rowid_table(table);
}

}  // namespace qv::exec::layout
