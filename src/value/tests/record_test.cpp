/*
 * Checks the record format from both ends: values are encoded to bytes, and bytes are parsed,
 * decoded and compared. The early tests pin serial types, exact bytes and error texts, with
 * hand-written bytes for the malformed records. The last test ties the parts together with random
 * values, sending them through encode, parse and encode again and checking record order against a
 * field-by-field comparison of the values. Values and parsed records here borrow their bytes, so
 * the strings and byte vectors behind them have to stay alive and unmoved while they are used.
 */
#include "value/record.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <iostream>
#include <limits>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "base/buffer.h"
#include "base/varint.h"
#include "value/compare.h"

namespace qv {
namespace {

// Gives a view without copying. text() and blob() build on such views, so their argument has to
// outlive the Value; string literals always do.
ByteSpan span_of(std::string_view s) { return ByteSpan(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()); }
Value text(std::string_view s) { return Value::borrowed_text(s); }
Value blob(std::string_view s) { return Value::borrowed_blob(span_of(s)); }
// Turns an ordering into -1, 0 or 1, so that tests can negate it for swapped operands or multiply
// it for a descending column.
int sign(std::weak_ordering o) { return o < 0 ? -1 : (o > 0 ? 1 : 0); }

// Reports a failure without stopping, as it must return something. The empty vector it then
// returns cannot pass for a record, since even a record without fields has one byte.
ByteVec encode(const std::vector<Value>& values, std::uint32_t file_format = 4) {
  auto r = record::encode_record(values, TextEncoding::Utf8, file_format);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().to_string());
  return r ? *r : ByteVec{};
}

// The rows sit on both sides of each width limit. Types 1 to 4 take as many bytes as their number,
// but type 5 takes six and type 6 eight, so the step from 5 to 6 comes at 2^47. Types 8 and 9
// stand for the constants 0 and 1 and are used at file format 4 only; formats 1 and 0 store them
// in one byte.
TEST(SerialType, ForIntegers) {
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  const struct {
    std::int64_t v;
    std::uint64_t at_format_4;
    std::uint64_t at_format_1;
  } cases[] = {
      {0, 8, 1},          {1, 9, 1},           {2, 1, 1},          {-1, 1, 1},
      {127, 1, 1},        {-128, 1, 1},        {128, 2, 2},        {-129, 2, 2},
      {32767, 2, 2},      {32768, 3, 3},       {-8388608, 3, 3},   {8388608, 4, 4},
      {2147483647, 4, 4}, {2147483648, 5, 5},  {-2147483649, 5, 5}, {(std::int64_t{1} << 47) - 1, 5, 5},
      {std::int64_t{1} << 47, 6, 6}, {kMax, 6, 6}, {kMin, 6, 6},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SerialType::for_value(Value::integer(c.v), 4), c.at_format_4) << c.v;
    EXPECT_EQ(SerialType::for_value(Value::integer(c.v), 1), c.at_format_1) << c.v;
    EXPECT_EQ(SerialType::for_value(Value::integer(c.v), 0), c.at_format_1) << c.v;
  }
  EXPECT_EQ(SerialType::for_value(Value::null(), 4), 0u);
  EXPECT_EQ(SerialType::for_value(Value::real(1.0), 4), 7u);
  // Text of n bytes has type 13 + 2n and a blob 12 + 2n, so three bytes give 19 and 18.
  EXPECT_EQ(SerialType::for_value(text("abc"), 4), 19u);
  EXPECT_EQ(SerialType::for_value(blob("abc"), 4), 18u);
}

TEST(SerialType, LengthsClassesAndRefusals) {
  // Types from 12 up carry their length, with odd numbers for text and even ones for blobs. The
  // last row is the largest type accepted, 2^63 - 1, which is odd and so a text of (2^63 - 1 - 13)
  // / 2 bytes.
  const struct {
    std::uint64_t t;
    std::uint64_t length;
    StorageClass storage_class;
  } valid[] = {
      {0, 0, StorageClass::Null},   {1, 1, StorageClass::Integer}, {4, 4, StorageClass::Integer},
      {5, 6, StorageClass::Integer}, {6, 8, StorageClass::Integer}, {7, 8, StorageClass::Real},
      {8, 0, StorageClass::Integer}, {9, 0, StorageClass::Integer}, {12, 0, StorageClass::Blob},
      {13, 0, StorageClass::Text},  {18, 3, StorageClass::Blob},    {19, 3, StorageClass::Text},
      {(std::uint64_t{1} << 63) - 1, ((std::uint64_t{1} << 63) - 14) / 2, StorageClass::Text},
  };
  for (const auto& c : valid) {
    EXPECT_EQ(SerialType::payload_len(c.t).value(), c.length) << c.t;
    EXPECT_EQ(SerialType::storage_class(c.t).value(), c.storage_class) << c.t;
  }
  // 2^63 is the first type refused for its size, directly above the last row of the valid table.
  const struct {
    std::uint64_t t;
    std::string_view detail;
  } refused[] = {
      {10, "serial type 10 is reserved for internal use"},
      {11, "serial type 11 is reserved for internal use"},
      {std::uint64_t{1} << 63, "serial type 9223372036854775808 is impossibly large"},
      {UINT64_MAX, "serial type 18446744073709551615 is impossibly large"},
  };
  for (const auto& c : refused) {
    const auto r = SerialType::payload_len(c.t);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().extended_code, code::kCorrupt);
    EXPECT_EQ(r.error().detail(), c.detail);
  }
  // Both lookups refuse a reserved type, so a caller cannot get a class for a field that has no
  // length.
  EXPECT_FALSE(SerialType::storage_class(10).has_value());
}

TEST(RecordEncode, KnownBytes) {
  // A record is the header size, counting its own byte, then one serial type per field, then the
  // payloads in the same order. In the last row 0x04 covers itself and three types: 0x00 for NULL,
  // 0x11 (17 = 13 + 2 * 2) for "hi", 0x0E (14 = 12 + 2 * 1) for the blob. NULL adds no payload.
  const struct {
    std::vector<Value> values;
    std::uint32_t file_format;
    ByteVec expected;
  } cases[] = {
      {{}, 4, {0x01}},
      {{Value::integer(0)}, 4, {0x02, 0x08}},
      {{Value::integer(0)}, 1, {0x02, 0x01, 0x00}},
      {{Value::integer(1)}, 0, {0x02, 0x01, 0x01}},
      {{Value::integer(-1)}, 4, {0x02, 0x01, 0xFF}},
      {{Value::integer(-128), Value::integer(128)}, 4, {0x03, 0x01, 0x02, 0x80, 0x00, 0x80}},
      {{Value::integer(std::int64_t{1} << 31)}, 4, {0x02, 0x05, 0x00, 0x00, 0x80, 0x00, 0x00, 0x00}},
      {{Value::integer(std::int64_t{1} << 47)}, 4, {0x02, 0x06, 0x00, 0x00, 0x80, 0x00, 0x00, 0x00, 0x00, 0x00}},
      {{Value::real(1.5)}, 4, {0x02, 0x07, 0x3F, 0xF8, 0, 0, 0, 0, 0, 0}},
      {{Value::null(), text("hi"), blob("\x01")}, 4, {0x04, 0x00, 0x11, 0x0E, 'h', 'i', 0x01}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(encode(c.values, c.file_format), c.expected);
  }
}

TEST(RecordEncode, TextIsConvertedToTheRecordEncoding) {
  const std::vector<Value> values = {text("h\xC3\xA9")};
  const auto le = record::encode_record(values, TextEncoding::Utf16Le, 4);
  ASSERT_TRUE(le.has_value());
  EXPECT_EQ(*le, (ByteVec{0x02, 0x15, 'h', 0, 0xE9, 0}));  // serial type from the converted length
  const std::uint8_t be_bytes[] = {0, 'h', 0, 0xE9};
  const std::vector<Value> from_be = {Value::borrowed_text(be_bytes, TextEncoding::Utf16Be)};
  // The same rule in the other direction: four UTF-16 bytes shrink to three UTF-8 bytes, so the
  // type is 13 + 2 * 3 = 19, or 0x13.
  EXPECT_EQ(record::encode_record(from_be, TextEncoding::Utf8, 4).value(), (ByteVec{0x02, 0x13, 'h', 0xC3, 0xA9}));
}

TEST(RecordEncode, HeaderLengthSolvesItsOwnVarint) {
  // Each NULL takes one type byte and no payload, so the record is all header. 126 fields plus one
  // size byte make 127, the largest value a one-byte varint holds. With 127 fields the total would
  // be 128, which needs a second size byte, and that byte raises the total to 129.
  const std::vector<Value> nulls126(126), nulls127(127);
  const ByteVec small = encode(nulls126);
  ASSERT_EQ(small.size(), 127u);
  EXPECT_EQ(small[0], 127);
  const ByteVec large = encode(nulls127);
  ASSERT_EQ(large.size(), 129u);  // 2 + 127, not 128
  EXPECT_EQ(record::header_length(large).value(), 129u);
  EXPECT_EQ(RecordRef::parse(large, TextEncoding::Utf8).value().field_count(), 127u);
}

TEST(RecordEncode, LengthLimitNamesTheFirstValueOverIt) {
  Limits limits;
  limits.set(Limit::Length, 4);
  const std::vector<Value> at_limit = {text("abcd"), blob("wxyz")};
  // The limit is inclusive and applies to each value on its own: two values of four bytes pass,
  // though together they hold eight.
  EXPECT_TRUE(record::encode_record_with_limits(at_limit, TextEncoding::Utf8, 4, limits).has_value());

  const std::vector<Value> over = {text("abc"), blob("vwxyz"), text("abcdefg")};
  const auto r = record::encode_record_with_limits(over, TextEncoding::Utf8, 4, limits);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().extended_code, code::kTooBig);
  // The five-byte blob is named and not the longer text after it, so values are reported in field
  // order.
  EXPECT_EQ(r.error().detail(), "a value of 5 bytes exceeds the length limit of 4");

  // The limit holds for the stored (converted) length: two UTF-8 bytes become four UTF-16 bytes.
  const std::vector<Value> grows = {text("ab"), text("abc")};
  // "ab" grows to exactly four bytes and passes; "abc" grows to six and is the one reported.
  EXPECT_EQ(record::encode_record_with_limits(grows, TextEncoding::Utf16Le, 4, limits).error().detail(),
            "a value of 6 bytes exceeds the length limit of 4");
}

TEST(RecordEncode, AllocationFailureIsNoMem) {
  const std::vector<Value> values = {text("abc")};
  buffer::fail_allocation_after(1);
  const auto r = record::encode_record(values, TextEncoding::Utf8, 4);
  // Cleared before the first check, because a failing ASSERT returns at once and would leave the
  // failpoint armed for later allocations, those of the test framework among them.
  buffer::clear_allocation_failpoint();
  ASSERT_FALSE(r.has_value());
  // The low byte of an extended result code is the primary code, so the check holds whichever
  // extended form is returned.
  EXPECT_EQ(r.error().extended_code & 0xFF, 7);
}

// Builds a header with one field of type 2^63. That varint takes nine bytes, so the size byte in
// front is 10, which counts itself.
ByteVec with_huge_serial_type() {
  ByteVec serial;
  varint::append(serial, std::uint64_t{1} << 63);
  // The braces make a vector with this one element; parentheses would make that many zero bytes
  // instead.
  ByteVec out{static_cast<std::uint8_t>(serial.size() + 1)};
  out.insert(out.end(), serial.begin(), serial.end());
  return out;
}

// Each row breaks one rule. In {0x02, 0x81, 0x01} the type varint starts on the last header byte
// and wants another; the 0x01 that follows lies outside the two-byte header and must not be used.
// In {0x03, 0x01, 0x07, 0x00} the fields need 1 + 8 = 9 bytes and one is left. Surplus payload is
// refused as well as missing payload.
TEST(RecordParse, Refusals) {
  const struct {
    ByteVec bytes;
    std::int32_t code;
    std::string_view detail;
  } cases[] = {
      {{}, code::kCorrupt, "a record's header size varint is truncated"},
      {{0x81}, code::kCorrupt, "a record's header size varint is truncated"},
      {{0x00}, code::kCorrupt, "a record claims a 0-byte header inside 1 bytes"},
      {{0x05, 0x00}, code::kCorrupt, "a record claims a 5-byte header inside 2 bytes"},
      {{0x02, 0x81, 0x01}, code::kCorrupt, "a record's serial type varint is truncated"},
      {{0x02, 0x0A}, code::kCorrupt, "serial type 10 is reserved for internal use"},
      {{0x02, 0x0B}, code::kCorrupt, "serial type 11 is reserved for internal use"},
      {with_huge_serial_type(), code::kCorrupt, "serial type 9223372036854775808 is impossibly large"},
      {{0x03, 0x01, 0x07, 0x00}, code::kCorrupt, "a record's fields claim 9 payload bytes out of 1"},
      {{0x02, 0x01}, code::kCorrupt, "a record's fields claim 1 payload bytes out of 0"},
      {{0x02, 0x00, 0xAA}, code::kCorrupt, "a record's fields use 0 of 1 payload bytes"},
      {{0x01, 0x00}, code::kCorrupt, "a record's fields use 0 of 1 payload bytes"},
      {{0x03, 0x01, 0x01, 0x00, 0x00, 0x00}, code::kCorrupt, "a record's fields use 2 of 3 payload bytes"},
      {{0x02, 0x1B, 'a', 'b', 'c', 'd', 'e', 'f', 'g'}, code::kTooBig,
       "a record field of 7 bytes exceeds the length limit of 6"},
  };
  // A limit of 6 makes the last row fail: type 0x1B is 27, a text of (27 - 13) / 2 = 7 bytes. That
  // row has to stay last, because the check after the loop picks it by position and parses it with
  // the default limits.
  Limits limits;
  limits.set(Limit::Length, 6);
  std::vector<RecordField> fields;
  for (const auto& c : cases) {
    const auto r = RecordRef::parse_with_limits(c.bytes, TextEncoding::Utf8, limits);
    ASSERT_FALSE(r.has_value()) << c.detail;
    EXPECT_EQ(r.error().extended_code, c.code) << c.detail;
    EXPECT_EQ(r.error().detail(), c.detail);
    // The second entry point must give the same message. It writes to one vector shared by all
    // rows, so what an earlier row left there must not matter.
    const auto into = RecordRef::parse_into(c.bytes, limits, fields);
    ASSERT_FALSE(into.has_value());
    EXPECT_EQ(into.error().detail(), c.detail);
  }
  // The same six-byte text is within the default limit.
  EXPECT_TRUE(RecordRef::parse(cases[std::size(cases) - 1].bytes, TextEncoding::Utf8).has_value());
}

TEST(RecordParse, FieldsAndViews) {
  const std::vector<Value> values = {Value::integer(-300), Value::null(), text("xy"), Value::real(-2.0), blob("")};
  const ByteVec bytes = encode(values);
  const auto parsed = RecordRef::parse(bytes, TextEncoding::Utf8);
  ASSERT_TRUE(parsed.has_value());
  const RecordRef& r = *parsed;
  EXPECT_EQ(r.header_length(), 6u);
  // Each triple is serial type, offset from the start of the record, and length. The header is one
  // size byte and five types, so payloads start at 6: -300 takes 6 and 7, NULL takes nothing and
  // shares offset 8 with the text, the real fills 10 to 17, and the empty blob sits at the end,
  // 18.
  EXPECT_EQ(r.fields(), (std::vector<RecordField>{{2, 6, 2}, {0, 8, 0}, {17, 8, 2}, {7, 10, 8}, {12, 18, 0}}));
  EXPECT_EQ(r.storage_class(0), StorageClass::Integer);
  EXPECT_EQ(r.storage_class(2), StorageClass::Text);
  EXPECT_EQ(r.storage_class(4), StorageClass::Blob);
  // An index past the last field reads as NULL with an empty payload and is not an error.
  // Comparing records of different lengths relies on this.
  EXPECT_EQ(r.storage_class(5), StorageClass::Null);
  // The payload points into the record's own bytes, so a RecordRef and the values read from it are
  // good only while that buffer lives.
  EXPECT_EQ(r.payload(2).data(), bytes.data() + 8);
  EXPECT_TRUE(r.payload(9).empty());
  const Value past = r.value(7).value();
  EXPECT_TRUE(past.is_null());
  const Value t = r.value(2).value();
  ASSERT_TRUE(t.is_text());
  EXPECT_TRUE(t.is_borrowed());
  EXPECT_EQ(t.bytes().view(), "xy");
  const auto all = r.values();
  ASSERT_TRUE(all.has_value());
  ASSERT_EQ(all->size(), 5u);
  EXPECT_EQ((*all)[0].as_integer(), -300);
  EXPECT_EQ((*all)[3].as_real(), -2.0);
  EXPECT_TRUE((*all)[4].is_blob());

  // The stale entry shows that parse_into replaces the vector's contents and does not append to
  // them. Its result is the header length.
  std::vector<RecordField> fields = {{99, 99, 99}};
  EXPECT_EQ(RecordRef::parse_into(bytes, Limits(), fields).value(), 6u);
  EXPECT_EQ(fields, r.fields());

  const auto empty = RecordRef::parse(ByteVec{0x01}, TextEncoding::Utf8);
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty->field_count(), 0u);
}

// Integers are big-endian two's complement and use only the leading bytes their type asks for:
// type 2 reads FF 7F as 65407 - 65536 = -129, and type 3 reads FF 7F 00 as -33024. Types 8 and 9
// read nothing from the body.
TEST(RecordDecode, Fields) {
  const ByteVec body = {0xFF, 0x7F, 0x00, 0x01, 0x02, 0x03, 0x04, 0x05};
  const struct {
    std::uint64_t serial_type;
    std::int64_t expected;
  } integers[] = {
      {1, -1}, {2, -129}, {3, -33024}, {4, -8454143}, {5, -554050715133}, {6, -36310267666955259}, {8, 0}, {9, 1},
  };
  for (const auto& c : integers) {
    const auto v = record::decode_field(c.serial_type, body, TextEncoding::Utf8);
    ASSERT_TRUE(v.has_value() && v->is_integer()) << c.serial_type;
    EXPECT_EQ(v->as_integer(), c.expected) << c.serial_type;
  }
  EXPECT_EQ(record::decode_field(1, ByteVec{0x7F}, TextEncoding::Utf8)->as_integer(), 127);
  const ByteVec real = {0xC0, 0x09, 0x21, 0xFB, 0x54, 0x44, 0x2D, 0x18};
  EXPECT_EQ(record::decode_field(7, real, TextEncoding::Utf8)->as_real(), -3.141592653589793);
  // Type 15 declares a text of one byte, yet the value covers all eight bytes given. For text the
  // length comes from the span, so a caller has to cut it to the field first.
  const auto t = record::decode_field(15, body, TextEncoding::Utf16Be);
  ASSERT_TRUE(t->is_text());
  EXPECT_EQ(t->text_encoding(), TextEncoding::Utf16Be);
  EXPECT_EQ(t->span().size(), body.size());
  EXPECT_TRUE(record::decode_field(12, body, TextEncoding::Utf8)->is_blob());

  EXPECT_EQ(record::decode_field(10, body, TextEncoding::Utf8).error().detail(),
            "serial type 10 is reserved for internal use");
  // Type 6 needs eight bytes and gets three; that is reported as corruption and nothing is read
  // past the end.
  EXPECT_EQ(record::decode_field(6, ByteVec{1, 2, 3}, TextEncoding::Utf8).error().extended_code, code::kCorrupt);
  EXPECT_FALSE(record::decode_field(7, ByteVec{}, TextEncoding::Utf8).has_value());
}

TEST(RecordHeaderLength, DeclaredLength) {
  // The bytes 81 00 are a varint worth 1 * 128 + 0.
  EXPECT_EQ(record::header_length(ByteVec{0x81, 0x00}).value(), 128u);  // not checked against the bytes
  EXPECT_EQ(record::header_length(ByteVec{0x01}).value(), 1u);
  EXPECT_EQ(record::header_length(ByteVec{}).error().detail(), "a record's header size varint is truncated");
  EXPECT_EQ(record::header_length(ByteVec{0x00}).error().detail(),
            "a record whose header is shorter than the size that declares it");
  // The bytes 80 01 are a padded varint worth 1, less than the two bytes it occupies itself, so it
  // cannot be a header size.
  EXPECT_EQ(record::header_length(ByteVec{0x80, 0x01}).error().detail(),
            "a record whose header is shorter than the size that declares it");
}

TEST(RecordCompare, FieldByField) {
  const ByteVec two = encode({Value::integer(1), text("abc")});
  const ByteVec three = encode({Value::integer(1), text("abc"), Value::integer(-5)});
  const ByteVec upper = encode({Value::integer(1), text("ABC"), Value::null()});
  const RecordRef r2 = RecordRef::parse(two, TextEncoding::Utf8).value();
  const RecordRef r3 = RecordRef::parse(three, TextEncoding::Utf8).value();
  const RecordRef ru = RecordRef::parse(upper, TextEncoding::Utf8).value();
  const RecordRef empty = RecordRef::parse(ByteVec{0x01}, TextEncoding::Utf8).value();

  const KeyInfo binary = KeyInfo::binary(3);
  const KeyInfo nocase{{{Collation::Binary, 0}, {Collation::NoCase, 0}}};
  // The second member marks a descending column, which turns the result of that column around:
  // "abc" against "ABC" is 1 in BINARY order and becomes -1.
  const KeyInfo descending{{{Collation::Binary, 0}, {Collation::Binary, 1}}};
  const struct {
    const RecordRef* left;
    const RecordRef* right;
    const KeyInfo* key_info;
    int expected;
  } cases[] = {
      {&r2, &r3, &binary, -1},          // the missing field reads NULL, before -5
      {&r2, &ru, &binary, 1},           // "abc" > "ABC"
      {&r2, &ru, &nocase, 0},           // equal; the third field is NULL on both sides
      {&r3, &ru, &nocase, 1},           // -5 against NULL; past the key info: BINARY
      {&r2, &ru, &descending, -1},
      {&empty, &empty, &binary, 0},
      {&empty, &r2, &binary, -1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sign(record::compare_records(*c.left, *c.right, *c.key_info).value()), c.expected);
    // Swapping the operands must negate the result, which catches a field that is padded or
    // flipped on one side only.
    EXPECT_EQ(sign(record::compare_records(*c.right, *c.left, *c.key_info).value()), -c.expected);
  }

  const std::vector<Value> prefix = {Value::integer(1), text("ABC")};
  EXPECT_EQ(sign(record::compare_values_to_record(prefix, r3, nocase).value()), 0);  // later fields unseen
  EXPECT_EQ(sign(record::compare_values_to_record(prefix, r3, binary).value()), -1);
  // Only as many fields as there are values take part, so an empty list equals every record. This
  // is what lets a key prefix match all records that start with it.
  EXPECT_EQ(sign(record::compare_values_to_record({}, r3, binary).value()), 0);
  const std::vector<Value> longer = {Value::integer(1), text("abc"), Value::integer(-5), Value::integer(0)};
  EXPECT_EQ(sign(record::compare_values_to_record(longer, r3, binary).value()), 1);  // 0 against NULL
}

// Random values of every class and encoding, encoded and parsed back; the
// comparison of records must agree with comparing the value lists.
Value random_value(std::mt19937_64& rng, std::vector<std::string>& storage) {
  switch (rng() % 6) {
    case 0: return Value::null();
    case 1: {
      // Choosing the number of bits first gives all integer widths a fair share; plain 64-bit
      // draws would nearly always need eight bytes. The shift is split in two because bits == 0
      // needs a shift by 64 in total, which is undefined as a single step.
      const unsigned bits = static_cast<unsigned>(rng() % 64);
      const auto magnitude = static_cast<std::int64_t>(rng() >> (63 - bits) >> 1);
      // Subtracting a further 0 or 1 after the negation makes the lowest int64 reachable, as
      // -(2^63 - 1) - 1, without overflow on the way.
      return Value::integer((rng() & 1) ? magnitude : -magnitude - static_cast<std::int64_t>(rng() & 1));
    }
    case 2: {
      const double specials[] = {0.0, -0.0, 1.0, -1.5, 1e300, std::numeric_limits<double>::infinity(),
                                 std::numeric_limits<double>::quiet_NaN(), 5e-324};
      if (rng() % 3 == 0) return Value::real(specials[rng() % std::size(specials)]);
      return Value::real(std::bit_cast<double>(rng()));
    }
    case 3:
    case 4: {
      std::string s;
      const std::size_t n = rng() % 12;
      // The literal has ten characters, and index 10 picks its terminating NUL, so embedded NULs
      // occur too. Mixed case, blanks and a digit give the collations something to disagree on. C3
      // and A9 are drawn separately, so much of the text is not well-formed UTF-8 and must still
      // come back unchanged.
      for (std::size_t i = 0; i < n; ++i) s.push_back("aAbB \x01\xC3\xA9z0"[rng() % 11]);
      // The Value borrows from the string inside storage. A short string usually keeps its bytes
      // inside the object, so if the vector reallocated, earlier Values would point at freed
      // memory; the caller must reserve room beforehand.
      storage.push_back(std::move(s));
      return text(storage.back());
    }
    default: {
      std::string s;
      const std::size_t n = rng() % 12;
      for (std::size_t i = 0; i < n; ++i) s.push_back(static_cast<char>(rng()));
      storage.push_back(std::move(s));
      return blob(storage.back());
    }
  }
}

bool same_value(const Value& a, const Value& b) {
  if (a.storage_class() != b.storage_class()) return false;
  switch (a.storage_class()) {
    case StorageClass::Null: return true;
    case StorageClass::Integer: return a.as_integer() == b.as_integer();
    // Bits are compared because == would treat 0.0 and -0.0 as equal and a NaN as different from
    // itself.
    case StorageClass::Real: return std::bit_cast<std::uint64_t>(a.as_real()) == std::bit_cast<std::uint64_t>(b.as_real());
    default: return a.text_encoding() == b.text_encoding() && a.bytes().view() == b.bytes().view();
  }
}

TEST(RecordProperty, RoundTripAndOrderAgreeWithValues) {
  const std::uint64_t seed = 0x5EED'0104;
  std::cout << "record property seed " << seed << "\n";
  std::mt19937_64 rng(seed);
  std::vector<std::string> storage;
  // Must be large enough that the vector does not reallocate while Values borrow from it. A round
  // adds at most ten strings, five for each list, and starts with no more than 90000.
  storage.reserve(100000);
  const Collation collations[] = {Collation::Binary, Collation::NoCase, Collation::RTrim, Collation::Uint};
  std::vector<RecordField> reused;
  for (int round = 0; round < 2000; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    // Only done at the start of a round, when the value lists of the round before are gone and
    // nothing borrows from storage.
    if (storage.size() > 90000) storage.clear();
    std::vector<Value> a(rng() % 6), b(rng() % 6);
    for (auto& v : a) v = random_value(rng, storage);
    // About half of b is taken from a, so equal fields are common and the comparison often gets
    // past the first column. Independent values would nearly always differ at once.
    for (auto& v : b) v = (rng() % 2 == 0 && !a.empty()) ? a[rng() % a.size()] : random_value(rng, storage);
    // Alternates the file formats, so 0 and 1 are stored both as constants and as one-byte
    // integers.
    const std::uint32_t file_format = (round % 2) ? 4 : 1;

    const ByteVec ea = encode(a, file_format);
    const ByteVec eb = encode(b, file_format);
    const auto ra = RecordRef::parse(ea, TextEncoding::Utf8);
    const auto rb = RecordRef::parse(eb, TextEncoding::Utf8);
    ASSERT_TRUE(ra.has_value()) << ra.error().to_string();
    ASSERT_TRUE(rb.has_value()) << rb.error().to_string();
    ASSERT_EQ(RecordRef::parse_into(ea, Limits(), reused).value(), ra->header_length());
    ASSERT_EQ(reused, ra->fields());
    const std::vector<Value> back = ra->values().value();
    ASSERT_EQ(back.size(), a.size());
    for (std::size_t i = 0; i < a.size(); ++i) ASSERT_TRUE(same_value(back[i], a[i])) << "field " << i;
    // Encoding the parsed values must give the same bytes again, which shows that the decoded
    // values lose nothing the encoder depends on.
    ASSERT_EQ(encode(back, file_format), ea);

    // The key may have fewer columns than the records, even none, or more. Fields beyond it are
    // compared with a default KeyColumn.
    KeyInfo key_info;
    for (std::size_t i = 0; i < rng() % 7; ++i) {
      key_info.columns.push_back({collations[rng() % std::size(collations)], static_cast<std::uint8_t>(rng() % 2)});
    }
    // Works out the expected order without using records: the first unequal field decides, a
    // missing field counts as NULL, and a descending column flips the sign, also where NULL is
    // involved.
    int expected = 0;
    for (std::size_t i = 0; i < std::max(a.size(), b.size()) && expected == 0; ++i) {
      const Value x = i < a.size() ? a[i] : Value::null();
      const Value y = i < b.size() ? b[i] : Value::null();
      const KeyColumn column = i < key_info.columns.size() ? key_info.columns[i] : KeyColumn{};
      expected = sign(compare::compare_values(x, y, column.collation)) * (column.descending ? -1 : 1);
    }
    ASSERT_EQ(sign(record::compare_records(*ra, *rb, key_info).value()), expected);
    ASSERT_EQ(sign(record::compare_records(*rb, *ra, key_info).value()), -expected);
    // With fewer values than fields the two comparisons may rightly differ: the values stop at
    // their own end, while compare_records goes on and sets the remaining fields of b against
    // NULL.
    if (a.size() >= b.size()) {
      // Values against a record with no more fields than values: the same order.
      ASSERT_EQ(sign(record::compare_values_to_record(a, *rb, key_info).value()), expected);
    }
  }
}

}  // namespace
}  // namespace qv
