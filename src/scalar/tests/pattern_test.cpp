// The LIKE and GLOB matcher: wildcards over UTF-8 characters, escapes,
// ASCII case folding, GLOB classes, the NUL cut and the bounded work on
// patterns that would make a recursive matcher blow up.

#include "scalar/pattern.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

namespace qv {
namespace {

ByteSpan span(std::string_view s) { return ByteSpan(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()); }

struct LikeCase {
  std::string_view pattern;
  std::string_view text;
  std::optional<std::string_view> escape;
  bool fold;
  bool expected;
};

TEST(Pattern, LikeTable) {
  using namespace std::string_view_literals;
  const LikeCase cases[] = {
      {"A%", "abc", std::nullopt, true, true},
      {"A%", "abc", std::nullopt, false, false},
      {"\xC3\x84", "\xC3\xA4", std::nullopt, true, false},  // folding is ASCII only
      {"%", "", std::nullopt, true, true},
      {"_", "", std::nullopt, true, false},
      {"_", "\xC3\xA9", std::nullopt, true, true},          // one two-byte character
      {"__", "\xC3\xA9", std::nullopt, true, false},
      {"%__", "\xE2\x82\xAC", std::nullopt, true, false},   // one three-byte character, two wildcards
      {"%_", "a\xE2\x82\xAC", std::nullopt, true, true},
      {"a\\%", "a%", "\\"sv, true, true},
      {"a\\%", "ab", "\\"sv, true, false},
      {"a\\", "a\\", "\\"sv, true, false},                  // a trailing escape never matches
      {"a\\", "a", "\\"sv, true, false},
      {"a\xC3\xA9_", "a_", "\xC3\xA9"sv, true, true},       // a two-byte escape
      {"a\xC3\xA9_", "ax", "\xC3\xA9"sv, true, false},
      {"%b%", "aaabaaa", std::nullopt, true, true},
      {"%b%c", "abxbc", std::nullopt, true, true},
      {"a%b%c%d", "aXbYcZ", std::nullopt, true, false},
      {"ab", "ab\0cd"sv, std::nullopt, true, true},        // the text ends at its NUL
      {"ab\0zz"sv, "ab", std::nullopt, true, true},         // so does the pattern
      {"[a]", "[a]", std::nullopt, true, true},             // no classes in LIKE
      {"Z_z", "zAZ", std::nullopt, true, true},
      {"@", "`", std::nullopt, true, false},                // only letters fold
  };
  for (const LikeCase& c : cases) {
    std::optional<ByteSpan> esc;
    if (c.escape) esc = span(*c.escape);
    EXPECT_EQ(pattern::like_folding(span(c.pattern), span(c.text), esc, c.fold), c.expected)
        << "'" << c.text << "' LIKE '" << c.pattern << "' fold=" << c.fold;
  }
  EXPECT_TRUE(pattern::like(span("HELLO"), span("hello"), std::nullopt));
}

TEST(Pattern, GlobTable) {
  const std::pair<std::string_view, std::string_view> matches[] = {
      {"[]x]", "]"}, {"[]x]", "x"}, {"[^a-c]", "d"}, {"a*", "abc"}, {"*", ""}, {"?", "\xC3\xA9"},
      {"[a-]", "-"}, {"[-a]", "-"}, {"*.txt", "notes.txt"}, {"a?c", "abc"}, {"[0-9][0-9]", "42"},
      {"[^]]", "a"}, {"*[b]*", "abc"}, {"%", "%"}, {"_", "_"},
      // A class is one whole character and may name multi-byte ones and ranges of them.
      {"[^x]", "\xC3\xA9"}, {"*[^x]", "caf\xC3\xA9"}, {"[\xC3\xA9]", "\xC3\xA9"}, {"[\xC3\xA0-\xC3\xBC]", "\xC3\xA9"},
      {"[a-\xC3\xA9]", "z"}, {"[^a]?", "\xE2\x82\xAC\xC3\xA9"}, {"[\xF0\x9F\x98\x80]", "\xF0\x9F\x98\x80"},
      {"*[\xC3\xA9]", "x\xC3\xA9"}, {"[\xC3]", "\xC3"},
      // A backward range still holds its first character; a leading ']' starts no range.
      {"[z-a]", "z"}, {"[]-a]", "-"}, {"[]-a]", "a"},
  };
  for (const auto& [pat, text] : matches) {
    EXPECT_TRUE(pattern::glob(span(pat), span(text))) << text << " GLOB " << pat;
  }
  const std::pair<std::string_view, std::string_view> misses[] = {
      {"[^a-c]", "b"}, {"[a-", "a"}, {"[a-", "-"}, {"a*", "A"}, {"[^", "x"}, {"[", "["},
      {"?", ""}, {"[]x]", "y"}, {"*.txt", "notes.txt2"}, {"[^]]", "]"}, {"%", "x"},
      {"[^x]??", "\xE2\x82\xAC"}, {"[^\xC3\xA9]", "\xC3\xA9"}, {"[\xC3\xA9]", "\xC3\xA8"}, {"[\xC3\xA9]", "\xC3"},
      {"[\xC3\xA0-\xC3\xBC]", "z"}, {"[\xC3\xA9]\xA9", "\xC3\xA9"}, {"[z-a]", "m"}, {"[]-a]", "^"},
  };
  for (const auto& [pat, text] : misses) {
    EXPECT_FALSE(pattern::glob(span(pat), span(text))) << text << " GLOB " << pat;
  }
}

// A lead byte takes the bytes its length announces, continuation or not, so
// a literal hidden inside such a character is never a match start. Texts
// past 16 bytes take the wide scan for the next start; a literal tail is
// decided at the end of the text (its NUL or last byte).
TEST(Pattern, StartsStayOnCharactersOfTextsThatAreNotUtf8) {
  using namespace std::string_literals;
  const std::string x20(20, 'x');
  struct Case {
    std::string pattern, text;
    bool glob, expected;
  };
  const Case cases[] = {
      {"%A", "\xC3" "A", false, false},
      {"%A%", x20 + "\xC3" "Axxxx", false, false},
      {"%A%", x20 + "A\xC3", false, true},
      {"%abc", x20 + "ABC", false, true},
      {"%abc", x20 + "abc\0zz"s, false, true},
      {"%abc", x20 + "abcx", false, false},
      {"%b%", std::string(35, 'a') + "baaaa", false, true},
      {"%\xA9%", "\xC3\xA9", false, false},
      {"a%", "A\xC3", false, true},
      {"%_c", "\xC3" "bc", false, true},
      {"*A", "\xE2" "A" "\x82", true, false},
      {"*A", x20 + "\xE2\x82" "A", true, false},
  };
  for (const Case& c : cases) {
    const bool got = c.glob ? pattern::glob(span(c.pattern), span(c.text))
                            : pattern::like(span(c.pattern), span(c.text), std::nullopt);
    EXPECT_EQ(got, c.expected) << c.pattern << " against " << c.text;
  }
}

TEST(Pattern, WorkStaysBoundedOnPathologicalPatterns) {
  // A recursive matcher takes exponential time here; ours is one pass with a
  // single restart point. The 50000-byte cap keeps the product bounded.
  std::string pat;
  for (int i = 0; i < 2000; ++i) pat += "%a";
  pat += "b";
  const std::string text(20000, 'a');
  EXPECT_FALSE(pattern::like(span(pat), span(text), std::nullopt));
  EXPECT_FALSE(pattern::glob(span(std::string(5000, '*') + "b"), span(text)));
}

}  // namespace
}  // namespace qv
