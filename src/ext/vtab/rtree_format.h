#pragma once
// What every R-tree table shares: its arguments read into columns, the node
// blob (big-endian height, entry count, then entries of an 8-byte id and 2d
// 32-bit float corners), node sizes and how an SQL value becomes a stored
// coordinate.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/result.h"
#include "value/value.h"

namespace qv::rtree {

inline constexpr std::size_t kMaxCells = 51;

// An entry decoded: 2d corners (minimum then maximum of each dimension) and an id.
struct RTreeEntry {
  std::vector<double> corners;
  std::int64_t id = 0;
  friend bool operator==(const RTreeEntry&, const RTreeEntry&) = default;
};

struct ParsedColumns {
  std::vector<std::string> columns;    // id, then the coordinate columns
  std::vector<std::string> auxiliary;  // named with a leading '+'
};

// The columns of rtree(...) or rtree_i32(...); ERROR when the column count
// is not odd and between 3 and 11.
Result<ParsedColumns> parse_arguments(const std::vector<std::string>& arguments);

// Entry width, 8 + 8d.
constexpr std::size_t entry_width(std::size_t d) { return 8 + 8 * d; }
// The size of a new node from the page size the host reports, if any.
std::size_t new_node_size(std::size_t d, std::optional<std::uint64_t> page_size);
// The entries a node of `size` bytes holds, at most 51.
std::size_t capacity(std::size_t size, std::size_t d);

// The height in bytes 0-1, 0 for a blob shorter than 4 bytes.
std::uint16_t height_of(ByteSpan blob);
// The entry count in bytes 2-3, 0 for a blob shorter than 4 bytes.
std::uint16_t count_of(ByteSpan blob);
std::vector<RTreeEntry> decode_node(ByteSpan blob, std::size_t d);
std::optional<RTreeEntry> decode_entry(ByteSpan blob, std::size_t i, std::size_t d);
// Writes the header and entries in place; entries that do not fit are left out.
void encode_node(ByteVec& blob, std::uint16_t height, const std::vector<RTreeEntry>& entries);

enum class Bound : std::uint8_t { Lower = 0, Upper = 1, Plain = 2 };
// The value as a stored corner: a whole number for rtree_i32, else a 32-bit
// float nudged so a minimum is never above, a maximum never below, the value.
double coordinate_of(const Value* value, bool integer, Bound bound);
// The box covering the entries; NaN corners give way to numbers.
std::vector<double> union_box(const std::vector<RTreeEntry>& entries);

}  // namespace qv::rtree
