#pragma once
// LeafMut: in-place changes of one leaf page (delta rows in and out, slot
// updates, tombstones, header stamps) without re-encoding it. Every change
// first asks whether it fits; lack of room is an answer, never an error, and
// leaves the page untouched. The view re-reads the header before each
// operation, so it caches nothing.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "base/bytes.h"
#include "base/result.h"
#include "pool/pool.h"
#include "tree/datum.h"
#include "tree/leaf/read.h"

namespace qv::tree {

// Room for a delta row: the delta area's new start.
struct DeltaRoom {
  std::uint32_t new_start = 0;
};

// Where a delta row of a given payload goes.
struct DeltaPlan {
  std::uint32_t new_start = 0;  // S'
  std::uint32_t old_start = 0;  // S
  std::uint32_t bitmap = 0;     // Tp
  std::uint32_t count = 0;      // D
  std::uint32_t heap_start = 0; // H
  std::uint32_t position = 0;   // min(D, p)
  bool format2 = true;
  ByteVec payload;
};

class LeafMut {
 public:
  // Validates the page with LeafRef::parse and keeps only the bytes.
  static Result<LeafMut> make(MutByteSpan page);
  // The same, handing back the view it parsed: it reads the page as it is
  // until the first change.
  static Result<LeafMut> make_viewed(MutByteSpan page, LeafRef& view);
  // Over a page the view was parsed from, whose header is still as parsed:
  // not parsed again. MISUSE for a view of other bytes.
  static Result<LeafMut> over_view(MutByteSpan page, const LeafRef& view);

  MutByteSpan bytes() const { return page_; }
  Result<LeafRef> view() const;

  Result<void> set_lsn(std::uint64_t lsn);
  Result<void> set_right(std::uint64_t page);
  Result<void> set_max_cts(std::uint64_t cts);
  Result<void> mark_extents();

  // The first byte above the directory and every mini-column.
  Result<std::uint64_t> bytes_in_use() const;
  Result<bool> room_for(std::size_t payload_length) const;
  Result<std::optional<DeltaRoom>> room_for_row_and_tombstone(std::size_t payload_length) const;
  // The new heap_start when the heap can grow down by n bytes.
  Result<std::optional<std::uint32_t>> heap_room(std::size_t n) const;

  Result<std::optional<DeltaPlan>> plan_encoded(ByteSpan payload, std::size_t position) const;
  // The same place for a payload of the length, the plan holding no bytes.
  Result<std::optional<DeltaPlan>> plan_place(std::size_t payload_length, std::size_t position) const;
  // plan_place on the page's view from make_viewed, before any change.
  Result<std::optional<DeltaPlan>> plan_place_on(const LeafRef& view, std::size_t payload_length,
                                                 std::size_t position) const;
  Result<std::optional<DeltaPlan>> plan_delta(std::size_t columns, std::span<const Datum> row) const;
  Result<void> apply_delta(const DeltaPlan& plan);
  // Writes the payload where the plan placed a payload of its length.
  Result<void> apply_delta_of(const DeltaPlan& plan, ByteSpan payload);
  // True when the row went in, false for no room.
  Result<bool> insert_delta_encoded(ByteSpan payload, std::size_t position);
  Result<bool> insert_delta(std::size_t columns, std::span<const Datum> row);
  Result<void> remove_delta(std::uint32_t i);
  Result<void> remove_deltas(std::span<const std::uint32_t> indexes);
  // Packs the given payloads against the heap as the whole delta area.
  Result<void> rewrite_deltas(const std::vector<ByteVec>& survivors);

  // True when marked, false for no room for a bitmap.
  Result<bool> set_tombstone(std::uint32_t row);
  // The same for several sorted rows, the page read once: true when every
  // row is marked, false for no room for a bitmap (page untouched).
  Result<bool> set_tombstones(std::span<const std::uint32_t> rows);
  Result<void> clear_tombstone(std::uint32_t row);

  Result<bool> would_update_slot(std::size_t column, std::uint32_t row, const Datum& datum) const;
  // True when written in place, false when refused (page untouched).
  Result<bool> update_slot(std::size_t column, std::uint32_t row, const Datum& datum);
  Result<bool> write_heap_slice(std::uint64_t slot_offset, std::size_t width, ByteSpan value);

 private:
  friend class SlotWriter;
  explicit LeafMut(MutByteSpan page) : page_(page) {}
  Result<bool> slot_update(std::size_t column, std::uint32_t row, const Datum& datum, bool write);
  // The same against the page's view and the column's reader and offset read from it.
  Result<bool> slot_update_on(const LeafRef& leaf, const MiniColumn& col, std::uint32_t offset, std::size_t column,
                              std::uint32_t row, const Datum& datum, bool write);

  MutByteSpan page_;
};

// Slot updates of one leaf one after another, the page read once: an
// integer or real written into its slot moves no header field and no
// directory entry, so the view and the columns' readers stay good; after a
// text or blob value (which may carve the heap) the page is read again.
// Nothing else may change the page while the writer is in use.
class SlotWriter {
 public:
  // Validates the page as LeafMut::make does.
  static Result<SlotWriter> over(MutByteSpan page);
  // As LeafMut::update_slot: true when written, false when refused (page untouched).
  Result<bool> update_slot(std::size_t column, std::uint32_t row, const Datum& datum);

 private:
  struct Column {
    MiniColumn col;
    std::uint32_t offset = 0;
  };
  explicit SlotWriter(LeafMut mut) : mut_(mut) {}

  LeafMut mut_;
  std::optional<LeafRef> view_;
  std::vector<std::optional<Column>> columns_;  // by column, read from view_
};

namespace mutate {

// Sets or clears a bit of the flags byte; CORRUPT "the page has no flag byte" for 13 bytes or fewer.
Result<void> set_page_flag(MutByteSpan page, std::uint8_t bit, bool on);
Result<bool> would_update_slot(ByteSpan page, std::size_t column, std::uint32_t row, const Datum& datum);
Result<std::optional<DeltaRoom>> room_for_row_and_tombstone_in(const LeafRef& leaf, std::size_t payload_length);
// Where a delta row goes once its room is known: the delta area's new start
// given, the rest read off the leaf as it is.
DeltaPlan plan_in_room(const LeafRef& leaf, std::uint32_t new_start, std::size_t position);
// Whether a row of the parsed leaf can be marked deleted in place.
Result<bool> has_room_for_a_tombstone_in(const LeafRef& leaf);
// The first byte above the directory and every mini-column of a parsed leaf.
Result<std::uint64_t> fixed_end(const LeafRef& leaf);

// Changes of a resident page through the buffer pool, each stamped with the lsn:
// one slot updated in place (callers ask would_update_slot first; a value the
// slot refuses is MISUSE and leaves the page and its stamp as they were) ...
Result<void> update_slot_in(pool::Pool& pool, std::uint64_t page, std::uint64_t lsn, std::size_t column,
                            std::uint32_t row, const Datum& datum);
// ... the whole image replaced by one of the same length that parses ...
Result<void> replace_image_in(pool::Pool& pool, std::uint64_t page, std::uint64_t lsn, ByteSpan image);
// ... or nothing changed but the stamp.
Result<void> stamp_in(pool::Pool& pool, std::uint64_t page, std::uint64_t lsn);

}  // namespace mutate
}  // namespace qv::tree
