#pragma once
// The binder tests' short forms over the SQLite oracle: an error text to
// compare with the binder's message, the result column names, and the first
// value in the form the binder's constant folding is printed in.

#include <bit>
#include <cstdint>
#include <string>
#include <vector>

#include "base/testing/sqlite_oracle.h"

namespace qv::sql::testing {

class SqliteOracle : public oracle::Database {
 public:
  // The error text, or "" on success.
  std::string exec(const std::string& sql) { return execute(sql).message; }

  // The compile error text, or "" when the statement compiles.
  std::string prepare_error(const std::string& sql) { return prepare(sql).status().message; }

  // The result column names joined by ",", or "error: " and the compile error.
  std::string column_names(const std::string& sql) {
    const oracle::Statement stmt = prepare(sql);
    if (!stmt.ok()) return "error: " + stmt.status().message;
    const std::vector<std::string> names = stmt.column_names();
    std::string out;
    for (std::size_t i = 0; i < names.size(); ++i) out += (i > 0 ? "," : "") + names[i];
    return out;
  }

  // The first column of the first row as "integer:N", "real:<bits>",
  // "text:T", "null" or "blob"; "error" when it does not compile, "none"
  // without a row.
  std::string value(const std::string& sql) {
    oracle::Statement stmt = prepare(sql);
    if (!stmt.ok()) return "error";
    const auto row = stmt.next();
    if (!row || row->empty()) return "none";
    const oracle::Cell& c = (*row)[0];
    switch (c.type) {
      case oracle::Type::Integer: return "integer:" + std::to_string(c.integer);
      case oracle::Type::Real: return "real:" + std::to_string(std::bit_cast<std::uint64_t>(c.real));
      case oracle::Type::Text: return "text:" + std::string(c.bytes.c_str());
      case oracle::Type::Null: return "null";
      case oracle::Type::Blob: break;
    }
    return "blob";
  }
};

}  // namespace qv::sql::testing
