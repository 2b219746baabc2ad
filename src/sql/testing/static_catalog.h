#pragma once
// Small builders of schema descriptions for tests, and the fixed schema that
// binding tests resolve names against:
//
//   main.t1(a INTEGER PRIMARY KEY, b TEXT, c REAL)       index t1_b on t1(b)
//   main.t2(x INT, y TEXT COLLATE NOCASE, z)
//   main.both(m)                temp.both(n)             (temp wins unqualified)
//   main.wr(k TEXT, v, PRIMARY KEY(k)) WITHOUT ROWID
//   main.vec(id INTEGER PRIMARY KEY, e VECTOR(3))
//   main.g(p INT, q AS (p * 2))  (q virtual generated)
//   main.rc(rowid TEXT, d)      (a column that takes the name rowid)

#include <string_view>
#include <utility>
#include <vector>

#include "sql/bound/catalog_view.h"

namespace qv::sql::testing {

// A column with the declared type (affinity from it).
ColumnInfo column(std::string_view name, std::string_view declared_type = {});
// A rowid table of database `database` with the columns.
TableInfo table(std::string_view name, std::vector<ColumnInfo> columns, std::uint64_t database = 0);
// Marks column `column` as the INTEGER PRIMARY KEY rowid alias.
TableInfo with_rowid_alias(TableInfo table, ColumnNumber column);
// Gives the columns key positions 1, 2, ... in the order listed.
TableInfo with_primary_key(TableInfo table, std::vector<ColumnNumber> key);
// Adds an index over plain columns.
TableInfo with_index(TableInfo table, std::string_view name, std::vector<ColumnNumber> columns, bool unique = false);

// The fixed schema above: databases main and temp.
StaticCatalog fixture_catalog();

}  // namespace qv::sql::testing
