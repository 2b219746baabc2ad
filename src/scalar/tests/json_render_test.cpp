// Rendering: compact and pretty text, JSON5 rewriting, unescaping, and the
// SQL value of each node variant.

#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "scalar/json/parse.h"
#include "scalar/json/render.h"
#include "scalar/tests/json_test_support.h"

namespace qv::json {
namespace {

using testing::doc;

// Checks the JSON renderer from its smallest helpers up to whole SQL values. The first two tests
// feed raw number and string text to the JSON5 helpers. The later ones render, unescape or convert
// nodes that are either parsed through doc or built by hand, the latter to reach contents given
// directly as node text. The tests share no state, and expected results are literal strings or
// numbers.
TEST(JsonRender, RewritesJson5Forms) {
  struct Case {
    std::string in, out;
  };
  // A missing digit on either side of the point is filled with 0 and a leading '+' is dropped. The
  // exponent is copied as written, so "5.e3" becomes "5.0e3" and 'E' stays uppercase.
  const Case floats[] = {{"+.5", "0.5"}, {"5.", "5.0"}, {"-.5e3", "-0.5e3"}, {"5.e3", "5.0e3"}, {"+1.5E2", "1.5E2"}};
  for (const auto& c : floats) EXPECT_EQ(render::float5_to_json(c.in), c.out) << c.in;
  // The sign is put before the converted magnitude as text, so "-0x8000000000000001" gives
  // -9223372036854775809, which no int64 holds, and "-0x0" keeps its '-'. Leading zeros do not
  // count towards the 16 hex digits that fit.
  const Case ints[] = {{"+1", "1"}, {"0x1F", "31"}, {"-0x10", "-16"}, {"0XfF", "255"},
                       {"+99999999999999999999", "99999999999999999999"}, {"++3", "3"},
                       // Hexadecimal digits are an unsigned 64-bit value; 2^64 and more read as infinity.
                       {"0x8000000000000000", "9223372036854775808"}, {"0xFFFFFFFFFFFFFFFF", "18446744073709551615"},
                       {"-0x8000000000000001", "-9223372036854775809"}, {"0x10000000000000000", "9.0e999"},
                       {"-0x10000000000000000", "-9.0e999"}, {"0x00000000000000000001", "1"}, {"-0x0", "-0"}};
  for (const auto& c : ints) EXPECT_EQ(render::integer5_to_json(c.in), c.out) << c.in;
  // Inputs are string contents without their quotes. A backslash before LF, CR or CRLF vanishes
  // with the line break, and a lone backslash at the end is doubled so that it cannot escape the
  // closing quote.
  const Case texts[] = {
      {"x\"y", "x\\\"y"},   {"a\\\nb", "ab"},          {"a\\\r\nb", "ab"},        {"a\\\rb", "ab"},
      {"\\x41", "\\u0041"}, {"\\v\\0", "\\u000b\\u0000"}, {"\\'", "'"},            {"\\q", "q"},
      {"\\n\\u00e9", "\\n\\u00e9"}, {"tab\there", "tab\\there"}, {"\x7f", "\\u007f"}, {"end\\", "end\\\\"},
  };
  for (const auto& c : texts) EXPECT_EQ(render::text5_to_json(c.in), c.out) << c.in;
}

TEST(JsonRender, Integer5Values) {
  struct Case {
    std::string text;
    std::optional<std::int64_t> value;
  };
  // Hex magnitudes from 2^63 up have no value even where the sign would make them fit:
  // "-0x8000000000000000" is refused while decimal INT64_MIN is accepted. Keeping only the low 64
  // bits would turn "0x10000000000000001" into 1.
  const Case cases[] = {
      {"0x10", 16}, {"-0x10", -16}, {"+7", 7}, {"-9223372036854775808", INT64_MIN}, {"9223372036854775807", INT64_MAX},
      {"9223372036854775808", std::nullopt}, {"", std::nullopt}, {"-", std::nullopt}, {"0x", std::nullopt},
      {"12a", std::nullopt}, {"0x7FFFFFFFFFFFFFFF", INT64_MAX}, {"0x8000000000000000", std::nullopt},
      {"0xFFFFFFFFFFFFFFFF", std::nullopt}, {"-0x8000000000000000", std::nullopt}, {"0x10000000000000001", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(render::integer5_value(c.text), c.value) << c.text;
}

TEST(JsonRender, CompactAndPretty) {
  EXPECT_EQ(render::to_text(doc("[+1,.5,0x1F,5.,-.5e3,'x']")), "[1,0.5,31,5.0,-0.5e3,\"x\"]");
  Arena arena;
  EXPECT_EQ(render::to_text(Node::text_raw(arena, "a\tb\"")), "\"a\\tb\\\"\"");
  EXPECT_EQ(render::to_text(doc("{ \"k\" : [ ] , k2 : { } }")), "{\"k\":[],\"k2\":{}}");
  EXPECT_EQ(render::to_pretty(doc("{\"a\":[1,2],\"b\":{}}"), "    "),
            "{\n    \"a\": [\n        1,\n        2\n    ],\n    \"b\": {}\n}");
  // An empty indent still breaks lines, so pretty output differs from compact output even then.
  EXPECT_EQ(render::to_pretty(doc("[1]"), ""), "[\n1\n]");
  EXPECT_EQ(render::to_pretty(doc("[[],[3]]"), "\t"), "[\n\t[],\n\t[\n\t\t3\n\t]\n]");
  EXPECT_EQ(render::to_pretty(doc("'x'"), "  "), "\"x\"");
}

TEST(JsonRender, Unescapes) {
  struct Case {
    std::string json, bytes;
  };
  const Case cases[] = {
      {"\"a\\u00e9b\"", "a\xC3\xA9" "b"},
      {"\"\\uD83D\\uDE00\"", "\xF0\x9F\x98\x80"},
      {"\"\\uD83D\"", "\xED\xA0\xBD"},
      {"\"\\uD83Dx\"", "\xED\xA0\xBDx"},
      {"\"\\b\\f\\n\\r\\t\\/\\\\\\\"\"", "\b\f\n\r\t/\\\""},
      {"'\\v\\0\\x41\\''", std::string("\x0b\0A'", 4)},
      {"'a\\\r\nb'", "ab"},
      {"\"plain\"", "plain"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(render::unescape_bytes(doc(c.json)), c.bytes);
  }
  // Unlike unescape_bytes, the text form replaces each of the three bytes ED A0 BD with its own
  // U+FFFD.
  EXPECT_EQ(render::unescape(doc("\"\\uD83D\"")), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_EQ(render::unescape_bytes(Node(NodeKind::TextJ, "x\\")), "x\\");
  EXPECT_EQ(render::unescape_bytes(Node(NodeKind::Int, "1")), "");
}

TEST(JsonRender, SqlValues) {
  auto sql = [](const Node& n) {
    auto r = sql_of(n);
    EXPECT_TRUE(r.has_value());
    // An empty result falls back to a default value, so a failed conversion is reported without
    // dereferencing it.
    return r ? *r : JsonValue();
  };
  EXPECT_TRUE(sql(Node::null()).value.is_null());
  EXPECT_EQ(sql(Node(NodeKind::True)).value.as_integer(), 1);
  EXPECT_EQ(sql(Node(NodeKind::False)).value.as_integer(), 0);
  EXPECT_EQ(sql(Node(NodeKind::Int, "-42")).value.as_integer(), -42);
  const JsonValue big = sql(Node(NodeKind::Int, "9223372036854775808"));
  // This must stop the test, since the next line reads the value as a real.
  ASSERT_TRUE(big.value.is_real());
  EXPECT_EQ(big.value.as_real(), 9.223372036854775808e18);
  EXPECT_EQ(sql(Node(NodeKind::Int, "nonsense")).value.as_real(), 0.0);
  EXPECT_EQ(sql(Node(NodeKind::Int5, "-0x10")).value.as_integer(), -16);
  EXPECT_EQ(sql(Node(NodeKind::Int5, "+99999999999999999999")).value.as_real(), 0.0);
  EXPECT_EQ(sql(Node(NodeKind::Int5, "0xFFFFFFFFFFFFFFFF")).value.as_real(), 18446744073709551615.0);
  EXPECT_EQ(sql(Node(NodeKind::Int5, "-0x8000000000000000")).value.as_real(), -9223372036854775808.0);
  EXPECT_EQ(sql(Node(NodeKind::Int5, "-0x10000000000000000")).value.as_real(), -INFINITY);
  EXPECT_EQ(sql(Node(NodeKind::Float, "9e999")).value.as_real(), INFINITY);
  EXPECT_EQ(sql(Node(NodeKind::Float, "-x")).value.as_real(), -INFINITY);
  EXPECT_EQ(sql(Node(NodeKind::Float, "1.5")).value.as_real(), 1.5);
  EXPECT_EQ(sql(Node(NodeKind::Float5, ".5")).value.as_real(), 0.5);
  // The parsed document is a temporary that ends with this statement, while the value is read
  // below, so the result must not depend on the tree.
  const JsonValue text = sql(doc("\"a\\u00e9b\""));
  EXPECT_EQ(text.value.bytes().view(), "a\xC3\xA9" "b");
  EXPECT_FALSE(text.json);
  const JsonValue array = sql(doc("[1, {a:2}]"));
  EXPECT_EQ(array.value.bytes().view(), "[1,{\"a\":2}]");
  EXPECT_TRUE(array.json);
}

}  // namespace
}  // namespace qv::json
