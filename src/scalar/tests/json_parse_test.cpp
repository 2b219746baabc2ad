// The JSON text reader: strict JSON, every JSON5 extension, error positions,
// the nesting limit and the pruned parse.

#include <gtest/gtest.h>

#include <string>

#include "scalar/json/parse.h"
#include "scalar/json/render.h"

namespace qv::json {
namespace {

struct Accepted {
  std::string text;
  // True when at least one thing in the text goes beyond strict JSON, even if the rest is strict.
  bool json5;
  std::string compact;  // the tree rendered back as strict JSON
};

// Known answers: what each text reads as and whether it needed JSON5.
TEST(JsonParse, KnownAnswers) {
  // Rendering turns JSON5 numbers into strict ones: .5 gains a leading zero, 5. becomes 5.0, a
  // plus sign is dropped and 0x1F becomes 1 * 16 + 15 = 31. Infinity becomes 9e999 and NaN becomes
  // null. The vertical tab and form feed count as white space without setting the JSON5 flag.
  const Accepted cases[] = {
      {"0", false, "0"},
      {"-0", false, "-0"},
      {"0.5", false, "0.5"},
      {"-1.5e+10", false, "-1.5e+10"},
      {" [1, 2] ", false, "[1,2]"},
      {"{\"a\":[true,false,null]}", false, "{\"a\":[true,false,null]}"},
      {"\"\\u00e9\\n\"", false, "\"\\u00e9\\n\""},
      {"\x0b 1 \x0c", false, "1"},
      {"[1,2,]", true, "[1,2]"},
      {"{\"a\":1,}", true, "{\"a\":1}"},
      {"{a:1}", true, "{\"a\":1}"},
      {"{$_x9:1}", true, "{\"$_x9\":1}"},
      {"{'a':1}", true, "{\"a\":1}"},
      {"'x'", true, "\"x\""},
      {"'x\"y'", true, "\"x\\\"y\""},
      {"+1", true, "1"},
      {".5", true, "0.5"},
      {"5.", true, "5.0"},
      {"-.5e3", true, "-0.5e3"},
      {"5.e3", true, "5.0e3"},
      {"0x1F", true, "31"},
      {"-0X1f", true, "-31"},
      {"Infinity", true, "9e999"},
      {"-Infinity", true, "-9e999"},
      {"+Infinity", true, "9e999"},
      {"NaN", true, "null"},
      {"-NaN", true, "null"},
      {"// note\n1", true, "1"},
      {"/* note */ 1", true, "1"},
      {"1 /* never closed", true, "1"},
      {"\xC2\xA0" "1", true, "1"},
      {"\xE2\x80\xA8[1]\xEF\xBB\xBF", true, "[1]"},
      {"\"a\\\nb\"", true, "\"ab\""},
      {"\"\\x41\\v\\0\"", true, "\"\\u0041\\u000b\\u0000\""},
      {"\"tab\there\"", true, "\"tab\\there\""},
      {"[+1,.5,0x1F,5.,-.5e3,'x']", true, "[1,0.5,31,5.0,-0.5e3,\"x\"]"},
      {" [ ] ", false, "[]"},
      {"{ \"a\" : [ 1 , { } ] }\n", false, "{\"a\":[1,{}]}"},
      {"[1 , ]", true, "[1]"},
      {"[[1,],/* c */ 2 ,\n]", true, "[[1],2]"},
      {"{a:NaN,b:-Infinity , 'c':'d',}", true, "{\"a\":null,\"b\":-9e999,\"c\":\"d\"}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto parsed = parse::parse(c.text);
    ASSERT_TRUE(parsed.has_value()) << "failed at " << parsed.error().position;
    EXPECT_EQ(parsed->json5, c.json5);
    EXPECT_EQ(render::to_text(parsed->root), c.compact);
    // The readers that build no tree agree.
    EXPECT_EQ(parse::rewrite(c.text), c.compact);
    // This compares with the JSON5 flag, so false means strict JSON here and not invalid text.
    EXPECT_EQ(parse::check(c.text), c.json5);
  }
}

// Strings are scanned several bytes at a time: every byte the reader must
// look at is found at each offset within and across those blocks.
TEST(JsonParse, StringBytesFoundAtEveryOffset) {
  struct Special {
    std::string bytes;
    NodeKind kind;  // of the string holding it; Null when the text fails
  };
  // The escape \n is legal in strict JSON, while a raw tab needs JSON5. A two-byte character, a
  // single quote and 0x7f must pass as ordinary text, and 0xff must stop the reader.
  const Special specials[] = {
      {"\\n", NodeKind::TextJ}, {"\t", NodeKind::Text5}, {"\xC3\xA9", NodeKind::Text},
      {"'", NodeKind::Text},    {"\x7f", NodeKind::Text}, {"\xff", NodeKind::Null},
  };
  // Between 0 and 19 letters come before the special bytes and nine more follow, so a match occurs
  // at the start, in the middle and across the edge of a block.
  for (std::size_t before = 0; before < 20; ++before) {
    for (const Special& sp : specials) {
      const std::string content = std::string(before, 'a') + sp.bytes + std::string(9, 'b');
      const std::string text = "\"" + content + "\"";
      SCOPED_TRACE(text);
      auto parsed = parse::parse(text);
      if (sp.kind == NodeKind::Null) {
        ASSERT_FALSE(parsed.has_value());
        // The opening quote is position 1 and the first content byte position 2. With before = 3
        // the bad byte is therefore at position 5.
        EXPECT_EQ(parsed.error().position, before + 2);
        EXPECT_EQ(parse::rewrite(text).error().position, before + 2);
        // There is no tree after a failure, so the checks below must be skipped.
        continue;
      }
      ASSERT_TRUE(parsed.has_value());
      EXPECT_EQ(parsed->root.kind, sp.kind);
      // The node holds the content without its quotes and with escapes undecoded: \n stays two
      // characters.
      EXPECT_EQ(parsed->root.text(), content);
      EXPECT_EQ(parse::rewrite(text), render::to_text(parsed->root));
    }
    // A double quote inside single quotes is a JSON5 string; an unclosed one fails at the end.
    const std::string single = "'" + std::string(before, 'a') + "\"" + std::string(9, 'b') + "'";
    auto parsed = parse::parse(single);
    ASSERT_TRUE(parsed.has_value());
    // The inner double quote is content here, not the end of the string, so the scan must look for
    // the quote that opened it.
    EXPECT_EQ(parsed->root.kind, NodeKind::Text5);
    const std::string open = "\"" + std::string(before, 'a');
    // The end of input is reported one past the last byte. For before = 0 the text is a lone quote
    // and the position is 2.
    EXPECT_EQ(parse::parse(open).error().position, before + 2);
  }
}

TEST(JsonParse, NodesKeepTheTextAsWritten) {
  struct Case {
    std::string text;
    NodeKind kind;
    std::string kept;
  };
  const Case cases[] = {
      {"-12", NodeKind::Int, "-12"},         {"+12", NodeKind::Int5, "+12"},
      {"0x1f", NodeKind::Int5, "0x1f"},      {"1e5", NodeKind::Float, "1e5"},
      {"+.5", NodeKind::Float5, "+.5"},      {"\"a\"", NodeKind::Text, "a"},
      {"\"a\\u0041\"", NodeKind::TextJ, "a\\u0041"}, {"\"a\\x41\"", NodeKind::Text5, "a\\x41"},
      {"\"a\\vb\"", NodeKind::Text5, "a\\vb"}, {"'a\"b'", NodeKind::Text5, "a\"b"},
      {"\"a\tb\"", NodeKind::Text5, "a\tb"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto parsed = parse::parse(c.text);
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(parsed->root.kind, c.kind);
    // Parsing does not normalise: "+12" keeps its sign in the node, and the strict form appears
    // when the tree is rendered.
    EXPECT_EQ(parsed->root.text(), c.kept);
  }
}

TEST(JsonParse, FailurePositions) {
  struct Case {
    std::string text;
    // Counted from 1, and one past the end when the text stops too early: the empty text fails at
    // 1 and "[1," at 4.
    std::uint64_t position;
  };
  const Case cases[] = {
      {"", 1},        {"   ", 4},     {"[,1]", 2},     {"[1,,2]", 4},  {"01", 3},     {"-01", 4},
      {"1e", 3},      {"1e+", 4},     {".", 2},        {"-", 2},       {"0x", 3},     {"truex", 1},
      {"nullx", 1},   {"Infinityx", 1}, {"12ab", 3},   {"[1,", 4},     {"[1] x", 5},  {"\"\\q\"", 3},
      {"\"\\u12g4\"", 6}, {"\"abc", 5}, {"/* 1", 5},   {"{\"a\" 1}", 6}, {"{1:1}", 2}, {"[1 2]", 4},
      {"\"\xff\"", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto parsed = parse::parse(c.text);
    ASSERT_FALSE(parsed.has_value());
    EXPECT_EQ(parsed.error().position, c.position);
    const auto rewritten = parse::rewrite(c.text);
    ASSERT_FALSE(rewritten.has_value());
    // The reader that builds no tree must stop at the same place as the one that does.
    EXPECT_EQ(rewritten.error().position, c.position);
  }
}

TEST(JsonParse, NestingLimitIsOneThousand) {
  const std::string ok = std::string(1000, '[') + std::string(1000, ']');
  EXPECT_TRUE(parse::parse(ok).has_value());
  // One level more than the limit. The error position is that of the bracket that opens level
  // 1001.
  const std::string deep = std::string(1001, '[') + std::string(1001, ']');
  auto parsed = parse::parse(deep);
  ASSERT_FALSE(parsed.has_value());
  EXPECT_EQ(parsed.error().position, 1001u);
  // The limit also holds for objects and in skip mode of the pruned parse.
  std::string objects;
  for (int i = 0; i < 1001; ++i) objects += "{\"a\":";
  // The innermost value is a number and adds no level, so this text has exactly 1001 nested
  // objects.
  objects += "1" + std::string(1001, '}');
  EXPECT_FALSE(parse::parse(objects).has_value());
  // The outer array has a single element, at index 0, so a path to index 5 makes the reader skip
  // the deep part instead of building it.
  JsonPath path{{PathStep::index(5)}};
  EXPECT_FALSE(parse::parse_pruned("[" + deep + "]", path).has_value());
}

TEST(JsonParse, PrunedParseKeepsOnlyThePath) {
  // Element 0 of the array becomes null so that the wanted element keeps index 1, while the 30
  // behind it is dropped. The members x and c go, and so does the second "a", because lookup uses
  // the first match.
  const std::string text = R"({"x":[1,2],"a":[10,{"b":"keep","c":3},30],"a":"second"})";
  auto path = path::parse("$.a[1].b");
  ASSERT_TRUE(path.has_value());
  auto pruned = parse::parse_pruned(text, *path);
  ASSERT_TRUE(pruned.has_value());
  EXPECT_EQ(render::to_text(pruned->root), R"({"a":[null,{"b":"keep"}]})");

  // Steps it cannot prune on keep the value whole; a mismatched type is null.
  struct Case {
    std::string text, path, kept;
  };
  const Case cases[] = {
      {"[1,[2,3]]", "$[#-1]", "[1,[2,3]]"},
      {"[1,[2,3]]", "$[1]", "[null,[2,3]]"},
      {"{\"a\":1}", "$[0]", "null"},
      {"[1]", "$.a", "null"},
      {"{\"a\\u0062\":1,\"ab\":2}", "$.ab", "{\"a\\u0062\":1}"},
      {"[1,2]", "$[5]", "[null,null]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text + " " + c.path);
    auto p = path::parse(c.path);
    ASSERT_TRUE(p.has_value());
    auto r = parse::parse_pruned(c.text, *p);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(render::to_text(r->root), c.kept);
  }
}

TEST(JsonParse, PrunedParseChecksWhatItSkips) {
  auto path = path::parse("$[0]");
  ASSERT_TRUE(path.has_value());
  // In these texts the fault comes after element 0, the one the path wants. The reader must go on
  // checking to the end instead of stopping once it has its value.
  for (const std::string text : {"[1,01]", "[1,{a:}]", "[1,\"\\q\"]", "[1,2"}) {
    SCOPED_TRACE(text);
    auto whole = parse::parse(text);
    auto pruned = parse::parse_pruned(text, *path);
    ASSERT_FALSE(whole.has_value());
    ASSERT_FALSE(pruned.has_value());
    // Skipping must report the same position as building the tree.
    EXPECT_EQ(whole.error().position, pruned.error().position);
  }
  auto five = parse::parse_pruned("[1,{a:1}]", *path);
  ASSERT_TRUE(five.has_value());
  // The unquoted key is in the skipped element, yet it still sets the flag for the whole text.
  EXPECT_TRUE(five->json5);
}

}  // namespace
}  // namespace qv::json
