// JSONB: encoding (smallest headers), decoding with full checks, the quick
// look of might_be_binary, and the round trip of every node variant.

#include <gtest/gtest.h>

#include <sys/mman.h>

#include <cstring>
#include <string>
#include <vector>

#include "scalar/json/binary.h"
#include "scalar/json/parse.h"
#include "scalar/json/render.h"
#include "scalar/tests/json_test_support.h"

namespace qv::json {
namespace {

// The list holds ints so that hex values, character literals and a computed header byte can be
// mixed; each is cut to its low eight bits.
ByteVec bytes_of(std::initializer_list<int> list) {
  ByteVec out;
  for (int b : list) out.push_back(static_cast<std::uint8_t>(b));
  return out;
}

testing::Doc parsed(std::string_view text) { return testing::doc(text); }

TEST(JsonBinary, EncodesKnownBlobs) {
  // The low nibble of a header is the type, the high nibble the payload size. 0x5B is an array
  // (11) of 5 bytes: 13 31 for 1, 17 61 for "a", and 00 for null, which has no payload.
  EXPECT_EQ(binary::to_blob(parsed("[1,\"a\",null]")), bytes_of({0x5B, 0x13, 0x31, 0x17, 0x61, 0x00}));
  EXPECT_EQ(binary::to_blob(parsed("{}")), bytes_of({0x0C}));
  EXPECT_EQ(binary::to_blob(parsed("true")), bytes_of({0x01}));
  // The number is stored as written. The key takes 2 bytes and 0x1F takes 5, so the object's size
  // nibble is 7.
  EXPECT_EQ(binary::to_blob(parsed("{a:0x1F}")), bytes_of({0x7C, 0x17, 0x61, 0x44, '0', 'x', '1', 'F'}));

  // Header sizes: in the nibble up to 11, then 1, 2, 4 size bytes.
  struct Case {
    std::size_t payload;
    ByteVec header;
  };
  // The sizes sit on both sides of each step. Nibbles 12, 13 and 14 announce 1, 2 and 4 size
  // bytes, most significant first: 256 becomes D7 01 00.
  const Case cases[] = {
      {11, bytes_of({0xB7})},
      {12, bytes_of({0xC7, 0x0C})},
      {255, bytes_of({0xC7, 0xFF})},
      {256, bytes_of({0xD7, 0x01, 0x00})},
      {65535, bytes_of({0xD7, 0xFF, 0xFF})},
      {65536, bytes_of({0xE7, 0x00, 0x01, 0x00, 0x00})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload);
    const std::string payload(c.payload, 'x');
    const ByteVec blob = binary::to_blob(Node(NodeKind::Text, payload));
    // Asserted before the header is compared, because std::equal reads that many bytes from the
    // blob without checking its length.
    ASSERT_EQ(blob.size(), c.header.size() + c.payload);
    EXPECT_TRUE(std::equal(c.header.begin(), c.header.end(), blob.begin()));
    auto back = binary::from_blob(blob);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->root.text().size(), c.payload);
  }
  // A container whose payload needs a larger header moves its children down correctly.
  Arena arena;
  Node big = Node::array();
  for (int i = 0; i < 300; ++i) big.push_item(arena, Node::copied(arena, NodeKind::Int, std::to_string(i)));
  const ByteVec blob = binary::to_blob(big);
  // The digits take 10 + 180 + 600 bytes and the 300 child headers one each, 1090 in all, so two
  // size bytes are needed: nibble 13, type 11.
  EXPECT_EQ(blob[0], 0xDB);
  auto back = binary::from_blob(blob);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->root, big);
}

TEST(JsonBinary, RoundTripKeepsEveryVariant) {
  auto d = parsed("[null,true,false,1,+2,1.5,.5,\"a\",\"a\\n\",'a\\x41',{\"k\":[[]],k2:{}}]");
  Node& all = d.root;
  all.push_item(d.arena, Node::text_raw(d.arena, "raw\t\""));
  const ByteVec blob = binary::to_blob(all);
  ASSERT_TRUE(binary::is_valid(blob));
  auto back = binary::from_blob(blob);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->root, all);
  // The first ten items stand in the order of their type numbers, null (0) to the text with a
  // JSON5 escape (9), so index and kind must match. The object and the raw text at the end are
  // left out.
  for (std::size_t i = 0; i + 2 < all.items().size(); ++i) {
    EXPECT_EQ(static_cast<int>(all.items()[i].kind), static_cast<int>(i));
  }
}

TEST(JsonBinary, RefusesDefectiveBlobs) {
  const ByteVec bad[] = {
      {},
      bytes_of({0x10, 0x00}),              // NULL with a payload
      bytes_of({0x03}),                    // INT with an empty payload
      bytes_of({0x0D}),                    // reserved type
      bytes_of({0x0F}),
      bytes_of({0x1B}),                    // ARRAY claiming a missing byte
      bytes_of({0x01, 0x00}),              // trailing byte
      bytes_of({0x2C, 0x13, 0x31}),        // object key of type INT
      bytes_of({0x1C, 0x00}),              // object key of type NULL
      bytes_of({0x2C, 0x17, 0x61}),        // key without a value
      bytes_of({0x2B, 0x23, 0x31}),        // child longer than its array
      bytes_of({0x17, 0xFF}),              // ill-formed UTF-8
      bytes_of({0x27, 0xED, 0xA0}),        // truncated sequence
      bytes_of({0xC7}),                    // missing size byte
      bytes_of({0xD7, 0x00}),
      bytes_of({0xF7, 0, 0, 0, 1, 0, 0, 0, 0}),  // 8-byte size of 2^32
  };
  for (const ByteVec& b : bad) {
    SCOPED_TRACE(::testing::PrintToString(b));
    EXPECT_FALSE(binary::is_valid(b));
    auto r = binary::from_blob(b);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "malformed JSON");
    EXPECT_EQ(r.error().code(), PrimaryCode::Error);
  }
  // A size of 2^32 is refused even when the blob really is that long (the
  // mapping stays untouched beyond its first page).
  const std::size_t length = 9 + (std::size_t{1} << 32);
  // The length is the 9 header bytes plus exactly 2^32, so the claimed payload fits and only the
  // size limit can refuse it. MAP_NORESERVE keeps the system from setting memory aside for it.
  void* map = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  ASSERT_NE(map, MAP_FAILED);
  auto* huge = static_cast<std::uint8_t*>(map);
  const std::uint8_t header[] = {0xF7, 0, 0, 0, 1, 0, 0, 0, 0};
  std::memcpy(huge, header, sizeof header);
  EXPECT_FALSE(binary::read_header(ByteSpan(huge, length), 0).has_value());
  munmap(map, length);
}

TEST(JsonBinary, NumberPayloadsAreNumbersOfTheirKind) {
  struct Case {
    int type;
    std::string payload;
    bool valid;
  };
  // Type 3 takes strict JSON integers, 4 also hexadecimal and a leading plus. Type 5 needs a
  // fraction or an exponent, and 6 also lets one side of the point be empty. Range is not checked:
  // 9e999 is valid.
  const Case cases[] = {
      {3, "abc", false}, {3, "1", true},     {3, "-0", true},     {3, "+1", false},    {3, "01", false},
      {3, "1.5", false}, {3, "0x10", false}, {3, "1 ", false},    {3, "-", false},     {4, "1.5", false},
      {4, "0x1F", true}, {4, "-0x10", true}, {4, "+0x10", true},  {4, "+7", true},     {4, "7", true},
      {4, "0x", false},  {4, "0xg", false},  {5, "1.5", true},    {5, "1E-5", true},   {5, "1", false},
      {5, ".5", false},  {5, "1.", false},   {5, "9e999", true},  {5, "Infinity", false}, {5, "E5", false},
      {6, ".5", true},   {6, "5.", true},    {6, "+.5", true},    {6, "1.5", true},    {6, "1.e5", true},
      {6, "5", false},   {6, "NaN", false},  {6, "1e", false},    {6, "1.5.5", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.type) + " " + c.payload);
    // "1.5" as type 5 gives 0x35. The nibble is enough because the longest payload here has 8
    // bytes.
    ByteVec blob = bytes_of({static_cast<int>(c.payload.size() << 4 | c.type)});
    blob.insert(blob.end(), c.payload.begin(), c.payload.end());
    EXPECT_EQ(binary::is_valid(blob), c.valid);
    auto node = binary::from_blob(blob);
    ASSERT_EQ(node.has_value(), c.valid);
    if (c.valid) {
      // The stored type survives: "7" as type 4 stays 4, though it would also be valid as 3.
      EXPECT_EQ(static_cast<int>(node->root.kind), c.type);
    }
  }
}

TEST(JsonBinary, NestingBelowTheRootIsLimited) {
  // Wraps an empty array depth times, which makes depth + 1 arrays. With the root at level 0,
  // nested(1000) ends at level 1000, the deepest one accepted.
  auto nested = [](int depth) {
    Arena arena;
    Node n = Node::array();
    for (int i = 0; i < depth; ++i) {
      Node outer = Node::array();
      outer.push_item(arena, n);
      n = outer;
    }
    // Encoded here because the arena ends with the lambda.
    return binary::to_blob(n);
  };
  EXPECT_TRUE(binary::is_valid(nested(1000)));
  EXPECT_FALSE(binary::is_valid(nested(1001)));
}

TEST(JsonBinary, MightBeBinaryLooksAtTheFirstHeaderOnly) {
  struct Case {
    ByteVec blob;
    bool expected;
  };
  // The JSON text [1] is told apart by its size: '[' is 0x5B, an array of 5 bytes, but only 2
  // follow.
  const Case cases[] = {
      {{}, false},
      {bytes_of({0x1B}), false},
      {bytes_of({0x01, 0x00}), false},
      {bytes_of({0x0B}), true},
      {bytes_of({0x00}), true},
      {bytes_of({0x03}), true},  // passes the look, fails the decoding
      {bytes_of({0x1D, 0x00}), false},
      {bytes_of({0x2B, 0x13, 0x31}), true},
      {bytes_of({'[', '1', ']'}), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.blob));
    EXPECT_EQ(binary::might_be_binary(c.blob), c.expected);
  }
}

TEST(JsonBinary, HeaderReportsSizes) {
  // A size of 2 would fit the nibble; reading accepts the longer header although to_blob writes
  // the shortest.
  const ByteVec blob = bytes_of({0xC7, 0x02, 'a', 'b'});
  auto h = binary::read_header(blob, 0);
  ASSERT_TRUE(h.has_value());
  EXPECT_EQ(h->header_size, 2u);
  EXPECT_EQ(h->payload_size, 2u);
  EXPECT_EQ(h->type, 7);
  EXPECT_FALSE(binary::read_header(blob, 4).has_value());
  Arena arena;
  // The last two arguments are offset and depth. Unlike from_blob, decode leaves the trailing byte
  // alone and reports where the element ends.
  auto d = binary::decode(arena, bytes_of({0x13, 0x31, 0x00}), 0, 0);
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->end, 2u);
  EXPECT_EQ(d->node.text(), "1");
  EXPECT_FALSE(binary::decode(arena, bytes_of({0x0B}), 0, 1001).has_value());
}

}  // namespace
}  // namespace qv::json
