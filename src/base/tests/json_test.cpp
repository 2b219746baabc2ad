/*
 * Checks that json::escape yields the body of a JSON string, escaping quotes, backslashes, control
 * bytes and 0x7f and passing other bytes through, and that escape_into appends.
 */
#include "base/json.h"

#include <gtest/gtest.h>

#include <string>

namespace qv {
namespace {

TEST(JsonEscape, EscapesControlsQuotesAndBackslashes) {
  struct Case {
    std::string input;
    std::string body;
  };
  const Case cases[] = {
      {"", ""},
      {"plain text", "plain text"},
      {"\"\\\t\x01\x7f", "\\\"\\\\\\t\\u0001\\u007f"},
      {"\b\f\n\r", "\\b\\f\\n\\r"},
      {std::string("a\0b", 3), "a\\u0000b"},
      {"\x0b\x1f\x1b", "\\u000b\\u001f\\u001b"},
      {"/ ~ \x20", "/ ~  "},
      {"caf\u00e9 \U0001F600 \u2028", "caf\u00e9 \U0001F600 \u2028"},  // non-ASCII kept as UTF-8
      {"\xff\x80", "\xff\x80"},                                        // bytes above 127 are never escaped
      {"x\"", "x\\\""},
  };
  for (const Case& c : cases) EXPECT_EQ(json::escape(c.input), c.body) << c.input;
}

TEST(JsonEscape, EscapeIntoAppends) {
  std::string out = "{\"k\":\"";
  // The surrounding quotes come from the caller, and what out already holds must stay in front.
  json::escape_into(out, "a\nb");
  out += "\"}";
  EXPECT_EQ(out, "{\"k\":\"a\\nb\"}");
}

}  // namespace
}  // namespace qv
