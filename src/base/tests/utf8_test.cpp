/*
 * Checks the UTF-8 functions on well-formed text and on each kind of ill-formed sequence. One
 * table runs the prefix length, the yes-or-no check and the repair over the same bytes, so the
 * three have to agree on where a bad sequence begins and ends. The other decodes single characters
 * and encodes them back.
 */
#include "base/utf8.h"

#include <gtest/gtest.h>

#include <string>

namespace qv {
namespace {

TEST(Utf8, ChecksAndRepairsByMaximalSubsequences) {
  struct Case {
    std::string bytes;
    std::size_t prefix;   // valid_prefix
    std::string repaired;
  };
  const std::string r = "\xEF\xBF\xBD";
  const Case cases[] = {
      {"", 0, ""},
      {"plain ascii text, longer than thirty-two bytes", 46, "plain ascii text, longer than thirty-two bytes"},
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", 14, "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
      {"a\x80z", 1, "a" + r + "z"},                    // a lone continuation byte
      {"\xC0\xAF", 0, r + r},                          // overlong two-byte form
      {"\xE0\x80\xAF", 0, r + r + r},                  // overlong three-byte form
      {"\xED\xA0\x80", 0, r + r + r},                  // a surrogate
      {"\xF4\x90\x80\x80", 0, r + r + r + r},          // above U+10FFFF
      {"\xF0\x9F\x98", 0, r},                          // cut short: one replacement
      {"\xE2\x82z", 0, r + "z"},
      {"ok\xFF", 2, "ok" + r},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(utf8::valid_prefix(c.bytes), c.prefix) << c.bytes;
    // Text is well formed exactly when its valid prefix is all of it, which makes empty input well
    // formed.
    EXPECT_EQ(utf8::well_formed(c.bytes), c.prefix == c.bytes.size()) << c.bytes;
    EXPECT_EQ(utf8::repair(c.bytes), c.repaired) << c.bytes;
  }
}

TEST(Utf8, DecodesAndEncodesCharacters) {
  struct Case {
    std::string bytes;
    std::uint32_t code_point;
    std::size_t length;
    bool valid;
  };
  const Case cases[] = {
      {"A", 'A', 1, true},
      {"\xC3\xA9", 0xE9, 2, true},
      {"\xE2\x82\xAC", 0x20AC, 3, true},
      {"\xF4\x8F\xBF\xBF", 0x10FFFF, 4, true},
      {"\xF0\x9F\x98z", utf8::kReplacement, 3, false},
      {"\xC1\x81", utf8::kReplacement, 1, false},
  };
  for (const Case& c : cases) {
    const utf8::Decoded d = utf8::decode_at(c.bytes, 0);
    EXPECT_EQ(d.code_point, c.code_point) << c.bytes;
    // For F0 9F 98 followed by 'z' the length is 3: the 'z' isn't swallowed by the broken
    // sequence.
    EXPECT_EQ(d.length, c.length) << c.bytes;
    EXPECT_EQ(d.valid, c.valid) << c.bytes;
    // An ill-formed sequence decodes to U+FFFD, which would not encode back to the original bytes.
    if (c.valid) {
      std::string out;
      utf8::append(out, c.code_point);
      EXPECT_EQ(out, c.bytes);
    }
  }
  std::string surrogate;
  // The encoder doesn't refuse a surrogate, although the table above treats these same three bytes
  // as ill-formed.
  utf8::append(surrogate, 0xD800);
  EXPECT_EQ(surrogate, "\xED\xA0\x80");
}

}  // namespace
}  // namespace qv
