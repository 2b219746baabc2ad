#pragma once
// SQLite's record format: a header of varints (the header's own length, then
// one serial type per field) followed by the field bodies. Records are written
// from values, parsed strictly into a view that borrows the bytes, read field
// by field, and compared under per-column collations and sort orders.

#include <compare>
#include <cstdint>
#include <span>
#include <vector>

#include "base/bytes.h"
#include "base/limits.h"
#include "base/result.h"
#include "value/collation.h"
#include "value/value.h"

namespace qv {

// Serial types are plain u64 codes; these are their rules.
struct SerialType {
  // Body length; 10 and 11 and codes from 2^63 are refused.
  static Result<std::uint64_t> payload_len(std::uint64_t t);
  static Result<StorageClass> storage_class(std::uint64_t t);
  // The serial type that stores the value. Serial types 8 and 9 are used only
  // from file format 4 on (0 is taken as 1).
  static std::uint64_t for_value(const Value& value, std::uint32_t file_format);
};

// One field of a parsed record: its serial type, where its body starts
// (counted from the start of the record) and the body's length.
struct RecordField {
  std::uint64_t serial_type = 0;
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
  friend bool operator==(const RecordField&, const RecordField&) = default;
};

// A parsed record; it borrows the record's bytes.
class RecordRef {
 public:
  static Result<RecordRef> parse(ByteSpan bytes, TextEncoding text_encoding);
  static Result<RecordRef> parse_with_limits(ByteSpan bytes, TextEncoding text_encoding, const Limits& limits);
  // The same validation into a caller's reusable field vector (cleared first);
  // returns the header length.
  static Result<std::uint64_t> parse_into(ByteSpan bytes, const Limits& limits, std::vector<RecordField>& fields);

  const std::vector<RecordField>& fields() const { return fields_; }
  std::size_t field_count() const { return fields_.size(); }
  ByteSpan bytes() const { return bytes_; }
  std::uint64_t header_length() const { return header_length_; }
  TextEncoding text_encoding() const { return text_encoding_; }

  // The body of field i; empty at or past the field count.
  ByteSpan payload(std::size_t i) const;
  // Field i as a value borrowing the record's bytes; NULL at or past the field count.
  Result<Value> value(std::size_t i) const;
  // Every field in order.
  Result<std::vector<Value>> values() const;
  // Null at or past the field count.
  StorageClass storage_class(std::size_t i) const;

 private:
  RecordRef(ByteSpan bytes, TextEncoding text_encoding) : bytes_(bytes), text_encoding_(text_encoding) {}

  std::vector<RecordField> fields_;
  ByteSpan bytes_;
  std::uint64_t header_length_ = 0;
  TextEncoding text_encoding_ = TextEncoding::Utf8;
};

// How the fields of a key compare: a collation and a sort order per column.
// Columns past the list compare under BINARY, ascending.
struct KeyColumn {
  Collation collation;
  std::uint8_t descending = 0;
};

struct KeyInfo {
  std::vector<KeyColumn> columns;
  // n columns of BINARY, ascending.
  static KeyInfo binary(std::size_t n);
};

namespace record {

// The record of the values, the text converted into the record's encoding.
Result<ByteVec> encode_record(std::span<const Value> values, TextEncoding text_encoding, std::uint32_t file_format);
Result<ByteVec> encode_record_with_limits(std::span<const Value> values, TextEncoding text_encoding,
                                          std::uint32_t file_format, const Limits& limits);
// One field body as a value; TEXT and BLOB borrow the body.
Result<Value> decode_field(std::uint64_t serial_type, ByteSpan body, TextEncoding text_encoding);
// The header length the first varint declares (not checked against the bytes).
Result<std::uint64_t> header_length(ByteSpan bytes);

// Field by field, the shorter record reading NULL past its end.
Result<std::weak_ordering> compare_records(const RecordRef& left, const RecordRef& right, const KeyInfo& key_info);
// The values against the record's first fields; the record's later fields are not looked at.
Result<std::weak_ordering> compare_values_to_record(std::span<const Value> values, const RecordRef& record,
                                                    const KeyInfo& key_info);

}  // namespace record
}  // namespace qv
