#pragma once
// The scalar tests' use of the SQLite oracle: SQLite evaluates argument
// expressions into engine values (so that both sides see the very same
// inputs) and whole calls into result cells or error messages. Its clock can
// be pinned so that 'now' is an explicit time on both sides.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "base/testing/sqlite_oracle.h"
#include "value/numeric.h"
#include "value/testing/oracle_cell.h"
#include "value/value.h"

namespace qv::oracle {

inline std::string joined(const std::vector<std::string>& parts) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) out += (i ? ", " : "") + parts[i];
  return out;
}

// The form in which results are compared where SQLite's text rendering is
// the measure: a REAL with 15 significant digits, as SQLite prints it; texts
// and blobs by their first 200 bytes.
inline std::string rendered(const Cell& c) {
  const std::string_view head = std::string_view(c.bytes).substr(0, 200);
  switch (c.type) {
    case Type::Integer: return "INTEGER " + std::to_string(c.integer);
    case Type::Real: return "REAL " + numeric::real_to_text(c.real);
    case Type::Text: return "TEXT '" + printable(head) + "'";
    case Type::Blob: return "BLOB '" + printable(head) + "'";
    case Type::Null: break;
  }
  return "NULL";
}

// A call's outcome in SQLite: the result cell, or the error message.
struct Outcome {
  Cell cell;
  std::string error;
};

class Oracle : public Database {
 public:
  // With `now_ms` (Julian day times 86400000) SQLite's 'now' is that instant.
  explicit Oracle(std::int64_t now_ms = 0) : Database(clock(now_ms)) { EXPECT_TRUE(open_status().ok()) << open_status(); }

  // Each expression evaluated once, as a column of one SELECT.
  std::vector<Value> values(const std::vector<std::string>& exprs) {
    std::vector<Value> out;
    if (exprs.empty()) return out;
    const std::string sql = "SELECT " + joined(exprs);
    Statement stmt = prepare(sql);
    if (!stmt.ok()) {
      ADD_FAILURE() << sql << ": " << stmt.status().message;
      return out;
    }
    if (auto row = stmt.next()) {
      for (const Cell& c : *row) out.push_back(value_of(c));
    }
    return out;
  }

  Outcome evaluate(const std::string& expr) {
    Outcome out;
    Statement stmt = prepare("SELECT " + expr);
    if (auto row = stmt.next()) {
      out.cell = std::move((*row)[0]);
    } else {
      out.error = stmt.status().message;
    }
    return out;
  }

 private:
  static OpenOptions clock(std::int64_t now_ms) {
    OpenOptions options;
    if (now_ms != 0) options.now_ms = now_ms;
    return options;
  }
};

}  // namespace qv::oracle
