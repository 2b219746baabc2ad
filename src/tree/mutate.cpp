/*
 * Changes leaf pages in place: adds and drops delta rows, marks sorted rows dead in a bitmap, and
 * overwrites single column values. From low to high a page holds its header, column directory,
 * mini-columns, a free gap, the optional tombstone bitmap, the delta area and the heap, so growth
 * moves the bitmap and delta area down into the gap. Adding a delta row takes two steps: a plan
 * measures the gap, then apply moves the bytes, and a plan holds only while the page stays
 * unchanged. Lack of room comes back as false or an empty optional, while misuse and corrupt
 * bounds are errors.
 */
#include "tree/mutate.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>

#include "pool/page.h"
#include "tree/errors.h"
#include "tree/leaf/layout.h"

namespace qv::tree {
namespace {

// Stops at the 64-bit maximum instead of wrapping, so an absurd size compares as too large, not as
// small. A wrapped sum is below its operands, which the test looks for: the maximum plus 2 would
// give 1.
std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) {
  const std::uint64_t s = a + b;
  return s < a ? std::numeric_limits<std::uint64_t>::max() : s;
}

// The numbers every room question starts from.
struct Shape {
  // R counts sorted rows and D delta rows; S, H and L are the delta start, heap start and page
  // size. T is what a bitmap over R rows takes, Tp what the present one takes (0 without the
  // flag). E is the directory bytes per delta row, and F the end of the fixed region. Room exists
  // while F <= S - Tp.
  std::uint64_t R, D, S, H, L, T, Tp, E, F;
  bool format2;
};

// A snapshot: inserting a delta, carving the heap or rewriting the deltas moves the bounds it
// copied, so it must be taken again after such a change.
Result<Shape> shape_of(const LeafRef& leaf) {
  Shape s{};
  s.R = leaf.rows();
  s.D = leaf.delta_count();
  s.S = leaf.delta_start();
  s.H = leaf.heap_start();
  s.L = leaf.page().size();
  s.T = bitmap_bytes(s.R);
  s.Tp = leaf.has_flag(leaf_flag::kTombstones) ? s.T : 0;
  s.format2 = leaf.format2();
  s.E = s.format2 ? 2 : 0;
  QV_TRY(s.F, mutate::fixed_end(leaf));
  return s;
}

// The delta area's new start for a payload of n bytes, or none when the leaf admits no further row.
std::optional<std::uint64_t> admitted(const Shape& s, std::uint64_t n) {
  // The count and the length prefix are both 16-bit fields. With D at most 65534, the stored D + 1
  // still fits.
  if (s.D > 65534 || n > 65535) return std::nullopt;
  if (!s.format2 && s.D >= leaf_header::kFormat1MaxDeltas) return std::nullopt;
  // Payload, its 2-byte length, and in format 2 a 2-byte directory entry: 20 payload bytes need 24
  // in format 2 and 22 otherwise.
  const std::uint64_t need = n + 2 + s.E;
  if (s.S < need) return std::nullopt;
  return s.S - need;
}

// Source and target often overlap, since areas shift by less than their own length, hence memmove.
// Nothing is checked here: callers must have proved both ranges lie inside the page.
void move_bytes(MutByteSpan page, std::uint64_t from, std::uint64_t to, std::uint64_t n) {
  if (n != 0) std::memmove(page.data() + to, page.data() + from, n);
}

}  // namespace

namespace mutate {

// Takes the furthest column end, or the directory's end if no column reaches beyond it. A column
// spans its class array and R slots: offset 200, 100 rows of width 4 and a class array of, say, 25
// bytes end at 625, rounded up to 632.
Result<std::uint64_t> fixed_end(const LeafRef& leaf) {
  const std::uint64_t R = leaf.rows();
  const std::uint64_t classes = class_array_bytes(R);
  const std::uint64_t directory_end = leaf_header::kSize + std::uint64_t{leaf.columns()} * leaf.entry_width();
  std::uint64_t f = directory_end;
  if (directory_end <= leaf.page().size() && leaf.entry_width() >= 8) {
    // A parsed leaf's directory lies inside its page: its entries are read in
    // place. A column's end, under 2^33 from a 32-bit offset and 16-bit row
    // count and width, needs no saturating sums.
    const std::uint8_t* entry = leaf.page().data() + leaf_header::kSize;
    for (std::size_t c = 0; c < leaf.columns(); ++c, entry += leaf.entry_width()) {
      const std::uint64_t w = std::uint64_t{entry[2]} | std::uint64_t{entry[3]} << 8;
      const std::uint64_t o = bytes::load_le32(entry + 4);
      f = std::max(f, round8(o + R * w + classes));
    }
    return f;
  }
  // Reached when the directory overruns the page or its entries are too narrow for the direct
  // reads above. The checked reads then turn a bad entry into an error, and the sums saturate.
  for (std::size_t c = 0; c < leaf.columns(); ++c) {
    const std::uint64_t entry = leaf_header::kSize + std::uint64_t{c} * leaf.entry_width();
    QV_TRY(std::uint64_t w, pool::page::read_u16(leaf.page(), entry + 2));
    QV_TRY(std::uint64_t o, pool::page::read_u32(leaf.page(), entry + 4));
    const std::uint64_t end = sat_add(sat_add(o, R * w), classes);
    // Rounding adds up to 7, so an end that close to the maximum is kept as it is. Wrapped to a
    // small number, it would make the fixed region look short and the gap look large.
    f = std::max(f, end > std::numeric_limits<std::uint64_t>::max() - 7 ? end : round8(end));
  }
  return f;
}

Result<void> set_page_flag(MutByteSpan page, std::uint8_t bit, bool on) {
  if (page.size() <= pool::page::kFlagsOffset) return fail(err::corrupt("the page has no flag byte"));
  if (on) {
    page[pool::page::kFlagsOffset] |= bit;
  } else {
    page[pool::page::kFlagsOffset] &= static_cast<std::uint8_t>(~bit);
  }
  return {};
}

// Asked before every put: the few header numbers it needs are read off the
// view directly. A bitmap present takes no more than the one a tombstone
// would add, so room above a whole bitmap is room for both.
Result<std::optional<DeltaRoom>> room_for_row_and_tombstone_in(const LeafRef& leaf, std::size_t n) {
  QV_TRY(const std::uint64_t fixed, fixed_end(leaf));
  const std::uint64_t deltas = leaf.delta_count();
  const bool format2 = leaf.format2();
  // The same limits as in admitted: a 16-bit count, a 16-bit length and the lower row cap of the
  // older format.
  if (deltas > 65534 || n > 65535 || (!format2 && deltas >= leaf_header::kFormat1MaxDeltas))
    return std::optional<DeltaRoom>();
  const std::uint64_t need = n + 2 + (format2 ? 2 : 0);
  const std::uint64_t start = leaf.delta_start();
  const std::uint64_t bitmap = bitmap_bytes(leaf.rows());
  // The numbers are unsigned, so each comparison guards the next subtraction. With start 1000,
  // need 24, bitmap 13 and fixed 960, 963 bytes remain below everything and the row fits. The room
  // returned is 976, the new delta start, with the bitmap below it.
  if (start < need || start - need < bitmap || start - need - bitmap < fixed) return std::optional<DeltaRoom>();
  return std::optional<DeltaRoom>(DeltaRoom{static_cast<std::uint32_t>(start - need)});
}

// Checks no room itself: new_start must come from a room question on this same page state, for a
// payload of the length later applied. The payload is left empty for the caller to fill or to pass
// separately.
DeltaPlan plan_in_room(const LeafRef& leaf, std::uint32_t new_start, std::size_t position) {
  DeltaPlan plan;
  plan.new_start = new_start;
  plan.old_start = leaf.delta_start();
  plan.bitmap = leaf.has_flag(leaf_flag::kTombstones) ? static_cast<std::uint32_t>(bitmap_bytes(leaf.rows())) : 0;
  plan.count = leaf.delta_count();
  plan.heap_start = leaf.heap_start();
  // A position past the last delta row means append; the clamp keeps the directory moves in
  // apply_delta_of inside the directory.
  plan.position = static_cast<std::uint32_t>(std::min<std::size_t>(leaf.delta_count(), position));
  plan.format2 = leaf.format2();
  return plan;
}

// A bitmap covers all sorted rows at once, so a leaf that already has one can mark any further row
// without new space.
Result<bool> has_room_for_a_tombstone_in(const LeafRef& leaf) {
  if (leaf.has_flag(leaf_flag::kTombstones)) return true;
  QV_TRY(Shape s, shape_of(leaf));
  return s.S >= s.T && s.S - s.T >= s.F;
}

Result<bool> would_update_slot(ByteSpan page, std::size_t column, std::uint32_t row, const Datum& datum) {
  // The question form never writes, so the bytes are viewed as they are.
  const MutByteSpan view(const_cast<std::uint8_t*>(page.data()), page.size());
  QV_TRY(LeafMut m, LeafMut::make(view));
  return m.would_update_slot(column, row, datum);
}

Result<void> update_slot_in(pool::Pool& pool, std::uint64_t page, std::uint64_t lsn, std::size_t column,
                            std::uint32_t row, const Datum& datum) {
  return pool.modify_page(page, lsn, [&](MutByteSpan bytes) -> Result<void> {
    QV_TRY(LeafMut m, LeafMut::make(bytes));
    QV_TRY(bool written, m.update_slot(column, row, datum));
    // A refused write must not pass for a made one: the page would carry the
    // change's stamp without its value. Callers ask would_update_slot first.
    if (!written) return fail(err::misuse("row ", row, " of column ", column, " cannot take this value in place"));
    return {};
  });
}

Result<void> replace_image_in(pool::Pool& pool, std::uint64_t page, std::uint64_t lsn, ByteSpan image) {
  return pool.modify_page(page, lsn, [&](MutByteSpan bytes) -> Result<void> {
    if (image.size() != bytes.size()) return fail(err::corrupt("a leaf changed size during an update"));
    // The image is parsed before the copy, so a malformed one is refused while the page still
    // holds its old bytes.
    QV_TRY_VOID(LeafRef::parse(image));
    std::memcpy(bytes.data(), image.data(), image.size());
    return {};
  });
}

// The callback changes nothing and succeeds; the call exists to pass lsn through modify_page for a
// page whose content stays the same.
Result<void> stamp_in(pool::Pool& pool, std::uint64_t page, std::uint64_t lsn) {
  return pool.modify_page(page, lsn, [](MutByteSpan) -> Result<void> { return {}; });
}

}  // namespace mutate

Result<LeafMut> LeafMut::make(MutByteSpan page) {
  QV_TRY_VOID(LeafRef::parse(page));
  return LeafMut(page);
}

// Hands the caller the view that the check produced anyway, which saves a second parse. The view
// describes the page before any change made through the result.
Result<LeafMut> LeafMut::make_viewed(MutByteSpan page, LeafRef& view) {
  QV_TRY(view, LeafRef::parse(page));
  return LeafMut(page);
}

// Skips parsing, relying on the view having been parsed from these very bytes; the same address
// and size are required as evidence of that.
Result<LeafMut> LeafMut::over_view(MutByteSpan page, const LeafRef& view) {
  if (view.page().data() != page.data() || view.page().size() != page.size())
    return fail(err::misuse("a leaf was changed through another page's view"));
  return LeafMut(page);
}

// Parses anew on each call, so a method that asks after a change sees the moved bounds. A view
// held across a change does not follow them.
Result<LeafRef> LeafMut::view() const { return LeafRef::parse(page_); }

Result<void> LeafMut::set_lsn(std::uint64_t lsn) { return pool::page::write_u64(page_, pool::page::kLsnOffset, lsn); }
Result<void> LeafMut::set_right(std::uint64_t page) { return pool::page::set_right(page_, page); }
// The stored value only rises: a smaller cts leaves it as it was.
Result<void> LeafMut::set_max_cts(std::uint64_t cts) {
  QV_TRY(std::uint64_t now, pool::page::read_u64(page_, leaf_header::kMaxCts));
  return pool::page::write_u64(page_, leaf_header::kMaxCts, std::max(now, cts));
}
Result<void> LeafMut::mark_extents() { return mutate::set_page_flag(page_, leaf_flag::kExtents, true); }

// Counts up to the end of the fixed region only; the bitmap, delta area and heap are not included.
Result<std::uint64_t> LeafMut::bytes_in_use() const {
  QV_TRY(LeafRef leaf, view());
  return mutate::fixed_end(leaf);
}

Result<bool> LeafMut::room_for(std::size_t n) const {
  QV_TRY(std::optional<DeltaRoom> room, room_for_row_and_tombstone(n));
  return room.has_value();
}

Result<std::optional<DeltaRoom>> LeafMut::room_for_row_and_tombstone(std::size_t n) const {
  QV_TRY(LeafRef leaf, view());
  return mutate::room_for_row_and_tombstone_in(leaf, n);
}

// Answers with the offset the new slice would get, directly below the present heap start. The
// bitmap and delta area must move down by n to free that place, so the gap has to hold n bytes.
Result<std::optional<std::uint32_t>> LeafMut::heap_room(std::size_t n) const {
  QV_TRY(LeafRef leaf, view());
  QV_TRY(Shape s, shape_of(leaf));
  // One value may take at most an eighth of the page: 1024 bytes on a page of 8192.
  if (n > s.L / 8) return std::optional<std::uint32_t>();
  if (s.S >= n && s.S - n >= s.Tp && s.S - n - s.Tp >= s.F && s.H >= n)
    return std::optional<std::uint32_t>(static_cast<std::uint32_t>(s.H - n));
  return std::optional<std::uint32_t>();
}

Result<std::optional<DeltaPlan>> LeafMut::plan_encoded(ByteSpan payload, std::size_t position) const {
  QV_TRY(std::optional<DeltaPlan> plan, plan_place(payload.size(), position));
  if (plan) plan->payload.assign(payload.begin(), payload.end());
  return plan;
}

Result<std::optional<DeltaPlan>> LeafMut::plan_place(std::size_t payload_length, std::size_t position) const {
  QV_TRY(LeafRef leaf, view());
  return plan_place_on(leaf, payload_length, position);
}

// Counts only a bitmap that is present, unlike room_for_row_and_tombstone, so a row planned here
// may use up the space a first tombstone would need.
Result<std::optional<DeltaPlan>> LeafMut::plan_place_on(const LeafRef& leaf, std::size_t payload_length,
                                                        std::size_t position) const {
  if (leaf.page().data() != page_.data() || leaf.page().size() != page_.size())
    return fail(err::misuse("a delta row was planned on another page's view"));
  QV_TRY(Shape s, shape_of(leaf));
  const std::optional<std::uint64_t> start = admitted(s, payload_length);
  if (!start || *start < s.Tp || *start - s.Tp < s.F) return std::optional<DeltaPlan>();
  return std::optional<DeltaPlan>(mutate::plan_in_room(leaf, static_cast<std::uint32_t>(*start), position));
}

// Encodes the row, then finds its directory position by key, so that applying the plan keeps the
// delta directory in key order.
Result<std::optional<DeltaPlan>> LeafMut::plan_delta(std::size_t columns, std::span<const Datum> row) const {
  if (row.size() != columns)
    return fail(err::misuse("a row of ", row.size(), " values does not fit ", columns, " columns"));
  QV_TRY(LeafRef leaf, view());
  ByteVec payload;
  for (const Datum& d : row) d.encode_tagged(payload);
  const std::size_t k = std::min<std::size_t>(leaf.key_columns(), row.size());
  // The row's place in the delta directory: the delta row with its key, else where that key would go.
  QV_TRY(Location at, leaf.locate_new_key_slot(row.first(k), k, leaf.key_columns()));
  return plan_encoded(payload, at.index);
}

Result<void> LeafMut::apply_delta(const DeltaPlan& plan) { return apply_delta_of(plan, plan.payload); }

// The payload must have the length the plan was made for: the new start comes from the plan, while
// the record's place is worked out from the payload's length.
Result<void> LeafMut::apply_delta_of(const DeltaPlan& plan, ByteSpan payload) {
  const std::uint64_t n = payload.size();
  const std::uint64_t S = plan.old_start;
  const std::uint64_t S2 = plan.new_start;
  const std::uint64_t Tp = plan.bitmap;
  const std::uint64_t D = plan.count;
  const std::uint64_t p = plan.position;
  const std::uint64_t L = page_.size();
  if (S > L || S2 < Tp) return fail(err::corrupt("the tombstone bitmap ran past the page"));
  // The bitmap moves first, because the new directory or record is written over its old place just
  // below S.
  if (Tp > 0) move_bytes(page_, S - Tp, S2 - Tp, Tp);
  if (!plan.format2) {
    if (S2 + 2 + n > L) return fail(err::corrupt("the delta row ran past the page"));
    // Without a directory the newest record simply goes in front of the others, and the plan's
    // position is not used.
    bytes::store_le(page_.data() + S2, 2, n);
    if (n != 0) std::memcpy(page_.data() + S2 + 2, payload.data(), n);
  } else {
    const std::uint64_t f = S + 2 * D;
    if (f > L) return fail(err::corrupt("the delta row ran past the page"));
    if (f < n + 2) return fail(err::corrupt("the delta row ran below the page"));
    // Entries before p move first, then those from p on, leaving a 2-byte hole at p. In the other
    // order the second block could land on entries not yet moved: with n = 4 and p = 10 its target
    // starts at S + 14, inside the first 20 bytes.
    move_bytes(page_, S, S2, 2 * p);
    move_bytes(page_, S + 2 * p, S2 + 2 * p + 2, 2 * (D - p));
    // The record ends where the old records begin, so those stay put. With S = 7000, D = 3 and n =
    // 20, S2 is 6976, f is 7006 and g is 6984, exactly the end of the new four-entry directory.
    const std::uint64_t g = f - n - 2;
    bytes::store_le(page_.data() + g, 2, n);
    if (n != 0) std::memcpy(page_.data() + g + 2, payload.data(), n);
    // Entries are distances back from the heap start, not page offsets. They therefore stay right
    // when write_heap_slice shifts the delta area and the heap start together.
    const std::uint64_t entry = plan.heap_start - g;
    if (plan.heap_start < g || entry >= 65536) return fail(err::corrupt("a delta row is too far from the heap"));
    bytes::store_le(page_.data() + S2 + 2 * p, 2, entry);
  }
  // A leaf holds its whole header: the three fields are stored in place, as
  // the checked writes below would store them.
  if (L >= leaf_header::kSize) {
    bytes::store_le32(page_.data() + leaf_header::kDeltaStart, static_cast<std::uint32_t>(S2));
    bytes::store_le(page_.data() + leaf_header::kDeltaCount, 2, D + 1);
    page_[pool::page::kFlagsOffset] |= leaf_flag::kDeltas;
    return {};
  }
  QV_TRY_VOID(pool::page::write_u32(page_, leaf_header::kDeltaStart, static_cast<std::uint32_t>(S2)));
  QV_TRY_VOID(pool::page::write_u16(page_, leaf_header::kDeltaCount, static_cast<std::uint16_t>(D + 1)));
  return mutate::set_page_flag(page_, leaf_flag::kDeltas, true);
}

// Passes the payload straight to the apply step, avoiding the copy that plan_encoded stores in the
// plan.
Result<bool> LeafMut::insert_delta_encoded(ByteSpan payload, std::size_t position) {
  QV_TRY(std::optional<DeltaPlan> plan, plan_place(payload.size(), position));
  if (!plan) return false;
  QV_TRY_VOID(apply_delta_of(*plan, payload));
  return true;
}

Result<bool> LeafMut::insert_delta(std::size_t columns, std::span<const Datum> row) {
  QV_TRY(std::optional<DeltaPlan> plan, plan_delta(columns, row));
  if (!plan) return false;
  QV_TRY_VOID(apply_delta(*plan));
  return true;
}

Result<void> LeafMut::remove_delta(std::uint32_t i) {
  const std::uint32_t one[] = {i};
  return remove_deltas(one);
}

// Indexes refer to the delta rows as they stand before the call, and all are checked before the
// page is written. Order does not matter, and duplicates only set the same mark twice.
Result<void> LeafMut::remove_deltas(std::span<const std::uint32_t> indexes) {
  if (indexes.empty()) return {};
  QV_TRY(LeafRef leaf, view());
  for (std::uint32_t i : indexes)
    if (i >= leaf.delta_count()) return fail(err::misuse("delta row ", i, " does not exist"));
  std::vector<bool> removed(leaf.delta_count(), false);
  for (std::uint32_t i : indexes) removed[i] = true;
  std::vector<ByteVec> survivors;
  bool dropped_extent = false;
  for (std::uint32_t i = 0; i < leaf.delta_count(); ++i) {
    if (removed[i]) {
      // One dropped row with an extent is enough to call for the flag check below, so later
      // dropped rows are not examined.
      if (!dropped_extent) {
        QV_TRY(dropped_extent, leaf.delta_extents_in(i));
      }
      continue;
    }
    QV_TRY(ByteSpan payload, leaf.delta_row(i));
    // Survivors are copied out because the rewrite lays records over the bytes they are read from.
    survivors.emplace_back(payload.begin(), payload.end());
  }
  QV_TRY_VOID(rewrite_deltas(survivors));
  if (!dropped_extent) return {};
  QV_TRY(LeafRef after, view());
  // The page's extent flag may stay only if a remaining delta row or some mini-column still holds
  // an extent. The columns are scanned last, and only until the first hit.
  QV_TRY(bool keep, after.any_delta_extent_unchecked_pub());
  for (std::size_t c = 0; !keep && c < after.columns(); ++c) {
    QV_TRY(MiniColumn col, after.column(c));
    QV_TRY(keep, col.any_extent());
  }
  return mutate::set_page_flag(page_, leaf_flag::kExtents, keep);
}

// Packs the given payloads, in their order, so that the area ends exactly at the heap start. The
// heap and the fixed region are not touched.
Result<void> LeafMut::rewrite_deltas(const std::vector<ByteVec>& survivors) {
  QV_TRY(LeafRef leaf, view());
  QV_TRY(Shape s, shape_of(leaf));
  const std::uint64_t K = survivors.size();
  std::uint64_t Z = 0;
  for (const ByteVec& p : survivors) Z = sat_add(Z, sat_add(p.size(), 2 + s.E));
  if (Z > s.H) return fail(err::corrupt("the delta area ran below the page"));
  const std::uint64_t S2 = s.H - Z;
  if (S2 < s.Tp || S2 - s.Tp < s.F) return fail(err::corrupt("a rewritten delta area does not fit its own page"));
  // Saved before any write, because clearing the freed bytes below starts at the bitmap's old
  // place.
  ByteVec bitmap;
  if (s.Tp > 0) {
    if (s.S > s.L || s.S < s.Tp) return fail(err::corrupt("the tombstone bitmap ran past the page"));
    bitmap.assign(page_.begin() + static_cast<std::ptrdiff_t>(s.S - s.Tp), page_.begin() + static_cast<std::ptrdiff_t>(s.S));
  }
  // Records follow the directory: with K = 3 in format 2 the first one starts 6 bytes after S2,
  // without a directory at S2 itself.
  std::uint64_t u = S2 + s.E * K;
  for (std::uint64_t k = 0; k < K; ++k) {
    const ByteVec& p = survivors[k];
    if (s.format2) {
      const std::uint64_t entry = s.H - u;
      if (entry > 65535) return fail(err::corrupt("a delta row is too far from the heap"));
      bytes::store_le(page_.data() + S2 + 2 * k, 2, entry);
    }
    if (u + 2 + p.size() > s.L) return fail(err::corrupt("a delta row ran past the page"));
    bytes::store_le(page_.data() + u, 2, p.size());
    if (!p.empty()) std::memcpy(page_.data() + u + 2, p.data(), p.size());
    u += p.size() + 2;
  }
  // Clears what the shrunken area gave up, so no removed row's bytes stay in the gap. With S =
  // 7000, S2 = 7100 and a 13-byte bitmap, bytes 6987 to 7086 are zeroed and the bitmap then goes
  // to 7087.
  if (s.S - s.Tp < S2 - s.Tp) {
    if (S2 - s.Tp > s.L) return fail(err::corrupt("the freed delta area ran past the page"));
    std::memset(page_.data() + (s.S - s.Tp), 0, (S2 - s.Tp) - (s.S - s.Tp));
  }
  if (s.Tp > 0) {
    if (S2 > s.L) return fail(err::corrupt("the tombstone bitmap ran past the page"));
    std::memcpy(page_.data() + (S2 - s.Tp), bitmap.data(), s.Tp);
  }
  QV_TRY_VOID(pool::page::write_u32(page_, leaf_header::kDeltaStart, static_cast<std::uint32_t>(S2)));
  QV_TRY_VOID(pool::page::write_u16(page_, leaf_header::kDeltaCount, static_cast<std::uint16_t>(K)));
  return mutate::set_page_flag(page_, leaf_flag::kDeltas, K > 0);
}

Result<bool> LeafMut::set_tombstone(std::uint32_t row) { return set_tombstones(std::span<const std::uint32_t>(&row, 1)); }

// Marking a row moves no header field and no directory entry: the bitmap
// lies between the fixed part and the delta area, so the shape read for the
// first row holds for every later one.
Result<bool> LeafMut::set_tombstones(std::span<const std::uint32_t> rows) {
  if (rows.empty()) return true;
  QV_TRY(LeafRef leaf, view());
  if (rows.front() >= leaf.rows()) return fail(err::misuse("row ", rows.front(), " is not in the sorted region"));
  QV_TRY(Shape s, shape_of(leaf));
  if (!leaf.has_flag(leaf_flag::kTombstones)) {
    // False means there is no room for a first bitmap, and the page is still unchanged at this
    // point.
    if (s.S < s.T || s.S - s.T < s.F) return false;
    if (s.S > s.L) return fail(err::corrupt("the tombstone bitmap ran past the page"));
    // The gap may hold old bytes; without zeroing, stray bits would mark live rows as dead once
    // the flag is set.
    std::memset(page_.data() + (s.S - s.T), 0, s.T);
    QV_TRY_VOID(mutate::set_page_flag(page_, leaf_flag::kTombstones, true));
  }
  if (s.S < s.T) return fail(err::corrupt("the tombstone bitmap ran past the page"));
  for (const std::uint32_t row : rows) {
    if (row >= s.R) return fail(err::misuse("row ", row, " is not in the sorted region"));
    // One bit per row, lowest bit first: row 19 is bit 3 of byte 2.
    const std::uint64_t at = s.S - s.T + row / 8;
    if (at >= s.L) return fail(err::corrupt("the tombstone bitmap ran past the page"));
    page_[at] |= static_cast<std::uint8_t>(1u << (row % 8));
  }
  return true;
}

// Without a bitmap no row is marked, so there is nothing to clear. Once present, the bitmap and
// its flag stay even if the last mark goes.
Result<void> LeafMut::clear_tombstone(std::uint32_t row) {
  QV_TRY(LeafRef leaf, view());
  if (!leaf.has_flag(leaf_flag::kTombstones)) return {};
  if (row >= leaf.rows()) return fail(err::misuse("row ", row, " is not in the sorted region"));
  const std::uint64_t T = bitmap_bytes(leaf.rows());
  const std::uint64_t S = leaf.delta_start();
  if (S < T || S - T + row / 8 >= page_.size()) return fail(err::corrupt("the tombstone bitmap ran past the page"));
  page_[S - T + row / 8] &= static_cast<std::uint8_t>(~(1u << (row % 8)));
  return {};
}

// The const_cast is sound because write = false keeps slot_update from storing anything; sharing
// the path keeps the question and the write under the same conditions.
Result<bool> LeafMut::would_update_slot(std::size_t column, std::uint32_t row, const Datum& datum) const {
  return const_cast<LeafMut*>(this)->slot_update(column, row, datum, false);
}

Result<bool> LeafMut::update_slot(std::size_t column, std::uint32_t row, const Datum& datum) {
  return slot_update(column, row, datum, true);
}

Result<bool> LeafMut::slot_update(std::size_t column, std::uint32_t row, const Datum& datum, bool write) {
  QV_TRY(LeafRef leaf, view());
  if (row >= leaf.rows()) return fail(err::misuse("row ", row, " is not in the sorted region"));
  QV_TRY(MiniColumn col, leaf.column(column));
  QV_TRY(std::uint32_t offset, leaf.column_offset(column));
  return slot_update_on(leaf, col, offset, column, row, datum, write);
}

// Takes a parsed view and column so that SlotWriter can reuse them; both must describe the page's
// present state. False means the value cannot go in place, and the caller has to store it another
// way.
Result<bool> LeafMut::slot_update_on(const LeafRef& leaf, const MiniColumn& col, std::uint32_t offset,
                                     std::size_t column, std::uint32_t row, const Datum& datum, bool write) {
  if (row >= leaf.rows()) return fail(err::misuse("row ", row, " is not in the sorted region"));
  const std::uint64_t W = col.width();
  // Slots follow the column's class array: offset 200, a class array of 32 bytes, width 4 and row
  // 5 give 252.
  const std::uint64_t slot = std::uint64_t{offset} + class_array_bytes(leaf.rows()) + std::uint64_t{row} * W;
  // A write goes only into the column's own region, never into the header or the delta area.
  const std::uint64_t lo = leaf_header::kSize + std::uint64_t{leaf.columns()} * leaf.entry_width();
  const std::uint64_t tp = leaf.has_flag(leaf_flag::kTombstones) ? bitmap_bytes(leaf.rows()) : 0;
  // A bitmap larger than the space below the delta start gives an upper bound of 0, so the check
  // below fails instead of the subtraction wrapping.
  const std::uint64_t hi = leaf.delta_start() >= tp ? leaf.delta_start() - tp : 0;
  if (offset < lo || slot + W > hi) return fail(err::corrupt("mini-column ", column, " lies outside [", lo, ", ", hi, ")"));
  QV_TRY(ValueClass cls, col.class_at(row));
  // The class array is never rewritten here, so only a slot already holding a typed value can take
  // another one.
  if (cls != ValueClass::Typed) return false;
  switch (col.type()) {
    case PhysicalType::Int64: {
      // The column's base and width stay fixed, as other rows' slots are read with them; an
      // integer they cannot express is refused.
      if (!datum.is_integer() || !layout::fits_frame(col.base(), W, datum.as_integer())) return false;
      if (slot + W > page_.size()) return fail(err::corrupt("an integer slot runs past the page"));
      if (write) layout::write_frame(col.base(), page_.subspan(slot, W), datum.as_integer());
      return true;
    }
    case PhysicalType::Float64: {
      if (!datum.is_integer() && !datum.is_real()) return false;
      if (slot + 8 > page_.size()) return fail(err::corrupt("a heap slot runs past the page"));
      // An integer is accepted in a real column and stored as its double.
      const double v = datum.is_real() ? datum.as_real() : static_cast<double>(datum.as_integer());
      if (write) bytes::store_le(page_.data() + slot, 8, std::bit_cast<std::uint64_t>(v));
      return true;
    }
    case PhysicalType::Text:
    case PhysicalType::Blob: {
      const bool match = col.type() == PhysicalType::Text ? datum.is_text() : datum.is_blob();
      if (!match) return false;
      // Mirrors the choice in write_heap_slice without storing: a value no longer than the old one
      // fits its slice, a longer one needs heap room.
      if (!write) {
        if (slot + W > page_.size()) return fail(err::corrupt("a heap slot runs past the page"));
        const types::HeapSlot h = types::read_heap_slot(page_.subspan(slot, W));
        if (datum.bytes().size() <= h.length) return true;
        QV_TRY(std::optional<std::uint32_t> room, heap_room(datum.bytes().size()));
        return room.has_value();
      }
      return write_heap_slice(slot, W, datum.bytes());
    }
    case PhysicalType::Tagged: return false;
  }
  return false;
}

// A value that fits the old slice overwrites it; a longer one gets a new slice carved below the
// heap, and the old slice's bytes stay behind unused.
Result<bool> LeafMut::write_heap_slice(std::uint64_t o, std::size_t width, ByteSpan value) {
  if (o + width > page_.size()) return fail(err::corrupt("a heap slot runs past the page"));
  const MutByteSpan slot = page_.subspan(o, width);
  const types::HeapSlot h = types::read_heap_slot(slot);
  const std::uint64_t m = value.size();
  if (m <= h.length) {
    if (std::uint64_t{h.offset} + m > page_.size()) return fail(err::corrupt("a heap slice runs past the page"));
    QV_TRY(std::uint32_t heap_start, pool::page::read_u32(page_, leaf_header::kHeapStart));
    if (h.offset < heap_start) return fail(err::corrupt("a heap slice lies outside the heap"));
    if (m != 0) std::memcpy(page_.data() + h.offset, value.data(), m);
    // The slot keeps its offset and takes the shorter length, so the tail of the old slice is no
    // longer reachable through it. A later, longer value is measured against this reduced length.
    if (m != h.length) types::write_heap_slot(slot, h.offset, static_cast<std::uint32_t>(m));
    return true;
  }
  QV_TRY(std::optional<std::uint32_t> room, heap_room(m));
  if (!room) return false;
  QV_TRY(LeafRef leaf, view());
  const std::uint64_t Tp = leaf.has_flag(leaf_flag::kTombstones) ? bitmap_bytes(leaf.rows()) : 0;
  const std::uint64_t S = leaf.delta_start();
  const std::uint64_t H = leaf.heap_start();
  // Bitmap and delta area move down as one block, before the value is copied, because the value
  // lands on the top m bytes they occupied. With H = 7200 and m = 50, the value fills 7150 to
  // 7199.
  move_bytes(page_, S - Tp, S - Tp - m, H - (S - Tp));
  const std::uint64_t H2 = H - m;
  if (H2 + m > page_.size()) return fail(err::corrupt("a carved heap slice runs past the page"));
  std::memcpy(page_.data() + H2, value.data(), m);
  QV_TRY_VOID(pool::page::write_u32(page_, leaf_header::kHeapStart, static_cast<std::uint32_t>(H2)));
  // Both bounds drop by the same m, which keeps the delta area's length and the distances in its
  // directory unchanged.
  QV_TRY_VOID(pool::page::write_u32(page_, leaf_header::kDeltaStart, static_cast<std::uint32_t>(S - m)));
  // The slot itself lies in the fixed region, below the moved block, so the span taken at the
  // start still points at it.
  types::write_heap_slot(slot, static_cast<std::uint32_t>(H2), static_cast<std::uint32_t>(m));
  return true;
}

Result<SlotWriter> SlotWriter::over(MutByteSpan page) {
  QV_TRY(LeafMut mut, LeafMut::make(page));
  return SlotWriter(mut);
}

// Keeps the parsed view and the columns looked up so far, so a run of fixed-width updates parses
// the page once. This holds only while nothing else changes the page between calls.
Result<bool> SlotWriter::update_slot(std::size_t column, std::uint32_t row, const Datum& datum) {
  if (!view_) {
    QV_TRY(view_, mut_.view());
    columns_.assign(view_->columns(), std::nullopt);
  }
  if (column >= columns_.size()) return fail(err::misuse("column ", column, " does not exist"));
  // Each column is looked up on first use; an update of two columns in a wide leaf resolves just
  // those two.
  if (!columns_[column]) {
    QV_TRY(MiniColumn col, view_->column(column));
    QV_TRY(std::uint32_t offset, view_->column_offset(column));
    columns_[column] = Column{col, offset};
  }
  const Column c = *columns_[column];
  // Integer and real values are written inside their slots and move no bound, so the cached view
  // stays valid.
  if (!datum.has_bytes()) return mut_.slot_update_on(*view_, c.col, c.offset, column, row, datum, true);
  // A text or blob value may carve the heap, moving the header's bounds and
  // the bytes below them: the page is read again before the next change.
  const LeafRef view = *view_;
  // The cache is dropped before the attempt, so it is reread even if the update is refused or
  // fails; the local copies of view and column serve this one call.
  view_.reset();
  columns_.clear();
  return mut_.slot_update_on(view, c.col, c.offset, column, row, datum, true);
}

}  // namespace qv::tree
