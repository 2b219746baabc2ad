#pragma once
// Read-only access to a SQLite 3 database file for import: it is opened with
// no recovery of a hot journal and holds one read transaction while it lives;
// it lists the schema table and reads whole tables and indexes as rows of
// owned values. The engine builds the file's catalog from its pager.

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/limits.h"
#include "base/result.h"
#include "sqlite-btree/pager.h"
#include "value/value.h"

namespace qv::sqlite {

class OwnedValue {
 public:
  enum class Kind : std::uint8_t { Null = 0, Integer = 1, Real = 2, Text = 3, Blob = 4 };

  OwnedValue() = default;
  static OwnedValue integer(std::int64_t v) { return OwnedValue(Kind::Integer, v, 0, {}); }
  static OwnedValue real(double v) { return OwnedValue(Kind::Real, 0, v, {}); }
  static OwnedValue text(std::string utf8) { return OwnedValue(Kind::Text, 0, 0, std::move(utf8)); }
  static OwnedValue blob(ByteSpan bytes) {
    return OwnedValue(Kind::Blob, 0, 0, std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  }

  Kind kind() const { return kind_; }
  bool is_null() const { return kind_ == Kind::Null; }
  std::int64_t as_integer() const { return integer_; }
  double as_real() const { return real_; }
  // The text's UTF-8 bytes, or the blob's bytes.
  const std::string& bytes() const { return bytes_; }

  friend bool operator==(const OwnedValue&, const OwnedValue&) = default;

 private:
  OwnedValue(Kind kind, std::int64_t i, double r, std::string b)
      : kind_(kind), integer_(i), real_(r), bytes_(std::move(b)) {}

  Kind kind_ = Kind::Null;
  std::int64_t integer_ = 0;
  double real_ = 0;
  std::string bytes_;
};

// The same values as borrowed Values pointing into the owned text and bytes.
std::vector<Value> borrow(std::span<const OwnedValue> values);

struct SchemaObject {
  std::string type;
  std::string name;
  std::string tbl_name;
  std::string sql;
  std::uint32_t rootpage = 0;

  // The column names declared in `sql`, found without a parser.
  Result<std::vector<std::string>> column_names() const;
};

class SqliteFile {
 public:
  static Result<SqliteFile> open(std::string_view path);

  Result<std::vector<SchemaObject>> schema();
  Result<SchemaObject> object(std::string_view type, std::string_view name);
  // Each row: the rowid, then the record's values 0 to n - 1 (NULL past its end).
  Result<std::vector<std::vector<OwnedValue>>> read_table(std::uint32_t root, std::size_t columns);
  Result<std::vector<std::vector<OwnedValue>>> read_index(std::uint32_t root, std::size_t columns);

  // The pager the engine's catalog loader reads the schema through.
  Pager& pager() { return *pager_; }
  const Limits& limits() const { return limits_; }

 private:
  SqliteFile(std::unique_ptr<Pager> pager) : pager_(std::move(pager)) {}
  Result<std::vector<std::vector<OwnedValue>>> read_rows(std::uint32_t root, std::size_t columns, bool index);

  std::unique_ptr<Pager> pager_;
  Limits limits_;
};

}  // namespace qv::sqlite
