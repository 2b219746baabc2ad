// Texts quoted for messages and debug renderings: the escapes, characters
// copied whole, and ill-formed bytes copied or replaced.

#include <gtest/gtest.h>

#include <string>

#include "base/quoted_text.h"

namespace qv {
namespace {

TEST(QuotedText, EscapesAndIllFormedBytes) {
  struct Case {
    std::string text, appended, message;
  };
  const std::string nul("a\0b", 3);
  const Case cases[] = {
      {"", R"("")", R"("")"},
      {"say \"hi\"\\", R"("say \"hi\"\\")", R"("say \"hi\"\\")"},
      {"\t\r\n", R"("\t\r\n")", R"("\t\r\n")"},
      {nul, R"("a\0b")", R"("a\0b")"},
      {"\x01\x1f\x7f", R"("\u{1}\u{1f}\u{7f}")", R"("\u{1}\u{1f}\u{7f}")"},
      {"\xc2\x85 \xc2\xa0 caf\xc3\xa9", "\"\\u{85} \xc2\xa0 caf\xc3\xa9\"", "\"\\u{85} \xc2\xa0 caf\xc3\xa9\""},
      {"a\xff" "b", "\"a\xff" "b\"", "\"a\xef\xbf\xbd" "b\""},
      {"\xe2\x82", "\"\xe2\x82\"", "\"\xef\xbf\xbd\""},
  };
  for (const Case& c : cases) {
    std::string out = "x";
    append_quoted(out, c.text);
    EXPECT_EQ(out, "x" + c.appended) << c.text;
    EXPECT_EQ(quoted_text(c.text), c.message) << c.text;
  }
}

}  // namespace
}  // namespace qv
