/*
 * Checks conversion between UTF-8 and UTF-16, byte for byte, with most attention on malformed
 * input. to_utf8, from_utf8 and convert return bytes that are borrowed when the encodings are
 * equal and owned when a conversion took place. Lone surrogates pass through as three-byte
 * sequences, while other malformed UTF-8 becomes U+FFFD. read_utf8_sqlite and the character counts
 * follow looser rules of their own, so their expected results differ from those of next_utf8.
 */
#include "value/encoding.h"

#include <gtest/gtest.h>

#include <random>

namespace qv::encoding {
namespace {

// Takes ints so that hex bytes can be listed without a cast on each.
ByteVec bytes_of(std::initializer_list<int> list) {
  ByteVec v;
  for (int b : list) v.push_back(static_cast<std::uint8_t>(b));
  return v;
}

ByteVec str(std::string_view s) { return ByteVec(s.begin(), s.end()); }

// Copies the bytes out, so borrowed and owned results compare alike with an expected vector.
ByteVec vec(const CowBytes& c) { return ByteVec(c.span().begin(), c.span().end()); }

// The units D83D DE00 form a pair: 0x10000 + (0x3D << 10) + 0x200 = U+1F600, four bytes in UTF-8.
// A high surrogate before 0x41, or at the end, is encoded alone and doesn't consume what follows.
// In the order low, high, the two are no pair and give three bytes each.
TEST(Encoding, Utf16ToUtf8) {
  const struct {
    ByteVec in;
    TextEncoding from;
    ByteVec out;
  } cases[] = {
      {bytes_of({0x3D, 0xD8, 0x00, 0xDE}), TextEncoding::Utf16Le, bytes_of({0xF0, 0x9F, 0x98, 0x80})},
      {bytes_of({0xD8, 0x3D, 0xDE, 0x00}), TextEncoding::Utf16Be, bytes_of({0xF0, 0x9F, 0x98, 0x80})},
      {bytes_of({0x3D, 0xD8, 0x41, 0x00}), TextEncoding::Utf16Le, bytes_of({0xED, 0xA0, 0xBD, 0x41})},
      {bytes_of({0x3D, 0xD8}), TextEncoding::Utf16Le, bytes_of({0xED, 0xA0, 0xBD})},
      {bytes_of({0x00, 0xDE, 0x3D, 0xD8}), TextEncoding::Utf16Le, bytes_of({0xED, 0xB8, 0x80, 0xED, 0xA0, 0xBD})},
      {bytes_of({0x41, 0x00, 0x42}), TextEncoding::Utf16Le, str("A")},  // odd last byte ignored
      {bytes_of({0xE9, 0x00, 0xAC, 0x20}), TextEncoding::Utf16Le, bytes_of({0xC3, 0xA9, 0xE2, 0x82, 0xAC})},
      {{}, TextEncoding::Utf16Be, {}},
  };
  for (const auto& c : cases) {
    const CowBytes got = to_utf8(c.in, c.from);
    // Holds for the empty input as well: a change of encoding never borrows.
    EXPECT_FALSE(got.is_borrowed());
    EXPECT_EQ(vec(got), c.out);
  }
  const ByteVec ascii = str("abc");
  EXPECT_TRUE(to_utf8(ascii, TextEncoding::Utf8).is_borrowed());
}

// How much one replacement covers depends on the fault. A sequence of full length with a bad value
// is replaced as a whole: F4 90 80 80 decodes to 0x110000 and gives one U+FFFD. A sequence cut
// short loses only its lead byte, and reading resumes at the next byte, so E2 82 gives two.
TEST(Encoding, Utf8ToUtf16Le) {
  const struct {
    ByteVec in;
    ByteVec out;
  } cases[] = {
      {bytes_of({0xC3, 0x28}), bytes_of({0xFD, 0xFF, 0x28, 0x00})},        // lead byte alone replaced
      {bytes_of({0xE0, 0x80, 0x80}), bytes_of({0xFD, 0xFF})},              // over-long: one replacement
      {bytes_of({0xF4, 0x90, 0x80, 0x80}), bytes_of({0xFD, 0xFF})},        // above U+10FFFF
      {bytes_of({0xED, 0xA0, 0x80}), bytes_of({0x00, 0xD8})},              // surrogate passes through
      {bytes_of({0x80, 0x41}), bytes_of({0xFD, 0xFF, 0x41, 0x00})},        // stray continuation
      {bytes_of({0xF8, 0x41}), bytes_of({0xFD, 0xFF, 0x41, 0x00})},        // invalid lead
      {bytes_of({0xE2, 0x82}), bytes_of({0xFD, 0xFF, 0xFD, 0xFF})},        // truncated, then a stray byte
      {bytes_of({0xF0, 0x9F, 0x98, 0x80}), bytes_of({0x3D, 0xD8, 0x00, 0xDE})},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(vec(from_utf8(cases[i].in, TextEncoding::Utf16Le)), cases[i].out) << i;
  }
  EXPECT_EQ(vec(from_utf8(bytes_of({0xC3, 0xA9}), TextEncoding::Utf16Be)), bytes_of({0x00, 0xE9}));
}

TEST(Encoding, ConvertBorrowsOnlyForEqualEncodings) {
  const ByteVec le = bytes_of({0x3D, 0xD8, 0x41, 0x00});
  EXPECT_TRUE(convert(le, TextEncoding::Utf16Le, TextEncoding::Utf16Le).is_borrowed());
  // A lone surrogate survives LE -> BE through UTF-8 as the same unit.
  const CowBytes be = convert(le, TextEncoding::Utf16Le, TextEncoding::Utf16Be);
  EXPECT_EQ(vec(be), bytes_of({0xD8, 0x3D, 0x00, 0x41}));
  // The high surrogate D83D takes the three bytes ED A0 BD, and the 0x41 after it stays a single
  // byte.
  const CowBytes u8 = convert(le, TextEncoding::Utf16Le, TextEncoding::Utf8);
  EXPECT_FALSE(u8.is_borrowed());
  EXPECT_EQ(vec(u8), bytes_of({0xED, 0xA0, 0xBD, 0x41}));
}

TEST(Encoding, NextUtf8AndSqliteReader) {
  // Each offset read below is the start of a sequence. The broken C3 at 3 has length 1, so the
  // 0x28 at 4 is left to be read by itself; E0 80 80 at 5 has length 3 and leads to the end at 8.
  const ByteVec text = bytes_of({0x41, 0xC3, 0xA9, 0xC3, 0x28, 0xE0, 0x80, 0x80});
  EXPECT_EQ(next_utf8(text, 0), (CodePoint{0x41, 1}));
  EXPECT_EQ(next_utf8(text, 1), (CodePoint{0xE9, 2}));
  EXPECT_EQ(next_utf8(text, 3), (CodePoint{kReplacement, 1}));
  EXPECT_EQ(next_utf8(text, 5), (CodePoint{kReplacement, 3}));
  EXPECT_EQ(next_utf8(text, 8), std::nullopt);

  // Here a lead byte takes all continuation bytes that follow, whatever length it announces. C3 A9
  // A9 A9 is one code point of length 4, 0xE9A69. A stray 0x80 is returned as itself, and a
  // surrogate is replaced, unlike in from_utf8.
  const struct {
    ByteVec in;
    std::optional<CodePoint> out;
  } cases[] = {
      {bytes_of({0xC0, 0x80}), CodePoint{kReplacement, 2}},
      {bytes_of({0x80}), CodePoint{0x80, 1}},
      {bytes_of({0xE2, 0x82, 0xAC}), CodePoint{0x20AC, 3}},
      {bytes_of({0xED, 0xA0, 0x80}), CodePoint{kReplacement, 3}},
      {bytes_of({0xEF, 0xBF, 0xBE}), CodePoint{kReplacement, 3}},
      {bytes_of({0xC3, 0xA9, 0xA9, 0xA9}), CodePoint{(0x03u << 18) | (0x29u << 12) | (0x29u << 6) | 0x29u, 4}},
      {bytes_of({0xFE, 0x80}), CodePoint{kReplacement, 2}},
      {{}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(read_utf8_sqlite(c.in), c.out);
}

TEST(Encoding, CharacterCounts) {
  EXPECT_EQ(utf8_character_count(str("h\xC3\xA9llo")), 5u);
  // Continuation bytes with no lead before them count one each, but after a lead they all belong
  // to its character, so the next case gives 1.
  EXPECT_EQ(utf8_character_count(bytes_of({0x80, 0x80, 0x41})), 3u);
  EXPECT_EQ(utf8_character_count(bytes_of({0xC3, 0xA9, 0xA9, 0xA9})), 1u);
  // Seventeen ASCII letters, one two-byte letter and three more letters make 21 characters in 22
  // bytes.
  EXPECT_EQ(utf8_character_count(str("abcdefghijklmnopq\xC3\xA9xyz")), 21u);
  EXPECT_EQ(utf8_character_count({}), 0u);
  EXPECT_EQ(utf8_character_count_to_nul(bytes_of({0x61, 0x00, 0x62})), 1u);
  EXPECT_EQ(utf8_character_count_to_nul({}), 0u);
}

// Well-formed UTF-16 survives UTF-16 -> UTF-8 -> UTF-16 unchanged, and so does
// any sequence of units without a high surrogate directly before a low one.
TEST(Encoding, Utf16RoundTrip) {
  const std::uint64_t seed = 7;
  std::mt19937_64 rng(seed);
  for (int round = 0; round < 2000; ++round) {
    ByteVec le;
    const int units = static_cast<int>(rng() % 12);
    std::uint32_t prev = 0;
    for (int i = 0; i < units; ++i) {
      std::uint32_t u = static_cast<std::uint32_t>(rng() % 0x10000);
      // Breaks up any pair by replacing its low half, so each surrogate that remains is a lone one
      // and must survive its three-byte form.
      if (prev >= 0xD800 && prev <= 0xDBFF && u >= 0xDC00 && u <= 0xDFFF) u = 0x41;
      le.push_back(static_cast<std::uint8_t>(u));
      le.push_back(static_cast<std::uint8_t>(u >> 8));
      prev = u;
    }
    const CowBytes u8 = to_utf8(le, TextEncoding::Utf16Le);
    EXPECT_EQ(vec(from_utf8(u8.span(), TextEncoding::Utf16Le)), le) << "seed " << seed << " round " << round;
  }
}

}  // namespace
}  // namespace qv::encoding
