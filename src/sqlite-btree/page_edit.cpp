/*
 * Builds cells and edits the bytes of a single B-tree page in place: inserting and removing cells,
 * measuring space, and laying a page out afresh. The edits work from a PageLayout parsed
 * beforehand and never update it, so after a change the caller needs a newly parsed layout before
 * the next one. Insertion takes space from a freeblock or from the gap below the content area, and
 * removal gives it back to the same two places. When insert_cell answers false, the free space may
 * still be enough in total but scattered, which defragment gathers into one gap by way of
 * rewrite_page.
 */
#include "sqlite-btree/page_edit.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "base/varint.h"
#include "sqlite-btree/errors.h"

namespace qv::sqlite::edit {
namespace {

using btree::PageKind;
using btree::PageLayout;
using std::to_string;

// Page fields are big-endian and two bytes wide; callers check that the value fits before they get
// here.
void put16(MutByteSpan page, std::size_t offset, std::uint32_t v) { bytes::store_be(&page[offset], 2, v); }
std::uint32_t get16(ByteSpan page, std::size_t offset) {
  return static_cast<std::uint32_t>(bytes::load_be(&page[offset], 2));
}

// The field has 16 bits, so 65536, the start of an empty content area on a 64 KiB page, is stored
// as 0.
Result<void> write_content_start(MutByteSpan page, std::uint32_t header_offset, std::uint64_t start) {
  if (start > 65536) return fail(corrupt("a content area starting at " + to_string(start)));
  put16(page, header_offset + 5, start == 65536 ? 0 : static_cast<std::uint32_t>(start));
  return {};
}

// Where the next-pointer of a free block's predecessor lives: the header's
// first-freeblock field, or the first two bytes of the previous block.
std::size_t link_of(const PageLayout& layout, const std::vector<std::pair<std::uint32_t, std::uint32_t>>& blocks,
                    std::ptrdiff_t predecessor) {
  return predecessor < 0 ? layout.header_offset + 1 : blocks[static_cast<std::size_t>(predecessor)].first;
}

}  // namespace

// Counts the header, two pointer bytes a cell and the cell footprints. A leaf page with footprints
// of 20 and 30 uses 8 + 4 + 50 = 62 bytes.
Result<std::uint64_t> used_bytes(ByteSpan page, const PageLayout& layout) {
  const btree::BTreePage view(page, layout);
  std::uint64_t used = layout.kind.header_size() + 2ull * layout.cell_count;
  for (std::uint32_t i = 0; i < layout.cell_count; ++i) {
    QV_TRY(const btree::CellRef cell, view.cell(i));
    used += cell.footprint();
  }
  return used;
}

// Free space lies in three places: the gap between pointer array and content, the counted
// fragments, and the freeblocks. The sum may be scattered, so a cell smaller than it can still
// fail to fit.
Result<std::uint64_t> free_bytes(ByteSpan page, const PageLayout& layout) {
  const btree::BTreePage view(page, layout);
  QV_TRY(const auto blocks, view.free_blocks());
  const std::uint64_t pointer_end = layout.pointer_array_end();
  std::uint64_t total = layout.content_start > pointer_end ? layout.content_start - pointer_end : 0;
  total += layout.fragmented_bytes;
  for (const auto& block : blocks) total += block.second;
  return total;
}

// Fields are appended in their order on the page: child, payload length, rowid, local payload,
// overflow page. The child and rowid must match the page kind, and an overflow page must be given
// exactly when the payload spills.
Result<ByteVec> encode_cell(PageKind kind, std::uint32_t usable, std::uint32_t child,
                            std::optional<std::int64_t> rowid, ByteSpan payload, std::uint32_t overflow_page) {
  if (kind.leaf() && child != 0) return fail(corrupt("a leaf cell with a child pointer"));
  if (kind.interior() && child == 0) return fail(corrupt("an interior cell with no child"));
  ByteVec out;
  if (kind.interior()) {
    out.resize(4);
    bytes::store_be(out.data(), 4, child);
  }
  // A table interior cell is only a child and a rowid, so payload and overflow page are not looked
  // at.
  if (kind == PageKind::InteriorTable) {
    if (!rowid) return fail(corrupt("a table interior cell with no rowid"));
    // The cast keeps the bit pattern, so a negative rowid takes the longest varint, nine bytes.
    varint::append(out, static_cast<std::uint64_t>(*rowid));
    return out;
  }
  varint::append(out, payload.size());
  if (kind.index() && rowid) return fail(corrupt("an index cell with a rowid"));
  if (kind == PageKind::LeafTable) {
    if (!rowid) return fail(corrupt("a table leaf cell with no rowid"));
    varint::append(out, static_cast<std::uint64_t>(*rowid));
  }
  // The split decides how many payload bytes stay on the page; the rest must already be in the
  // chain that overflow_page starts.
  QV_TRY(const btree::PayloadSplit split, btree::payload_split(payload.size(), usable, kind));
  if (payload.size() < split.local_size) return fail(corrupt("a payload shorter than its own local part"));
  out.insert(out.end(), payload.begin(), payload.begin() + split.local_size);
  if (split.spills) {
    if (overflow_page == 0) return fail(corrupt("a cell that overflows with no chain"));
    const std::size_t at = out.size();
    out.resize(at + 4);
    bytes::store_be(&out[at], 4, overflow_page);
  } else if (overflow_page != 0) {
    return fail(corrupt("a cell that fits with an overflow chain"));
  }
  return out;
}

// Returns false, with the page unchanged, when no single place is large enough. An index equal to
// the cell count appends.
Result<bool> insert_cell(MutByteSpan page, const PageLayout& layout, std::uint32_t index, ByteSpan cell) {
  const std::uint32_t n = layout.cell_count;
  if (index > n) {
    return fail(corrupt("cell " + to_string(index) + " cannot be inserted into a page holding " + to_string(n)));
  }
  // The clamp keeps a huge size from wrapping to a small footprint in the cast.
  const std::uint32_t fp = cell_footprint(static_cast<std::uint32_t>(std::min<std::size_t>(cell.size(), 0xFFFFFFFF)));
  // The pointer array grows by two bytes even when the cell itself goes into a freeblock, so that
  // room is checked first.
  const std::uint64_t new_pointer_end = std::uint64_t{layout.header_end()} + 2ull * n + 2;
  const std::uint32_t h = layout.header_offset;
  std::optional<std::uint64_t> place;
  if (layout.content_start >= new_pointer_end && layout.first_freeblock != 0) {
    QV_TRY(const auto blocks, btree::BTreePage(page, layout).free_blocks());
    for (std::size_t b = 0; b < blocks.size(); ++b) {
      const auto [offset, size] = blocks[b];
      if (size < fp) continue;
      const std::uint32_t leftover = size - fp;
      // The cell takes the tail of the block, so the block keeps its offset and its links and only
      // its size changes. A block of 100 at 500 with a footprint of 30 shrinks to 70, and the cell
      // goes to 570.
      if (leftover >= 4) {
        if (leftover > 65535) return fail(corrupt("a freeblock too long"));
        put16(page, offset + 2, leftover);
        place = std::uint64_t{offset} + leftover;
      } else if (layout.fragmented_bytes + leftover <= 60) {
        const std::uint32_t next = get16(page, offset);
        put16(page, link_of(layout, blocks, static_cast<std::ptrdiff_t>(b) - 1), next);
        page[h + 7] = static_cast<std::uint8_t>(layout.fragmented_bytes + leftover);
        place = offset;
      }
      // Only the first block large enough is tried; if it was refused, the gap is next.
      break;
    }
  }
  if (!place) {
    const std::uint64_t gap = layout.content_start > new_pointer_end ? layout.content_start - new_pointer_end : 0;
    if (gap < fp) return false;
    // The content area grows downwards: a start of 1000 and a footprint of 50 put the cell at 950.
    const std::uint64_t start = layout.content_start - fp;
    QV_TRY_VOID(write_content_start(page, h, start));
    place = start;
  }
  if (*place > 65535) return fail(corrupt("a cell offset past 65535"));
  if (n + 1 > 65535) return fail(corrupt("more cells than a page can name"));
  const std::size_t pointers = layout.header_end();
  // The ranges overlap, hence memmove. With 5 cells and index 2, three pointers, 6 bytes, move up
  // one slot.
  std::memmove(&page[pointers + 2 * (index + 1)], &page[pointers + 2 * index], 2 * (n - index));
  put16(page, pointers + 2 * index, static_cast<std::uint32_t>(*place));
  std::memcpy(&page[*place], cell.data(), cell.size());
  put16(page, h + 3, n + 1);
  return true;
}

// Drops the cell's pointer and turns its bytes into a freeblock, merged with close neighbours, or
// into part of the gap when they lie at the start of the content area.
Result<void> remove_cell(MutByteSpan page, const PageLayout& layout, std::uint32_t index) {
  const btree::BTreePage view(page, layout);
  QV_TRY(const btree::CellRef cell, view.cell(index));
  QV_TRY(const auto blocks, view.free_blocks());
  const std::uint32_t n = layout.cell_count;
  const std::uint32_t h = layout.header_offset;
  // The offset and end are taken before the pointers shift, because the view reads the same bytes
  // that are about to change.
  const std::uint64_t o = cell.offset;
  std::uint64_t end = o + cell.footprint();
  const std::size_t pointers = layout.header_end();
  std::memmove(&page[pointers + 2 * index], &page[pointers + 2 * (index + 1)], 2 * (n - index - 1));
  const std::uint32_t count = n == 0 ? 0 : n - 1;
  if (count > 65535) return fail(corrupt("a cell count that does not fit"));
  put16(page, h + 3, count);
  if (end > layout.usable_size) return fail(corrupt("a freed span that runs past the page"));

  // The freeblock chain is sorted by offset, so the freed span belongs between these two blocks.
  std::ptrdiff_t previous = -1;  // last block below o
  std::size_t next = blocks.size();  // first block at or above o
  for (std::size_t b = 0; b < blocks.size(); ++b) {
    if (blocks[b].first < o) {
      previous = static_cast<std::ptrdiff_t>(b);
    } else {
      next = b;
      break;
    }
  }
  // A neighbouring block at most three bytes away joins the freed span, the
  // fragment bytes between them with it: SQLite reads two blocks that close
  // as a damaged page.
  std::uint64_t start = o;
  // Fragment bytes swallowed by a merge become part of a freeblock and must leave the header's
  // count, or they would be counted twice.
  std::uint64_t absorbed = 0;
  std::uint32_t new_next = next < blocks.size() ? blocks[next].first : 0;
  // A cell at 900 with footprint 40 ends at 940; a block at 942 of size 20 is close enough, so 2
  // fragment bytes are absorbed and the span now ends at 962.
  if (next < blocks.size() && blocks[next].first <= end + 3) {
    if (blocks[next].first < end) return fail(corrupt("a freed span that overlaps a freeblock"));
    absorbed += blocks[next].first - end;
    end = std::uint64_t{blocks[next].first} + blocks[next].second;
    new_next = next + 1 < blocks.size() ? blocks[next + 1].first : 0;
  }
  std::ptrdiff_t predecessor = previous;
  if (previous >= 0) {
    const auto [p_offset, p_size] = blocks[static_cast<std::size_t>(previous)];
    const std::uint64_t p_end = std::uint64_t{p_offset} + p_size;
    // The same test on the lower side. The merged block begins where the previous one did, so the
    // link to rewrite is the one before that.
    if (p_end + 3 >= o) {
      if (p_end > o) return fail(corrupt("a freed span that overlaps a freeblock"));
      absorbed += o - p_end;
      start = p_offset;
      predecessor = previous - 1;
    }
  }
  if (absorbed > layout.fragmented_bytes) return fail(corrupt("a freed span next to fragments the page does not count"));
  page[h + 7] = static_cast<std::uint8_t>(layout.fragmented_bytes - absorbed);
  if (end - start > 65535) return fail(corrupt("a freeblock too long"));
  // A freeblock starts with the offset of the next block, 0 for the last, followed by its own
  // size.
  put16(page, start, new_next);
  put16(page, start + 2, static_cast<std::uint32_t>(end - start));
  const std::size_t link = link_of(layout, blocks, predecessor);
  put16(page, link, static_cast<std::uint32_t>(start));
  // A span at the very start of the content area joins the gap instead of staying a freeblock: the
  // start moves up to its end, and the link just written is pointed past it.
  if (start == layout.content_start) {
    QV_TRY_VOID(write_content_start(page, h, end));
    put16(page, link, new_next);
  }
  return {};
}

// Bytes before the header offset, such as the file header on page 1, and those past the usable
// size are kept. Zeroing the rest leaves no cells, freeblocks or fragments.
Result<void> initialize_btree_page(MutByteSpan page, std::uint32_t header_offset, PageKind kind, std::uint32_t usable) {
  if (page.size() < usable || usable < header_offset + kind.header_size()) {
    return fail(corrupt("a page too small to hold a B-tree header"));
  }
  std::fill(page.begin() + header_offset, page.begin() + usable, std::uint8_t{0});
  page[header_offset] = kind.type_byte();
  return write_content_start(page, header_offset, usable);
}

Result<void> rewrite_page(MutByteSpan page, std::uint32_t header_offset, PageKind kind, std::uint32_t usable,
                          std::span<const ByteVec> cells, std::uint32_t right_child) {
  std::vector<ByteSpan> views(cells.begin(), cells.end());
  return rewrite_page_from_spans(page, header_offset, kind, usable, views, right_child);
}

// The cells must not point into the page, because it is zeroed before they are copied. The space
// check comes first, so a set of cells that is too large leaves the page as it was.
Result<void> rewrite_page_from_spans(MutByteSpan page, std::uint32_t header_offset, PageKind kind,
                                     std::uint32_t usable, std::span<const ByteSpan> cells, std::uint32_t right_child) {
  if (page.size() < usable) return fail(corrupt("a usable size larger than the page"));
  std::uint64_t need = 2ull * cells.size();
  for (const ByteSpan& c : cells) need += cell_footprint(static_cast<std::uint32_t>(c.size()));
  const std::uint64_t fixed = std::uint64_t{header_offset} + kind.header_size();
  const std::uint64_t available = usable > fixed ? usable - fixed : 0;
  if (need > available) {
    return fail(corrupt(to_string(cells.size()) + " cells need " + to_string(need) + " bytes in " +
                        to_string(available) + " available"));
  }
  QV_TRY_VOID(initialize_btree_page(page, header_offset, kind, usable));
  if (kind.leaf() && right_child != 0) return fail(corrupt("a leaf page with a right-most child"));
  if (kind.interior()) {
    if (right_child == 0) return fail(corrupt("an interior page with no right-most child"));
    bytes::store_be(&page[header_offset + 8], 4, right_child);
  }
  if (cells.size() > 65535) return fail(corrupt("more cells than a page can name"));
  // Cells are packed from the end downwards in index order. With 4096 usable bytes, footprints of
  // 30 and 50 land at 4066 and 4016, and 4016 becomes the content start.
  std::uint64_t free_end = usable;
  const std::size_t pointers = header_offset + kind.header_size();
  for (std::size_t i = 0; i < cells.size(); ++i) {
    const std::uint32_t fp = cell_footprint(static_cast<std::uint32_t>(cells[i].size()));
    if (fp > free_end) return fail(corrupt("a cell that does not fit a page it was measured for"));
    free_end -= fp;
    if (free_end > 65535) return fail(corrupt("a cell offset past 65535"));
    std::memcpy(&page[free_end], cells[i].data(), cells[i].size());
    put16(page, pointers + 2 * i, static_cast<std::uint32_t>(free_end));
  }
  put16(page, header_offset + 3, static_cast<std::uint32_t>(cells.size()));
  return write_content_start(page, header_offset, free_end);
}

// The cells are copied out first since the rewrite clears the page they lie in. Their order and
// the right-most child stay the same, while freeblocks and fragments become one gap.
Result<void> defragment(MutByteSpan page, const PageLayout& layout) {
  const btree::BTreePage view(page, layout);
  std::vector<ByteVec> cells;
  cells.reserve(layout.cell_count);
  for (std::uint32_t i = 0; i < layout.cell_count; ++i) {
    QV_TRY(const btree::CellRef cell, view.cell(i));
    cells.emplace_back(page.begin() + cell.offset, page.begin() + cell.offset + cell.size);
  }
  return rewrite_page(page, layout.header_offset, layout.kind, layout.usable_size, cells, layout.right_child);
}

}  // namespace qv::sqlite::edit
