#pragma once
// What the vector index tests share: vector literals, rows as text lines,
// plan details, and the check that an index named v holds exactly the
// non-NULL vectors of a table's column (docs.emb unless named) under their
// row ids.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "engine/connect.h"
#include "engine/tests/query_lines.h"

namespace qv::engine {

using testing::lines;

// A blob literal of four little-endian floats.
inline std::string vector_literal(float a, float b, float c, float d) {
  static const char* hex = "0123456789ABCDEF";
  std::string out = "X'";
  for (float f : {a, b, c, d}) {
    std::uint32_t bits;
    std::memcpy(&bits, &f, 4);
    for (int k = 0; k < 4; ++k) {
      const auto byte = static_cast<std::uint8_t>(bits >> (8 * k));
      out += hex[byte >> 4];
      out += hex[byte & 15];
    }
  }
  return out + "'";
}

// The index holds exactly the table's non-NULL vectors under their row ids.
inline ::testing::AssertionResult index_follows(connect::Connection& c, const std::string& table = "docs",
                                                const std::string& column = "emb") {
  const auto indexed = lines(c, "SELECT id, hex(v) FROM v_row ORDER BY id");
  const auto source = lines(c, "SELECT id, hex(" + column + ") FROM " + table + " WHERE " + column +
                                   " IS NOT NULL ORDER BY id");
  if (indexed == source) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << indexed.size() << " indexed rows, " << source.size() << " in the table";
}

// The detail column of each EXPLAIN QUERY PLAN line, joined by "; ".
inline std::string plan_of(connect::Connection& c, const std::string& sql) {
  std::string details;
  for (const std::string& line : lines(c, "EXPLAIN QUERY PLAN " + sql)) {
    // id|parent|notused|detail|
    const std::size_t end = line.size() - 1;
    const std::size_t start = line.rfind('|', end - 1) + 1;
    details += (details.empty() ? "" : "; ") + line.substr(start, end - start);
  }
  return details;
}

inline connect::Database memory() {
  auto db = connect::Database::open(":memory:");
  EXPECT_TRUE(db) << db.error().to_string();
  return std::move(*db);
}

}  // namespace qv::engine
