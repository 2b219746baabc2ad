// The layout stamp of a full-text index: its bytes, what a damaged or
// missing stamp reads as, and the error for a layout newer than this build's.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "base/version.h"
#include "ext/fts5/layout.h"
#include "ext/testing/memory_shadow_store.h"

namespace qv::vtab::fts5 {
namespace {

// Checks the stamp at three levels: encoding and decoding of its bytes, the decision whether a
// layout can be read, and a write and read through a shadow table. Decoding does not fail on bad
// input but falls back to layout 2 with an empty version, so a refusal comes from layout_problem
// alone. The stored row is a null followed by the blob, and decoding expects that shape.
Value blob_of(const std::string& bytes) {
  const ByteSpan span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
  return Value::blob_bytes(*Bytes::owned(span));
}

TEST(Fts5Layout, StampBytes) {
  const std::string stamp = encode_layout_stamp(2, "2.2.0");
  // Eight bytes of magic, four of layout and two of text length, both low byte first, then the
  // text: 8 + 4 + 2 + 5 = 19. The size is passed because the bytes contain zeros, and the literal
  // is split so that \0 does not absorb the 2 after it as an octal digit.
  EXPECT_EQ(stamp, std::string("TVBFTS5\0\x02\0\0\0\x05\0" "2.2.0", 19));
  EXPECT_EQ(encode_layout_stamp(0x01020304, ""), std::string("TVBFTS5\0\x04\x03\x02\x01\0\0", 14));
  EXPECT_EQ(decode_layout_stamp(shadow::Row{Value::null(), blob_of(stamp)}), (LayoutStamp{2, "2.2.0"}));
  // Bytes after the stated text length are ignored.
  EXPECT_EQ(decode_layout_stamp(shadow::Row{Value::null(), blob_of(encode_layout_stamp(7, "9.0.1") + "tail")}),
            (LayoutStamp{7, "9.0.1"}));
}

TEST(Fts5Layout, DamagedStampReadsAsCurrentLayout) {
  const std::string good = encode_layout_stamp(3, "3.0.0");
  std::string wrong_magic = good;
  wrong_magic[0] = 'X';
  // The two cuts fall one byte short: 13 of the 14 header bytes, and 18 of the full 19.
  const std::vector<std::optional<shadow::Row>> damaged{
      std::nullopt,                                                   // no row
      shadow::Row{blob_of(good)},                                     // one value
      shadow::Row{Value::null(), Value::borrowed_text(good)},         // text, not a blob
      shadow::Row{Value::null(), blob_of(wrong_magic)},               // wrong magic
      shadow::Row{Value::null(), blob_of(good.substr(0, 13))},        // header cut short
      shadow::Row{Value::null(), blob_of(good.substr(0, 18))},        // version text cut short
  };
  for (std::size_t i = 0; i < damaged.size(); ++i) {
    // The fallback is layout 2, not the highest layout this build reads.
    EXPECT_EQ(decode_layout_stamp(damaged[i]), (LayoutStamp{2, ""})) << i;
  }
  // Invalid UTF-8 in the version text is replaced, not refused.
  EXPECT_EQ(decode_layout_stamp(shadow::Row{Value::null(), blob_of(encode_layout_stamp(1, "a\xff"))}),
            (LayoutStamp{1, "a\xEF\xBF\xBD"}));
}

TEST(Fts5Layout, NewerLayoutIsRefused) {
  // Everything from 0 to 4 is accepted, so 5 is the first layout refused.
  for (std::uint32_t layout : {0u, 1u, 2u, 3u, 4u}) EXPECT_TRUE(layout_problem(layout, "", "t").has_value());
  const Result<void> refused = layout_problem(5, "3.1.0", "docs");
  ASSERT_FALSE(refused.has_value());
  const std::string message =
      "the full-text index on docs is in layout 5, written by quorvandel 3.1.0, and this build reads layouts up to 4";
  EXPECT_EQ(refused.error().extended_code, code::kError);
  EXPECT_EQ(refused.error().message(), message);
  // The detail repeats the message and adds the advice.
  EXPECT_EQ(refused.error().detail(), message + "; upgrade quorvandel to search it");
  ASSERT_NE(refused.error().context_ptr(), nullptr);
  EXPECT_EQ(refused.error().context_ptr()->feature, "a full-text index in layout 5");
}

TEST(Fts5Layout, WrittenStampReadsBack) {
  ext::testing::MemoryShadowStore store;
  sql::vtab::ModuleArguments arguments;
  arguments.table = "t";
  arguments.shadow_tables.push_back({"data", store.create_table()});
  const Result<shadow::ShadowTables> shadow = shadow::ShadowTables::of(arguments, {"data"});
  ASSERT_TRUE(shadow.has_value());
  // A missing row takes the same fallback as a damaged one.
  EXPECT_EQ(read_layout_stamp(store, *shadow), (Result<LayoutStamp>(LayoutStamp{2, ""})));  // none yet
  ASSERT_TRUE(write_layout_stamp(store, *shadow).has_value());
  ASSERT_TRUE(write_layout_stamp(store, *shadow).has_value());  // replaces, never adds
  EXPECT_EQ(store.row_count(arguments.shadow_tables[0].root), 1u);
  // What is written is this build's own layout and version, whatever was read before.
  EXPECT_EQ(read_layout_stamp(store, *shadow), (Result<LayoutStamp>(LayoutStamp{kIndexLayout, std::string(kSystemVersion)})));
  const auto row = store.read_row(arguments.shadow_tables[0].root, kLayoutStampRowid);
  ASSERT_TRUE(row.has_value() && row->has_value());
  EXPECT_TRUE((**row)[0].is_null());
  // The 14 header bytes plus a version of five characters; a version text of another length
  // changes this number.
  EXPECT_EQ((**row)[1].bytes().size(), 19u);
}

}  // namespace
}  // namespace qv::vtab::fts5
