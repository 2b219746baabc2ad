#pragma once
// The layout stamp of a full-text index: row 2 of `%_data`, naming the
// layout the index is in and the build that wrote it, so that a build never
// reads or changes an index in a layout newer than it knows.
//
// The blob, integers little-endian: "TVBFTS5" and a zero byte, the layout
// (u32), the length of the version text (u16), the version text (UTF-8).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "ext/shadow/shadow_store.h"
#include "ext/shadow/shadow_tables.h"

namespace qv::vtab::fts5 {

// The layout this build writes and the newest it reads.
// Layout 4 keeps each segment's pages in `%_data` rows, named by small
// dictionary rows; layout 3 held the pages in the dictionary rows (and
// still reads); layout 2 held one segment.
inline constexpr std::uint32_t kIndexLayout = 4;
// What a missing or damaged stamp reads as: the layout before segments.
inline constexpr std::uint32_t kUnstampedLayout = 2;
// The rowid of the stamp in `%_data`.
inline constexpr std::int64_t kLayoutStampRowid = 2;

struct LayoutStamp {
  std::uint32_t layout = kIndexLayout;
  std::string version;
  friend bool operator==(const LayoutStamp&, const LayoutStamp&) = default;
};

std::string encode_layout_stamp(std::uint32_t layout, std::string_view version);
// The stamp of the `%_data` row 2 values; a missing row, a row of fewer than
// two values, a non-blob, a wrong magic or a short blob read as
// kUnstampedLayout with no version text.
LayoutStamp decode_layout_stamp(const std::optional<shadow::Row>& row);

// Ok for the layouts this build reads, else the error naming the layout and
// the build that wrote it.
Result<void> layout_problem(std::uint32_t layout, std::string_view version, std::string_view table_name);

// Writes (or replaces) this build's stamp: its layout and version text.
Result<void> write_layout_stamp(shadow::ShadowStore& store, const shadow::ShadowTables& shadow);
Result<LayoutStamp> read_layout_stamp(shadow::ShadowStore& store, const shadow::ShadowTables& shadow);

}  // namespace qv::vtab::fts5
