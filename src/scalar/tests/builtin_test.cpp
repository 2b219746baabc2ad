// Dispatch of the built-in scalar functions by code: refusals before a call,
// the text and blob bodies, the numeric, type and system bodies, and the
// context fields. Results are compared as rendered by show().

#include "scalar/builtin.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "base/buffer.h"
#include "scalar/numeric_fns.h"
#include "scalar/regexp.h"
#include "scalar/tests/scalar_test_support.h"

namespace qv {
namespace {

using namespace testing_support;
using sql::ScalarFunction;
using F = ScalarFunction;

// One call and the rendering expected of it. The expected string starts with the type, "t:", "i:",
// "r:" or "b:" (blobs in hex), or is "null" alone. It is a std::string and not a C string because
// some results contain a NUL byte, which must count in the comparison.
struct Case {
  F function;
  std::vector<Value> args;
  std::string expected;
};

// Calls each function directly, without asking refusal_for() first, so a row can also fix what the
// body gives for arguments that would be refused. The last argument of call() stays false here;
// the wide test below passes true.
void check(const std::vector<Case>& cases, Collation collation = Collation::Binary) {
  for (const Case& c : cases) {
    std::string described;
    // The arguments are rendered into the failure message, since many rows share a function and
    // its name alone would not tell which row failed.
    for (const Value& v : c.args) described += " " + show(v);
    // EXPECT and not ASSERT, so that one wrong row does not hide the rows after it.
    EXPECT_EQ(show(builtin::call(c.function, c.args, collation, false)), c.expected)
        << sql::scalar_function_name(c.function) << described;
  }
}

// refusal_for() looks at the arguments before a call and gives the error message, or nullopt when
// the call may go ahead. A NULL argument lets a vector distance through even when the other
// argument is no vector, but an over-long LIKE pattern is refused even against a NULL text.
TEST(Builtin, Refusals) {
  // One byte above the longest accepted pattern. Together with limit_pattern, which has exactly
  // 50000 bytes and passes, it fixes the limit from both sides.
  const std::string long_pattern(50001, 'a');
  const std::string limit_pattern(50000, '%');
  // A message of nullopt means that the call must not be refused. It is not the same as an empty
  // message.
  struct Refusal {
    F function;
    std::vector<Value> args;
    std::optional<std::string> message;
  };
  // abs() refuses the smallest 64-bit integer because +9223372036854775808 does not fit, while
  // -9223372036854775807 still has a positive counterpart. The escape is counted in characters:
  // the two bytes C3 A9 are one character and pass, but a lone C3 is refused although it is a
  // single byte. Dimension messages name the sizes in argument order, so [1,2] with [1] reads "2
  // and 1".
  const std::vector<Refusal> cases = {
      {F::Abs, {integer(std::numeric_limits<std::int64_t>::min())}, "integer overflow"},
      {F::Abs, {integer(-9223372036854775807)}, std::nullopt},
      {F::Like, {text(limit_pattern), text("x")}, std::nullopt},
      {F::Like, {text(long_pattern), null()}, "LIKE or GLOB pattern too complex"},
      {F::Glob, {text(long_pattern), text("a")}, "LIKE or GLOB pattern too complex"},
      {F::Glob, {null(), text("a")}, std::nullopt},
      {F::Like, {text("a"), text("a"), text("")}, "ESCAPE expression must be a single character"},
      {F::Like, {text("a"), text("a"), text("ab")}, "ESCAPE expression must be a single character"},
      {F::Like, {text("a"), text("a"), text("\xC3\xA9")}, std::nullopt},
      {F::Like, {text("a"), text("a"), text("\xC3")}, "ESCAPE expression must be a single character"},
      {F::Like, {text("a"), text("a"), null()}, std::nullopt},
      {F::VectorDistanceCos, {text("[1,2]"), text("abc")}, "vector_distance_cos: argument 2 is not a vector"},
      {F::VectorDistanceL1, {text("[1]"), text("[1,2]")}, "different vector dimensions 1 and 2"},
      {F::VectorDistanceL2, {integer(3), text("[1]")}, "vector_distance_l2: argument 1 is not a vector"},
      {F::VectorDot, {text("[1]"), null()}, std::nullopt},
      {F::VectorDistanceCos, {null(), text("abc")}, std::nullopt},
      {F::VectorAdd, {text("[1,2]"), integer(3)}, std::nullopt},
      {F::VectorMultiply, {integer(2), text("x")}, std::nullopt},
      {F::VectorMultiply, {text("[1,2]"), text("x")}, "vector_mul: argument 2 is not a vector"},
      {F::VectorSubtract, {text("[1,2]"), text("[1]")}, "different vector dimensions 2 and 1"},
      {F::Unistr, {text("a\\x")}, "invalid Unicode escape"},
      {F::Unistr, {text("\\u0041")}, std::nullopt},
      {F::Unistr, {integer(12)}, std::nullopt},
      {F::LoadExtension, {text("x")}, "no such file or directory"},
      {F::Length, {text("x")}, std::nullopt},
  };
  // Both sides compare as optionals, so a nullopt row fails on any message and a message row fails
  // when nothing is refused.
  for (const Refusal& c : cases) {
    EXPECT_EQ(builtin::refusal_for(c.function, c.args), c.message) << sql::scalar_function_name(c.function);
  }
}

// The same bytes can count differently as text and as a blob, and functions differ in whether a
// NUL ends the text, so several rows repeat one subject under another type or function.
TEST(Builtin, TextFunctions) {
  // The explicit length 5 keeps the bytes after the NUL, which a plain C string would lose.
  // length() and quote() stop at that NUL and see "ab", while replace() and instr() go on past it
  // and find 'd' at position 5. As a blob all 5 bytes count.
  const std::string_view with_nul("ab\0cd", 5);
  // substr() counts from 1, and positions before the first character use up length without giving
  // anything. From 0 with length 2 it covers positions 0 and 1, so "hello" gives "h". From -10
  // with length 7 it covers positions -4 to 2 and gives "he". A negative length takes the
  // characters before the start: 3 with -2 gives "he". replace() goes left to right and does not
  // look again at what it wrote, so "aaa" with "aa" to "b" is "ba".
  check({
      {F::Substr, {text("hello"), integer(2)}, "t:ello"},
      {F::Substr, {text("hello"), integer(0), integer(2)}, "t:h"},
      {F::Substr, {text("hello"), integer(-3), integer(2)}, "t:ll"},
      {F::Substr, {text("hello"), integer(3), integer(-2)}, "t:he"},
      {F::Substr, {text("hello"), integer(-10), integer(7)}, "t:he"},
      {F::Substr, {blob(""), integer(1), integer(1)}, "null"},
      {F::Substr, {text("abc"), integer(1), null()}, "null"},
      {F::Substr, {text("a\xC3\xA9"), integer(2), integer(1)}, "t:\xC3\xA9"},
      {F::Substr, {blob("\x01\x02\x03"), integer(2)}, "b:0203"},
      {F::Substr, {text("abc"), integer(std::numeric_limits<std::int64_t>::min()),
                   integer(std::numeric_limits<std::int64_t>::min())}, "t:"},
      {F::Substr, {text("abc"), integer(2), integer(std::numeric_limits<std::int64_t>::max())}, "t:bc"},
      {F::Substr, {text(with_nul), integer(2)}, "t:b"},
      {F::Length, {text(with_nul)}, "i:2"},
      {F::Length, {real(2.5)}, "i:3"},
      {F::Length, {blob(with_nul)}, "i:5"},
      {F::OctetLength, {text("\xC3\xA9")}, "i:2"},
      {F::OctetLength, {integer(-12)}, "i:3"},
      {F::Quote, {text(with_nul)}, "t:'ab'"},
      {F::Replace, {text(with_nul), text("c"), text("X")}, std::string("t:ab\0Xd", 7)},
      {F::Instr, {text(with_nul), text("d")}, "i:5"},
      {F::Trim, {text("xxhixx"), text("x")}, "t:hi"},
      {F::Trim, {text("  hi ")}, "t:hi"},
      {F::LTrim, {text("abc"), text("")}, "t:abc"},
      {F::Trim, {text("\xC3\xA9" "a\xC3\xA9"), text("\xC3\xA9")}, "t:a"},
      {F::RTrim, {text("abcxyx"), text("xy")}, "t:abc"},
      {F::Trim, {text("abc"), null()}, "null"},
      {F::Replace, {text("abc"), text(""), null()}, "t:abc"},
      {F::Replace, {text("aaa"), text("aa"), text("b")}, "t:ba"},
      {F::Replace, {null(), text("a"), text("b")}, "null"},
      {F::Replace, {text("abc"), text("b"), null()}, "null"},
      {F::Instr, {text("abc"), text("")}, "i:1"},
      {F::Instr, {text("h\xC3\xA9llo"), text("l")}, "i:3"},
      {F::Instr, {blob("\x01\x02"), blob("\x02")}, "i:2"},
      {F::Instr, {text("abc"), text("abcd")}, "i:0"},
      {F::Unhex, {text("4a4B")}, "b:4A4B"},
      {F::Unhex, {text("4 1"), text(" ")}, "b:41"},
      {F::Unhex, {text("abc")}, "null"},
      {F::Unhex, {text("zz")}, "null"},
      {F::Unhex, {text("41"), null()}, "b:41"},
      {F::Unhex, {text("")}, "b:"},
      {F::Hex, {integer(12)}, "t:3132"},
      {F::Hex, {null()}, "t:"},
      {F::Hex, {}, "t:"},
      {F::Quote, {real(INFINITY)}, "t:9.0e+999"},
      {F::Quote, {real(-INFINITY)}, "t:-9.0e+999"},
      {F::Quote, {blob(std::string_view("\x00\xff", 2))}, "t:X'00FF'"},
      {F::Quote, {text("it's")}, "t:'it''s'"},
      {F::Quote, {}, "t:NULL"},
      {F::Unistr, {text("\\u0041\\U0001F600\\\\")}, "t:A\xF0\x9F\x98\x80\\"},
      {F::Unistr, {text("a\\x")}, "null"},
      {F::Unistr, {text("\\uD800")}, "null"},
      {F::Unistr, {integer(12)}, "i:12"},
      {F::UnistrQuote, {text("a\tb'\\")}, "t:unistr('a\\u0009b''\\\\')"},
      {F::UnistrQuote, {text("plain")}, "t:'plain'"},
      {F::UnistrQuote, {text(std::string_view("\0", 1))}, "t:unistr('\\u0000')"},
      {F::Char, {integer(65), integer(-1), integer(1114112)}, "t:A\xEF\xBF\xBD\xEF\xBF\xBD"},
      {F::Char, {}, "t:"},
      {F::Char, {null()}, std::string("t:\0", 3)},
      {F::Unicode, {text("")}, "null"},
      {F::Unicode, {null()}, "null"},
      {F::Unicode, {text("\xC3\xA9")}, "i:233"},
      {F::Unicode, {text("\x80")}, "i:128"},
      {F::Upper, {text("ab\xC3\xA9z")}, "t:AB\xC3\xA9Z"},
      {F::Lower, {integer(5)}, "t:5"},
      {F::Lower, {null()}, "null"},
      {F::Concat, {null(), text("a"), integer(1), null()}, "t:a1"},
      {F::Concat, {null()}, "t:"},
      {F::ConcatWs, {text(","), text("a"), null(), real(1.5)}, "t:a,1.5"},
      {F::ConcatWs, {null(), text("a")}, "null"},
      {F::ZeroBlob, {integer(-5)}, "b:"},
      {F::ZeroBlob, {integer(3)}, "b:000000"},
      {F::Like, {text("A%"), text("abc")}, "i:1"},
      {F::Glob, {text("A*"), text("abc")}, "i:0"},
      {F::Like, {text("a|%"), text("a%"), text("|")}, "i:1"},
      {F::Like, {text("a"), text("a"), null()}, "null"},
      {F::Glob, {text("a"), null()}, "null"},
  });
}

// The same arguments give 1 in the table above, where no context is passed. The setting reaches
// the body through the context of call_with(), not through the collation, which is Binary in both.
TEST(Builtin, LikeObeysCaseSensitiveSetting) {
  CallContext context;
  context.case_sensitive_like = true;
  const std::vector<Value> args = {text("A%"), text("abc")};
  EXPECT_EQ(show(builtin::call_with(F::Like, args, Collation::Binary, false, context)), "i:0");
}

// With the last argument true, a text ends at two zero bytes in a row instead of at a single one.
TEST(Builtin, WideNulEndsTrimSetAndSubstrSubjectAtZeroPair) {
  // The pairs are "ab", two zeros and "cd". The zero pair begins at offset 2, so the subject ends
  // there and substr() from 1 gives "ab".
  const std::vector<Value> cut = {text(std::string_view("ab\0\0cd", 6)), integer(1)};
  EXPECT_EQ(show(builtin::call(F::Substr, cut, Collation::Binary, true)), "t:ab");
  // The zero pair must start at an even offset.
  const std::string_view odd("a\0\0b", 4);
  // The two zeros sit at offsets 1 and 2, so the pairs are 'a' with zero and zero with 'b'.
  // Neither is a zero pair, and all 4 bytes stay.
  const std::vector<Value> kept = {text(odd), integer(1)};
  EXPECT_EQ(show(builtin::call(F::Substr, kept, Collation::Binary, true)), "t:" + std::string(odd));
  const std::vector<Value> t = {text("xxhixx"), text(std::string_view("x\0\0y", 4))};
  EXPECT_EQ(show(builtin::call(F::Trim, t, Collation::Binary, true)), "t:hi");
}

// Compression gives the input back when packing does not make it smaller, so unpacking must tell a
// packed blob from a plain one. It does so by comparing the stored size with the length of the
// blob.
TEST(Builtin, SqlarRoundTrip) {
  const std::string big(200, 'z');
  // A zlib stream carries a header and a checksum and cannot be shorter than one byte, so the
  // single byte 61 comes back as it was.
  const std::vector<Value> one = {blob("a")};
  EXPECT_EQ(show(builtin::call(F::SqlarCompress, one, Collation::Binary, false)), "b:61");
  const std::vector<Value> args = {blob(big)};
  // This packed value is the input of most calls below, so the blob check after it is an ASSERT:
  // without a blob the later results would mean nothing.
  const Value packed = builtin::call(F::SqlarCompress, args, Collation::Binary, false);
  ASSERT_TRUE(packed.is_blob());
  EXPECT_LT(packed.span().size(), big.size());
  // 200 is the true original size and differs from the packed length, so the blob is inflated.
  const std::vector<Value> back = {packed, integer(200)};
  EXPECT_EQ(show(builtin::call(F::SqlarUncompress, back, Collation::Binary, false)), show(blob(big)));
  // A stored size equal to the length of the blob itself means that the content was stored plain,
  // so it comes back untouched even though it would inflate.
  const std::vector<Value> same_length = {packed, integer(static_cast<std::int64_t>(packed.span().size()))};
  EXPECT_EQ(show(builtin::call(F::SqlarUncompress, same_length, Collation::Binary, false)), show(packed));
  // A size given as a REAL also returns the packed bytes unchanged, where the integer 199 further
  // down gives NULL.
  const std::vector<Value> real_size = {packed, real(10.0)};
  EXPECT_EQ(show(builtin::call(F::SqlarUncompress, real_size, Collation::Binary, false)), show(packed));
  // These 8 bytes do not match the size 5, so they are taken as packed. Inflating them fails, and
  // the failure shows as NULL.
  const std::vector<Value> broken = {blob("not zlib"), integer(5)};
  EXPECT_EQ(show(builtin::call(F::SqlarUncompress, broken, Collation::Binary, false)), "null");
  // The stored size bounds the output (a larger stored size is not compared),
  // and so does the length limit.
  const std::vector<Value> short_size = {packed, integer(199)};
  // One byte too few for the 200 that come out, so the result is NULL and not a shortened blob.
  EXPECT_EQ(show(builtin::call(F::SqlarUncompress, short_size, Collation::Binary, false)), "null");
  const std::vector<Value> long_size = {packed, integer(5000)};
  EXPECT_EQ(show(builtin::call(F::SqlarUncompress, long_size, Collation::Binary, false)), show(blob(big)));
  // The stored size in `back` is right, so the NULL at 199 can come from the length limit alone.
  // At 200 the output just fits, which shows that the limit is inclusive.
  CallContext limited;
  limited.max_length = 199;
  EXPECT_EQ(show(builtin::call_with(F::SqlarUncompress, back, Collation::Binary, false, limited)), "null");
  limited.max_length = 200;
  EXPECT_EQ(show(builtin::call_with(F::SqlarUncompress, back, Collation::Binary, false, limited)), show(blob(big)));
  // Text is handed through with its type kept; packing applies to blobs.
  const std::vector<Value> text_arg = {text("abc")};
  EXPECT_EQ(show(builtin::call(F::SqlarCompress, text_arg, Collation::Binary, false)), "t:abc");
}

// Rows that refusal_for() turns into an error also appear here with what the body gives by itself:
// abs() of the smallest integer becomes a REAL, and load_extension() gives NULL.
TEST(Builtin, NumericTypeAndSystemFunctions) {
  // Halves round away from zero: 2.5 gives 3 and -2.5 gives -3. 0.49999999999999994 must give 0,
  // although adding 0.5 to it in double arithmetic yields 1. 2.675 is stored slightly below its
  // decimal form and so rounds down to 2.67, and a negative digit count works as 0. Of equal
  // arguments max() keeps the first and min() the last, which shows in the types of 1 and 1.0.
  // Across types numbers sort below text and text below blobs, so even an empty blob is the
  // maximum.
  check({
      {F::Round, {real(2.5)}, "r:3"},
      {F::Round, {real(-2.5)}, "r:-3"},
      {F::Round, {real(0.49999999999999994)}, "r:0"},
      {F::Round, {real(-0.4)}, "r:0"},
      {F::Round, {real(2.675), integer(2)}, "r:2.6699999999999999"},
      {F::Round, {real(1.5), integer(-3)}, "r:2"},
      {F::Round, {real(0.125), integer(100)}, "r:0.125"},
      {F::Round, {real(9.995), integer(2)}, "r:9.9900000000000002"},
      {F::Round, {real(99.995), integer(2)}, "r:100"},
      {F::Round, {real(-0.5), integer(0)}, "r:-1"},
      {F::Round, {text("abc")}, "r:0"},
      {F::Round, {null(), integer(1)}, "null"},
      {F::Round, {integer(1), null()}, "null"},
      {F::Round, {real(INFINITY)}, "r:inf"},
      {F::Abs, {text("-3")}, "r:3"},
      {F::Abs, {real(-0.0)}, "r:0"},
      {F::Abs, {blob("")}, "r:0"},
      {F::Abs, {integer(std::numeric_limits<std::int64_t>::min())}, "r:9.2233720368547758e+18"},
      {F::Abs, {integer(-7)}, "i:7"},
      {F::Sign, {text("12abc")}, "null"},
      {F::Sign, {text("-7.5")}, "i:-1"},
      {F::Sign, {blob("\x01")}, "null"},
      {F::Sign, {real(-0.0)}, "i:0"},
      {F::Sign, {real(NAN)}, "null"},
      {F::Iif, {integer(0), text("a"), text("b")}, "t:b"},
      {F::Iif, {integer(0), text("a")}, "null"},
      {F::Iif, {null(), integer(1), real(0.0), integer(2), integer(3)}, "i:3"},
      {F::Iif, {text("1e0"), text("yes")}, "t:yes"},
      {F::Iif, {blob(std::string_view("\0", 1)), integer(1), integer(2)}, "i:2"},
      {F::Max, {integer(1), real(1.0)}, "i:1"},
      {F::Min, {integer(1), real(1.0)}, "r:1"},
      {F::Max, {integer(3), null(), integer(5)}, "null"},
      {F::Min, {null(), integer(5)}, "null"},
      {F::Max, {integer(3), text("a"), blob("")}, "b:"},
      {F::NullIf, {integer(1), real(1.0)}, "null"},
      {F::NullIf, {text("a"), text("A")}, "t:a"},
      {F::NullIf, {text("a"), null()}, "t:a"},
      {F::NullIf, {text("a")}, "t:a"},
      {F::Coalesce, {null(), null(), integer(2), integer(3)}, "i:2"},
      {F::IfNull, {null(), null()}, "null"},
      {F::Likelihood, {text("x"), real(0.5)}, "t:x"},
      {F::Likelihood, {}, "null"},
      {F::TypeOf, {real(1)}, "t:real"},
      {F::TypeOf, {}, "t:null"},
      {F::CompileOptionUsed, {text("SQLITE_ENABLE_FTS5")}, "i:1"},
      {F::CompileOptionUsed, {text("enable_fts5")}, "i:0"},
      {F::CompileOptionUsed, {text("THREADSAFE")}, "i:0"},
      {F::CompileOptionUsed, {integer(5)}, "null"},
      {F::CompileOptionGet, {integer(17)}, "t:OMIT_SHARED_CACHE"},
      {F::CompileOptionGet, {integer(0)}, "t:ENGINE=quorvandel"},
      {F::CompileOptionGet, {integer(18)}, "null"},
      {F::CompileOptionGet, {integer(-1)}, "null"},
      {F::CompileOptionGet, {text("0")}, "null"},
      {F::Subtype, {text(" [1]")}, "i:74"},
      {F::Subtype, {text("{")}, "i:74"},
      {F::Subtype, {text("\x0b[")}, "i:0"},
      {F::Subtype, {integer(1)}, "i:0"},
      {F::RTreeDepth, {blob(std::string_view("\x00\x03", 2))}, "i:3"},
      {F::RTreeDepth, {blob(std::string_view("\x00", 1))}, "null"},
      {F::Version, {}, "t:3.53.4"},
      {F::Changes, {}, "i:0"},
      {F::GeopolyDebug, {text("[[0,0],[1,0],[1,1],[0,0]]")}, "null"},
      {F::Unknown, {}, "null"},
      {F::Unknown, {integer(1), integer(2), integer(3)}, "null"},
      {F::Log, {integer(1), text("x")}, "null"},
      {F::LoadExtension, {text("x")}, "null"},
  });
  // Under NoCase 'a' and 'A' are equal: min() keeps the later one, as it does for 1 and 1.0 above,
  // and nullif() now gives NULL where Binary gave "t:a".
  check({{F::Min, {text("a"), text("A")}, "t:A"}, {F::NullIf, {text("a"), text("A")}, "null"}}, Collation::NoCase);
  // Just the lengths of the two identifiers are fixed here, not their contents.
  EXPECT_EQ(numeric_fns::source_id().size(), 84u);
  EXPECT_EQ(numeric_fns::fts5_source_id().size(), 90u);
}

// The node is put together by hand, big-endian: 4 header bytes with depth and entry count, 8 bytes
// of rowid, then a 4-byte float for each coordinate, 28 bytes in all. The text form lists the
// rowid first and then the coordinates in stored order.
TEST(Builtin, RTreeNodeText) {
  // Two dimensions: depth 0, one entry with rowid 1 and the box 0, 10, 0, 10.
  std::string node = std::string("\x00\x00\x00\x01", 4) + std::string("\x00\x00\x00\x00\x00\x00\x00\x01", 8);
  // The bytes 41 20 00 00 are the 32-bit float 10. Each dimension gives its low end and then its
  // high end.
  const char* coords[] = {"\x00\x00\x00\x00", "\x41\x20\x00\x00", "\x00\x00\x00\x00", "\x41\x20\x00\x00"};
  // The count 4 is needed because the coordinates contain zero bytes, at which a C string would
  // end.
  for (const char* c : coords) node += std::string(c, 4);
  const std::vector<Value> ok = {integer(2), blob(node)};
  EXPECT_EQ(show(builtin::call(F::RTreeNode, ok, Collation::Binary, false)), "t:{1 0 10 0 10}");
  // Six dimensions would need 8 + 12 * 4 = 56 bytes for an entry, more than this node holds.
  const std::vector<Value> six = {integer(6), blob(node)};
  EXPECT_EQ(show(builtin::call(F::RTreeNode, six, Collation::Binary, false)), "null");
  // Without its last byte the single entry is incomplete, and the whole result is NULL, not a
  // partial list.
  const std::string truncated = node.substr(0, node.size() - 1);
  const std::vector<Value> short_node = {integer(2), blob(truncated)};
  EXPECT_EQ(show(builtin::call(F::RTreeNode, short_node, Collation::Binary, false)), "null");
  // A header alone, with an entry count of 0, is a valid node: it gives empty text and not NULL.
  const std::string no_entries(4, '\0');
  const std::vector<Value> empty = {integer(1), blob(no_entries)};
  EXPECT_EQ(show(builtin::call(F::RTreeNode, empty, Collation::Binary, false)), "t:");
}

// Random values come from the seed in the context and not from hidden state, so a test can repeat
// them.
TEST(Builtin, RandomAndContextFields) {
  // Without a context random() gives this fixed value. The second identical check shows that a
  // call does not advance anything for the next one.
  const std::uint64_t first = numeric_fns::mix(numeric_fns::kGoldenGamma);
  EXPECT_EQ(builtin::call(F::Random, {}, Collation::Binary, false).as_integer(), static_cast<std::int64_t>(first));
  EXPECT_EQ(builtin::call(F::Random, {}, Collation::Binary, false).as_integer(), static_cast<std::int64_t>(first));

  // The braces fill the fields by position, so they follow the declaration order of CallContext.
  // 5, 6 and 7 differ from each other so that swapped fields would show.
  CallContext context{5, 6, 7, 42, 0, false};
  EXPECT_EQ(builtin::call_with(F::Changes, {}, Collation::Binary, false, context).as_integer(), 5);
  EXPECT_EQ(builtin::call_with(F::TotalChanges, {}, Collation::Binary, false, context).as_integer(), 6);
  EXPECT_EQ(builtin::call_with(F::LastInsertRowid, {}, Collation::Binary, false, context).as_integer(), 7);

  // randomblob(9) starts with the 8 little-endian bytes of random() for the same seed.
  const std::int64_t r = builtin::call_with(F::Random, {}, Collation::Binary, false, context).as_integer();
  // Nine is one more than the 8 bytes a single random integer supplies, so the body has to go past
  // its first word.
  const std::vector<Value> nine = {integer(9)};
  const Value b = builtin::call_with(F::RandomBlob, nine, Collation::Binary, false, context);
  // The size must hold before the next line reads 8 bytes from the data.
  ASSERT_EQ(b.span().size(), 9u);
  EXPECT_EQ(bytes::load_le(b.span().data(), 8), static_cast<std::uint64_t>(r));
  // A requested length of 0 still gives one byte.
  const std::vector<Value> zero = {integer(0)};
  EXPECT_EQ(builtin::call_with(F::RandomBlob, zero, Collation::Binary, false, context).span().size(), 1u);

  // A length above the limit is cut to it: 10 becomes 4 for both functions, without an error or
  // NULL.
  context.max_length = 4;
  const std::vector<Value> ten = {integer(10)};
  EXPECT_EQ(builtin::call_with(F::RandomBlob, ten, Collation::Binary, false, context).span().size(), 4u);
  EXPECT_EQ(builtin::call_with(F::ZeroBlob, ten, Collation::Binary, false, context).span().size(), 4u);
}

}  // namespace
}  // namespace qv

namespace qv {
namespace {

// A result that cannot be allocated is neither NULL nor a crash: the failure
// reaches the calling node as std::bad_alloc, which reports it as out of memory.
TEST(Builtin, FailedResultAllocationThrowsBadAlloc) {
  // No expected value is kept, because each of these calls has to throw.
  struct Call {
    F function;
    std::vector<Value> args;
  };
  // The rows build their results in different ways: text, blobs, a fixed string, a vector and a
  // polygon. The arguments are allocated here, before any failure is armed, so the failure meets
  // the call itself.
  const std::vector<Call> calls = {
      {F::Upper, {text("abc")}},
      {F::Hex, {blob("ab")}},
      {F::ZeroBlob, {integer(4)}},
      {F::Version, {}},
      {F::VectorAdd, {text("[1,2]"), integer(1)}},
      {F::GeopolyBlob, {text("[[0,0],[1,0],[1,1],[0,0]]")}},
  };
  for (const Call& c : calls) {
    // Armed again in each round, directly before the call it is meant for.
    buffer::fail_allocation_after(1);
    // EXPECT_THROW goes on after a failure, so the failpoint is still cleared. An ASSERT would
    // leave the test with it armed.
    EXPECT_THROW(builtin::call(c.function, c.args, Collation::Binary, false), std::bad_alloc)
        << sql::scalar_function_name(c.function);
    // Clears a failure that the call may not have used up, so that it cannot hit later code.
    buffer::clear_allocation_failpoint();
  }
}

}  // namespace
}  // namespace qv

namespace qv {
namespace {

// A bad pattern is reported by refusal_for() with the compiler's own message, while call() alone
// gives NULL for it.
TEST(Builtin, RegexpRefusesWhatDoesNotCompileAndMatchesTheRest) {
  const auto broken = regexp::Regexp::compile(std::string_view("a("));
  // broken.error() is read below, which is valid only when compilation failed.
  ASSERT_FALSE(broken.has_value());
  const std::vector<Value> bad = {text("a("), text("a")};
  EXPECT_EQ(builtin::refusal_for(F::Regexp, bad), std::string(broken.error()));
  EXPECT_EQ(show(builtin::call(F::Regexp, bad, Collation::Binary, false)), "null");
  // The search is unanchored, so "b+c" is found inside "abbc", while '^' ties "^b" to the start.
  // Integers are matched through their digits: 12 is found within 3124.
  check({
      {F::Regexp, {text("b+c"), text("abbc")}, "i:1"},
      {F::Regexp, {text("^b"), text("abc")}, "i:0"},
      {F::Regexp, {integer(12), integer(3124)}, "i:1"},
      {F::Regexp, {null(), text("a")}, "null"},
      {F::Regexp, {text("a"), null()}, "null"},
  });
  // A NULL pattern is not an error: nothing is refused, and the call gives NULL as in the table
  // above.
  const std::vector<Value> null_pattern = {null(), text("a")};
  EXPECT_EQ(builtin::refusal_for(F::Regexp, null_pattern), std::nullopt);
}

}  // namespace
}  // namespace qv
