// JSON paths: parsing, lookup, insert / replace / set, removal, insertion
// into arrays and the RFC 7396 merge patch, as known-answer tables.

#include <gtest/gtest.h>

#include <string>

#include "scalar/json/parse.h"
#include "scalar/json/path.h"
#include "scalar/json/render.h"
#include "scalar/tests/json_test_support.h"

namespace qv::json {
namespace {

using testing::doc;

// After a failure it returns an empty path so that the test can continue. That is the same as the
// path "$", so later mismatches may be a consequence of the failure recorded here.
JsonPath path_of(std::string_view text) {
  auto p = path::parse(text);
  EXPECT_TRUE(p.has_value()) << text;
  return p ? *p : JsonPath{};
}

// Markers for the tables below. They are compared by content with std::string, and since JSON text
// cannot start with an angle bracket they cannot be mistaken for a rendered result.
const char* kBad = "<bad path>";
const char* kNone = "<none>";

TEST(JsonPath, ParsesSteps) {
  using S = PathStep;
  struct Case {
    std::string text;
    std::vector<PathStep> steps;
  };
  // A fault after the leading $ does not fail the parse. It ends the list with an invalid step
  // that holds the whole path text for the later message. Its flag is true when the fault is
  // inside brackets and false otherwise. The largest unsigned 64-bit index is accepted, and one
  // more is invalid.
  const Case cases[] = {
      {"$", {}},
      {"$.a.b", {S::key("a"), S::key("b")}},
      {"$.\"a.b\"[0]", {S::key("a.b"), S::index(0)}},
      {"$.\"a\\\"b\\\\c\"", {S::key("a\"b\\c")}},
      {"$.a b", {S::key("a b")}},
      {"$.a\"b", {S::key("a\"b")}},
      {"$[#][#-2][18446744073709551615]", {S::append(), S::from_end(2), S::index(18446744073709551615u)}},
      {"$.", {S::invalid("$.", false)}},
      {"$a", {S::invalid("$a", false)}},
      {"$.a.", {S::key("a"), S::invalid("$.a.", false)}},
      {"$.\"a", {S::invalid("$.\"a", false)}},
      {"$.\"a\\", {S::invalid("$.\"a\\", false)}},
      {"$.\"a\"x", {S::invalid("$.\"a\"x", false)}},
      {"$[0]x", {S::index(0), S::invalid("$[0]x", false)}},
      {"$[x]", {S::invalid("$[x]", true)}},
      {"$[ 1]", {S::invalid("$[ 1]", true)}},
      {"$[-1]", {S::invalid("$[-1]", true)}},
      {"$[#-]", {S::invalid("$[#-]", true)}},
      {"$[1", {S::invalid("$[1", true)}},
      {"$[18446744073709551616]", {S::invalid("$[18446744073709551616]", true)}},
      {"$[", {S::invalid("$[", true)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(path_of(c.text).steps, c.steps);
  }
  // Without a $ as the very first character there is nothing to walk, so these fail in the parse
  // itself and produce no steps.
  for (const std::string text : {"", "a", ".a", " $"}) {
    auto r = path::parse(text);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "bad JSON path: '" + text + "'");
    EXPECT_EQ(r.error().code(), PrimaryCode::Error);
  }
}

TEST(JsonPath, LooksUp) {
  struct Case {
    std::string document, path, found;
  };
  // [#-n] means length minus n: in a three-element array [#-1] is index 2, [#-3] is index 0, [#-4]
  // falls before the start and [#-0] is past the end. An invalid step counts when the walk reaches
  // it, so "$.b." finds nothing if b is missing. A bad bracket step is an error on an array but
  // finds nothing on an object or number.
  const Case cases[] = {
      {"{\"a\":{\"b\":1}}", "$.a.b", "1"},
      {"{\"a\":[5]}", "$.a[0]", "5"},
      {"[1,2,3]", "$[#-1]", "3"},
      {"[1,2,3]", "$[#-3]", "1"},
      {"[1,2,3]", "$[#-4]", kNone},
      {"[1,2,3]", "$[#-0]", kNone},
      {"[1,2,3]", "$[3]", kNone},
      {"[1,2,3]", "$[#]", kNone},
      {"[1]", "$", "[1]"},
      {"{\"a.b\":1}", "$.\"a.b\"", "1"},
      {"{\"a b\":2}", "$.a b", "2"},
      {"{\"\\u0061\":3}", "$.a", "3"},
      {"{'\\x61':4}", "$.a", "4"},
      {"{\"a\":1,\"a\":2}", "$.a", "1"},
      {"{\"a\":1}", "$[x]", kNone},
      {"{\"a\":1}", "$.a[x]", kNone},
      {"[1]", "$[x]", kBad},
      {"[1]", "$.", kBad},
      {"{\"a\":1}", "$a", kBad},
      {"{\"a\":1}", "$.b.", kNone},
      {"5", "$.a", kNone},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.document + " " + c.path);
    const auto d = doc(c.document);
    auto r = path::lookup(d.root, path_of(c.path).steps);
    if (c.found == kBad) {
      // The path was already parsed without complaint; the error comes from the lookup meeting the
      // invalid step.
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().message(), "bad JSON path: '" + c.path + "'");
      continue;
    }
    ASSERT_TRUE(r.has_value());
    // A successful lookup can still be empty, which stands for no match and is separate from an
    // error.
    EXPECT_EQ(*r ? render::to_text(**r) : kNone, c.found);
  }
}

TEST(JsonPath, Edits) {
  struct Case {
    std::string document;
    EditMode mode;
    std::string path, result;
  };
  // Insert adds what is missing and leaves existing values alone, Replace changes existing values
  // and adds nothing, and Set does both.
  const auto I = EditMode::Insert, R = EditMode::Replace, S = EditMode::Set;
  // An index equal to the length appends, so $[1] extends [0], but $[2] would leave a gap and
  // changes nothing. Missing containers are created on the way, and a new array accepts just [0]
  // or [#]. For $.x[1] on {} nothing is added, not even an empty x. Replace stops at a missing
  // member, so it never meets the bad end of "$.b.".
  const Case cases[] = {
      {"{\"a\":1}", S, "$.c", "{\"a\":1,\"c\":9}"},
      {"{\"a\":1}", I, "$.a", "{\"a\":1}"},
      {"{\"a\":1}", R, "$.c", "{\"a\":1}"},
      {"{\"a\":1}", R, "$.a", "{\"a\":9}"},
      {"{\"a\":1,\"a\":2}", S, "$.a", "{\"a\":9,\"a\":2}"},
      {"[0]", S, "$[1]", "[0,9]"},
      {"[0]", S, "$[2]", "[0]"},
      {"[0]", S, "$[#]", "[0,9]"},
      {"[0]", R, "$[#]", "[0]"},
      {"[0]", R, "$[1]", "[0]"},
      {"[0,1]", S, "$[#-1]", "[0,9]"},
      {"[0,1]", S, "$[#-3]", "[0,1]"},
      {"{}", S, "$.x.y", "{\"x\":{\"y\":9}}"},
      {"{}", S, "$.x[0]", "{\"x\":[9]}"},
      {"{}", S, "$.x[#]", "{\"x\":[9]}"},
      {"{}", S, "$.x[0].y[#]", "{\"x\":[{\"y\":[9]}]}"},
      {"{}", S, "$.x[1]", "{}"},
      {"{}", S, "$.x[#-1]", "{}"},
      {"{}", S, "$.x.y[1]", "{}"},
      {"[1]", S, "$", "9"},
      {"[1]", R, "$", "9"},
      {"[1]", I, "$", "[1]"},
      {"[1]", S, "$.a", "[1]"},
      {"{}", S, "$[0]", "{}"},
      {"{}", S, "$[x]", "{}"},
      {"[1]", S, "$[x]", kBad},
      {"{}", S, "$.", kBad},
      {"{}", S, "$.a.", kBad},
      {"{}", S, "$.a[x]", kBad},
      {"{\"a\":1}", R, "$.b.", "{\"a\":1}"},
  };
  for (const auto& c : cases) {
    // The mode is part of the trace because some rows share both document and path.
    SCOPED_TRACE(c.document + " " + c.path + " mode " + std::to_string(static_cast<int>(c.mode)));
    // The edit changes the tree in place, so a new document is parsed for each row.
    auto d = doc(c.document);
    Node& root = d.root;
    // The arena of the document is passed along so that nodes created by the edit live as long as
    // the tree they join. No document in the table contains a 9, so a 9 in the output is the new
    // value.
    auto r = path::apply(d.arena, root, path_of(c.path).steps, Node(NodeKind::Int, "9"), c.mode);
    if (c.result == kBad) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().message(), "bad JSON path: '" + c.path + "'");
      continue;
    }
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(render::to_text(root), c.result);
  }
  // A created member's key is raw text, escaped when rendered.
  auto d = doc("{}");
  Node& root = d.root;
  ASSERT_TRUE(path::apply(d.arena, root, path_of("$.\"a\\\"b\"").steps, Node::null(), EditMode::Set).has_value());
  // The path parser has already removed the backslash, so the key is a"b without escapes. Marking
  // it TextRaw tells the renderer to escape it again; another kind would let the bare quote
  // through.
  EXPECT_EQ(root.key(0).kind, NodeKind::TextRaw);
  EXPECT_EQ(render::to_text(root), "{\"a\\\"b\":null}");
}

TEST(JsonPath, Removes) {
  struct Case {
    std::string document, path, result;
    // False together with success means that nothing matched and the document is unchanged.
    bool removed;
  };
  // Of two equal keys the first is removed and the second stays. The root cannot be removed: "$"
  // succeeds and reports false. [#-0] is index 3 of three elements, past the end, so it removes
  // nothing.
  const Case cases[] = {
      {"{\"a\":1,\"a\":2}", "$.a", "{\"a\":2}", true},
      {"[1,2,3]", "$[0]", "[2,3]", true},
      {"[1,2,3]", "$[#-1]", "[1,2]", true},
      {"[1,2,3]", "$[3]", "[1,2,3]", false},
      {"[1,2,3]", "$[#]", "[1,2,3]", false},
      {"[1,2,3]", "$[#-0]", "[1,2,3]", false},
      {"{\"a\":{\"b\":1,\"c\":2}}", "$.a.b", "{\"a\":{\"c\":2}}", true},
      {"{\"a\":1}", "$.b.c", "{\"a\":1}", false},
      {"{\"a\":1}", "$[x]", "{\"a\":1}", false},
      {"[1]", "$", "[1]", false},
      {"[1]", "$[x]", kBad, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.document + " " + c.path);
    auto d = doc(c.document);
    Node& root = d.root;
    auto r = path::remove(root, path_of(c.path).steps);
    if (c.result == kBad) {
      EXPECT_FALSE(r.has_value());
      continue;
    }
    ASSERT_TRUE(r.has_value());
    // The flag and the rendered tree are both checked, since either could be wrong while the other
    // is right.
    EXPECT_EQ(*r, c.removed);
    EXPECT_EQ(render::to_text(root), c.result);
  }
}

TEST(JsonPath, InsertsIntoArrays) {
  struct Case {
    std::string document, path, result;
  };
  // A position names a gap, not an element, so the length itself is valid: in [1,2] both $[2] and
  // $[#-0] append, while $[3] and $[#-3] are out of range and change nothing. $[#-1] is index 1,
  // which puts the 9 before the 2. In the middle of a path [#] matches no element, so $[#][0] does
  // nothing.
  const Case cases[] = {
      {"[1,2]", "$[0]", "[9,1,2]"},     {"[1,2]", "$[2]", "[1,2,9]"},   {"[1,2]", "$[3]", "[1,2]"},
      {"[1,2]", "$[#-1]", "[1,9,2]"},   {"[1,2]", "$[#-0]", "[1,2,9]"}, {"[1,2]", "$[#-2]", "[9,1,2]"},
      {"[1,2]", "$[#-3]", "[1,2]"},     {"[1,2]", "$[#]", "[1,2,9]"},   {"[1,2]", "$", "[1,2]"},
      {"{\"a\":[1]}", "$.a[0]", "{\"a\":[9,1]}"}, {"{\"a\":1}", "$.a[0]", "{\"a\":1}"},
      {"{}", "$.b[0]", "{}"},           {"[[1]]", "$[#][0]", "[[1]]"},  {"{}", "$[x]", "{}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.document + " " + c.path);
    auto d = doc(c.document);
    Node& root = d.root;
    // The rows that change nothing must succeed as well. The path text is passed next to the steps
    // because the error messages quote it, as the checks after the loop show.
    ASSERT_TRUE(
        path::insert_into_array(d.arena, root, path_of(c.path).steps, Node(NodeKind::Int, "9"), c.path).has_value());
    EXPECT_EQ(render::to_text(root), c.result);
  }
  auto d = doc("[1,2]");
  Node& root = d.root;
  // The target is an array but the last step is a key, so this is Misuse. The bad bracket step
  // below is a path error, although the same step on {} in the table is ignored.
  auto key = path::insert_into_array(d.arena, root, path_of("$.a").steps, Node::null(), "$.a");
  ASSERT_FALSE(key.has_value());
  EXPECT_EQ(key.error().code(), PrimaryCode::Misuse);
  EXPECT_EQ(key.error().message(), "not an array element: '$.a'");
  auto bad = path::insert_into_array(d.arena, root, path_of("$[x]").steps, Node::null(), "$[x]");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), "bad JSON path: '$[x]'");
}

// RFC 7396 appendix A, plus escaped keys and duplicates.
TEST(JsonPath, MergePatch) {
  struct Case {
    std::string target, patch, result;
  };
  // A null in the patch removes a member, objects merge member by member, and anything else
  // replaces the old value whole, arrays included. A target that is not an object counts as an
  // empty one. A null already in the target stays, while nulls inside a newly added object are
  // dropped. Keys match after decoding, and removal takes the first duplicate, leaving {"a":2}.
  const Case cases[] = {
      {"{\"a\":\"b\"}", "{\"a\":\"c\"}", "{\"a\":\"c\"}"},
      {"{\"a\":\"b\"}", "{\"b\":\"c\"}", "{\"a\":\"b\",\"b\":\"c\"}"},
      {"{\"a\":\"b\"}", "{\"a\":null}", "{}"},
      {"{\"a\":\"b\",\"b\":\"c\"}", "{\"a\":null}", "{\"b\":\"c\"}"},
      {"{\"a\":[\"b\"]}", "{\"a\":\"c\"}", "{\"a\":\"c\"}"},
      {"{\"a\":\"c\"}", "{\"a\":[\"b\"]}", "{\"a\":[\"b\"]}"},
      {"{\"a\":{\"b\":\"c\"}}", "{\"a\":{\"b\":\"d\",\"c\":null}}", "{\"a\":{\"b\":\"d\"}}"},
      {"{\"a\":[{\"b\":\"c\"}]}", "{\"a\":[1]}", "{\"a\":[1]}"},
      {"[\"a\",\"b\"]", "[\"c\",\"d\"]", "[\"c\",\"d\"]"},
      {"{\"a\":\"b\"}", "[\"c\"]", "[\"c\"]"},
      {"{\"a\":\"foo\"}", "null", "null"},
      {"{\"a\":\"foo\"}", "\"bar\"", "\"bar\""},
      {"{\"e\":null}", "{\"a\":1}", "{\"e\":null,\"a\":1}"},
      {"[1,2]", "{\"a\":\"b\",\"c\":null}", "{\"a\":\"b\"}"},
      {"{}", "{\"a\":{\"bb\":{\"ccc\":null}}}", "{\"a\":{\"bb\":{}}}"},
      {"{\"a\":1,\"b\":2}", "{\"a\":null,\"c\":{\"d\":null,\"e\":3}}", "{\"b\":2,\"c\":{\"e\":3}}"},
      {"{\"a\":1}", "{\"\\u0061\":2}", "{\"a\":2}"},
      {"{\"a\":1,\"a\":2}", "{\"a\":null}", "{\"a\":2}"},
      {"{a:1}", "{'b':[+1]}", "{\"a\":1,\"b\":[1]}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target + " + " + c.patch);
    auto target = doc(c.target);
    auto patch = doc(c.patch);
    // Merged values can be nodes of the patch, so its arena must join the target's before the
    // merge and live as long as the result. Moving the arena leaves patch.root itself in place for
    // the call below.
    target.arena.adopt(std::move(patch.arena));
    path::patch(target.arena, target.root, patch.root);
    // The merge works in place, so the result is read from the target's own root.
    EXPECT_EQ(render::to_text(target.root), c.result);
  }
}

}  // namespace
}  // namespace qv::json
