// Tables rebuilt from their CREATE text against what SQLite reports for the
// same text: PRAGMA table_info (type, NOT NULL, default, primary-key
// position), PRAGMA index_list (automatic index names, uniqueness, origin),
// PRAGMA index_xinfo (key columns, order, collation), and the rowid alias
// (a rowid table whose primary key has no index of its own).
//
// Deliberate differences (cases kept out of the table below):
// - The key of a column-level PRIMARY KEY DESC in a rowid table, and every
//   key of a WITHOUT ROWID table's primary key, is kept ascending here
//   (SQLite reports desc 1): the order of our own trees is our choice, and
//   the DESC written stays visible as declared_descending.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/testing/sqlite_oracle.h"
#include "catalog/load.h"

namespace qv {
namespace {

using Oracle = oracle::Database;

std::string origin_text(sql::IndexOrigin origin) {
  switch (origin) {
    case sql::IndexOrigin::Created: return "c";
    case sql::IndexOrigin::Unique: return "u";
    case sql::IndexOrigin::PrimaryKey: return "pk";
    case sql::IndexOrigin::Module: return "m";
  }
  return "?";
}

std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// One line per column and per index, in SQLite's terms.
std::vector<std::string> ours(const std::string& create, const std::vector<std::string>& indexes) {
  auto table = load::table_from_create_sql(create, 0, 2);
  EXPECT_TRUE(table.has_value()) << (table ? "" : table.error().to_string());
  if (!table) return {};
  std::vector<std::string> out;
  for (const auto& c : table->columns) {
    out.push_back("col " + c.name + " type=" + c.declared_type + " notnull=" + (c.not_null ? "1" : "0") +
                  " dflt=" + c.default_sql.value_or("NULL") +
                  " pk=" + std::to_string(c.primary_key_position.value_or(0)));
  }
  out.push_back(std::string("alias=") + (table->rowid_alias ? table->columns[*table->rowid_alias].name : "none"));
  std::vector<sql::IndexInfo> all = table->indexes;
  for (const std::string& index_sql : indexes) {
    auto index = load::index_from_create_sql(index_sql, *table, 5);
    EXPECT_TRUE(index.has_value()) << index_sql;
    if (index) all.push_back(std::move(*index));
  }
  if (table->without_rowid) {
    // SQLite lists the key's remaining columns too; ours holds the key.
    for (auto& index : all) {
      if (index.root == table->root && index.origin == sql::IndexOrigin::PrimaryKey) index.columns.resize(table->primary_key().size());
    }
  }
  std::sort(all.begin(), all.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  for (const auto& index : all) {
    std::string line = "index " + index.name + " unique=" + (index.unique ? "1" : "0") + " origin=" +
                       origin_text(index.origin) + " partial=" + (index.partial_sql ? "1" : "0") + " keys=";
    for (const auto& key : index.columns) {
      line += "(" + std::to_string(key.column ? static_cast<int>(*key.column) : -2) + " " + (key.descending ? "1" : "0") +
              " " + upper(key.collation.empty() ? "binary" : key.collation) + ")";
    }
    out.push_back(line);
  }
  return out;
}

std::vector<std::string> theirs(Oracle& oracle, const std::string& create, const std::vector<std::string>& indexes) {
  std::vector<std::string> out;
  EXPECT_EQ(oracle.execute(create).message, "");
  for (const std::string& index : indexes) EXPECT_EQ(oracle.execute(index).message, "");
  const std::string name = *oracle.text_rows("SELECT name FROM sqlite_schema WHERE type = 'table' AND name NOT LIKE 'sqlite%' ORDER BY rowid DESC LIMIT 1")[0][0];
  bool any_pk = false;
  for (auto& row : oracle.text_rows("SELECT name, type, \"notnull\", dflt_value, pk FROM pragma_table_xinfo('" + name + "')")) {
    any_pk = any_pk || *row[4] != "0";
    out.push_back("col " + *row[0] + " type=" + *row[1] + " notnull=" + *row[2] + " dflt=" + row[3].value_or("NULL") +
                  " pk=" + *row[4]);
  }
  const bool without_rowid = oracle.text_rows("SELECT wr FROM pragma_table_list('" + name + "')")[0][0] == "1";
  const bool pk_index = !oracle.text_rows("SELECT 1 FROM pragma_index_list('" + name + "') WHERE origin = 'pk'").empty();
  std::string alias = "none";
  if (!without_rowid && any_pk && !pk_index) {
    alias = *oracle.text_rows("SELECT name FROM pragma_table_info('" + name + "') WHERE pk = 1")[0][0];
  }
  out.push_back("alias=" + alias);
  for (auto& index : oracle.text_rows("SELECT name, \"unique\", origin, partial FROM pragma_index_list('" + name + "') ORDER BY name")) {
    std::string line = "index " + *index[0] + " unique=" + *index[1] + " origin=" + *index[2] + " partial=" + *index[3] + " keys=";
    for (auto& key : oracle.text_rows("SELECT cid, \"desc\", coll FROM pragma_index_xinfo('" + *index[0] + "') WHERE key = 1")) {
      line += "(" + *key[0] + " " + *key[1] + " " + upper(*key[2]) + ")";
    }
    out.push_back(line);
  }
  return out;
}

TEST(LoadDifferential, TablesMatchWhatSqliteReports) {
  struct Case {
    const char* create;
    std::vector<std::string> indexes;
  };
  const Case cases[] = {
      {"CREATE TABLE t(id INTEGER PRIMARY KEY, b TEXT DEFAULT 'x', c NOT NULL DEFAULT (1 + 2))", {}},
      {"CREATE TABLE t(id INT PRIMARY KEY, b)", {}},
      {"CREATE TABLE t(id integer PRIMARY KEY AUTOINCREMENT)", {}},
      {"CREATE TABLE t(b, id INTEGER, PRIMARY KEY(id DESC))", {}},
      {"CREATE TABLE t(b, id INTEGER, PRIMARY KEY(id COLLATE nocase))", {}},
      {"CREATE TABLE t(a, b, PRIMARY KEY(a, b))", {}},
      {"CREATE TABLE t(a INTEGER, b, PRIMARY KEY(b, a))", {}},
      {"CREATE TABLE t(id \"INTEGER\" PRIMARY KEY)", {}},
      {"CREATE TABLE t(id INTEGER(8) PRIMARY KEY)", {}},
      {"CREATE TABLE t(id UNSIGNED INTEGER PRIMARY KEY)", {}},
      {"CREATE TABLE Mixed(a UNIQUE, b TEXT COLLATE NOCASE UNIQUE, UNIQUE(b, a DESC))", {}},
      {"CREATE TABLE t(a UNIQUE ON CONFLICT REPLACE, b PRIMARY KEY)", {}},
      {"CREATE TABLE t(id INTEGER PRIMARY KEY UNIQUE)", {}},
      {"CREATE TABLE t(a, b DESC, PRIMARY KEY(b COLLATE rtrim, a)) WITHOUT ROWID", {}},
      {"CREATE TABLE t(a INT PRIMARY KEY, b) WITHOUT ROWID", {}},
      {"CREATE TABLE t(a ANY, b INTEGER PRIMARY KEY, c TEXT) STRICT", {}},
      {"CREATE TABLE t(a TEXT PRIMARY KEY, c TEXT) STRICT", {}},
      // Constraints over the key of an earlier one share its index.
      {"CREATE TABLE t(a UNIQUE, b, UNIQUE(a), PRIMARY KEY(b), UNIQUE(b), UNIQUE(a COLLATE nocase))", {}},
      {"CREATE TABLE t(a, b, UNIQUE(a, b), PRIMARY KEY(a, b), UNIQUE(b, a)) WITHOUT ROWID", {}},
      {"CREATE TABLE t(a VARCHAR ( 10 ), b DOUBLE PRECISION, c, d AS (c * 2), e GENERATED ALWAYS AS (c) STORED)",
       {"CREATE INDEX i1 ON t(a COLLATE nocase, b DESC)", "CREATE UNIQUE INDEX i2 ON t(lower(a), c) WHERE c > 0",
        "CREATE INDEX i3 ON t(d, e)"}},
      {"CREATE TABLE t(a INT GENERATED ALWAYS AS (1), b GENERATED  ALWAYS AS (2) VIRTUAL, c always)", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.create);
    Oracle oracle;
    EXPECT_EQ(ours(c.create, c.indexes), theirs(oracle, c.create, c.indexes));
  }
}

}  // namespace
}  // namespace qv
