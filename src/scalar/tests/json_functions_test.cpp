// The JSON SQL functions and argument conversions where SQLite is no guide:
// the JSON flag on arguments and results, the engine's own choices (see the
// list beside the differential test) and how errors are reported.

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "scalar/json/aggregate.h"
#include "scalar/json/binary.h"
#include "scalar/json/convert.h"
#include "scalar/json/functions.h"

namespace qv::json {
namespace {

using sql::JsonFunction;

// The flag defaults to false, so text("[2]") is an ordinary SQL string, while text("[2]", true)
// stands for a value that already counts as JSON.
JsonValue text(std::string_view t, bool json = false) { return JsonValue(*Value::owned_text(t), json); }
JsonValue blob(const ByteVec& b, bool json = false) { return JsonValue(*Value::owned_blob(b), json); }
JsonValue integer(std::int64_t v) { return JsonValue(Value::integer(v)); }
JsonValue real(double v) { return JsonValue(Value::real(v)); }
JsonValue null() { return JsonValue(Value::null()); }

// Takes the vector by value so that tests can pass a braced list of arguments directly.
Result<JsonValue> run(JsonFunction f, std::vector<JsonValue> args) { return call(f, args); }

// Returns a copy, so the string stays valid after a temporary result passed in by the caller is
// gone. It reads bytes of either kind, text or BLOB, so it does not prove that the result is text.
std::string text_of_result(const Result<JsonValue>& r) {
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().to_string());
  // The failure was already recorded above. The marker lets the test go on without reading a
  // missing value, and it differs from the JSON the callers expect.
  if (!r || !r->value.has_bytes()) return "<not text>";
  return std::string(r->value.bytes().view());
}

// ASSERT in a helper returns from the helper alone, so the calling test carries on with its next
// check after a failure here.
void expect_error(const Result<JsonValue>& r, PrimaryCode code, std::string_view message) {
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code(), code);
  EXPECT_EQ(r.error().message(), message);
  // The message is the error's own text, not a detail behind a generic one.
  ASSERT_NE(r.error().context_ptr(), nullptr);
  // An absent message becomes an empty string, which cannot equal the non-empty messages the tests
  // pass in.
  EXPECT_EQ(r.error().context_ptr()->message.value_or(""), message);
  EXPECT_TRUE(r.error().detail().empty());
}

TEST(JsonFunctions, JsonFlagDecidesHowTextIsEmbedded) {
  // The unflagged "a" is quoted as a string, while the flagged "[2]" is parsed and nested as an
  // array. The same text without the flag comes out as the string "[2]" two checks below.
  const auto flagged = run(JsonFunction::Array, {integer(1), text("a"), null(), text("[2]", true)});
  EXPECT_EQ(text_of_result(flagged), "[1,\"a\",null,[2]]");
  EXPECT_TRUE(flagged->json);
  EXPECT_EQ(text_of_result(run(JsonFunction::Array, {text("[2]")})), "[\"[2]\"]");
  expect_error(run(JsonFunction::Array, {text("[2", true)}), PrimaryCode::Error, "malformed JSON");
  // A JSONB blob with the flag is decoded whole; without it only when it looks like JSONB.
  expect_error(run(JsonFunction::Array, {blob({0x03}, true)}), PrimaryCode::Error, "malformed JSON");
  // The same byte gives two different errors. With the flag it must decode as JSONB and is
  // malformed; without the flag it does not look like JSONB, so it is an ordinary BLOB that JSON
  // has no form for.
  expect_error(run(JsonFunction::Array, {blob({0xFF}, true)}), PrimaryCode::Error, "malformed JSON");
  expect_error(run(JsonFunction::Array, {blob({0xFF})}), PrimaryCode::Error, "JSON cannot hold BLOB values");
  // The single byte 0x0B is a JSONB empty array. It is recognised without the flag and becomes the
  // one element of the outer array, hence the double brackets.
  EXPECT_EQ(text_of_result(run(JsonFunction::Array, {blob({0x0B})})), "[[]]");
}

TEST(JsonFunctions, ValueModesDifferInStringKindAndInfinity) {
  // Declared before the nodes made with it, so it is destroyed after them.
  Arena arena;
  // The text holds a double quote, which JSON must escape. Mode A yields the escaped kind of
  // string and mode B the raw kind, so the input shows the difference.
  auto a = value_of(text("a\"b"), ValueMode::A, arena);
  auto b = value_of(text("a\"b"), ValueMode::B, arena);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->kind, NodeKind::TextJ);
  EXPECT_EQ(b->kind, NodeKind::TextRaw);
  // The low four bits of the first JSONB byte are the element kind and the high four bits describe
  // the payload size. The mask keeps the size out of the comparison.
  EXPECT_EQ(binary::to_blob(*a)[0] & 0x0F, 8);
  EXPECT_EQ(binary::to_blob(*b)[0] & 0x0F, 10);
  // The spelling of infinity depends on the function: array and quote write 9.0e+999, while set
  // and json write 9e999. Unifying the conversions would change visible output.
  EXPECT_EQ(text_of_result(run(JsonFunction::Array, {real(INFINITY)})), "[9.0e+999]");
  EXPECT_EQ(text_of_result(run(JsonFunction::Set, {text("[0]"), text("$[0]"), real(-INFINITY)})), "[-9e999]");
  EXPECT_EQ(text_of_result(run(JsonFunction::Json, {real(INFINITY)})), "9e999");
  EXPECT_EQ(text_of_result(run(JsonFunction::Quote, {real(INFINITY)})), "9.0e+999");
  // NaN has no number form in JSON and becomes null instead of an error.
  EXPECT_EQ(text_of_result(run(JsonFunction::Array, {real(NAN)})), "[null]");
}

TEST(JsonFunctions, EngineChoicesWhereSqliteDiffers) {
  // The byte 0xFF never occurs in valid UTF-8, so this string is malformed although its quotes
  // match.
  const ByteVec invalid = {'"', 0xFF, '"'};
  const std::string invalid_text(invalid.begin(), invalid.end());
  expect_error(run(JsonFunction::Json, {text(invalid_text)}), PrimaryCode::Error, "malformed JSON");
  expect_error(run(JsonFunction::Object, {text("\xFF"), integer(1)}), PrimaryCode::Error, "malformed JSON");
  EXPECT_EQ(run(JsonFunction::ErrorPosition, {text("\xFF")})->value.as_integer(), 1);
  // Positions count from 1: in "[1] x" the stray x is the fifth character. The BLOB below yields 0
  // instead of an error.
  EXPECT_EQ(run(JsonFunction::ErrorPosition, {text("[1] x")})->value.as_integer(), 5);
  EXPECT_EQ(run(JsonFunction::ErrorPosition, {blob({0xFF})})->value.as_integer(), 0);
  // A NULL flags argument makes the whole result NULL, even though the document itself is valid.
  EXPECT_TRUE(run(JsonFunction::Valid, {text("[1]"), null()})->value.is_null());
  // The first path is good and has a match, yet the NULL after it fails the whole call instead of
  // adding a null to the result.
  expect_error(run(JsonFunction::Extract, {text("{\"a\":1}"), text("$.a"), null()}), PrimaryCode::Error,
               "bad JSON path: 'NULL'");
  expect_error(run(JsonFunction::Extract, {text("[1]"), blob({0})}), PrimaryCode::Error, "bad JSON path: '?'");
  // This index is 2 to the power of 64, one more than an unsigned 64-bit integer can hold. It is
  // rejected, not wrapped round to 0.
  expect_error(run(JsonFunction::Extract, {text("[1]"), text("$[18446744073709551616]")}), PrimaryCode::Error,
               "bad JSON path: '$[18446744073709551616]'");
  // The arrow operator reports a real as '?', whereas path_of, tested further down, quotes the
  // number itself, as in '1.5'.
  expect_error(run(JsonFunction::Arrow, {text("{\"a\":1}"), real(2.5)}), PrimaryCode::Error, "bad JSON path: '?'");
  // The path leads to an array, so the result is its JSON text and keeps the flag. A scalar found
  // by the same operator comes back without it.
  const auto shifted = run(JsonFunction::ArrowShift, {text("{\"a\":[1,2]}"), text("$.a")});
  EXPECT_EQ(text_of_result(shifted), "[1,2]");
  EXPECT_TRUE(shifted->json);
  // The integer 5 is not taken as an indent width: the element is still indented by four spaces.
  EXPECT_EQ(text_of_result(run(JsonFunction::Pretty, {text("[1]"), integer(5)})), "[\n    1\n]");
  EXPECT_TRUE(run(JsonFunction::Pretty, {text("[1]")})->json);
  const auto plus = run(JsonFunction::Jsonb, {text("+1")});
  ASSERT_TRUE(plus.has_value());
  // The first byte packs the payload length 2 in its high half and the number kind in its low
  // half. The payload keeps the plus sign, so the text is stored as written.
  EXPECT_EQ(std::string(plus->value.bytes().view()), "\x24+1");
  expect_error(run(JsonFunction::Jsonb, {blob({0x03})}), PrimaryCode::Error, "malformed JSON");
  // The path finds an array, but its last step is a key and names no position to insert at. That
  // is reported as Misuse, unlike the plain Error for a bad path.
  expect_error(run(JsonFunction::ArrayInsert, {text("{\"a\":[1]}"), text("$.a"), integer(9)}), PrimaryCode::Misuse,
               "not an array element: '$.a'");
  expect_error(run(JsonFunction::ArrayInsert, {text("[1]"), null(), integer(9)}), PrimaryCode::Error,
               "bad JSON path: 'NULL'");
  EXPECT_EQ(text_of_result(run(JsonFunction::Json, {text("[-NaN,+NaN]")})), "[null,null]");
  // A comment left open after the value is accepted and runs to the end of the text.
  EXPECT_EQ(text_of_result(run(JsonFunction::Json, {text("1 /* open")})), "1");
}

TEST(JsonFunctions, ArgumentCountsAndNulls) {
  // The loop reaches functions by number, 0 to 27, so a function with code 28 or higher is not
  // covered until this bound is raised.
  for (int f = 0; f < 28; ++f) {
    const auto code = static_cast<JsonFunction>(f);
    const auto r = run(code, {});
    ASSERT_TRUE(r.has_value()) << f;
    // With no arguments the array and object builders produce an empty container, text or JSONB;
    // the other functions return NULL.
    if (code == JsonFunction::Array || code == JsonFunction::ArrayB || code == JsonFunction::Object ||
        code == JsonFunction::ObjectB) {
      EXPECT_FALSE(r->value.is_null()) << f;
    } else {
      EXPECT_TRUE(r->value.is_null()) << f;
    }
  }
  // The editing functions take a document followed by pairs, so two arguments leave a path without
  // its value. The JSONB variants below report the same name as the text ones: ReplaceB says
  // json_replace().
  expect_error(run(JsonFunction::Insert, {text("{}"), text("$.a")}), PrimaryCode::Error,
               "json_insert() needs an odd number of arguments");
  expect_error(run(JsonFunction::ReplaceB, {text("{}"), text("$.a")}), PrimaryCode::Error,
               "json_replace() needs an odd number of arguments");
  expect_error(run(JsonFunction::SetB, {text("{}"), text("$.a")}), PrimaryCode::Error,
               "json_set() needs an odd number of arguments");
  expect_error(run(JsonFunction::ArrayInsertB, {text("[]"), text("$[0]")}), PrimaryCode::Error,
               "json_array_insert() needs an odd number of arguments");
  expect_error(run(JsonFunction::ObjectB, {text("a")}), PrimaryCode::Error,
               "json_object() requires an even number of arguments");
  // A NULL label is an error here, while group_object_step skips such a row without failing.
  expect_error(run(JsonFunction::Object, {null(), integer(1)}), PrimaryCode::Error, "json_object() labels must be TEXT");
  // 16 is the first value above the range. The flags are rejected although the text "x" is not
  // valid JSON either, so the bad text does not turn this into a plain 0.
  expect_error(run(JsonFunction::Valid, {text("x"), integer(16)}), PrimaryCode::Error,
               "FLAGS parameter to json_valid() must be between 1 and 15");
  // Flags read from text skip Unicode white space and ignore what follows the digits.
  EXPECT_EQ(run(JsonFunction::Valid, {text("{a:1}"), text("\xE3\x80\x80 2x")})->value.as_integer(), 1);
  // The unquoted key makes this JSON5 and not strict JSON, so a result of 1 needs flags that admit
  // JSON5. A real is accepted as the flags argument.
  EXPECT_EQ(run(JsonFunction::Valid, {text("{a:1}"), real(2.9)})->value.as_integer(), 1);
  // A document without a path gives NULL, not an error.
  EXPECT_TRUE(run(JsonFunction::Extract, {text("[1]")})->value.is_null());
}

TEST(JsonFunctions, ResultsCarryTheFlagOnlyWhenJson) {
  struct Case {
    JsonFunction f;
    std::vector<JsonValue> args;
    // The flag expected on the result; the arguments in the table are all unflagged.
    bool json;
  };
  // Several rows differ in one point. Extract flags the array [1] but not the string "x", and for
  // the same number 2 Arrow sets the flag while ArrowShift does not.
  const Case cases[] = {
      {JsonFunction::Json, {text("[1]")}, true},
      {JsonFunction::Jsonb, {text("[1]")}, true},
      {JsonFunction::Quote, {text("x")}, true},
      {JsonFunction::Extract, {text("{\"a\":[1]}"), text("$.a")}, true},
      {JsonFunction::Extract, {text("{\"a\":\"x\"}"), text("$.a")}, false},
      {JsonFunction::ExtractB, {text("{\"a\":[1]}"), text("$.a")}, true},
      {JsonFunction::ExtractB, {text("{\"a\":2}"), text("$.a")}, false},
      {JsonFunction::Arrow, {text("{\"a\":2}"), text("a")}, true},
      {JsonFunction::ArrowShift, {text("{\"a\":2}"), text("a")}, false},
      {JsonFunction::Type, {text("[1]")}, false},
      {JsonFunction::Valid, {text("[1]")}, false},
      {JsonFunction::ArrayLength, {text("[1]")}, false},
      {JsonFunction::ErrorPosition, {text("[1]")}, false},
      {JsonFunction::Set, {text("[1]"), text("$[0]"), integer(2)}, true},
  };
  for (const auto& c : cases) {
    const auto r = call(c.f, c.args);
    ASSERT_TRUE(r.has_value()) << static_cast<int>(c.f);
    EXPECT_EQ(r->json, c.json) << static_cast<int>(c.f);
  }
}

TEST(JsonFunctions, ExtractParsedServesTheCachedPath) {
  // The text value is a temporary that dies at the end of this statement, so the document must
  // itself keep alive whatever its nodes refer to.
  auto doc = document(text("{\"a\":[1,{\"b\":\"x\"}]}").value);
  // There are two layers to test: the call can fail, and a successful call can still hold no
  // document.
  ASSERT_TRUE(doc.has_value() && doc->has_value());
  auto path = path_of(text("$.a").value);
  ASSERT_TRUE(path.has_value());
  // The last argument picks JSONB or text. Both calls share one parsed root and one set of steps,
  // so extraction must leave the tree unchanged.
  const auto as_blob = extract_parsed((*doc)->root, path->steps, true);
  ASSERT_TRUE(as_blob.has_value());
  EXPECT_TRUE(as_blob->value.is_blob());
  EXPECT_TRUE(as_blob->json);
  const auto as_text = extract_parsed((*doc)->root, path->steps, false);
  EXPECT_EQ(text_of_result(as_text), "[1,{\"b\":\"x\"}]");
  auto missing = path_of(text("$.zz").value);
  // A member that is not there is a success with a NULL value.
  EXPECT_TRUE(extract_parsed((*doc)->root, missing->steps, false)->value.is_null());
  for (const auto& [arg, name] : std::vector<std::pair<JsonValue, std::string>>{
           {integer(5), "5"}, {null(), "NULL"}, {real(1.5), "1.5"}, {blob({1}), "?"}}) {
    auto r = path_of(arg.value);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "bad JSON path: '" + name + "'");
  }
}

TEST(JsonFunctions, GroupAggregates) {
  GroupArrayState array;
  // A NULL value is kept as an element of the array, in contrast to a NULL label in the object
  // aggregate.
  for (const auto& v : {integer(1), null(), text("x")}) ASSERT_TRUE(group_array_step(array, v).has_value());
  // A failed step leaves the state as it was.
  EXPECT_FALSE(group_array_step(array, blob({0xFF})).has_value());
  // The final step runs twice on this state, once for text and once for JSONB, so it must not use
  // the state up.
  auto a = group_array_final(array, false);
  EXPECT_EQ(text_of_result(a), "[1,null,\"x\"]");
  EXPECT_TRUE(a->json);
  auto ab = group_array_final(array, true);
  ASSERT_TRUE(ab.has_value());
  // The explicit length 6 is needed because the bytes include a zero. The literal is split so that
  // the digit 1 is not read as part of the hex escape. The array header announces 5 payload bytes:
  // two for the number, one for null and two for "x".
  EXPECT_EQ(std::string(ab->value.bytes().view()), std::string("\x5B\x13" "1\x00\x17x", 6));
  EXPECT_EQ(text_of_result(group_array_final(GroupArrayState{}, false)), "[]");

  GroupObjectState object;
  ASSERT_TRUE(group_object_step(object, text("a"), integer(1)).has_value());
  ASSERT_TRUE(group_object_step(object, null(), integer(2)).has_value());
  // The label is passed with its length so that it really contains a zero byte. It is cut there,
  // and the output shows "b".
  ASSERT_TRUE(group_object_step(object, text(std::string_view("b\0c", 3)), integer(3)).has_value());
  // A real is accepted as a label and becomes its text "1.5"; json_object() insists on TEXT for
  // the NULL label tested above.
  ASSERT_TRUE(group_object_step(object, real(1.5), text("q\"")).has_value());
  ASSERT_TRUE(group_object_step(object, text("a"), integer(4)).has_value());
  // One step fails on its label and the next on its value. Neither may leave half a member behind,
  // so the output below has no 5 and no "z".
  EXPECT_FALSE(group_object_step(object, text("\xFF"), integer(5)).has_value());
  EXPECT_FALSE(group_object_step(object, text("z"), blob({0xFF})).has_value());
  // Both members named "a" survive, in the order they were added. The value 2 is missing because
  // its label was NULL.
  EXPECT_EQ(text_of_result(group_object_final(object, false)), "{\"a\":1,\"b\":3,\"1.5\":\"q\\\"\",\"a\":4}");
  EXPECT_EQ(text_of_result(group_object_final(GroupObjectState{}, false)), "{}");
}

}  // namespace
}  // namespace qv::json
