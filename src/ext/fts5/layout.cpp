/*
 * Builds, parses and checks the stamp that records an index's layout and the version that wrote
 * it. write_layout_stamp encodes the stamp into its row, and read_layout_stamp fetches that row
 * and decodes it. Decoding reports no error for a malformed stamp but returns a layout that
 * layout_problem accepts, so only a readable stamp with a higher layout is refused.
 */
#include "ext/fts5/layout.h"

#include <utility>

#include "base/version.h"
#include "scalar/json/utf8.h"

namespace qv::vtab::fts5 {
namespace {

constexpr std::string_view kMagic{"TVBFTS5\0", 8};
// 8 bytes of magic, 4 of layout and 2 of version length; the version text starts at offset 14.
constexpr std::size_t kHeaderSize = 14;

}  // namespace

std::string encode_layout_stamp(std::uint32_t layout, std::string_view version) {
  std::string out(kMagic);
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((layout >> (8 * i)) & 0xff));
  const auto length = static_cast<std::uint16_t>(version.size());
  out.push_back(static_cast<char>(length & 0xff));
  out.push_back(static_cast<char>(length >> 8));
  // Cut to the length just written, so that the field and the bytes after it agree.
  out.append(version.substr(0, length));
  return out;
}

LayoutStamp decode_layout_stamp(const std::optional<shadow::Row>& row) {
  if (!row || row->size() < 2 || !(*row)[1].is_blob()) return {kUnstampedLayout, ""};
  const std::string_view blob = (*row)[1].bytes().view();
  if (blob.size() < kHeaderSize || blob.substr(0, kMagic.size()) != kMagic) return {kUnstampedLayout, ""};
  // Through unsigned char first, since a byte of 0x80 or more could otherwise widen as a negative
  // number.
  const auto byte = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(blob[i])); };
  const std::size_t length = byte(12) | (byte(13) << 8);
  // A text cut short voids the whole stamp: a length of 5 needs at least 19 bytes.
  if (blob.size() < kHeaderSize + length) return {kUnstampedLayout, ""};
  const std::uint32_t layout = byte(8) | (byte(9) << 8) | (byte(10) << 16) | (byte(11) << 24);
  return {layout, json::utf8::repair(blob.substr(kHeaderSize, length))};
}

Result<void> layout_problem(std::uint32_t layout, std::string_view version, std::string_view table_name) {
  if (layout <= kIndexLayout) return {};
  std::string message = "the full-text index on " + std::string(table_name) + " is in layout " +
                        std::to_string(layout) + ", written by quorvandel " + std::string(version) +
                        ", and this build reads layouts up to " + std::to_string(kIndexLayout);
  DbError error = DbError::with_text(code::kError, message);
  error.context_mut().detail = message + "; upgrade quorvandel to search it";
  error.context_mut().feature = "a full-text index in layout " + std::to_string(layout);
  return fail(std::move(error));
}

Result<void> write_layout_stamp(shadow::ShadowStore& store, const shadow::ShadowTables& shadow) {
  QV_TRY(const std::uint32_t root, shadow.root_id("data"));
  const std::string blob = encode_layout_stamp(kIndexLayout, kSystemVersion);
  const ByteSpan span(reinterpret_cast<const std::uint8_t*>(blob.data()), blob.size());
  QV_TRY(Bytes owned, Bytes::owned(span));
  // The blob goes in as the second value, where decode_layout_stamp looks for it.
  return store.write_row(root, kLayoutStampRowid, shadow::Row{Value::null(), Value::blob_bytes(std::move(owned))});
}

Result<LayoutStamp> read_layout_stamp(shadow::ShadowStore& store, const shadow::ShadowTables& shadow) {
  QV_TRY(const std::uint32_t root, shadow.root_id("data"));
  QV_TRY(const std::optional<shadow::Row> row, store.read_row(root, kLayoutStampRowid));
  return decode_layout_stamp(row);
}

}  // namespace qv::vtab::fts5
