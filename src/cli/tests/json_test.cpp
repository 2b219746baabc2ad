// The front ends' JSON value: the compact and pretty writers, the debug form,
// key texts, and the reader's values and messages. nlohmann-json is a peer:
// it reads back every written text to the same tree, and where it accepts a
// text our reader agrees. Known differences from nlohmann: integers past 64
// bits (we read a real, nlohmann an unsigned or a real), Unicode white space
// between tokens and raw control characters inside strings (we accept both),
// "-.5" and "1." (we accept), and a lone "-0" stays the integer 0 here.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <random>

#include "cli/json.h"

namespace qv::cli {
namespace {

TEST(Json, CompactWriterTable) {
  struct Case {
    Json value;
    std::string_view text;
  };
  // Each finite real in the table is written with a decimal point and no exponent, so 1.0 stays
  // distinct from the integer 1 when read back and 1e20 is spelled out in full. NaN and both
  // infinities become null because JSON has no spelling for them. Control characters and 0x7f are
  // escaped, while the UTF-8 pair c3 a9 passes through unchanged.
  const Case cases[] = {
      {Json::real(1.0), "1.0"},
      {Json::real(1e20), "100000000000000000000.0"},
      {Json::real(1e-7), "0.0000001"},
      {Json::real(0.1), "0.1"},
      {Json::real(-0.0), "-0.0"},
      {Json::real(2.5), "2.5"},
      {Json::real(std::nan("")), "null"},
      {Json::real(std::numeric_limits<double>::infinity()), "null"},
      {Json::real(-std::numeric_limits<double>::infinity()), "null"},
      {Json::integer(std::numeric_limits<std::int64_t>::min()), "-9223372036854775808"},
      {Json::integer(42), "42"},
      {Json::boolean(true), "true"},
      {Json::null(), "null"},
      {Json::array(), "[]"},
      {Json::object(), "{}"},
      {Json::object({{"a", Json::array({Json::integer(1), Json::object({{"b", Json::null()}})})}}),
       R"({"a":[1,{"b":null}]})"},
      {Json::text("\t\"\x1f"), R"("\t\"\u001f")"},
      {Json::text("h\xc3\xa9llo\x7f"), "\"h\xc3\xa9llo\\u007f\""},
  };
  // The debug form goes into the failure text because NaN, the infinities and a true null share
  // one compact text.
  for (const Case& c : cases) EXPECT_EQ(c.value.compact(), c.text) << c.value.debug();
}

// Members behave as a list, not a map: both entries named "a" survive clone and the writer, and
// get answers with the first, here 1.
TEST(Json, CloneKeepsRepeatedMembersInOrder) {
  const Json value = Json::object({{"a", Json::integer(1)}, {"a", Json::integer(2)}});
  const Json copy = value.clone();
  ASSERT_EQ(copy.as_object().size(), 2u);
  EXPECT_EQ(copy.compact(), R"({"a":1,"a":2})");
  EXPECT_EQ(copy.get("a")->as_int(), 1);
}

TEST(Json, PrettyWriter) {
  const Json value = Json::object({{"ok", Json::boolean(true)},
                                   {"columns", Json::array()},
                                   {"rows", Json::array({Json::array({Json::integer(1), Json::text("x")})})},
                                   {"nested", Json::object()},
                                   {"q\"\n", Json::real(3)}});
  // Each level indents by two spaces, and empty containers stay closed on one line. Names are
  // escaped like text values, so the quote and line break in the last name come out as escapes.
  EXPECT_EQ(value.write_pretty(0),
            "{\n"
            "  \"ok\": true,\n"
            "  \"columns\": [],\n"
            "  \"rows\": [\n"
            "    [\n"
            "      1,\n"
            "      \"x\"\n"
            "    ]\n"
            "  ],\n"
            "  \"nested\": {},\n"
            "  \"q\\\"\\n\": 3.0\n"
            "}");
  // A scalar gets no leading spaces even when the argument is 3 instead of 0.
  EXPECT_EQ(Json::integer(5).write_pretty(3), "5");
}

TEST(Json, DebugAndKeyText) {
  EXPECT_EQ(Json::integer(5).debug(), "Int(5)");
  EXPECT_EQ(Json::array({Json::null(), Json::boolean(true)}).debug(), "Array([Null, Bool(true)])");
  // Unlike the compact writer, the debug form uses an exponent for these very large and very small
  // reals. A whole real keeps its ".0", so Real(2.0) and Int(2) stay apart.
  EXPECT_EQ(Json::real(1e16).debug(), "Real(1e16)");
  EXPECT_EQ(Json::real(1.5e-5).debug(), "Real(1.5e-5)");
  EXPECT_EQ(Json::real(2).debug(), "Real(2.0)");
  EXPECT_EQ(Json::text("a\"\t\x01").debug(), "Text(\"a\\\"\\t\\u{1}\")");
  EXPECT_EQ(Json::object({{"a", Json::integer(1)}}).debug(), "Object([(\"a\", Int(1))])");
  // The integer 7, the real 7.0 and the text "7" all share one key. An infinity keeps a name here
  // although compact writes null, and null, booleans and containers take their debug form.
  EXPECT_EQ(Json::integer(7).key_text(), "7");
  EXPECT_EQ(Json::real(7.0).key_text(), "7");
  EXPECT_EQ(Json::text("7").key_text(), "7");
  EXPECT_EQ(Json::real(1.5).key_text(), "1.5");
  EXPECT_EQ(Json::real(-std::numeric_limits<double>::infinity()).key_text(), "-inf");
  EXPECT_EQ(Json::null().key_text(), "Null");
  EXPECT_EQ(Json::boolean(false).key_text(), "Bool(false)");
  EXPECT_TRUE(Json::array().key_text().starts_with("Array("));
  EXPECT_TRUE(Json::object().key_text().starts_with("Object("));
}

// Builds arrays inside each other around an empty one: nested(2) is "[[]]". A depth of 1000 is
// accepted and 1001 is refused, at the zero-based position of the bracket that goes too deep.
std::string nested(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(Json, ReaderMessages) {
  struct Case {
    std::string text;
    std::string message;
  };
  // Positions count characters from zero, not bytes: in the fourth row the three-byte space is
  // character 3, so 'x' is at 4 rather than 6. Input that ends where a value is due ("[1,") is
  // reported differently from input that ends where a comma or bracket is due ("[1"). A malformed
  // number is quoted as a whole run, such as '1.2.3'.
  const Case cases[] = {
      {"", "unexpected end of input"},
      {" \n\t", "unexpected end of input"},
      {"[1] x", "trailing input at character 4"},
      {"[1,\xe3\x80\x80x]", "unexpected 'x' at character 4"},
      {"[", "unexpected end of input"},
      {"[1,", "unexpected end of input"},
      {"[1", "unterminated array"},
      {"[1,]", "unexpected ']' at character 3"},
      {"[1 2]", "expected ',' or ']' at character 3, found '2'"},
      {"{\"a\":1 \"b\"}", "expected ',' or '}' at character 7, found '\"'"},
      {"{\"a\" 1}", "expected ':' at character 5, found '1'"},
      {"{a:1}", "expected '\"' at character 1, found 'a'"},
      {"{\"a\":1", "unterminated object"},
      {"tru", "expected 'e', found end of input"},
      {"trux", "expected 'e' at character 3, found 'x'"},
      {"truex", "trailing input at character 4"},
      {"\"abc", "unterminated string"},
      {"\"ab\\", "unterminated escape"},
      {"\"\\q\"", "unknown escape '\\q'"},
      {"\"\\u12g4\"", "a \\u escape needs four hexadecimal digits"},
      {"\"\\u12\"", "a \\u escape needs four hexadecimal digits"},
      {"\"\\ude00\"", "\\ude00 is not a character"},
      {"\"\\ud83dx\"", "expected '\\' at character 7, found 'x'"},
      {"\"\\ud83d\\u0041\"", "a high surrogate was not followed by a low one"},
      {"-", "'-' is not a number"},
      {"1e", "'1e' is not a number"},
      {"1-2", "'1-2' is not a number"},
      {"1.2.3", "'1.2.3' is not a number"},
      {"--1", "'--1' is not a number"},
      {"+1", "unexpected '+' at character 0"},
      {".5", "unexpected '.' at character 0"},
      {"\xc3\xa9", "unexpected '\xc3\xa9' at character 0"},
      {nested(1001), "nested more than 1000 deep at character 1000"},
  };
  for (const Case& c : cases) {
    const auto parsed = Json::parse(c.text);
    // This has to stop the test on failure, since calling error() on a result that holds a value
    // is undefined.
    ASSERT_FALSE(parsed.has_value()) << c.text;
    EXPECT_EQ(parsed.error(), c.message) << c.text;
  }
}

TEST(Json, ReaderValues) {
  struct Case {
    std::string text;
    std::string compact;  // of what was read
  };
  // The largest 64-bit integer stays an integer and the next one up becomes a real, hence its
  // ".0". The surrogate pair combines as 0x10000 + (0x3d << 10) + 0x200 = 0x1f600, written as four
  // raw bytes. The 2 is spelled \x32 because a plain digit after \xa0 would be taken into that hex
  // escape.
  const Case cases[] = {
      {"[1]  \r\n ", "[1]"},
      {"\xc2\xa0[1,\xc2\xa0\x32]", "[1,2]"},
      {"1.0", "1.0"},
      {"10", "10"},
      {"007", "7"},
      {"-0", "0"},
      {"1.", "1.0"},
      {"-.5", "-0.5"},
      {"9223372036854775807", "9223372036854775807"},
      {"9223372036854775808", "9223372036854775808.0"},
      {"1e999", "null"},
      {"\"\\ud83d\\ude00\"", "\"\xf0\x9f\x98\x80\""},
      {"\"\t\n\"", R"("\t\n")"},
      {"\"\\u0000\\/\"", R"("\u0000/")"},
      {"{\"a\":1,\"a\":2}", R"({"a":1,"a":2})"},
      {"true", "true"},
      {nested(1000), nested(1000)},
  };
  for (const Case& c : cases) {
    const auto parsed = Json::parse(c.text);
    ASSERT_TRUE(parsed.has_value()) << c.text << ": " << parsed.error();
    EXPECT_EQ(parsed->compact(), c.compact) << c.text;
  }
  EXPECT_TRUE(Json::parse("1.0")->is_real());
  EXPECT_TRUE(Json::parse("10")->is_int());
  // The table shows only null for 1e999, which a true null would also give; this pins the value as
  // an overflow to infinity.
  EXPECT_TRUE(std::isinf(Json::parse("1e999")->as_real()));
  EXPECT_EQ(Json::parse(R"({"a":1,"a":2})")->get("a")->as_int(), 1);
}

// nlohmann's tree of our value, for comparison.
nlohmann::ordered_json peer_of(const Json& value) {
  switch (value.tag()) {
    case Json::Tag::Null: return nullptr;
    case Json::Tag::Bool: return value.as_bool();
    case Json::Tag::Int: return value.as_int();
    // Mirrors the writers, which turn a non-finite real into null; without this the trees would
    // differ after reading back.
    case Json::Tag::Real: return std::isfinite(value.as_real()) ? nlohmann::ordered_json(value.as_real()) : nullptr;
    case Json::Tag::Text: return value.as_text();
    case Json::Tag::Array: {
      nlohmann::ordered_json out = nlohmann::ordered_json::array();
      for (const Json& element : value.as_array()) out.push_back(peer_of(element));
      return out;
    }
    case Json::Tag::Object: {
      nlohmann::ordered_json out = nlohmann::ordered_json::object();
      // Assigning by name overwrites an earlier member of the same name, so the comparison needs
      // objects with distinct names.
      for (const auto& [name, member] : value.as_object()) out[name] = peer_of(member);
      return out;
    }
  }
  return nullptr;
}

Json random_value(std::mt19937_64& rng, int depth) {
  // Picks 5 and 6 are the containers, and past depth 3 they are no longer drawn, so the recursion
  // ends with scalars at depth 4 at the latest.
  const int pick = static_cast<int>(rng() % (depth > 3 ? 5 : 7));
  switch (pick) {
    case 0: return Json::null();
    case 1: return Json::boolean(rng() % 2);
    case 2: return Json::integer(static_cast<std::int64_t>(rng()));
    case 3: {
      double v = 0;
      // Random bits reach subnormals and extreme exponents that arithmetic on small numbers would
      // miss. NaN and infinity are drawn again, since they would be written as null.
      do {
        const std::uint64_t bits = rng();
        std::memcpy(&v, &bits, sizeof v);
      } while (!std::isfinite(v));
      // About a third of the reals are a 32-bit integer over 8, such as 0.125 or 3.0, which gives
      // whole values and short fractions that random bits rarely produce.
      return Json::real(rng() % 3 == 0 ? static_cast<double>(static_cast<std::int32_t>(rng())) / 8 : v);
    }
    case 4: {
      std::string s;
      const std::size_t length = rng() % 12;
      // Multi-byte characters are whole pieces, so any concatenation stays valid UTF-8, which
      // nlohmann insists on. The modulus below must match the number of pieces.
      static const char* pieces[] = {"a", "\"", "\\", "\n", "\x01", "\x7f", "\xc3\xa9", "\xf0\x9f\x98\x80", " ", "/"};
      for (std::size_t i = 0; i < length; ++i) s += pieces[rng() % 10];
      return Json::text(s);
    }
    case 5: {
      Json::Array elements;
      for (std::size_t i = rng() % 4; i > 0; --i) elements.push_back(random_value(rng, depth + 1));
      return Json::array(std::move(elements));
    }
    default: {
      // The countdown adds m3 before m2 before m1, so a writer or reader that sorted names would
      // fail the ordered comparison.
      Json::Object members;
      // Distinct names: nlohmann keeps one member per name.
      for (std::size_t i = rng() % 4; i > 0; --i) members.emplace_back("m" + std::to_string(i), random_value(rng, depth + 1));
      return Json::object(std::move(members));
    }
  }
}

TEST(Json, PeerReadsBackWhatWeWriteAndWeAgreeOnItsText) {
  // Each run draws new values; the trace prints the seed on failure, and putting it here replays
  // the run.
  const std::uint64_t seed = std::random_device{}();
  std::mt19937_64 rng(seed);
  SCOPED_TRACE("seed " + std::to_string(seed));
  for (int round = 0; round < 2000; ++round) {
    const Json value = random_value(rng, 0);
    const nlohmann::ordered_json expected = peer_of(value);
    for (const std::string& written : {value.compact(), value.write_pretty(0)}) {
      const nlohmann::ordered_json peer = nlohmann::ordered_json::parse(written);
      // The peer is checked first, so a writer error shows up before our own reader is involved.
      ASSERT_EQ(peer, expected) << written;
      const auto ours = Json::parse(written);
      ASSERT_TRUE(ours.has_value()) << written << ": " << ours.error();
      ASSERT_EQ(peer_of(*ours), expected) << written;
    }
    // What nlohmann writes, we read to the same tree.
    const auto ours = Json::parse(expected.dump());
    ASSERT_TRUE(ours.has_value()) << expected.dump();
    // Both sides read the same dumped text, so this compares the two readers with each other
    // rather than with the value that was dumped.
    ASSERT_EQ(peer_of(*ours), nlohmann::ordered_json::parse(expected.dump())) << expected.dump();
  }
}

}  // namespace
}  // namespace qv::cli
