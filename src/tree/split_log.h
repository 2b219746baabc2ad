#pragma once
// The logical split record's rows payload (u32 row count, then per row a u32
// length and its values in the tagged datum encoding) and the rebuild of the
// three pages of a logged split at recovery: left leaf, right leaf, parent.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "base/bytes.h"
#include "base/result.h"
#include "pool/pool.h"
#include "tree/datum.h"
#include "tree/leaf/encode.h"
#include "tree/leaf/read.h"

namespace qv::tree {

namespace split_log {

ByteVec encode_rows(std::span<const std::vector<Datum>> rows);
ByteVec encode_owned_rows(std::span<const OwnedRow> rows);
ByteVec encode_row_slices(std::span<const std::span<const Datum>> rows);
// Rows [start, start + count) of a row source, `columns` values each.
ByteVec encode_row_range(const Rows& rows, std::size_t start, std::size_t count, std::size_t columns);
// Rows borrowing the payload.
Result<std::vector<std::vector<Datum>>> decode_rows(ByteSpan payload);

Result<std::optional<ByteVec>> left_image(const LeafBuilder& builder, const LeafRef& left, std::uint32_t kept,
                                          std::uint64_t right, std::uint64_t max_cts);
Result<ByteVec> finish_leaf(ByteVec image, std::uint64_t right, std::uint64_t max_cts);

struct InteriorContents {
  std::vector<ByteVec> keys;
  std::vector<std::uint64_t> children;
  std::uint16_t level = 0;
};
Result<InteriorContents> read_interior(pool::Pool& pool, std::uint64_t page);
// The parent with the separator inserted after the left child and the right
// child after it; unchanged when it already routes to the right child after
// the left; none when the left child is not there or the page would overflow.
Result<std::optional<ByteVec>> parent_image(pool::Pool& pool, std::uint64_t page_size, std::uint64_t tree_id,
                                            std::uint64_t parent, std::uint64_t left, ByteSpan separator,
                                            std::uint64_t right);
// The image of an interior page from its contents (children as page numbers).
Result<std::optional<ByteVec>> build_interior(std::uint64_t page_size, std::uint64_t tree_id,
                                              const InteriorContents& contents);

}  // namespace split_log

// A spill that refuses: a logged split moved nothing out of line.
class Refuse final : public Spill {
 public:
  Result<pool::ExtentRef> spill(std::size_t row, std::size_t column, ByteSpan bytes) override;
};

}  // namespace qv::tree
