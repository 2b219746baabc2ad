/*
 * Turns the raw bytes of a B-tree page into checked header fields and decoded cells. parse_page
 * fills a PageLayout step by step, as later checks rest on earlier fields, and a BTreePage pairs
 * that layout with the same bytes to decode single cells, child numbers and rowids on request.
 * PayloadWindow holds the limits that decide how much of a payload stays on the page, worked out
 * once per layout and applied to each cell by split. A layout describes the bytes as they were
 * when parsed, so an edit calls for a new parse.
 */
#include "sqlite-btree/btree_page.h"

#include <algorithm>
#include <string>

#include "sqlite-btree/errors.h"

namespace qv::sqlite::btree {
namespace {

using std::to_string;

std::string hex_byte(std::uint8_t b) {
  constexpr char digits[] = "0123456789abcdef";
  return std::string{digits[b >> 4], digits[b & 15]};
}

DbError no_such_cell(std::uint32_t index) { return corrupt("cell " + to_string(index) + " does not exist on this page"); }

// The bytes of the page from `offset` up to the usable size (empty past it).
ByteSpan tail(ByteSpan bytes, std::uint32_t offset, std::uint32_t usable) {
  // The reserved bytes after the usable size are cut off here, so no cell read can run into them.
  const std::size_t end = std::min<std::size_t>(usable, bytes.size());
  if (offset >= end) return {};
  return bytes.subspan(offset, end - offset);
}

// SQLite's varint read in place, one and two bytes without a loop; the
// length read, or 0 when the bytes run out first.
inline std::size_t read_varint(ByteSpan bytes, std::uint64_t& value) {
  const std::size_t n = bytes.size();
  if (n == 0) return 0;
  const std::uint8_t* p = bytes.data();
  if (p[0] < 0x80) {
    value = p[0];
    return 1;
  }
  if (n >= 2 && p[1] < 0x80) {
    // The bytes 0x81 0x05 give (1 << 7) | 5, which is 133.
    value = (std::uint64_t{p[0] & 0x7Fu} << 7) | p[1];
    return 2;
  }
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < 8; ++i) {
    if (i >= n) return 0;
    v = (v << 7) | (p[i] & 0x7F);
    if ((p[i] & 0x80) == 0) {
      value = v;
      return i + 1;
    }
  }
  // The ninth byte has no continuation bit and adds all its eight bits: eight times seven plus
  // eight makes the full 64.
  if (n < 9) return 0;
  value = (v << 8) | p[8];
  return 9;
}

// Both modes check the header, the cell pointers and the freeblock chain; strict also decodes
// every cell, so only then is a bad cell body reported here and not by a later call to cell().
Result<PageLayout> parse_page(ByteSpan bytes, std::uint32_t page, std::uint32_t usable, bool strict) {
  if (bytes.size() < usable) {
    return fail(corrupt("a usable size of " + to_string(usable) + " inside a " + to_string(bytes.size()) +
                        "-byte page"));
  }
  PageLayout out;
  out.usable_size = usable;
  out.header_offset = header_offset_of(page);
  if (out.header_offset >= usable) return fail(corrupt("page 1 is too small to hold a B-tree header"));
  const std::uint32_t h = out.header_offset;
  QV_TRY(out.kind, PageKind::from_type_byte(bytes[h]));
  // The type byte decides how long the header is, so this test has to follow it and come before
  // the reads of the remaining header fields.
  if (out.header_end() > usable) return fail(corrupt("a page header that runs past the usable area"));
  out.cell_count = static_cast<std::uint32_t>(bytes::load_be(&bytes[h + 3], 2));
  const std::uint64_t pointer_end = std::uint64_t{out.header_end()} + 2ull * out.cell_count;
  if (pointer_end > usable) {
    return fail(corrupt(to_string(out.cell_count) + " cell pointers do not fit in " + to_string(usable) +
                        " usable bytes"));
  }
  const std::uint32_t stored_start = static_cast<std::uint32_t>(bytes::load_be(&bytes[h + 5], 2));
  // Two bytes cannot hold 65536, so the format stores it as 0. The next test therefore refuses a
  // stored 0 on any page with a smaller usable size.
  out.content_start = stored_start == 0 ? 65536 : stored_start;
  if (out.content_start > usable) {
    return fail(corrupt("a content area starting at " + to_string(out.content_start) + " in " + to_string(usable) +
                        " usable bytes"));
  }
  if (out.cell_count > 0 && out.content_start < pointer_end) {
    return fail(corrupt("the cell content area overlaps the cell pointer array"));
  }
  out.fragmented_bytes = bytes[h + 7];
  if (out.fragmented_bytes > 60) {
    return fail(corrupt(to_string(out.fragmented_bytes) + " fragmented bytes exceeds the 60 the format allows"));
  }
  if (out.kind.interior()) {
    out.right_child = static_cast<std::uint32_t>(bytes::load_be(&bytes[h + 8], 4));
    if (out.right_child == 0) return fail(corrupt("an interior page whose right-most child is page zero"));
  }
  out.cell_offsets.resize(out.cell_count);
  const std::uint8_t* pointers = &bytes[out.header_end()];
  for (std::uint32_t i = 0; i < out.cell_count; ++i) {
    const auto offset = static_cast<std::uint32_t>(bytes::load_be(pointers + 2 * i, 2));
    // A cell must start behind the pointer array, or an insert that extends the array would share
    // bytes with it.
    if (offset < pointer_end || offset >= usable) {
      return fail(corrupt("cell " + to_string(i) + " points at offset " + to_string(offset) + ", outside " +
                          to_string(pointer_end) + ".." + to_string(usable)));
    }
    out.cell_offsets[i] = offset;
  }
  // BTreePage::cell splits payloads with this window, so it must be set before the strict pass
  // below.
  QV_TRY(out.window, PayloadWindow::make(usable, out.kind));
  out.first_freeblock = static_cast<std::uint32_t>(bytes::load_be(&bytes[h + 1], 2));
  const BTreePage view(bytes, out);
  // The list itself is not needed here; the walk is made for its errors. It reads first_freeblock
  // from `out`, which the view refers to, so that field is set just before.
  QV_TRY_VOID(view.free_blocks());
  if (strict) {
    for (std::uint32_t i = 0; i < out.cell_count; ++i) {
      QV_TRY(const CellRef cell, view.cell(i));
      const std::uint64_t end = std::uint64_t{cell.offset} + cell.footprint();
      // cell() has bounded only the bytes it decoded, so the space the cell occupies gets its own
      // test.
      if (end > usable) {
        return fail(corrupt("cell " + to_string(i) + " ends at " + to_string(end) + " in " + to_string(usable) +
                            " usable bytes"));
      }
    }
  }
  return out;
}

}  // namespace

Result<PageKind> PageKind::from_type_byte(std::uint8_t type_byte) {
  // Zero is not among the types, so a page filled with zeros is refused as a B-tree page.
  switch (type_byte) {
    case 2: return PageKind(InteriorIndex);
    case 5: return PageKind(InteriorTable);
    case 10: return PageKind(LeafIndex);
    case 13: return PageKind(LeafTable);
    default: return fail(corrupt("0x" + hex_byte(type_byte) + " is not a B-tree page type"));
  }
}

Result<PayloadWindow> PayloadWindow::make(std::uint32_t usable, PageKind kind) {
  if (usable < 480) return fail(corrupt("a usable page size of " + to_string(usable) + " is too small"));
  PayloadWindow w;
  w.usable = usable;
  // With 4096 usable bytes a table leaf keeps up to 4061 payload bytes, the other kinds up to
  // 1002, and the minimum is 489 for all. The size test above keeps these unsigned subtractions
  // from wrapping.
  w.max_local = kind == PageKind::LeafTable ? usable - 35 : (usable - 12) * 64 / 255 - 23;
  w.min_local = (usable - 12) * 32 / 255 - 23;
  return w;
}

PayloadSplit PayloadWindow::split(std::uint64_t payload_size) const {
  PayloadSplit s;
  s.payload_size = payload_size;
  if (payload_size <= max_local) {
    s.local_size = static_cast<std::uint32_t>(payload_size);
    return s;
  }
  // Chooses the local part so that the overflow pages, each holding usable - 4 bytes after its
  // next-page number, are filled exactly. On a table leaf with 4096 usable bytes, a payload of
  // 5000 gives 489 + 4511 % 4092 = 908 local bytes and one full overflow page. A payload of 4100
  // gives 4100, above the limit of 4061, so only 489 stay local and the last overflow page is
  // partly empty.
  const std::uint64_t k = min_local + (payload_size - min_local) % (usable - 4);
  s.local_size = k <= max_local ? static_cast<std::uint32_t>(k) : min_local;
  s.spills = true;
  return s;
}

Result<PayloadSplit> payload_split(std::uint64_t payload_size, std::uint32_t usable, PageKind kind) {
  QV_TRY(const PayloadWindow w, PayloadWindow::make(usable, kind));
  return w.split(payload_size);
}

Result<PageLayout> PageLayout::parse(ByteSpan bytes, std::uint32_t page, std::uint32_t usable) {
  return parse_page(bytes, page, usable, true);
}

// For use between edits of a page, when fresh offsets are needed but decoding every cell again is
// not.
Result<PageLayout> PageLayout::parse_edited(ByteSpan bytes, std::uint32_t page, std::uint32_t usable) {
  return parse_page(bytes, page, usable, false);
}

// Walks the cell with `at` as the cursor. Interior cells start with a child number; table
// interiors then have only a rowid, table leaves a payload length, a rowid and the payload, and
// index cells a payload length and the payload.
Result<CellRef> BTreePage::cell(std::uint32_t index) const {
  const PageLayout& l = *layout_;
  if (index >= l.cell_count) return fail(no_such_cell(index));
  CellRef c;
  c.offset = l.cell_offsets[index];
  const ByteSpan cell = tail(bytes_, c.offset, l.usable_size);
  std::size_t at = 0;
  if (l.kind.interior()) {
    QV_TRY(c.left_child, bytes::read_u32(cell, 0));
    if (c.left_child == 0) return fail(corrupt("an interior cell whose child is page zero"));
    at = 4;
  }
  std::uint64_t v = 0;
  if (l.kind == PageKind::InteriorTable) {
    const std::size_t length = read_varint(cell.subspan(4), v);
    if (length == 0) return fail(corrupt("a truncated rowid varint"));
    // Rowids are signed, and a nine-byte varint carries all 64 bits, so the cast restores negative
    // ones.
    c.rowid = static_cast<std::int64_t>(v);
    c.size = static_cast<std::uint32_t>(4 + length);
    // These cells have no payload; the offset just points back at the cell, and `local` stays
    // empty.
    c.payload_offset = c.offset;
    return c;
  }
  const std::size_t size_length = read_varint(cell.subspan(at), v);
  if (size_length == 0) return fail(corrupt("a truncated payload length varint"));
  const std::uint64_t payload_size = v;
  at += size_length;
  if (l.kind == PageKind::LeafTable) {
    const std::size_t length = read_varint(cell.subspan(at), v);
    if (length == 0) return fail(corrupt("a truncated rowid varint"));
    c.rowid = static_cast<std::int64_t>(v);
    at += length;
  }
  const PayloadSplit split = l.window.split(payload_size);
  c.payload_size = split.payload_size;
  c.local_size = split.local_size;
  c.spills = split.spills;
  // Only the local part is tested against the page. The full payload size comes from the cell and
  // says nothing about how long the overflow chain really is.
  if (at + c.local_size > cell.size()) {
    return fail(corrupt("a cell at " + to_string(c.offset) + " claiming " + to_string(c.local_size) +
                        " local bytes past the page"));
  }
  c.payload_offset = static_cast<std::uint32_t>(c.offset + at);
  // This is a view into the page's bytes, so the CellRef must not be used after they change or go
  // away.
  c.local = cell.subspan(at, c.local_size);
  at += c.local_size;
  if (c.spills) {
    QV_TRY(c.overflow_page, bytes::read_u32(cell, at));
    if (c.overflow_page == 0) return fail(corrupt("an overflow chain that starts at page zero"));
    at += 4;
  }
  // The size includes the overflow page number if there is one. A table leaf cell at 3900 with a
  // payload of 100 and rowid 300 has a one-byte length and a two-byte rowid, so its payload starts
  // at 3903 and its size is 103.
  c.size = static_cast<std::uint32_t>(at);
  return c;
}

// Reads just the four-byte child number, so a damaged key or payload in the cell does not show up
// here.
Result<std::uint32_t> BTreePage::cell_child(std::uint32_t index) const {
  const PageLayout& l = *layout_;
  if (l.kind.leaf()) return fail(corrupt("a child pointer was asked for on a leaf page"));
  if (index >= l.cell_count) return fail(no_such_cell(index));
  QV_TRY(const std::uint32_t child, bytes::read_u32(tail(bytes_, l.cell_offsets[index], l.usable_size), 0));
  if (child == 0) return fail(corrupt("an interior cell whose child is page zero"));
  return child;
}

Result<std::uint32_t> BTreePage::child_at(std::uint32_t index) const {
  const PageLayout& l = *layout_;
  // A page with three cells has four children: 0 to 2 come from the cells and 3 from the header.
  // Larger indexes fail in cell_child.
  if (index == l.cell_count) {
    if (l.kind.leaf()) return fail(corrupt("a right-most child was asked for on a leaf page"));
    return l.right_child;
  }
  return cell_child(index);
}

Result<std::int64_t> BTreePage::cell_rowid(std::uint32_t index) const {
  const PageLayout& l = *layout_;
  if (index >= l.cell_count) return fail(no_such_cell(index));
  const std::uint32_t offset = l.cell_offsets[index];
  if (l.kind == PageKind::InteriorTable) {
    if (std::uint64_t{offset} + 4 > l.usable_size) {
      return fail(corrupt("an offset of " + to_string(std::uint64_t{offset} + 4) + " in " +
                          to_string(l.usable_size) + " usable bytes"));
    }
    std::uint64_t v = 0;
    if (read_varint(tail(bytes_, offset + 4, l.usable_size), v) == 0) return fail(corrupt("a truncated rowid varint"));
    return static_cast<std::int64_t>(v);
  }
  if (l.kind == PageKind::LeafTable) {
    const ByteSpan cell = tail(bytes_, offset, l.usable_size);
    std::uint64_t v = 0;
    const std::size_t size_length = read_varint(cell, v);
    if (size_length == 0) return fail(corrupt("a truncated payload length"));
    // The first varint was the payload length, needed only to find where the rowid starts; `v` is
    // overwritten with the rowid.
    if (read_varint(cell.subspan(size_length), v) == 0) return fail(corrupt("a truncated rowid varint"));
    return static_cast<std::int64_t>(v);
  }
  return fail(corrupt("a rowid was asked for on an index page"));
}

Result<std::vector<std::pair<std::uint32_t, std::uint32_t>>> BTreePage::free_blocks() const {
  const PageLayout& l = *layout_;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> out;
  std::uint32_t offset = l.first_freeblock;
  std::uint64_t previous_end = 0;
  while (offset != 0) {
    if (std::uint64_t{offset} + 4 > l.usable_size || offset < l.header_end()) {
      return fail(corrupt("a freeblock at " + to_string(offset) + " outside the page"));
    }
    // Since a block is at least four bytes long and the next may not start before its end, the
    // offsets keep rising. A chain that loops is therefore caught, and the walk ends. Blocks that
    // touch are accepted.
    if (offset < previous_end) {
      return fail(corrupt("a freeblock chain that does not increase, which cannot be coalesced"));
    }
    const auto next = static_cast<std::uint32_t>(bytes::load_be(&bytes_[offset], 2));
    const auto size = static_cast<std::uint32_t>(bytes::load_be(&bytes_[offset + 2], 2));
    if (size < 4) return fail(corrupt("a freeblock of " + to_string(size) + " bytes, below the four the format requires"));
    const std::uint64_t end = std::uint64_t{offset} + size;
    if (end > l.usable_size) {
      return fail(corrupt("a freeblock ending at " + to_string(end) + " in " + to_string(l.usable_size) +
                          " usable bytes"));
    }
    out.emplace_back(offset, size);
    previous_end = end;
    offset = next;
  }
  return out;
}

// Checks that cells, freeblocks and fragments together fill the content area exactly. With 4096
// usable bytes and content starting at 4000, the area is 96, which cells of 50 and 30, a freeblock
// of 12 and 4 fragmented bytes add up to.
Result<void> BTreePage::check_layout() const {
  const PageLayout& l = *layout_;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> spans;
  spans.reserve(l.cell_count + 8);
  for (std::uint32_t i = 0; i < l.cell_count; ++i) {
    QV_TRY(const CellRef c, cell(i));
    spans.emplace_back(c.offset, std::uint64_t{c.offset} + c.footprint());
  }
  QV_TRY(const auto blocks, free_blocks());
  for (const auto& [offset, size] : blocks) spans.emplace_back(offset, std::uint64_t{offset} + size);
  // In offset order, comparing each span with the end of the one before finds every overlap,
  // including two pointers to the same cell.
  std::sort(spans.begin(), spans.end());
  std::uint64_t covered = 0;
  std::uint64_t previous_end = 0;
  for (const auto& [start, end] : spans) {
    if (start < l.content_start) {
      return fail(corrupt("a cell or freeblock at " + to_string(start) + " before the content area at " +
                          to_string(l.content_start)));
    }
    if (start < previous_end) {
      return fail(corrupt("overlapping cell content at " + to_string(start) + ", after something ending at " +
                          to_string(previous_end)));
    }
    covered += end - start;
    previous_end = end;
  }
  const std::uint64_t area = l.content_start > l.usable_size ? 0 : l.usable_size - l.content_start;
  const std::uint64_t accounted = covered + l.fragmented_bytes;
  if (area != accounted) {
    return fail(corrupt("the content area holds " + to_string(area) + " bytes but " + to_string(accounted) +
                        " are accounted for"));
  }
  return {};
}

}  // namespace qv::sqlite::btree
