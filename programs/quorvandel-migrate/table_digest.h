#pragma once
// A query's rows reduced to a row count and a SHA-256 over a fixed typed
// encoding of every value, and the single-column readers the checks use.

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/hash.h"
#include "engine/connect.h"
#include "value/value.h"

namespace qv::migrate_program {

// Each value as a marker byte (00 NULL, 01 integer, 02 real, 03 text,
// 04 blob) and its body (integers and reals as 8 little-endian bytes), then
// 0x1F; every row ends with 0x1E.
class DigestStream {
 public:
  void add_null();
  void add_integer(std::int64_t value);
  void add_real(double value);
  void add_text(std::string_view utf8);
  void add_blob(std::span<const std::uint8_t> bytes);
  void add(const Value& value);
  void end_row();

  std::uint64_t rows() const { return rows_; }
  // The digest as 64 lower-case hexadecimal digits; the stream starts anew.
  std::string hex() { return sha_.hex(); }

 private:
  void marker(std::uint8_t byte);
  void word(std::uint64_t bits);
  Sha256 sha_;
  std::uint64_t rows_ = 0;
};

struct TableDigest {
  std::uint64_t rows = 0;
  std::string digest;
  friend bool operator==(const TableDigest&, const TableDigest&) = default;
};

// The rows of the query in the order it returns them; a failure is
// "<sql>: <message>".
std::expected<TableDigest, std::string> table_digest(connect::Connection& connection, std::string_view sql);

// The first column of the first row when it is an integer, else 0.
std::expected<std::uint64_t, std::string> count_query(connect::Connection& connection, std::string_view sql);

// The texts of the first column of every row (other values passed over,
// bytes that are not UTF-8 replaced).
std::expected<std::vector<std::string>, std::string> text_column(connect::Connection& connection,
                                                                 std::string_view sql);

// The first column of the first row as text: an integer in decimal, a text
// as itself (bytes that are not UTF-8 replaced), anything else or no row
// the empty text.
std::expected<std::string, std::string> query_text(connect::Connection& connection, std::string_view sql);

}  // namespace qv::migrate_program
