/*
 * Writes values as a record, a header of serial types followed by the bodies, and reads such
 * records back. Encoding plans every field first, so that the header width and total size are
 * known before one buffer is allocated and filled. Reading checks the whole header against the
 * byte count and stores an offset and length per field; payload and value rely on those entries
 * and decode a single field on demand. Comparison goes field by field and stops at the first
 * difference. A field index past the end reads as Null.
 */
#include "value/record.h"

#include <bit>
#include <string>

#include "base/buffer.h"
#include "base/varint.h"
#include "value/compare.h"

namespace qv {
namespace {

constexpr std::uint64_t kImpossibleSerialType = std::uint64_t{1} << 63;
constexpr std::uint8_t kIntegerWidths[7] = {0, 1, 2, 3, 4, 6, 8};

DbError corrupt(std::string detail) { return DbError::detailed(code::kCorrupt, std::move(detail)); }

Result<void> check_serial_type(std::uint64_t t) {
  if (t == 10 || t == 11) return fail(corrupt("serial type " + std::to_string(t) + " is reserved for internal use"));
  if (t >= kImpossibleSerialType) return fail(corrupt("serial type " + std::to_string(t) + " is impossibly large"));
  return {};
}

// Expects 10 and 11 to be ruled out already, as they would fall through to the parity test. From
// 12 on, odd types are text and even ones blobs.
StorageClass class_of_valid(std::uint64_t t) {
  if (t == 0) return StorageClass::Null;
  if (t == 7) return StorageClass::Real;
  if (t <= 9) return StorageClass::Integer;
  return (t & 1) ? StorageClass::Text : StorageClass::Blob;
}

std::uint64_t length_of_valid(std::uint64_t t) {
  if (t <= 6) return kIntegerWidths[t];
  if (t == 7) return 8;
  if (t <= 11) return 0;
  // Type 17 gives (17 - 12) / 2 = 2, a two-byte text; 12 and 13 are the empty blob and the empty
  // text.
  return (t - 12) / 2;
}

// What one value contributes to a record: its serial type and its body, which
// borrows the value's bytes unless the text had to be converted.
struct FieldPlan {
  std::uint64_t serial_type;
  ByteSpan body;
  // Bytes the value takes in the record. Integers and reals leave body empty, so their size is
  // known only from here.
  std::uint64_t length;
};

}  // namespace

Result<std::uint64_t> SerialType::payload_len(std::uint64_t t) {
  QV_TRY_VOID(check_serial_type(t));
  return length_of_valid(t);
}

Result<StorageClass> SerialType::storage_class(std::uint64_t t) {
  if (t == 10 || t == 11) return fail(corrupt("serial type " + std::to_string(t) + " is reserved for internal use"));
  return class_of_valid(t);
}

std::uint64_t SerialType::for_value(const Value& value, std::uint32_t file_format) {
  switch (value.storage_class()) {
    case StorageClass::Null: return 0;
    case StorageClass::Real: return 7;
    case StorageClass::Text:
    case StorageClass::Blob: {
      const std::uint64_t n = value.span().size();
      // Past this size 2 * n + 13 would wrap around to a small type that looks valid.
      if (n > (UINT64_MAX - 13) / 2) return UINT64_MAX;
      return 2 * n + (value.is_text() ? 13 : 12);
    }
    case StorageClass::Integer: break;
  }
  const std::int64_t v = value.as_integer();
  // The complement maps a negative number to the magnitude that decides its width: -128 becomes
  // 127 and fits one byte, while 128 needs two. Since -1 becomes 0, the tests for types 8 and 9
  // look at v and not at m.
  const std::uint64_t m = v >= 0 ? static_cast<std::uint64_t>(v) : ~static_cast<std::uint64_t>(v);
  if (m < (std::uint64_t{1} << 7)) {
    if (file_format >= 4 && v == 0) return 8;
    if (file_format >= 4 && v == 1) return 9;
    return 1;
  }
  if (m < (std::uint64_t{1} << 15)) return 2;
  if (m < (std::uint64_t{1} << 23)) return 3;
  if (m < (std::uint64_t{1} << 31)) return 4;
  if (m < (std::uint64_t{1} << 47)) return 5;
  return 6;
}

namespace record {

Result<ByteVec> encode_record(std::span<const Value> values, TextEncoding text_encoding, std::uint32_t file_format) {
  return encode_record_with_limits(values, text_encoding, file_format, Limits::defaults());
}

Result<ByteVec> encode_record_with_limits(std::span<const Value> values, TextEncoding text_encoding,
                                          std::uint32_t file_format, const Limits& limits) {
  std::vector<FieldPlan> plan;
  plan.reserve(values.size());
  // The spans in plan point into these buffers, so they have to live until the bodies are copied.
  // Growing the vector moves its elements, which relies on a moved ByteVec keeping its buffer.
  std::vector<encoding::CowBytes> converted;  // texts in another encoding than the record's
  std::uint64_t header_sum = 0;
  std::uint64_t body_sum = 0;
  for (const Value& value : values) {
    FieldPlan field{SerialType::for_value(value, file_format), {}, 0};
    switch (value.storage_class()) {
      case StorageClass::Null: break;
      case StorageClass::Integer: field.length = length_of_valid(field.serial_type); break;
      case StorageClass::Real: field.length = 8; break;
      case StorageClass::Text:
        if (value.text_encoding() == text_encoding) {
          field.body = value.span();
        } else {
          converted.push_back(encoding::convert(value.span(), value.text_encoding(), text_encoding));
          field.body = converted.back().span();
          // for_value counted the bytes of the old encoding. "ab" is 2 bytes and type 17 in UTF-8,
          // but 4 bytes and type 21 in UTF-16.
          field.serial_type = 2 * field.body.size() + 13;
        }
        field.length = field.body.size();
        break;
      case StorageClass::Blob:
        field.body = value.span();
        field.length = field.body.size();
        break;
    }
    // Tested on the converted length, and before the output is allocated.
    if (!limits.permits_length(field.length)) {
      return fail(DbError::detailed(code::kTooBig, "a value of " + std::to_string(field.length) +
                                                       " bytes exceeds the length limit of " +
                                                       std::to_string(limits.get(Limit::Length))));
    }
    header_sum += varint::encoded_length(field.serial_type);
    body_sum += field.length;
    plan.push_back(field);
  }

  // The smallest H with H = (varint length of H) + header_sum.
  std::uint64_t header = header_sum + 1;
  // The header size includes its own varint, so a wider varint lengthens the header in turn. If
  // 128 takes two varint bytes, a header_sum of 127 goes from 128 to 129 and stays there.
  while (true) {
    const std::uint64_t next = header_sum + varint::encoded_length(header);
    if (next == header) break;
    header = next;
  }

  QV_TRY(ByteVec out, buffer::try_zeroed(header + body_sum));
  const MutByteSpan all(out);
  std::size_t at = 0;
  QV_TRY(const std::size_t header_width, varint::encode(header, all));
  at += header_width;
  for (const FieldPlan& field : plan) {
    QV_TRY(const std::size_t width, varint::encode(field.serial_type, all.subspan(at)));
    at += width;
  }
  if (at != header) return fail(DbError::detailed(code::kInternal, "record header width solved incorrectly"));
  // plan and values run in parallel, one entry each. The integer 5 and the UTF-8 text "ab" have
  // types 1 and 17, a 3-byte header and a 3-byte body: 03 01 11 05 61 62.
  for (std::size_t i = 0; i < plan.size(); ++i) {
    const FieldPlan& field = plan[i];
    const Value& value = values[i];
    if (value.is_integer()) {
      bytes::store_be(out.data() + at, field.length, static_cast<std::uint64_t>(value.as_integer()));
    } else if (value.is_real()) {
      bytes::store_be(out.data() + at, 8, std::bit_cast<std::uint64_t>(value.as_real()));
    } else if (field.length != 0) {
      std::copy(field.body.begin(), field.body.end(), out.begin() + static_cast<std::ptrdiff_t>(at));
    }
    at += field.length;
  }
  return out;
}

// Text and blobs take the whole of body, so the caller has to pass exactly the field's payload;
// integers and reals read just the bytes they need from its front.
Result<Value> decode_field(std::uint64_t serial_type, ByteSpan body, TextEncoding text_encoding) {
  switch (serial_type) {
    case 0: return Value::null();
    case 1: case 2: case 3: case 4: case 5: case 6: {
      const std::size_t width = kIntegerWidths[serial_type];
      QV_TRY(const ByteSpan field, bytes::window(body, 0, width));
      const std::uint64_t raw = bytes::load_be(field.data(), width);
      // The left shift moves the field's sign bit to bit 63 and the signed right shift copies it
      // back down: the single byte 0xFF has shift 56 and becomes -1.
      const unsigned shift = 64 - 8 * static_cast<unsigned>(width);
      // Sign-extend from the field's width.
      return Value::integer(static_cast<std::int64_t>(raw << shift) >> shift);
    }
    case 7: {
      QV_TRY(const double real, bytes::read_f64(body, 0));
      return Value::real(real);
    }
    case 8: return Value::integer(0);
    case 9: return Value::integer(1);
    case 10: case 11:
      return fail(corrupt("serial type " + std::to_string(serial_type) + " is reserved for internal use"));
    default: break;
  }
  if (serial_type & 1) return Value::borrowed_text(body, text_encoding);
  return Value::borrowed_blob(body);
}

// Reads only the size varint and does not compare it with the size of bytes, so the front of a
// record is enough. parse_into makes that comparison.
Result<std::uint64_t> header_length(ByteSpan bytes) {
  const auto decoded = varint::decode(bytes);
  if (!decoded) return fail(corrupt("a record's header size varint is truncated"));
  if (decoded->value < decoded->length) {
    return fail(corrupt("a record whose header is shorter than the size that declares it"));
  }
  return decoded->value;
}

namespace {

std::weak_ordering ordered_by(const KeyInfo& key_info, std::size_t i, const Value& left, const Value& right) {
  if (i >= key_info.columns.size()) return compare::compare_values(left, right, Collation::Binary);
  const KeyColumn& column = key_info.columns[i];
  const std::weak_ordering o = compare::compare_values(left, right, column.collation);
  // 0 <=> o swaps less and greater and leaves equivalent as it is.
  return column.descending ? 0 <=> o : o;
}

}  // namespace

Result<std::weak_ordering> compare_records(const RecordRef& left, const RecordRef& right, const KeyInfo& key_info) {
  // The longer record sets the count; value yields Null for fields the shorter one lacks.
  const std::size_t n = std::max(left.field_count(), right.field_count());
  for (std::size_t i = 0; i < n; ++i) {
    QV_TRY(const Value a, left.value(i));
    QV_TRY(const Value b, right.value(i));
    const std::weak_ordering o = ordered_by(key_info, i, a, b);
    if (o != 0) return o;
  }
  return std::weak_ordering::equivalent;
}

Result<std::weak_ordering> compare_values_to_record(std::span<const Value> values, const RecordRef& record,
                                                    const KeyInfo& key_info) {
  // Only as many fields as there are values are compared, so a record that begins with equal
  // values is equivalent whatever follows them. The result places the values relative to the
  // record.
  for (std::size_t i = 0; i < values.size(); ++i) {
    QV_TRY(const Value b, record.value(i));
    const std::weak_ordering o = ordered_by(key_info, i, values[i], b);
    if (o != 0) return o;
  }
  return std::weak_ordering::equivalent;
}

}  // namespace record

Result<RecordRef> RecordRef::parse(ByteSpan bytes, TextEncoding text_encoding) {
  return parse_with_limits(bytes, text_encoding, Limits::defaults());
}

Result<RecordRef> RecordRef::parse_with_limits(ByteSpan bytes, TextEncoding text_encoding, const Limits& limits) {
  RecordRef out(bytes, text_encoding);
  QV_TRY(out.header_length_, parse_into(bytes, limits, out.fields_));
  return out;
}

Result<std::uint64_t> RecordRef::parse_into(ByteSpan bytes, const Limits& limits, std::vector<RecordField>& fields) {
  // Clearing lets one vector serve many records. After a failure it holds the fields read up to
  // that point, so its content counts only on success.
  fields.clear();
  const auto size_varint = varint::decode(bytes);
  if (!size_varint) return fail(corrupt("a record's header size varint is truncated"));
  const std::uint64_t header = size_varint->value;
  const std::uint64_t total = bytes.size();
  if (header < size_varint->length || header > total) {
    return fail(corrupt("a record claims a " + std::to_string(header) + "-byte header inside " +
                        std::to_string(total) + " bytes"));
  }
  const std::uint64_t body = total - header;
  // Cutting the header off keeps a truncated serial type from being read on into the body.
  const ByteSpan header_bytes = bytes.first(static_cast<std::size_t>(header));
  std::size_t position = size_varint->length;
  std::uint64_t claimed = 0;
  while (position < header) {
    const auto serial = varint::decode(header_bytes.subspan(position));
    if (!serial) return fail(corrupt("a record's serial type varint is truncated"));
    QV_TRY(const std::uint64_t n, SerialType::payload_len(serial->value));
    // The sum cannot wrap: claimed is at most body, and payload_len refuses types from 2^63 up,
    // which keeps n below 2^62.
    const std::uint64_t end = claimed + n;
    if (end > body) {
      return fail(corrupt("a record's fields claim " + std::to_string(end) + " payload bytes out of " +
                          std::to_string(body)));
    }
    if (!limits.permits_length(n)) {
      return fail(DbError::detailed(code::kTooBig, "a record field of " + std::to_string(n) +
                                                       " bytes exceeds the length limit of " +
                                                       std::to_string(limits.get(Limit::Length))));
    }
    fields.push_back(RecordField{serial->value, header + claimed, n});
    claimed = end;
    position += serial->length;
  }
  // The fields have to fill the body exactly, so spare bytes after the last one are refused too.
  if (claimed != body) {
    return fail(corrupt("a record's fields use " + std::to_string(claimed) + " of " + std::to_string(body) +
                        " payload bytes"));
  }
  return header;
}

ByteSpan RecordRef::payload(std::size_t i) const {
  if (i >= fields_.size()) return {};
  // Stays in range because parse_into checked that each field ends within the bytes.
  return bytes_.subspan(static_cast<std::size_t>(fields_[i].offset), static_cast<std::size_t>(fields_[i].length));
}

Result<Value> RecordRef::value(std::size_t i) const {
  if (i >= fields_.size()) return Value::null();
  return record::decode_field(fields_[i].serial_type, payload(i), text_encoding_);
}

Result<std::vector<Value>> RecordRef::values() const {
  std::vector<Value> out;
  out.reserve(fields_.size());
  for (std::size_t i = 0; i < fields_.size(); ++i) {
    QV_TRY(Value v, value(i));
    out.push_back(std::move(v));
  }
  return out;
}

StorageClass RecordRef::storage_class(std::size_t i) const {
  if (i >= fields_.size()) return StorageClass::Null;
  // parse_into refuses types 10 and 11, which class_of_valid does not handle.
  return class_of_valid(fields_[i].serial_type);
}

KeyInfo KeyInfo::binary(std::size_t n) { return KeyInfo{std::vector<KeyColumn>(n)}; }

}  // namespace qv
