/*
 * Builds catalog fixtures in memory from small functions that take a TableInfo by value, change it
 * and return it. Calls therefore nest from the inside out: the table first, then its keys and
 * indexes, then with_table on the catalog. Column numbers are zero-based positions in the table's
 * column list.
 */
#include "sql/testing/static_catalog.h"

namespace qv::sql::testing {

ColumnInfo column(std::string_view name, std::string_view declared_type) {
  return ColumnInfo::named(name, declared_type);
}

TableInfo table(std::string_view name, std::vector<ColumnInfo> columns, std::uint64_t database) {
  TableInfo info;
  info.name = std::string(name);
  info.folded = fold_name(name);
  info.database = database;
  // Every table made here gets this same root, and every index gets 3, so a root does not identify
  // a fixture.
  info.root = 2;
  info.columns = std::move(columns);
  info.create_sql = "CREATE TABLE " + catalog_view::quoted_name(name) + "(...)";
  return info;
}

TableInfo with_rowid_alias(TableInfo info, ColumnNumber column) {
  info.rowid_alias = column;
  info.columns.at(column).primary_key_position = 1;
  return info;
}

// Positions count from 1 in the order of key, not of the table: {2, 0} gives column 2 position 1
// and column 0 position 2. A number past the last column makes at() throw.
TableInfo with_primary_key(TableInfo info, std::vector<ColumnNumber> key) {
  for (std::size_t i = 0; i < key.size(); ++i) {
    info.columns.at(key[i]).primary_key_position = static_cast<std::uint16_t>(i + 1);
  }
  return info;
}

TableInfo with_index(TableInfo info, std::string_view name, std::vector<ColumnNumber> columns, bool unique) {
  IndexInfo index;
  index.name = std::string(name);
  index.folded = fold_name(name);
  index.root = 3;
  index.unique = unique;
  for (ColumnNumber c : columns) index.columns.push_back(IndexColumnInfo{c, std::nullopt, {}, false, false});
  info.indexes.push_back(std::move(index));
  return info;
}

// "both" is added twice, the second time in database 1 with a different column, so the column
// found shows which table a name resolved to. "rc" has an ordinary column called rowid, which
// takes the built-in name.
StaticCatalog fixture_catalog() {
  auto y = column("y", "TEXT");
  y.collation = "NOCASE";
  auto q = column("q");
  q.generated = true;
  q.generated_sql = "p * 2";
  auto wr = with_primary_key(table("wr", {column("k", "TEXT"), column("v")}), {0});
  wr.without_rowid = true;
  return StaticCatalog::empty()
      .with_database("temp")
      .with_table(with_index(with_rowid_alias(table("t1", {column("a", "INTEGER"), column("b", "TEXT"),
                                                           column("c", "REAL")}),
                                              0),
                             "t1_b", {1}))
      .with_table(table("t2", {column("x", "INT"), std::move(y), column("z")}))
      .with_table(table("both", {column("m")}))
      .with_table(table("both", {column("n")}, 1))
      .with_table(std::move(wr))
      .with_table(with_rowid_alias(table("vec", {column("id", "INTEGER"), column("e", "VECTOR(3)")}), 0))
      .with_table(table("g", {column("p", "INT"), std::move(q)}))
      .with_table(table("rc", {column("rowid", "TEXT"), column("d")}));
}

}  // namespace qv::sql::testing
