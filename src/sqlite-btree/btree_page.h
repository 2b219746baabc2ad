#pragma once
// B-tree pages of a SQLite 3 file: the page kinds, the validated layout of a
// page (header fields and cell offsets), single cells, the local share of a
// payload, the free-block chain and the accounting check of the content area.
// Everything here reads; a page that does not hold together is CORRUPT.

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "base/bytes.h"
#include "base/result.h"

namespace qv::sqlite::btree {

class PageKind {
 public:
  enum Value : std::uint8_t { InteriorIndex = 0, InteriorTable = 1, LeafIndex = 2, LeafTable = 3 };

  constexpr PageKind(Value v) : value_(v) {}  // NOLINT: implicit so PageKind::LeafTable reads naturally
  static Result<PageKind> from_type_byte(std::uint8_t type_byte);

  constexpr Value value() const { return value_; }
  constexpr std::uint8_t type_byte() const {
    constexpr std::uint8_t bytes[] = {2, 5, 10, 13};
    return bytes[value_];
  }
  constexpr bool interior() const { return value_ == InteriorIndex || value_ == InteriorTable; }
  constexpr bool leaf() const { return !interior(); }
  constexpr bool table() const { return value_ == InteriorTable || value_ == LeafTable; }
  constexpr bool index() const { return !table(); }
  constexpr std::uint32_t header_size() const { return interior() ? 12 : 8; }

  friend constexpr bool operator==(PageKind a, PageKind b) { return a.value_ == b.value_; }

 private:
  Value value_;
};

struct PayloadSplit {
  std::uint64_t payload_size = 0;
  std::uint32_t local_size = 0;
  bool spills = false;
};

struct PayloadWindow {
  std::uint32_t max_local = 0;
  std::uint32_t min_local = 0;
  std::uint32_t usable = 0;

  static Result<PayloadWindow> make(std::uint32_t usable, PageKind kind);
  PayloadSplit split(std::uint64_t payload_size) const;
};

Result<PayloadSplit> payload_split(std::uint64_t payload_size, std::uint32_t usable, PageKind kind);

inline std::uint32_t header_offset_of(std::uint32_t page) { return page == 1 ? 100 : 0; }

struct PageLayout {
  std::vector<std::uint32_t> cell_offsets;
  std::uint32_t header_offset = 0;
  std::uint32_t usable_size = 0;
  std::uint32_t cell_count = 0;
  std::uint32_t content_start = 0;
  std::uint32_t first_freeblock = 0;
  PayloadWindow window;
  std::uint32_t right_child = 0;
  PageKind kind = PageKind::LeafTable;
  std::uint8_t fragmented_bytes = 0;

  // Every check, the extent of each cell included.
  static Result<PageLayout> parse(ByteSpan bytes, std::uint32_t page, std::uint32_t usable);
  // The same without the per-cell extent check, for pages the pager changed itself.
  static Result<PageLayout> parse_edited(ByteSpan bytes, std::uint32_t page, std::uint32_t usable);

  std::uint32_t header_end() const { return header_offset + kind.header_size(); }
  std::uint32_t pointer_array_end() const { return header_end() + 2 * cell_count; }
};

struct CellRef {
  std::optional<std::int64_t> rowid;
  std::uint64_t payload_size = 0;
  std::uint32_t local_size = 0;
  bool spills = false;
  ByteSpan local;
  std::uint32_t offset = 0;
  std::uint32_t size = 0;
  std::uint32_t payload_offset = 0;
  std::uint32_t left_child = 0;
  std::uint32_t overflow_page = 0;

  std::uint32_t footprint() const { return size < 4 ? 4 : size; }
};

// One page's bytes with its layout; both must outlive the view.
class BTreePage {
 public:
  BTreePage(ByteSpan bytes, const PageLayout& layout) : bytes_(bytes), layout_(&layout) {}
  static Result<PageLayout> parse(ByteSpan bytes, std::uint32_t page, std::uint32_t usable) {
    return PageLayout::parse(bytes, page, usable);
  }

  ByteSpan bytes() const { return bytes_; }
  const PageLayout& layout() const { return *layout_; }

  Result<CellRef> cell(std::uint32_t index) const;
  Result<std::uint32_t> cell_child(std::uint32_t index) const;
  Result<std::uint32_t> child_at(std::uint32_t index) const;
  Result<std::int64_t> cell_rowid(std::uint32_t index) const;
  Result<std::vector<std::pair<std::uint32_t, std::uint32_t>>> free_blocks() const;
  Result<void> check_layout() const;

 private:
  ByteSpan bytes_;
  const PageLayout* layout_;
};

}  // namespace qv::sqlite::btree
