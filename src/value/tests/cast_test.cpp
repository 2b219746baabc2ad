/*
 * Checks how values change storage class: the affinity of a declared type name, affinity applied
 * to a value, explicit casts, and operands read for arithmetic. The larger tests are tables whose
 * rows compare describe()'s text, so a wrong class shows as plainly as a wrong number. Numeric
 * affinities convert a text only if all of it is a number, while casts and arithmetic take a
 * numeric prefix. Borrowed inputs point into buffers that must outlive them.
 */
#include "value/cast.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "value/numeric.h"

namespace qv {
namespace {

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

// Writes the low byte of each code unit first, whatever the machine's byte order, so U+0132
// becomes 32 01.
ByteVec utf16le(std::u16string_view s) {
  ByteVec out;
  for (char16_t u : s) {
    out.push_back(static_cast<std::uint8_t>(u & 0xFF));
    out.push_back(static_cast<std::uint8_t>(u >> 8));
  }
  return out;
}

// Puts the storage class before the content, so that INTEGER 3 and REAL 3.0 differ although the
// numbers are equal. TEXT prints its raw bytes, so a UTF-16 text would show its zero bytes.
std::string describe(const Value& v) {
  switch (v.storage_class()) {
    case StorageClass::Integer: return "INTEGER " + numeric::integer_to_text(v.as_integer());
    case StorageClass::Real: return "REAL " + numeric::real_to_text(v.as_real());
    case StorageClass::Text: return "TEXT " + std::string(v.bytes().view());
    case StorageClass::Blob: return "BLOB " + std::string(v.bytes().view());
    default: return "NULL";
  }
}

// Fragments of the name decide, in a fixed order and ignoring case. INT beats the text fragments
// (CHARINT, and FLOATING POINT through its last word), those beat BLOB (TEXTBLOB), and BLOB beats
// REAL wherever it stands (BLOBREAL). An empty name gives Blob; one with no known fragment, such
// as DATE, gives Numeric.
TEST(Affinity, ForColumn) {
  const struct {
    std::string_view name;
    Affinity affinity;
  } cases[] = {
      {"", Affinity::Blob},          {"INT", Affinity::Integer},       {"BIGINT", Affinity::Integer},
      {"POINT", Affinity::Integer},  {"VARCHAR(10)", Affinity::Text},  {"FLOATING POINT", Affinity::Integer},
      {"DOUBLE", Affinity::Real},    {"DATE", Affinity::Numeric},      {"BLOB", Affinity::Blob},
      {"clob", Affinity::Text},      {"REALBLOB", Affinity::Blob},     {"TEXTBLOB", Affinity::Text},
      {"BLOBREAL", Affinity::Blob},  {"floa", Affinity::Real},         {"CHARINT", Affinity::Integer},
  };
  for (const auto& c : cases) EXPECT_EQ(affinity::for_column(c.name), c.affinity) << c.name;
}

// A text that is not wholly a number stays as it is instead of failing. Whole reals become INTEGER
// in less than the full 64-bit range: 2^53 converts, but -2^63 stays REAL although it would fit.
// Real affinity also turns 3.0 into INTEGER 3, and realify() gives the REAL back. FlexNum keeps
// the real 3.0 but reads the text 2.0 as INTEGER 2.
TEST(Affinity, ApplyAffinity) {
  // The bytes are 31 00 32 01. The low bytes alone spell 12, so a reader that dropped the high
  // bytes would wrongly make this a number.
  const ByteVec wide = utf16le(u"1\u0132");
  const ByteVec twelve16 = utf16le(u"12");
  const struct {
    Value in;
    Affinity affinity;
    std::string out;
  } cases[] = {
      {Value::real(3.0), Affinity::Real, "INTEGER 3"},
      {Value::real(3.0), Affinity::FlexNum, "REAL 3.0"},
      {Value::real(3.5), Affinity::Integer, "REAL 3.5"},
      {Value::real(9223372036854775808.0), Affinity::Numeric, "REAL 9.2233720368547758e+18"},
      {Value::real(-9223372036854775808.0), Affinity::Numeric, "REAL -9.2233720368547758e+18"},
      {Value::real(9007199254740992.0), Affinity::Numeric, "INTEGER 9007199254740992"},
      {Value::borrowed_text(" 12 "), Affinity::Integer, "INTEGER 12"},
      {Value::borrowed_text("12 x"), Affinity::Integer, "TEXT 12 x"},
      {Value::borrowed_text("0x1A"), Affinity::Integer, "TEXT 0x1A"},
      {Value::borrowed_text("1e3"), Affinity::Numeric, "INTEGER 1000"},
      {Value::borrowed_text("3.0e5"), Affinity::Numeric, "INTEGER 300000"},
      {Value::borrowed_text("1.0e17"), Affinity::Numeric, "REAL 1.0e+17"},
      {Value::borrowed_text("-0.0"), Affinity::Numeric, "INTEGER 0"},
      {Value::borrowed_text("1.5"), Affinity::FlexNum, "REAL 1.5"},
      {Value::borrowed_text("2.0"), Affinity::FlexNum, "INTEGER 2"},
      {Value::borrowed_text("9223372036854775808"), Affinity::Integer, "REAL 9.2233720368547758e+18"},
      {Value::borrowed_text("12"), Affinity::Text, "TEXT 12"},
      {Value::borrowed_text("12"), Affinity::Blob, "TEXT 12"},
      {Value::integer(7), Affinity::Text, "TEXT 7"},
      {Value::real(0.5), Affinity::Text, "TEXT 0.5"},
      {Value::integer(7), Affinity::Blob, "INTEGER 7"},
      {Value::null(), Affinity::Numeric, "NULL"},
      {Value::borrowed_text(twelve16, TextEncoding::Utf16Le), Affinity::Numeric, "INTEGER 12"},
  };
  for (const auto& c : cases) {
    auto out = affinity::apply_affinity(c.in, c.affinity, TextEncoding::Utf8);
    ASSERT_TRUE(out);
    EXPECT_EQ(describe(*out), c.out) << describe(c.in) << " under " << static_cast<int>(c.affinity);
  }
  auto kept = affinity::apply_affinity(Value::borrowed_text(wide, TextEncoding::Utf16Le), Affinity::Numeric, TextEncoding::Utf8);
  ASSERT_TRUE(kept);
  EXPECT_TRUE(kept->is_text());
  EXPECT_EQ(affinity::realify(Value::integer(3)).as_real(), 3.0);
}

// The result owns its bytes even where the input was borrowed, and a BLOB keeps its class instead
// of becoming TEXT.
TEST(Affinity, StringifyInTheEncoding) {
  auto text = affinity::stringify(Value::integer(-12), TextEncoding::Utf16Be);
  ASSERT_TRUE(text);
  EXPECT_EQ(text->text_encoding(), TextEncoding::Utf16Be);
  EXPECT_EQ(ByteVec(text->span().begin(), text->span().end()), (ByteVec{0, '-', 0, '1', 0, '2'}));
  EXPECT_FALSE(text->is_borrowed());
  const ByteVec bytes = {1, 2};
  auto blob = affinity::stringify(Value::borrowed_blob(bytes), TextEncoding::Utf8);
  ASSERT_TRUE(blob);
  EXPECT_TRUE(blob->is_blob());
  EXPECT_FALSE(blob->is_borrowed());
}

// Fractions are cut toward zero, NaN gives 0, and reals out of range clamp to kMin or kMax.
// 9223372036854774784 is 2^63 - 1024, the largest double below 2^63, so it has to convert exactly
// and not clamp.
TEST(Affinity, RealToInteger) {
  EXPECT_EQ(affinity::real_to_integer(std::nan("")), 0);
  EXPECT_EQ(affinity::real_to_integer(-0.0), 0);
  EXPECT_EQ(affinity::real_to_integer(1e300), kMax);
  EXPECT_EQ(affinity::real_to_integer(-1e300), kMin);
  EXPECT_EQ(affinity::real_to_integer(9223372036854774784.0), 9223372036854774784);
  EXPECT_EQ(affinity::real_to_integer(-2.9), -2);
}

// Text without a leading number casts to 0, not to an error. Past the 64-bit range the targets
// differ: Integer clamps to the maximum, while Numeric turns 9223372036854775808 into a REAL. A
// number cast to Blob gives the bytes of its text, and a BLOB cast to a number is read as text
// first.
TEST(Cast, CastValue) {
  const ByteVec blob = {'1', '2', 'x'};
  const struct {
    Value in;
    Affinity target;
    std::string out;
  } cases[] = {
      {Value::real(-0.0), Affinity::Integer, "INTEGER 0"},
      {Value::real(1e300), Affinity::Integer, "INTEGER 9223372036854775807"},
      {Value::borrowed_text("-"), Affinity::Integer, "INTEGER 0"},
      {Value::borrowed_text("  12abc"), Affinity::Integer, "INTEGER 12"},
      {Value::borrowed_text("99999999999999999999"), Affinity::Integer, "INTEGER 9223372036854775807"},
      {Value::borrowed_text("12abc"), Affinity::Numeric, "INTEGER 12"},
      {Value::borrowed_text("1.5x"), Affinity::Numeric, "REAL 1.5"},
      {Value::borrowed_text("9223372036854775808"), Affinity::Numeric, "REAL 9.2233720368547758e+18"},
      {Value::borrowed_text("abc"), Affinity::Numeric, "INTEGER 0"},
      {Value::borrowed_text("1e5x"), Affinity::FlexNum, "INTEGER 100000"},
      {Value::borrowed_text("1e2"), Affinity::Real, "REAL 100.0"},
      {Value::borrowed_blob(blob), Affinity::Integer, "INTEGER 12"},
      {Value::borrowed_blob(blob), Affinity::Real, "REAL 12.0"},
      {Value::borrowed_blob(blob), Affinity::Text, "TEXT 12x"},
      {Value::integer(5), Affinity::Real, "REAL 5.0"},
      {Value::integer(5), Affinity::Blob, "BLOB 5"},
      {Value::real(2.5), Affinity::Text, "TEXT 2.5"},
      {Value::borrowed_text("ab"), Affinity::Blob, "BLOB ab"},
      {Value::null(), Affinity::Text, "NULL"},
      {Value::null(), Affinity::Blob, "NULL"},
  };
  for (const auto& c : cases) {
    auto out = cast::cast_value(c.in, c.target, TextEncoding::Utf8);
    ASSERT_TRUE(out);
    EXPECT_EQ(describe(*out), c.out) << describe(c.in) << " to " << static_cast<int>(c.target);
  }
}

TEST(Cast, EncodingsOfCasts) {
  // UTF-16BE text to BLOB in a UTF-8 connection: the UTF-8 bytes.
  const ByteVec be = {0x00, 0xE9, 0x00, 'a'};
  auto blob = cast::cast_value(Value::borrowed_text(be, TextEncoding::Utf16Be), Affinity::Blob, TextEncoding::Utf8);
  ASSERT_TRUE(blob);
  // The literal is in two parts because a hex escape swallows all hex digits after it, so \xA9a
  // would be one escape.
  EXPECT_EQ(blob->bytes().view(), "\xC3\xA9"
                                  "a");
  // TEXT to TEXT keeps its encoding; BLOB to TEXT takes the connection's, unvalidated.
  auto kept = cast::cast_value(Value::borrowed_text(be, TextEncoding::Utf16Be), Affinity::Text, TextEncoding::Utf8);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->text_encoding(), TextEncoding::Utf16Be);
  const ByteVec raw = {0xFF, 0xFE};
  auto text = cast::cast_value(Value::borrowed_blob(raw), Affinity::Text, TextEncoding::Utf16Le);
  ASSERT_TRUE(text);
  EXPECT_EQ(text->text_encoding(), TextEncoding::Utf16Le);
  EXPECT_EQ(text->bytes().size(), 2u);
  // Each digit is followed by a zero byte here. Read as plain bytes, the number would end after
  // the 4, so 42 requires decoding first.
  const ByteVec le = utf16le(u"42");
  EXPECT_EQ(cast::integer_value(Value::borrowed_text(le, TextEncoding::Utf16Le)), 42);
}

// Unlike a cast to Numeric, a text with an exponent stays REAL here even when it is whole: 1e2
// gives 100.0. NULL stays NULL in arithmetic_number, whereas real_value and integer_value count it
// as zero.
TEST(Cast, ArithmeticReading) {
  const struct {
    Value in;
    std::string out;
  } cases[] = {
      {Value::borrowed_text("12abc"), "INTEGER 12"},  {Value::borrowed_text("1.5"), "REAL 1.5"},
      {Value::borrowed_text("1e2"), "REAL 100.0"},    {Value::borrowed_text("abc"), "INTEGER 0"},
      {Value::borrowed_text("1.5x"), "REAL 1.5"},     {Value::borrowed_text("9223372036854775808"), "REAL 9.2233720368547758e+18"},
      {Value::null(), "NULL"},                        {Value::integer(3), "INTEGER 3"},
  };
  for (const auto& c : cases) EXPECT_EQ(describe(cast::arithmetic_number(c.in)), c.out) << describe(c.in);
  EXPECT_EQ(cast::real_value(Value::null()), 0.0);
  EXPECT_EQ(cast::real_value(Value::borrowed_text("2.5e1x")), 25.0);
  EXPECT_EQ(cast::integer_value(Value::real(-1e300)), kMin);
  EXPECT_EQ(cast::integer_value(Value::null()), 0);
}

}  // namespace
}  // namespace qv
