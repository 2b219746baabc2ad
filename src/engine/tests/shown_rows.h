#pragma once
// A statement's rows stepped to the end, each shown as one line, a failure as
// a last line "error <message>": ours and SQLite's compare line by line.

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "base/testing/sqlite_oracle.h"
#include "engine/connect.h"
#include "value/testing/oracle_cell.h"

namespace qv::engine::testing {

inline std::vector<std::string> shown_rows(connect::Statement& s) {
  std::vector<std::string> out;
  for (;;) {
    Result<bool> row = s.step();
    if (!row) {
      out.push_back("error " + std::string(row.error().message()));
      return out;
    }
    if (!*row) return out;
    oracle::Row got;
    for (std::size_t c = 0; c < s.column_count(); ++c) got.push_back(oracle::cell_of(*s.column(c)));
    out.push_back(oracle::show(got));
  }
}

inline std::vector<std::string> shown_rows(oracle::Statement& s) {
  std::vector<std::string> out;
  while (std::optional<oracle::Row> row = s.next()) out.push_back(oracle::show(*row));
  if (!s.ok()) out.push_back("error " + s.status().message);
  return out;
}

// Where two lists of shown rows part: "<n> rows, SQLite <m>; row <k> is <ours>, SQLite <theirs>".
inline std::string first_difference(const std::vector<std::string>& ours, const std::vector<std::string>& theirs) {
  std::size_t first = 0;
  while (first < ours.size() && first < theirs.size() && ours[first] == theirs[first]) ++first;
  return std::to_string(ours.size()) + " rows, SQLite " + std::to_string(theirs.size()) + "; row " +
         std::to_string(first) + " is " + (first < ours.size() ? ours[first] : "missing") + ", SQLite " +
         (first < theirs.size() ? theirs[first] : "missing");
}

}  // namespace qv::engine::testing
