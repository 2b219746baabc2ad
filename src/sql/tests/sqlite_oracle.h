#pragma once
// A small handle on the test-only SQLite library for the binder's
// differential tests: run statements, compile them, read one value.

#include <sqlite3.h>

#include <bit>
#include <cstdint>
#include <string>

namespace qv::sql::testing {

class SqliteOracle {
 public:
  SqliteOracle() { sqlite3_open(":memory:", &db_); }
  ~SqliteOracle() { sqlite3_close(db_); }
  SqliteOracle(const SqliteOracle&) = delete;
  SqliteOracle& operator=(const SqliteOracle&) = delete;

  // The error text, or "" on success.
  std::string exec(const std::string& sql) {
    char* error = nullptr;
    sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &error);
    std::string text = error ? error : "";
    sqlite3_free(error);
    return text;
  }

  // The compile error text, or "" when the statement compiles.
  std::string prepare_error(const std::string& sql) {
    sqlite3_stmt* stmt = nullptr;
    const int rc = sqlite3_prepare_v2(db_, sql.c_str(), -1, &stmt, nullptr);
    sqlite3_finalize(stmt);
    return rc == SQLITE_OK ? std::string() : std::string(sqlite3_errmsg(db_));
  }

  // The result column names joined by ",", or "error: " and the compile error.
  std::string column_names(const std::string& sql) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
      sqlite3_finalize(stmt);
      return std::string("error: ") + sqlite3_errmsg(db_);
    }
    std::string out;
    for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
      if (i > 0) out += ",";
      out += sqlite3_column_name(stmt, i);
    }
    sqlite3_finalize(stmt);
    return out;
  }

  // The first column of the first row as "integer:N", "real:<bits>",
  // "text:T", "null" or "blob"; "error" when it does not compile, "none"
  // without a row.
  std::string value(const std::string& sql) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) return "error";
    std::string out = "none";
    if (sqlite3_step(stmt) == SQLITE_ROW) {
      switch (sqlite3_column_type(stmt, 0)) {
        case SQLITE_INTEGER: out = "integer:" + std::to_string(sqlite3_column_int64(stmt, 0)); break;
        case SQLITE_FLOAT:
          out = "real:" + std::to_string(std::bit_cast<std::uint64_t>(sqlite3_column_double(stmt, 0)));
          break;
        case SQLITE_TEXT: out = std::string("text:") + reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)); break;
        case SQLITE_NULL: out = "null"; break;
        default: out = "blob"; break;
      }
    }
    sqlite3_finalize(stmt);
    return out;
  }

 private:
  sqlite3* db_ = nullptr;
};

}  // namespace qv::sql::testing
