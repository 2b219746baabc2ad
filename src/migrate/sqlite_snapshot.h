#pragma once
// What a SQLite-file migration proves its copy against: the file's
// user_version and application_id, and for each ordinary table its declared
// columns, row count and an order-free digest of its rows in the form the
// migrated database answers SELECT * with.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "base/result.h"
#include "sqlite-reader/sqlite_file.h"
#include "value/value.h"

namespace qv::migrate {

using Row = std::vector<Value>;

struct SqliteTableSnapshot {
  std::string name;
  std::string digest;
  std::vector<std::string> columns;
  // Ascending positions into `columns`: those the file stores.
  std::vector<std::size_t> digest_columns;
  std::uint64_t row_count = 0;
};

struct SqliteSnapshot {
  std::string path;
  std::vector<SqliteTableSnapshot> tables;
  std::uint32_t user_version = 0;
  std::uint32_t application_id = 0;
};

Result<SqliteSnapshot> read_sqlite_snapshot(std::string_view path);

// One table's record and all its rows, one value per declared column.
Result<std::pair<SqliteTableSnapshot, std::vector<Row>>> read_sqlite_table(std::string_view path,
                                                                          sqlite::SqliteFile& file,
                                                                          const sqlite::SchemaObject& object);

// Whether a declaration, after leading white space, begins with CREATE VIRTUAL.
bool declares_virtual_table(std::string_view sql);
// The ASCII-lower-cased names of the schema's virtual tables.
std::vector<std::string> sqlite_virtual_table_names(const std::vector<sqlite::SchemaObject>& schema);

// Each row's values at the positions, NULL past a row's end.
std::vector<Row> project_rows(const std::vector<Row>& rows, const std::vector<std::size_t>& positions);
std::string encode_digest_row(std::span<const Value> row);
// SHA-256 of the row count and the sorted encodings, as 64 hexadecimal digits.
std::string sorted_table_digest(const std::vector<Row>& rows);

// The same digest taken row by row: the encodings are kept back to back in
// one buffer and sorted by their offsets.
class SortedDigest {
 public:
  void add(std::span<const Value> row);
  std::uint64_t rows() const { return starts_.size(); }
  std::string finish();

 private:
  std::string bytes_;
  std::string scratch_;
  std::vector<std::size_t> starts_;
  std::size_t width_ = 0;
  bool same_width_ = true;
};

// The value of a row read from a SQLite file as an owned Value.
Result<Value> owned_value(const sqlite::OwnedValue& value);

}  // namespace qv::migrate
