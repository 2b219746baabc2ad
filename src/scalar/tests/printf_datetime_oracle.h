#pragma once
// SQLite as an oracle for the printf and date-time differential tests: it
// evaluates argument expressions into engine values (so both sides see the
// very same inputs) and whole calls into result cells or error messages. Its
// clock can be pinned so that 'now' is an explicit time on both sides.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <bit>
#include <cstdint>
#include <string>
#include <vector>

#include "value/numeric.h"
#include "value/value.h"

namespace qv::oracle {

// One result in a form both sides can produce; REALs compare bit for bit.
struct Cell {
  int type = SQLITE_NULL;
  std::int64_t integer = 0;
  double real = 0;
  std::string bytes;

  bool operator==(const Cell& o) const {
    if (type != o.type) return false;
    switch (type) {
      case SQLITE_INTEGER: return integer == o.integer;
      case SQLITE_FLOAT: return std::bit_cast<std::uint64_t>(real) == std::bit_cast<std::uint64_t>(o.real);
      case SQLITE_TEXT:
      case SQLITE_BLOB: return bytes == o.bytes;
      default: return true;
    }
  }
};

inline std::string printable(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (c >= 0x20 && c < 0x7F) {
      out.push_back(static_cast<char>(c));
    } else {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02X", c);
      out += buf;
    }
  }
  return out;
}

inline std::string show(const Cell& c) {
  switch (c.type) {
    case SQLITE_INTEGER: return "INTEGER " + std::to_string(c.integer);
    case SQLITE_FLOAT: return "REAL " + numeric::real_to_text(c.real);
    case SQLITE_TEXT: return "TEXT '" + printable(c.bytes.substr(0, 200)) + "'";
    case SQLITE_BLOB: return "BLOB '" + printable(c.bytes.substr(0, 200)) + "'";
    default: return "NULL";
  }
}

inline Cell cell_of(const Value& v) {
  Cell c;
  switch (v.storage_class()) {
    case StorageClass::Integer: c.type = SQLITE_INTEGER, c.integer = v.as_integer(); break;
    case StorageClass::Real: c.type = SQLITE_FLOAT, c.real = v.as_real(); break;
    case StorageClass::Text: {
      c.type = SQLITE_TEXT;
      const encoding::CowBytes utf8 = v.as_text().utf8_bytes();
      c.bytes.assign(reinterpret_cast<const char*>(utf8.span().data()), utf8.size());
      break;
    }
    case StorageClass::Blob: c.type = SQLITE_BLOB, c.bytes = std::string(v.bytes().view()); break;
    default: break;
  }
  return c;
}

inline Cell cell_of(sqlite3_stmt* stmt, int column) {
  Cell c;
  c.type = sqlite3_column_type(stmt, column);
  switch (c.type) {
    case SQLITE_INTEGER: c.integer = sqlite3_column_int64(stmt, column); break;
    case SQLITE_FLOAT: c.real = sqlite3_column_double(stmt, column); break;
    case SQLITE_TEXT: {
      const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt, column));
      c.bytes.assign(p, static_cast<std::size_t>(sqlite3_column_bytes(stmt, column)));
      break;
    }
    case SQLITE_BLOB: {
      const auto* p = static_cast<const char*>(sqlite3_column_blob(stmt, column));
      c.bytes.assign(p ? p : "", static_cast<std::size_t>(sqlite3_column_bytes(stmt, column)));
      break;
    }
    default: break;
  }
  return c;
}

// An owned engine value holding a copy of an SQLite result column.
inline Value value_of(sqlite3_stmt* stmt, int column) {
  const Cell c = cell_of(stmt, column);
  const ByteSpan bytes(reinterpret_cast<const std::uint8_t*>(c.bytes.data()), c.bytes.size());
  switch (c.type) {
    case SQLITE_INTEGER: return Value::integer(c.integer);
    case SQLITE_FLOAT: return Value::real(c.real);
    case SQLITE_TEXT: return *Value::owned_text(bytes);
    case SQLITE_BLOB: return *Value::owned_blob(bytes);
    default: return Value::null();
  }
}

inline std::string joined(const std::vector<std::string>& parts) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) out += (i ? ", " : "") + parts[i];
  return out;
}

// A call's outcome in SQLite: the result cell, or the error message.
struct Outcome {
  Cell cell;
  std::string error;
};

class Oracle {
 public:
  // With `now_ms` (Julian day times 86400000) SQLite's 'now' is that instant.
  explicit Oracle(std::int64_t now_ms = 0) {
    static sqlite3_vfs pinned = [] {
      sqlite3_vfs v = *sqlite3_vfs_find(nullptr);
      v.zName = "qv_pinned_clock";
      v.xCurrentTimeInt64 = [](sqlite3_vfs*, sqlite3_int64* out) {
        *out = pinned_ms();
        return SQLITE_OK;
      };
      v.xCurrentTime = [](sqlite3_vfs*, double* out) {
        *out = static_cast<double>(pinned_ms()) / 86400000.0;
        return SQLITE_OK;
      };
      return v;
    }();
    static bool registered = [] { return sqlite3_vfs_register(&pinned, 0) == SQLITE_OK; }();
    (void)registered;
    pinned_ms() = now_ms;
    EXPECT_EQ(sqlite3_open_v2(":memory:", &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE,
                              now_ms ? "qv_pinned_clock" : nullptr),
              SQLITE_OK);
  }
  ~Oracle() { sqlite3_close(db_); }
  Oracle(const Oracle&) = delete;
  Oracle& operator=(const Oracle&) = delete;

  sqlite3* db() { return db_; }

  // Each expression evaluated once, as a column of one SELECT.
  std::vector<Value> values(const std::vector<std::string>& exprs) {
    std::vector<Value> out;
    if (exprs.empty()) return out;
    sqlite3_stmt* stmt = prepare("SELECT " + joined(exprs));
    if (stmt && sqlite3_step(stmt) == SQLITE_ROW) {
      for (int i = 0; i < sqlite3_column_count(stmt); ++i) out.push_back(value_of(stmt, i));
    }
    sqlite3_finalize(stmt);
    return out;
  }

  Outcome evaluate(const std::string& expr) {
    Outcome out;
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db_, ("SELECT " + expr).c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
      out.error = sqlite3_errmsg(db_);
      return out;
    }
    if (sqlite3_step(stmt) == SQLITE_ROW) {
      out.cell = cell_of(stmt, 0);
    } else {
      out.error = sqlite3_errmsg(db_);
    }
    sqlite3_finalize(stmt);
    return out;
  }

 private:
  static std::int64_t& pinned_ms() {
    static std::int64_t ms = 0;
    return ms;
  }
  sqlite3_stmt* prepare(const std::string& sql) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
      ADD_FAILURE() << sql << ": " << sqlite3_errmsg(db_);
      return nullptr;
    }
    return stmt;
  }

  sqlite3* db_ = nullptr;
};

}  // namespace qv::oracle
