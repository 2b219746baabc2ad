/*
 * Pins the encodings a search table relies on: a row's digest, the text of SQL values, vectors as
 * blobs or JSON text, content rows, and the segment, merge and generation lists. The list cases
 * encode, decode and compare, then cut or damage the bytes to see which error or fallback results.
 * The tests share two small helpers and no state, so their order does not matter.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>

#include "search/encoding.h"

namespace qv::search {
namespace {

std::string detail(const DbError& e) { return std::string(e.detail()); }

// Four little-endian bytes a component, stored as a bit pattern so that NaN and infinity arrive
// unchanged: 1.0f becomes 00 00 80 3f.
Value blob_of(std::vector<float> v) {
  ByteVec b(4 * v.size());
  for (std::size_t i = 0; i < v.size(); ++i) bytes::store_le(b.data() + 4 * i, 4, std::bit_cast<std::uint32_t>(v[i]));
  return *Value::owned_blob(b);
}

TEST(SearchEncoding, RowDigestIsPinned) {
  // A literal instead of a recomputed hash, so a change in what the digest covers or in its byte
  // order fails here.
  EXPECT_EQ((Row{{"abc"}, {}}.digest()), 0x737ad8fb43898cf2ULL);
  // No columns and no vector: FNV-1a of the eight zero bytes of the count.
  std::uint64_t h = 0xcbf29ce484222325ULL;
  for (int i = 0; i < 8; ++i) h = (h ^ 0) * 0x100000001b3ULL;
  EXPECT_EQ(Row{}.digest(), h);
  EXPECT_NE((Row{{"abc"}, {1.0f}}.digest()), (Row{{"abc"}, {}}.digest()));
  // Both rows join to abc, so the digest has to take in where one column ends and the next begins.
  EXPECT_NE((Row{{"ab", "c"}, {}}.digest()), (Row{{"abc"}, {}}.digest()));
}

// NULL has no text at all, which differs from empty text. Finite reals are written without an
// exponent, and a byte that is not valid UTF-8 turns into U+FFFD.
TEST(SearchEncoding, ValueTexts) {
  struct Case {
    Value value;
    std::optional<std::string> text;
  } cases[] = {
      {Value::null(), std::nullopt},
      {Value::integer(-42), "-42"},
      {Value::real(1.0), "1"},
      {Value::real(0.25), "0.25"},
      {Value::real(0.1), "0.1"},
      {Value::real(1e-7), "0.0000001"},
      {Value::real(-0.0), "-0"},
      {Value::real(1e21), "1000000000000000000000"},
      {Value::real(std::numeric_limits<double>::infinity()), "inf"},
      {Value::real(-std::numeric_limits<double>::infinity()), "-inf"},
      {Value::real(std::nan("")), "NaN"},
      {*Value::owned_text("h\xffi"), "h\xef\xbf\xbdi"},
      {*Value::owned_blob(ByteVec{'o', 'k'}), "ok"},
  };
  for (const Case& c : cases) EXPECT_EQ(value_text(c.value), c.text);
}

TEST(SearchEncoding, VectorsOfValues) {
  EXPECT_TRUE(store::encode_vector({}).value().is_null());
  // Seven bytes hold one whole float, and the three left over are ignored.
  EXPECT_EQ(store::decode_vector(ByteVec(7, 0)).size(), 1u);
  auto json = store::vector_of(*Value::owned_text("[1, 2, 3]"), 3);
  ASSERT_TRUE(json);
  EXPECT_EQ(*json, (std::vector<float>{1, 2, 3}));
  EXPECT_TRUE(store::vector_of(*Value::owned_text("[]"), 0).value().empty());
  // Twelve bytes of text that are not an array: three floats.
  const Value raw = blob_of({1.5f, -2.0f, 4.0f});
  // The bytes begin 00 00 c0 3f, so there is no opening bracket and they are read as a blob would
  // be.
  const Value as_text = Value::text_bytes(raw.bytes());
  EXPECT_EQ(store::vector_of(as_text, 3).value(), (std::vector<float>{1.5f, -2.0f, 4.0f}));

  // Components are counted from 0 in these messages, and the width is the byte length over four:
  // 16 bytes give 4.
  struct Refusal {
    Value value;
    std::size_t width;
    std::string detail;
  } refusals[] = {
      {Value::integer(5), 3, "quorvandel_search: a vector is a blob of little-endian 32-bit floats"},
      {blob_of({1, 2, 3, 4}), 3, "quorvandel_search: this index has 3 dimensions, and the vector has 4"},
      {blob_of({1, std::nanf(""), 3}), 3,
       "quorvandel_search: component 1 of this vector is NaN, and a vector's components have to be finite numbers"},
      {blob_of({-std::numeric_limits<float>::infinity()}), 1,
       "quorvandel_search: component 0 of this vector is -inf, and a vector's components have to be finite numbers"},
      // The width is reported before a component that is not finite.
      {blob_of({std::nanf(""), 1}), 3, "quorvandel_search: this index has 3 dimensions, and the vector has 2"},
  };
  for (const Refusal& r : refusals) {
    auto got = store::vector_of(r.value, r.width);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().code(), PrimaryCode::Error);
    EXPECT_EQ(detail(got.error()), r.detail);
  }
}

TEST(SearchEncoding, RowsFromValuesAndContent) {
  // n = 1: the column, the hidden table column, k, then the vector.
  std::vector<Value> values{*Value::owned_text("t"), Value::null(), Value::null(), blob_of({1})};
  // A width of 0 admits no vector; the same values with NULL in its place are accepted below.
  auto refused = row_from_values(values, 1, 0);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code(), PrimaryCode::Constraint);
  EXPECT_EQ(detail(refused.error()), "quorvandel_search: this table was declared without a vector width");
  values[3] = Value::null();
  EXPECT_EQ(row_from_values(values, 1, 0).value(), (Row{{"t"}, {}}));
  // The engine's follower insert: six values, the rowid as text first and the vector fourth.
  std::vector<Value> follower{*Value::owned_text("17"), Value::null(), Value::null(), blob_of({1, 2}), Value::null(),
                              Value::null()};
  EXPECT_EQ(row_from_values(follower, 1, 2).value(), (Row{{"17"}, {1, 2}}));

  // A stored row is the id, the columns, then the vector. The integer 7 comes back as text and the
  // NULL column as empty text.
  std::vector<Value> content{Value::integer(3), Value::integer(7), Value::null(), *Value::owned_text("[1]")};
  EXPECT_EQ(store::decode_row(content, 2), (Row{{"7", ""}, {}}));  // a text vector gives none
  content[3] = blob_of({2});
  EXPECT_EQ(store::decode_row(content, 2), (Row{{"7", ""}, {2}}));
  // A row that ends early still decodes, with its missing columns and its vector empty.
  EXPECT_EQ(store::decode_row(std::vector<Value>{Value::integer(1)}, 2), (Row{{"", ""}, {}}));
}

TEST(SearchEncoding, StateLists) {
  const std::vector<Segment> one{{9, -1, 3, 8, 40, {5, 6}}};
  const ByteVec bytes = store::encode_segments(one);
  // Nine words of eight bytes, the first being the count of segments; an empty list is that count
  // alone.
  EXPECT_EQ(bytes.size(), 72u);
  for (int i = 8; i < 16; ++i) EXPECT_EQ(bytes[8 + i], 0xff);  // level -1 sign-extended
  EXPECT_EQ(store::decode_segments(bytes).value(), one);
  // One missing byte refuses the whole list; no shorter list is returned.
  auto cut = store::decode_segments(ByteSpan(bytes.data(), bytes.size() - 1));
  ASSERT_FALSE(cut);
  EXPECT_EQ(detail(cut.error()), "quorvandel_search: a corrupt segment manifest");
  EXPECT_EQ(store::encode_segments({}).size(), 8u);

  MergeState m{0, 1, 2, 11, one};
  ByteVec state = store::encode_merge_state(m);
  EXPECT_EQ(store::decode_merge_state(state).value(), m);
  // Offset 16 is the third word, next_input. All ones cannot be a usable position, and it decodes
  // as 0.
  bytes::store_le(state.data() + 16, 8, ~std::uint64_t{0});
  EXPECT_EQ(store::decode_merge_state(state).value().next_input, 0u);
  EXPECT_EQ(detail(store::decode_merge_state(ByteSpan(state.data(), 20)).error()), "quorvandel_search: a corrupt merge state");
  // The four numbers end at byte 32, so 36 bytes break off inside the segment list and its own
  // error comes through.
  EXPECT_EQ(detail(store::decode_merge_state(ByteSpan(state.data(), 36)).error()),
            "quorvandel_search: a corrupt segment manifest");

  const std::vector<MergeState> list{m, MergeState{1, 2, 0, 12, {}}};
  const ByteVec encoded = store::encode_merge_states(list);
  EXPECT_EQ(store::decode_merge_states(encoded).value(), list);
  EXPECT_EQ(detail(store::decode_merge_states(ByteSpan(encoded.data(), 4)).error()),
            "quorvandel_search: a corrupt merge state list");
  // A huge count fails when the bytes run out, never by reserving.
  ByteVec huge(8, 0xff);
  EXPECT_FALSE(store::decode_segments(huge));

  const std::vector<GenerationEntry> dir{{1, 2, 3}, {4, 5, 6}};
  ByteVec d = encode_generation_directory(dir);
  // Two entries of 24 bytes make 48; the two spare bytes are too few for another entry and are
  // dropped.
  d.resize(50);
  EXPECT_EQ(decode_generation_directory(d), dir);
}

}  // namespace
}  // namespace qv::search
