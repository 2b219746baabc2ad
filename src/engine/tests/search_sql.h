#pragma once
// What the search-table tests share: rows of a query as "a|b|" lines, a
// statement that must run, vectors as JSON texts, and the connected search
// table of a database for looking at its merge cache.

#include <gtest/gtest.h>

#include <cstdint>
#include <charconv>
#include <string>
#include <vector>

#include "engine/connect.h"
#include "engine/state.h"
#include "engine/tests/query_lines.h"
#include "engine/vtab/modules.h"
#include "search/search_table.h"

namespace qv::engine::testing {

// The first column of every row, as integers.
inline std::vector<std::int64_t> ids(connect::Connection& c, const std::string& sql) {
  Result<Outcome> out = c.query(sql);
  EXPECT_TRUE(out) << sql << ": " << out.error().to_string();
  std::vector<std::int64_t> rows;
  if (!out) return rows;
  for (const tree::OwnedRow& r : out->rows) rows.push_back(r.at(0).view().as_integer());
  return rows;
}

inline ::testing::AssertionResult runs(connect::Connection& c, const std::string& sql) {
  if (auto done = c.execute_batch(sql); !done) return ::testing::AssertionFailure() << sql << ": " << done.error().to_string();
  return ::testing::AssertionSuccess();
}

inline std::string json_vector(const std::vector<float>& v) {
  std::string out = "'[";
  for (std::size_t i = 0; i < v.size(); ++i) {
    char shortest[32];
    const auto end = std::to_chars(shortest, shortest + sizeof shortest, v[i]).ptr;
    out += (i ? "," : "") + std::string(shortest, end);
  }
  return out + "]'";
}

// The search table `name` of the main database as the engine connected it; none when it is not connected.
inline search::SearchTable* connected_search_table(connect::Database& db, std::string_view name) {
  auto& tables = db.state().modules().tables;
  const auto it = tables.find(vtab::key_of(0, name));
  return it == tables.end() ? nullptr : dynamic_cast<search::SearchTable*>(it->second.table.get());
}

}  // namespace qv::engine::testing
