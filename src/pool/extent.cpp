/*
 * Lays out stored values in pages and encodes the sixteen-byte references that point to them. A
 * value either fills a run of its own pages, linked by page number and built by encode_run, or
 * takes a slot in a shared page. A shared page starts with initialise; place then adds values,
 * read finds them by slot, and clear frees them. In a shared page the slot directory grows up from
 * the header while the value bytes grow down from the page end. These functions work on bytes in
 * memory, and damaged input comes back as a corrupt error.
 */
#include "pool/extent.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "base/buffer.h"
#include "pool/page.h"

namespace qv::pool {

namespace {

constexpr std::uint64_t kPageMask = (std::uint64_t{1} << 62) - 1;
constexpr std::uint64_t kLengthMask = (std::uint64_t{1} << 48) - 1;
constexpr std::uint64_t kSharedBit = std::uint64_t{1} << 63;

}  // namespace

// Packs two little-endian words. The first holds the page in its low 62 bits and the kind in the
// top two; the second holds the length in its low 48 bits. A slot fills the top 16 bits with the
// shared bit set, so slot 5 is stored as 0x8005 and slot 0 still differs from no slot.
std::array<std::uint8_t, 16> ExtentRef::encode() const {
  std::uint64_t tag = 0;
  if (kind == 1) tag = 0b11;
  if (kind == 2) tag = 0b10;
  const std::uint64_t first = (page & kPageMask) | (tag << 62);
  std::uint64_t second = length & kLengthMask;
  if (slot) second |= static_cast<std::uint64_t>((*slot & 0x7FFF) | 0x8000) << 48;
  std::array<std::uint8_t, 16> out{};
  bytes::store_le(out.data(), 8, first);
  bytes::store_le(out.data() + 8, 8, second);
  return out;
}

Result<ExtentRef> ExtentRef::decode(ByteSpan bytes) {
  if (bytes.size() < 16) return fail(page::corrupt("an extent reference is shorter than sixteen bytes"));
  const std::uint64_t first = bytes::load_le(bytes.data(), 8);
  const std::uint64_t second = bytes::load_le(bytes.data() + 8, 8);
  ExtentRef ref;
  ref.page = first & kPageMask;
  // Page zero cannot hold an extent: encode_run refuses to start there, and a next link of 0 marks
  // the end of a run.
  if (ref.page == 0) return fail(page::corrupt("an extent reference names page zero"));
  const std::uint64_t tag = first >> 62;
  // Tags 00 and 01 both read as kind 0, though encode writes only 00 for it.
  ref.kind = tag == 0b11 ? 1 : (tag == 0b10 ? 2 : 0);
  ref.length = second & kLengthMask;
  if (second & kSharedBit) ref.slot = static_cast<std::uint16_t>((second >> 48) & 0x7FFF);
  return ref;
}

namespace extent {

std::uint64_t pages_needed(std::uint64_t length, std::uint64_t page_size) {
  // The fallback of 1 keeps the division below defined when a page has no room for payload.
  const std::uint64_t per_page = page_size > kPayloadOffset ? page_size - kPayloadOffset : 1;
  // Rounds up without adding to length first, which could overflow. With 100 bytes per page, 250
  // bytes need 3 pages and 0 bytes need none.
  return length / per_page + (length % per_page != 0 ? 1 : 0);
}

Result<std::vector<RunPage>> encode_run(ByteSpan value, std::uint64_t first_page, std::uint64_t page_size,
                                        std::uint64_t tree_id) {
  if (first_page == 0) return fail(page::misuse("an extent cannot start at page zero"));
  if (page_size <= kPayloadOffset) return fail(page::misuse("the page size leaves no room for an extent payload"));
  const std::uint64_t per_page = page_size - kPayloadOffset;
  // An empty value still gets one page, so that a reference has a page to name.
  const std::uint64_t count = std::max<std::uint64_t>(pages_needed(value.size(), page_size), 1);
  // The last page number, first_page + count - 1, must fit in 64 bits. The test is turned round so
  // that it cannot overflow itself.
  if (first_page > UINT64_MAX - (count - 1)) {
    return fail(page::misuse("an extent run starting at page " + std::to_string(first_page) +
                             " runs past the last page number"));
  }
  std::vector<RunPage> run;
  run.reserve(count);
  for (std::uint64_t k = 0; k < count; ++k) {
    const std::uint64_t at = k * per_page;
    // The count was rounded up, so at does not pass the end of the value. With 100 bytes per page,
    // 250 bytes split into 100, 100 and 50.
    const std::size_t chunk = static_cast<std::size_t>(std::min<std::uint64_t>(per_page, value.size() - at));
    if (chunk > per_page || chunk > UINT32_MAX) return fail(page::misuse("the extent payload does not fit its page"));
    QV_TRY(ByteVec image, buffer::try_zeroed(page_size));
    QV_TRY_VOID(page::write_common(image, PageKind::BlobExtent, 0, tree_id));
    const std::uint64_t number = first_page + k;
    // Each page links to the following number, and the last one holds 0.
    QV_TRY_VOID(page::write_u64(image, kNextOffset, k + 1 < count ? number + 1 : 0));
    QV_TRY_VOID(page::write_u32(image, kPayloadLengthOffset, static_cast<std::uint32_t>(chunk)));
    // An empty value may have a null data pointer, which memcpy must not be given even for zero
    // bytes.
    if (chunk != 0) std::memcpy(image.data() + kPayloadOffset, value.data() + at, chunk);
    run.push_back(RunPage{number, std::move(image)});
  }
  return run;
}

// Returns one page's payload and the number of the next page, so a reader follows the run until
// that number is 0. The payload is a view into the given page and is valid only as long as those
// bytes are.
Result<PagePayload> read_page(ByteSpan page) {
  QV_TRY(auto kind, page::kind_of(page));
  if (kind != PageKind::BlobExtent) return fail(page::corrupt("page is not a blob extent"));
  if (page.size() <= kPayloadLengthOffset + 3) return fail(page::ends_before(kPayloadLengthOffset));
  const std::uint64_t length = bytes::load_le(page.data() + kPayloadLengthOffset, 4);
  // Worked out without letting the subtraction wrap on a page shorter than its header.
  const std::uint64_t room = page.size() > kPayloadOffset ? page.size() - kPayloadOffset : 0;
  if (length > room) {
    return fail(page::corrupt("an extent page claims " + std::to_string(length) + " payload bytes, more than it holds"));
  }
  if (kPayloadOffset + length > page.size()) return fail(page::corrupt("an extent payload runs past its page"));
  return PagePayload{page.subspan(kPayloadOffset, length), bytes::load_le(page.data() + kNextOffset, 8)};
}

namespace shared {

namespace {

// The kind and size checks that read and clear share.
Result<std::uint32_t> checked_slot_count(ByteSpan page) {
  QV_TRY(auto kind, page::kind_of(page));
  if (kind != PageKind::BlobShared) return fail(page::corrupt("page is not a shared blob extent"));
  return slots(page);
}

// One directory entry, with the offset counted from the start of the page. Both fields zero mean a
// freed slot.
struct SlotEntry {
  std::uint32_t offset;
  std::uint32_t length;
};

Result<SlotEntry> slot_entry(ByteSpan page, std::uint64_t slot) {
  const std::uint64_t at = kSlotsOffset + 8 * slot;
  QV_TRY(auto offset, page::read_u32(page, at));
  QV_TRY(auto length, page::read_u32(page, at + 4));
  return SlotEntry{offset, length};
}

std::uint32_t saturating_inc(std::uint32_t v) { return v == UINT32_MAX ? v : v + 1; }

}  // namespace

// Wipes the page first, so the slot count and live count start at zero and no old entries remain.
// The heap start is set to the page size, as no value bytes are stored yet; a page of 4096 bytes
// starts at 4096.
Result<void> initialise(MutByteSpan page, std::uint64_t tree_id) {
  if (page.size() <= kSlotsOffset) return fail(page::misuse("the page size leaves no room for a shared extent"));
  std::fill(page.begin(), page.end(), std::uint8_t{0});
  QV_TRY_VOID(page::write_common(page, PageKind::BlobShared, 0, tree_id));
  const auto heap = static_cast<std::uint32_t>(std::min<std::uint64_t>(page.size(), UINT32_MAX));
  return page::write_u32(page, kHeapStartOffset, heap);
}

Result<std::uint32_t> slots(ByteSpan page) {
  if (page.size() <= kSlotCountOffset + 3) return fail(page::ends_before(kSlotCountOffset));
  return static_cast<std::uint32_t>(bytes::load_le(page.data() + kSlotCountOffset, 4));
}

Result<std::uint32_t> live(ByteSpan page) {
  if (page.size() < kLiveOffset + 4) return fail(page::ends_before(kLiveOffset));
  return static_cast<std::uint32_t>(bytes::load_le(page.data() + kLiveOffset, 4));
}

// A page whose kind cannot be read gives false here, not an error.
bool is_shared(ByteSpan page) {
  auto kind = page::kind_of(page);
  return kind && *kind == PageKind::BlobShared;
}

// Expects a page set up by initialise and tells whether one more slot and its bytes fit. A full
// page is a plain false; an error means that the header cannot be believed.
Result<bool> has_room(ByteSpan page, std::uint64_t length) {
  QV_TRY(const std::uint64_t count, slots(page));
  if (count > kMaxSlots) return false;
  if (page.size() <= kHeapStartOffset + 3) return fail(page::ends_before(kHeapStartOffset));
  const std::uint64_t heap = bytes::load_le(page.data() + kHeapStartOffset, 4);
  if (heap > page.size()) return fail(page::corrupt("a shared extent page's payload starts past its end"));
  // The directory grown by one slot must end at or below the heap, even for
  // an empty value, or the new slot entry would overwrite stored bytes.
  const std::uint64_t directory_end = 8 * count + 56;
  // With 3 slots the grown directory ends at 80. A heap start of 100 then leaves 20 bytes, a heap
  // start of 80 fits only an empty value, and a lower one fits nothing. This test also keeps the
  // subtraction below from wrapping.
  if (heap < directory_end) return false;
  return heap - directory_end >= length;
}

// Stores the value just below the heap start and returns its slot number. With the heap at 4096, a
// value of 100 bytes goes to 3996, which becomes the new heap start.
Result<std::uint16_t> place(MutByteSpan page, ByteSpan value) {
  QV_TRY(const bool room, has_room(page, value.size()));
  if (!room) return fail(page::misuse("a shared extent page has no room for this value"));
  const std::uint32_t count = bytes::load_le(page.data() + kSlotCountOffset, 4);
  const std::uint64_t heap = bytes::load_le(page.data() + kHeapStartOffset, 4);
  if (heap > page.size()) return fail(page::corrupt("a shared extent payload runs past its page"));
  if (count >= 65536) return fail(page::corrupt("a shared extent page has too many slots"));
  // has_room has made sure that this cannot wrap. The position stays above zero, so an empty value
  // is stored as a nonzero offset with length 0 and is not mistaken for a freed slot.
  const std::uint64_t position = heap - value.size();
  if (!value.empty()) std::memcpy(page.data() + position, value.data(), value.size());
  const std::uint64_t entry = kSlotsOffset + 8 * std::uint64_t{count};
  QV_TRY_VOID(page::write_u32(page, entry, static_cast<std::uint32_t>(position)));
  QV_TRY_VOID(page::write_u32(page, entry + 4, static_cast<std::uint32_t>(value.size())));
  QV_TRY(const std::uint32_t live_count, live(page));
  // The counters change only after the bytes and the entry are written, so a failed entry write
  // leaves the slot outside the counted directory.
  QV_TRY_VOID(page::write_u32(page, kSlotCountOffset, saturating_inc(count)));
  QV_TRY_VOID(page::write_u32(page, kLiveOffset, saturating_inc(live_count)));
  QV_TRY_VOID(page::write_u32(page, kHeapStartOffset, static_cast<std::uint32_t>(position)));
  return static_cast<std::uint16_t>(count);
}

Result<ByteSpan> read(ByteSpan page, std::uint64_t slot) {
  QV_TRY(const std::uint32_t count, checked_slot_count(page));
  if (slot >= count) {
    return fail(page::corrupt("a reference names slot " + std::to_string(slot) + " of a shared page that holds " +
                              std::to_string(count)));
  }
  QV_TRY(const SlotEntry entry, slot_entry(page, slot));
  // A freed slot keeps its number, so an old reference to it gets this error instead of another
  // value's bytes.
  if (entry.offset == 0 && entry.length == 0) {
    return fail(page::corrupt("a reference names slot " + std::to_string(slot) + " of a shared page, which has been freed"));
  }
  // Added in 64 bits, because two 32-bit fields from a damaged page could wrap to a small sum and
  // pass.
  if (std::uint64_t{entry.offset} + entry.length > page.size()) {
    return fail(page::corrupt("a shared extent slot runs past its page"));
  }
  return page.subspan(entry.offset, entry.length);
}

// Frees a slot and returns how many live values remain, so 0 tells the caller that the page holds
// none. The slot count and the heap start stay as they are: other slots keep their numbers, and
// the freed bytes are not offered to place again.
Result<std::uint32_t> clear(MutByteSpan page, std::uint64_t slot) {
  QV_TRY(const std::uint32_t count, checked_slot_count(page));
  if (slot >= count) {
    return fail(page::corrupt("a free names slot " + std::to_string(slot) + " of a shared page that holds " +
                              std::to_string(count)));
  }
  QV_TRY(const SlotEntry entry, slot_entry(page, slot));
  QV_TRY(const std::uint32_t live_count, live(page));
  // Freeing a slot twice changes nothing; a second decrement would count a value that is still
  // stored as gone.
  if (entry.offset == 0 && entry.length == 0) return live_count;
  const std::uint64_t at = kSlotsOffset + 8 * slot;
  QV_TRY_VOID(page::write_u32(page, at, 0));
  QV_TRY_VOID(page::write_u32(page, at + 4, 0));
  // Stops at zero, so a live count that is already too low does not wrap to a huge number.
  const std::uint32_t remaining = live_count == 0 ? 0 : live_count - 1;
  QV_TRY_VOID(page::write_u32(page, kLiveOffset, remaining));
  return remaining;
}

}  // namespace shared
}  // namespace extent
}  // namespace qv::pool
