#pragma once
// Rows of a query as text lines for the engine's tests: each row its values
// joined and ended by '|', NULL as "NULL", numbers in decimal.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/connect.h"

namespace qv::engine::testing {

inline std::string shown(const tree::OwnedDatum& d) {
  const tree::Datum v = d.view();
  switch (v.kind()) {
    case tree::DatumKind::Null: return "NULL";
    case tree::DatumKind::Integer: return std::to_string(v.as_integer());
    case tree::DatumKind::Real: return std::to_string(v.as_real());
    default: return std::string(reinterpret_cast<const char*>(v.bytes().data()), v.bytes().size());
  }
}

// The rows of the query, each as its values joined and ended by '|'; a failed query fails the test.
inline std::vector<std::string> lines(connect::Connection& c, const std::string& sql) {
  Result<Outcome> out = c.query(sql);
  EXPECT_TRUE(out) << sql << ": " << out.error().to_string();
  std::vector<std::string> rows;
  if (!out) return rows;
  for (const tree::OwnedRow& r : out->rows) {
    std::string line;
    for (const tree::OwnedDatum& d : r) line += shown(d) + "|";
    rows.push_back(line);
  }
  return rows;
}

}  // namespace qv::engine::testing
