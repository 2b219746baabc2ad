/*
 * Checks that encoded keys compare as raw bytes exactly as a leaf compares the rows they come
 * from. Written-out byte strings pin the tagged and integer forms, and the in-place integer writer
 * is held against the general encoder. Texts equal under a collation must encode alike, and random
 * two-column rows are then ordered both ways, by their bytes and by the leaf's comparison. The
 * random datums borrow their bytes from a vector of strings, which must not reallocate while they
 * are in use. The last test covers which numbers count as exact and where a custom collation is
 * refused.
 */
#include "tree/key.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <iostream>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "tree/keyenc.h"
#include "tree/leaf/encode.h"
#include "tree/leaf/read.h"

namespace qv::tree {
namespace {

// Writes the high half of each byte first, with a space between bytes and none at the ends, so an
// empty key gives an empty string.
std::string hex(const ByteVec& b) {
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  for (std::size_t i = 0; i < b.size(); ++i) {
    if (i) out += ' ';
    out += digits[b[i] >> 4];
    out += digits[b[i] & 15];
  }
  return out;
}

// Goes through the ordered encoder even for a plain ascending key; an order byte of 1 means
// descending.
ByteVec one(const Datum& d, Collation c = Collation(), bool descending = false) {
  const std::uint8_t order[] = {static_cast<std::uint8_t>(descending ? 1 : 0)};
  return KeyEncoding(KeyEncoding::Tagged).encode_ordered(std::span(&d, 1), std::span(&c, 1), order);
}

int sign(std::weak_ordering o) { return o < 0 ? -1 : (o > 0 ? 1 : 0); }
// Compares the common length as unsigned bytes and, when that is equal, puts the shorter key
// first.
int memsign(const ByteVec& a, const ByteVec& b) {
  const int c = std::memcmp(a.data(), b.data(), std::min(a.size(), b.size()));
  if (c != 0) return c < 0 ? -1 : 1;
  return a.size() < b.size() ? -1 : (a.size() > b.size() ? 1 : 0);
}

// A number is 01 and its double, then 01 and its integer part, with sign bits flipped so that
// negatives sort first; a negative double has all its bits inverted. Thus 1.0 is BF F0 and -1 is
// 40 0F FF. The integer half separates 2^53 + 1 from 2^53, whose doubles are equal. Texts and
// blobs end in 00 00, and a zero byte inside becomes 00 FF, which sorts after the end mark.
// Descending inverts every byte, so "abc" with 9C comes before "ab" with FF.
TEST(KeyEncoding, TaggedBytes) {
  // Texts with a zero byte need arrays with a known size, and the datums view these bytes, so the
  // arrays must outlive the cases.
  const std::uint8_t zero_in_middle[] = {0x61, 0x00, 0x62};
  const std::uint8_t nocase_zero[] = {0x41, 0x00, 0x42};
  const std::uint8_t one_zero[] = {0x00};
  struct Case {
    Datum d;
    Collation c;
    bool desc;
    const char* bytes;
  } cases[] = {
      {Datum::null(), Collation(), false, "00"},
      {Datum::null(), Collation(), true, "FF"},
      {Datum::integer(0), Collation(), false, "01 80 00 00 00 00 00 00 00 01 80 00 00 00 00 00 00 00"},
      {Datum::integer(1), Collation(), false, "01 BF F0 00 00 00 00 00 00 01 80 00 00 00 00 00 00 01"},
      {Datum::real(1.0), Collation(), false, "01 BF F0 00 00 00 00 00 00 01 80 00 00 00 00 00 00 01"},
      {Datum::real(1.5), Collation(), false, "01 BF F8 00 00 00 00 00 00 01 80 00 00 00 00 00 00 01"},
      {Datum::integer(-1), Collation(), false, "01 40 0F FF FF FF FF FF FF 01 7F FF FF FF FF FF FF FF"},
      {Datum::real(-0.0), Collation(), false, "01 80 00 00 00 00 00 00 00 01 80 00 00 00 00 00 00 00"},
      {Datum::integer(9007199254740993), Collation(), false,
       "01 C3 40 00 00 00 00 00 00 01 80 20 00 00 00 00 00 01"},
      {Datum::real(9007199254740992.0), Collation(), false,
       "01 C3 40 00 00 00 00 00 00 01 80 20 00 00 00 00 00 00"},
      {Datum::real(std::nan("")), Collation(), false, "00"},
      {Datum::text("ab"), Collation(), false, "02 61 62 00 00"},
      {Datum::text(""), Collation(), false, "02 00 00"},
      {Datum::text(ByteSpan(zero_in_middle)), Collation(), false, "02 61 00 FF 62 00 00"},
      {Datum::blob(ByteSpan(one_zero)), Collation(), false, "03 00 FF 00 00"},
      {Datum::blob({}), Collation(), false, "03 00 00"},
      {Datum::text("AB"), Collation::NoCase, false, "02 61 62 00 00"},
      {Datum::text(ByteSpan(nocase_zero)), Collation::NoCase, false,
       "02 61 00 FF 00 FF 00 FF 00 FF 00 FF 00 FF 00 FF 00 FF 03 00 00"},
      {Datum::text("ab  "), Collation::RTrim, false, "02 61 62 00 00"},
      {Datum::text("ab"), Collation(), true, "FD 9E 9D FF FF"},
      {Datum::text("abc"), Collation(), true, "FD 9E 9D 9C FF FF"},
  };
  for (const Case& c : cases) EXPECT_EQ(hex(one(c.d, c.c, c.desc)), c.bytes);
}

// An integer written in place has the bytes the general encoder appends for
// it: at every width boundary, both sides of 2^53 and the ends of the range.
TEST(KeyEncoding, IntegersWrittenInPlaceMatchTheGeneralEncoder) {
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  std::vector<std::int64_t> values = {0, kMin, kMin + 1, kMax, kMax - 1};
  // Stopping at bit 62 keeps the shift, the added 1 and the negation within range; the ends of the
  // range are listed by hand above.
  for (int bits = 0; bits < 63; ++bits) {
    for (std::int64_t delta : {-1, 0, 1}) {
      const std::int64_t v = (std::int64_t{1} << bits) + delta;
      values.push_back(v);
      values.push_back(-v);
    }
  }
  for (std::int64_t v : values) {
    // One AA byte on either side of the target shows whether the writer strays outside its
    // kNumberBytes.
    ByteVec placed(key::kNumberBytes + 2, 0xAA);
    key::write_integer(v, placed.data() + 1);
    const Datum d = Datum::integer(v);
    const ByteVec general = key::encode(std::span(&d, 1));
    ASSERT_EQ(general.size(), key::kNumberBytes);
    EXPECT_EQ(ByteVec(placed.begin() + 1, placed.end() - 1), general) << v;
    EXPECT_EQ(placed.front(), 0xAA);
    EXPECT_EQ(placed.back(), 0xAA);
  }
  // The greatest integer rounds up to 2^63 as a double, giving C3 E0, so its exact value survives
  // only in the integer half, all FF.
  ByteVec ends(2 * key::kNumberBytes);
  key::write_integer(kMin, ends.data());
  key::write_integer(kMax, ends.data() + key::kNumberBytes);
  EXPECT_EQ(hex(ends),
            "01 3C 1F FF FF FF FF FF FF 01 00 00 00 00 00 00 00 00 "
            "01 C3 E0 00 00 00 00 00 00 01 FF FF FF FF FF FF FF FF");
}

TEST(KeyEncoding, IntegerForm) {
  const KeyEncoding e(KeyEncoding::Integer);
  struct Case {
    std::vector<Datum> key;
    const char* bytes;
  } cases[] = {
      {{Datum::integer(5)}, "80 00 00 00 00 00 00 05"},
      {{Datum::null()}, "00 00 00 00 00 00 00 00"},
      {{Datum::null(), Datum::integer(3)}, "00 00 00 00 00 00 00 00"},
      {{Datum::real(2.7)}, "80 00 00 00 00 00 00 02"},
      {{Datum::real(-0.5)}, "7F FF FF FF FF FF FF FF"},
      {{Datum::real(-1e300)}, "00 00 00 00 00 00 00 00"},
      {{Datum::real(1e300)}, "FF FF FF FF FF FF FF FF"},
      {{Datum::real(std::nan(""))}, "00 00 00 00 00 00 00 00"},  // a NaN is a NULL
      {{Datum::text("x")}, "FF FF FF FF FF FF FF FF"},
      {{Datum::integer(1), Datum::integer(2)}, "FF FF FF FF FF FF FF FF"},
      {{}, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(hex(e.encode(c.key)), c.bytes);
}

TEST(KeyEncoding, CollationEqualTextsGetIdenticalBytes) {
  struct Case {
    Collation c;
    const char *a, *b;
  } cases[] = {
      {Collation::Decimal, "1.50", "01.5"},     {Collation::Decimal, "-0", "0.000"},
      {Collation::Decimal, "abc", "xyz"},       {Collation::Decimal, " +12.0x", "12"},
      {Collation::Decimal, "-3.10", "-03.1"},   {Collation::Uint, "x007", "x7"},
      {Collation::Uint, "a0b00", "a00b0"},      {Collation::Uint, "10-2", "010-02"},
      {Collation::NoCase, "MiXeD", "mixed"},    {Collation::RTrim, "a  ", "a"},
  };
  for (const Case& c : cases) {
    // The collation itself must first call the pair equal; otherwise the byte comparison below
    // would demand something the ordering does not.
    ASSERT_TRUE(c.c.compare_bytes(Datum::text(c.a).bytes(), Datum::text(c.b).bytes()) == 0) << c.a << " / " << c.b;
    EXPECT_EQ(hex(one(Datum::text(c.a), c.c)), hex(one(Datum::text(c.b), c.c))) << c.a << " / " << c.b;
  }
}

// Random datums of every kind, with texts built to stress numeric and case rules.
Datum random_datum(std::mt19937_64& rng, std::vector<std::string>& keep) {
  // Up to four pieces are joined, so signs, leading zeros, points and letters meet in odd places,
  // as in "-007." or "1e39".
  static const char* pieces[] = {"0", "00", "1", "9", "10", "007", "-", "+", ".", " ", "a", "A", "b", "Z", "x",
                                 "\t", "5", "01.50", "-2.5", "1e3", "~", "/", ":", "z"};
  // 2^53 and both 2^63 bounds sit where doubles and integers stop matching one to one; NaN has to
  // sort as a NULL.
  static const double reals[] = {0.0, -0.0, 0.5, -0.5, 1.0, 2.5, -3.0, 1e18, 9007199254740992.0,
                                 9223372036854775808.0, -9223372036854775808.0, 1e300, -1e300,
                                 std::numeric_limits<double>::infinity(), std::nan("")};
  static const std::int64_t ints[] = {0, 1, -1, 2, 3, 1000000000000000000, INT64_MAX, INT64_MIN, 9007199254740993,
                                      -9007199254740993, 9007199254740992};
  // Values 3 and 4 both reach the default, so two datums in five are texts or blobs.
  switch (rng() % 5) {
    case 0: return Datum::null();
    case 1: return Datum::integer(rng() % 3 ? ints[rng() % std::size(ints)] : static_cast<std::int64_t>(rng()));
    case 2: return Datum::real(rng() % 3 ? reals[rng() % std::size(reals)] : static_cast<double>(rng() % 1000) / 8);
    // Eighths are exact in a double, so these reals from 0 to 124.875 carry a fraction without
    // rounding.
    default: {
      std::string s;
      const int n = static_cast<int>(rng() % 5);
      for (int i = 0; i < n; ++i) s += pieces[rng() % std::size(pieces)];
      // A zero byte at the end tests the escape right beside the end mark, and the spaces that may
      // follow it test RTrim.
      if (rng() % 8 == 0) s.push_back('\0');
      if (rng() % 6 == 0) s += "  ";
      keep.push_back(s);
      // The span points into the stored copy, not the local string, which is gone on return.
      const ByteSpan b(reinterpret_cast<const std::uint8_t*>(keep.back().data()), keep.back().size());
      return rng() % 5 == 0 ? Datum::blob(b) : Datum::text(b);
    }
  }
}

TEST(KeyEncoding, ByteOrderIsLeafOrderForEveryCollationAndDirection) {
  const std::uint64_t seed = 20240611;
  std::cout << "seed " << seed << "\n";
  std::mt19937_64 rng(seed);
  const Collation collations[] = {Collation::Binary, Collation::NoCase, Collation::RTrim, Collation::Decimal,
                                  Collation::Uint};
  std::vector<std::string> keep;
  // A round stores at most four strings, so 20000 rounds need no more than 80000. Reallocation
  // would move short strings, whose bytes can lie inside the string object, and leave earlier
  // datums of the round dangling.
  keep.reserve(200000);
  for (int round = 0; round < 20000; ++round) {
    const Datum a[2] = {random_datum(rng, keep), random_datum(rng, keep)};
    // A quarter of the pairs share the first value, so the second column decides their order;
    // independent draws would rarely get that far.
    const Datum b[2] = {rng() % 4 == 0 ? a[0] : random_datum(rng, keep), random_datum(rng, keep)};
    const Collation cs[2] = {collations[rng() % 5], collations[rng() % 5]};
    const std::uint8_t orders[2] = {static_cast<std::uint8_t>(rng() % 2), static_cast<std::uint8_t>(rng() % 2)};
    const KeyEncoding e(KeyEncoding::Tagged);
    const ByteVec ka = e.encode_ordered(a, cs, orders);
    const ByteVec kb = e.encode_ordered(b, cs, orders);
    // The leaf's own comparison is the reference, given the same collations and directions as the
    // encoder.
    const int expected = sign(leaf::compare::compare_rows_under(a, b, 2, cs, orders));
    ASSERT_EQ(memsign(ka, kb), expected) << "round " << round << ": " << hex(ka) << " vs " << hex(kb);
    if (expected == 0) {
      ASSERT_EQ(ka, kb) << "round " << round;
    }
  }
}

TEST(KeyEncoding, NumericExactnessAndCustomCollationsRefusedOnKeys) {
  const Datum exact[] = {Datum::integer(9007199254740992), Datum::real(1e300), Datum::text("x")};
  // -(2^53 + 1) has no exact double, and this one column makes the whole key inexact although the
  // 1 beside it is exact.
  const Datum inexact[] = {Datum::integer(1), Datum::integer(-9007199254740993)};
  EXPECT_TRUE(Key{exact}.numeric_is_exact());
  EXPECT_FALSE(Key{inexact}.numeric_is_exact());

  // Comparing b with a reverses plain byte order, so this ordering differs from that of the stored
  // bytes.
  const Collation custom = *collation::register_custom("tree_key_test_reverse", [](ByteSpan a, ByteSpan b) {
    return std::lexicographical_compare_three_way(b.begin(), b.end(), a.begin(), a.end());
  });
  ColumnSpec key;
  key.type = PhysicalType::Text;
  key.collation = custom;
  ColumnSpec plain;
  plain.type = PhysicalType::Text;
  auto refused = LeafBuilder::make(8192, 1, {key, plain}, 1);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code(), PrimaryCode::Error);
  EXPECT_NE(refused.error().detail().find("key column 0 uses the collation"), std::string_view::npos);
  // The same two specs in the other order are accepted, so the refusal depends on the column's
  // place in the key and not on the collation alone.
  EXPECT_TRUE(LeafBuilder::make(8192, 1, {plain, key}, 1));  // on a non-key column it is only carried
}

}  // namespace
}  // namespace qv::tree
