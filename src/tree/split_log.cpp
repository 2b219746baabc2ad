/*
 * Encodes the rows of a logged leaf split and rebuilds the pages the split touched. Rows travel as
 * a count followed by length-prefixed rows, and decoding checks each length against the bytes
 * left. The left leaf is made from its own live rows, and the parent by inserting a separator and
 * a child, first in a copy of the page and otherwise by a full rebuild. The image functions return
 * a new page image and leave the fetched page as it was; an empty optional means no image could be
 * made from the given state.
 */
#include "tree/split_log.h"

#include "base/bytes.h"
#include "pool/interior.h"
#include "pool/page.h"
#include "tree/errors.h"

namespace qv::tree {
namespace split_log {
namespace {

// Lowest byte first, so 300 becomes 44, 1, 0, 0. Only the low 32 bits are kept.
void put_u32(ByteVec& out, std::uint64_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// Sizes are summed before writing so the buffer is reserved once. Two rows of 5 and 7 bytes take 4
// + (4 + 5) + (4 + 7) = 24 bytes.
template <class RowSpan>
ByteVec encode_any(std::span<const RowSpan> rows) {
  std::size_t total = 4;
  for (const auto& row : rows) {
    total += 4;
    for (const auto& d : row) total += d.tagged_size();
  }
  ByteVec out;
  out.reserve(total);
  put_u32(out, rows.size());
  for (const auto& row : rows) {
    std::size_t length = 0;
    for (const auto& d : row) length += d.tagged_size();
    put_u32(out, length);
    for (const auto& d : row) d.encode_tagged(out);
  }
  return out;
}

// The position must not exceed the size, or the unsigned subtraction would wrap. Callers keep to
// this by moving it only past bytes already checked.
Result<std::uint32_t> read_u32(ByteSpan bytes, std::size_t& at) {
  if (bytes.size() - at < 4) return fail(err::corrupt("a logical split's rows end inside a length"));
  const auto v = static_cast<std::uint32_t>(bytes::load_le(bytes.data() + at, 4));
  at += 4;
  return v;
}

}  // namespace

ByteVec encode_rows(std::span<const std::vector<Datum>> rows) { return encode_any(rows); }
ByteVec encode_row_slices(std::span<const std::span<const Datum>> rows) { return encode_any(rows); }
// Writes the same form as the other encoders, but reads values straight from the row source and
// only the first columns of each row.
ByteVec encode_row_range(const Rows& rows, std::size_t start, std::size_t count, std::size_t columns) {
  std::size_t total = 4;
  for (std::size_t r = start; r < start + count; ++r) {
    total += 4;
    for (std::size_t c = 0; c < columns; ++c) total += rows.value(r, c).tagged_size();
  }
  ByteVec out;
  out.reserve(total);
  put_u32(out, count);
  for (std::size_t r = start; r < start + count; ++r) {
    const std::size_t at = out.size();
    // Holds the place of the length, which is filled in once the values are written. With the
    // prefix at offset 4 and 5 bytes of values, the size is 13 and the length 13 - 4 - 4 = 5.
    put_u32(out, 0);
    for (std::size_t c = 0; c < columns; ++c) rows.value(r, c).encode_tagged(out);
    bytes::store_le(out.data() + at, 4, out.size() - at - 4);
  }
  return out;
}

// The views borrow from the owned rows, which outlive the encoding.
ByteVec encode_owned_rows(std::span<const OwnedRow> rows) {
  std::vector<std::vector<Datum>> views;
  views.reserve(rows.size());
  for (const OwnedRow& r : rows) views.push_back(datum::borrow_row(r));
  return encode_rows(views);
}

// The returned values borrow from the payload, so it must outlive them.
Result<std::vector<std::vector<Datum>>> decode_rows(ByteSpan payload) {
  std::size_t at = 0;
  QV_TRY(std::uint32_t count, read_u32(payload, at));
  std::vector<std::vector<Datum>> rows;
  // The count is taken from the payload and reserves nothing; a count that is too large fails when
  // the next length cannot be read.
  for (std::uint32_t i = 0; i < count; ++i) {
    QV_TRY(std::uint32_t length, read_u32(payload, at));
    if (length > payload.size() - at) return fail(err::corrupt("a logical split's row runs past the record"));
    ByteSpan row = payload.subspan(at, length);
    at += length;
    std::vector<Datum> values;
    while (!row.empty()) {
      QV_TRY(DecodedDatum d, Datum::decode_tagged(row));
      values.push_back(d.datum);
      row = row.subspan(d.taken);
    }
    rows.push_back(std::move(values));
  }
  // Leftover bytes mean the count and the contents disagree, so the record is refused as a whole.
  if (at != payload.size()) {
    return fail(err::corrupt("a logical split's rows end ", payload.size() - at, " bytes before the record does"));
  }
  return rows;
}

Result<ByteVec> finish_leaf(ByteVec image, std::uint64_t right, std::uint64_t max_cts) {
  QV_TRY_VOID(pool::page::set_right(image, right));
  QV_TRY_VOID(pool::page::write_u64(image, leaf_header::kMaxCts, max_cts));
  return image;
}

// Makes the left leaf after a split from its first kept live rows. Nothing is returned when that
// number is 0 or more than the leaf holds. If 10 rows are live and 6 are kept, rows 0 to 5 are
// encoded again.
Result<std::optional<ByteVec>> left_image(const LeafBuilder& builder, const LeafRef& left, std::uint32_t kept,
                                          std::uint64_t right, std::uint64_t max_cts) {
  QV_TRY(std::uint32_t count, left.live_rows());
  if (kept == 0 || kept > count) return std::optional<ByteVec>();
  if (kept == count) {
    // A split that moved no row (the last leaf under ascending keys, packed
    // just before): the leaf stays as it is, now followed by the new one.
    ByteVec image(left.page().begin(), left.page().end());
    QV_TRY(ByteVec done, finish_leaf(std::move(image), right, max_cts));
    return std::optional<ByteVec>(std::move(done));
  }
  QV_TRY(LiveOrder order, left.live_order_decoding(left.columns()));
  QV_TRY(LiveRows live, std::move(order).materialise());
  // The row list itself must be longer than the part kept; otherwise it does not match the count
  // read above.
  if (kept >= live.size()) return std::optional<ByteVec>();
  // Encoding must find room for the rows within the page: any request to move a value out of line
  // becomes an error.
  Refuse refuse;
  QV_TRY(ByteVec image, builder.encode_rows_with(FlatRows(live.datums, live.columns), 0, kept, &refuse, nullptr));
  QV_TRY(ByteVec done, finish_leaf(std::move(image), right, max_cts));
  return std::optional<ByteVec>(std::move(done));
}

namespace {

// An interior page's keys (borrowing the page, valid while `guard` lives),
// children as page numbers, and level.
struct InteriorView {
  // The guard travels with the view because the key spans point into the page it holds.
  pool::PageGuard guard;
  std::vector<ByteSpan> keys;
  std::vector<std::uint64_t> children;
  std::uint16_t level = 0;
};

Result<InteriorView> view_interior(pool::Pool& pool, std::uint64_t page) {
  QV_TRY(pool::PageGuard guard, pool.fetch(page));
  QV_TRY(pool::InteriorRef ref, pool::InteriorRef::parse(guard.bytes()));
  InteriorView out{std::move(guard), {}, {}, ref.level()};
  // One spare key and one spare child leave room for the insertion made when a parent is rebuilt.
  out.keys.reserve(ref.count() + 1);
  out.children.reserve(ref.count() + 2);
  for (std::size_t i = 0; i < ref.count(); ++i) {
    QV_TRY(ByteSpan key, ref.key(i));
    out.keys.push_back(key);
  }
  for (std::size_t i = 0; i <= ref.count(); ++i) {
    QV_TRY(std::uint64_t swip, ref.swip(i));
    QV_TRY(std::uint64_t child, pool.page_of_swip(swip));
    out.children.push_back(child);
  }
  return out;
}

// Expects one more child than keys. Nothing is returned when the keys do not fit a page.
Result<std::optional<ByteVec>> build_from(std::uint64_t page_size, std::uint64_t tree_id, std::uint16_t level,
                                          std::span<const ByteSpan> keys, std::span<const std::uint64_t> children) {
  QV_TRY(pool::InteriorBuilder builder, pool::InteriorBuilder::make(page_size, tree_id, level));
  if (!builder.fits(keys)) return std::optional<ByteVec>();
  std::vector<std::uint64_t> swips;
  swips.reserve(children.size());
  // A page number is stored doubled with the low bit set, so page 7 becomes 15.
  for (std::uint64_t c : children) swips.push_back(c * 2 + 1);
  QV_TRY(ByteVec image, builder.build(keys, swips));
  return std::optional<ByteVec>(std::move(image));
}

}  // namespace

// Copies the keys out of the page, since the guard is released on return; the children are already
// plain numbers and are moved.
Result<InteriorContents> read_interior(pool::Pool& pool, std::uint64_t page) {
  QV_TRY(InteriorView view, view_interior(pool, page));
  InteriorContents out;
  out.level = view.level;
  out.keys.reserve(view.keys.size());
  for (ByteSpan key : view.keys) out.keys.emplace_back(key.begin(), key.end());
  out.children = std::move(view.children);
  return out;
}

Result<std::optional<ByteVec>> build_interior(std::uint64_t page_size, std::uint64_t tree_id,
                                              const InteriorContents& contents) {
  std::vector<ByteSpan> keys(contents.keys.begin(), contents.keys.end());
  return build_from(page_size, tree_id, contents.level, keys, contents.children);
}

namespace {

// The parent with the separator inserted, made from a copy of its bytes with
// its references turned back into pages; none when the slow path must decide
// (the left child is not there or already routes to the right one, a
// reference does not read as a page, the page is laid out otherwise or full).
Result<std::optional<ByteVec>> parent_image_in_place(pool::Pool& pool, std::uint64_t page_size,
                                                     std::uint64_t tree_id, std::uint64_t parent, std::uint64_t left,
                                                     ByteSpan separator, std::uint64_t right) {
  // Translation rewrites references, so it works on a private copy and the fetched page stays
  // unchanged.
  ByteVec copy;
  {
    QV_TRY(pool::PageGuard guard, pool.fetch(parent));
    copy.assign(guard.bytes().begin(), guard.bytes().end());
  }
  if (!pool.translate_swips(copy)) return std::optional<ByteVec>();
  QV_TRY(pool::InteriorRef ref, pool::InteriorRef::parse(copy));
  std::optional<std::size_t> at;
  // The loop runs on after the left child is found, because one unusable reference anywhere rules
  // out the copy.
  for (std::size_t i = 0; i <= ref.count(); ++i) {
    const std::uint64_t swip = bytes::load_le(copy.data() + pool::interior::child_offset(i, ref.count()), 8);
    // An even value is not a page reference, and 1 would be page 0. A reference of 11 reads as
    // page 5.
    if ((swip & 1) == 0 || swip == 1) return std::optional<ByteVec>();
    if (!at && swip >> 1 == left) at = i;
  }
  if (!at) return std::optional<ByteVec>();
  // The bound keeps the look at the next child inside the page when the left one is the last.
  if (*at < ref.count() &&
      bytes::load_le(copy.data() + pool::interior::child_offset(*at + 1, ref.count()), 8) == right * 2 + 1) {
    return std::optional<ByteVec>();
  }
  QV_TRY(pool::InteriorBuilder builder, pool::InteriorBuilder::make(page_size, tree_id, ref.level()));
  return builder.insert(copy, *at, separator, right * 2 + 1);
}

}  // namespace

// Built from the page's own bytes, which stay borrowed until the new image is made.
Result<std::optional<ByteVec>> parent_image(pool::Pool& pool, std::uint64_t page_size, std::uint64_t tree_id,
                                            std::uint64_t parent, std::uint64_t left, ByteSpan separator,
                                            std::uint64_t right) {
  // An error from the quick attempt is returned at once; only an empty result leads on to the
  // rebuild.
  QV_TRY(std::optional<ByteVec> inserted,
         parent_image_in_place(pool, page_size, tree_id, parent, left, separator, right));
  if (inserted) return inserted;
  QV_TRY(InteriorView view, view_interior(pool, parent));
  std::size_t j = 0;
  while (j < view.children.size() && view.children[j] != left) ++j;
  if (j == view.children.size()) return std::optional<ByteVec>();
  // If the right page already follows the left one, nothing is inserted and the page is rebuilt
  // with the entries it has, so applying the same split twice does not add a second route.
  const bool routed = j + 1 < view.children.size() && view.children[j + 1] == right;
  if (!routed) {
    // Key j separates children j and j + 1. For children 3, 5, 9 with keys a, b, splitting 5 into
    // 5 and 12 at s gives children 3, 5, 12, 9 and keys a, s, b.
    view.keys.insert(view.keys.begin() + static_cast<std::ptrdiff_t>(j), separator);
    view.children.insert(view.children.begin() + static_cast<std::ptrdiff_t>(j + 1), right);
  }
  return build_from(page_size, tree_id, view.level, view.keys, view.children);
}

}  // namespace split_log

// Stores nothing and always fails, which makes the encoding that asked for it fail as well.
Result<pool::ExtentRef> Refuse::spill(std::size_t row, std::size_t column, ByteSpan) {
  return fail(err::corrupt("replaying a logical split was asked to move row ", row, ", column ", column,
                           " out of line, and the write path only logs a split this way when it moved nothing"));
}

}  // namespace qv::tree
