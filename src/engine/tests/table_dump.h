/*
 * Both overloads run the same queries and format rows through the same helper, one against the
 * SQLite oracle and one against the engine's connection, so equal contents give equal line lists.
 */
#pragma once
// Every table of a database as text lines, for comparing what survives: the
// table names in order, then each table's rows, sorted as text.

#include <algorithm>
#include <string>
#include <vector>

#include "base/testing/sqlite_oracle.h"
#include "engine/connect.h"
#include "engine/tests/engine_pair.h"

namespace qv::engine::testing {

using Dump = std::vector<std::string>;

// Leaves out internal tables such as sqlite_sequence; the fixed order lines up the sections of two
// dumps.
inline constexpr const char* kTableNames =
    "SELECT name FROM sqlite_schema WHERE type = 'table' AND name NOT LIKE 'sqlite_%' ORDER BY name";

inline std::string rows_query(const std::string& table) { return "SELECT * FROM \"" + table + "\""; }

// Rows come without an ORDER BY, so their order means nothing. Only this call's lines are sorted,
// which keeps earlier tables' sections in place; duplicate rows stay.
inline void add_sorted(Dump& out, const std::vector<oracle::Row>& rows) {
  std::vector<std::string> lines;
  for (const oracle::Row& row : rows) lines.push_back(oracle::show(row));
  std::ranges::sort(lines);
  out.insert(out.end(), lines.begin(), lines.end());
}

inline Dump dump_of(oracle::Database& db) {
  Dump out;
  for (const oracle::Row& name : db.query(kTableNames).rows) {
    // Written even for a table with no rows, so an empty table differs from a missing one.
    out.push_back("table " + name[0].bytes);
    add_sorted(out, db.query(rows_query(name[0].bytes)).rows);
  }
  return out;
}

// None when a query fails.
inline std::optional<Dump> dump_of(connect::Connection& connection) {
  Dump out;
  auto names = connection.query(kTableNames);
  if (!names) {
    ADD_FAILURE() << names.error().to_string();
    // Also fails the running test; lines gathered so far are dropped, never returned as a partial
    // dump.
    return std::nullopt;
  }
  for (const oracle::Row& name : cells_of(names->rows)) {
    out.push_back("table " + name[0].bytes);
    auto rows = connection.query(rows_query(name[0].bytes));
    if (!rows) {
      ADD_FAILURE() << rows.error().to_string();
      return std::nullopt;
    }
    add_sorted(out, cells_of(rows->rows));
  }
  return out;
}

}  // namespace qv::engine::testing
