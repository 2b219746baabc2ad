#pragma once
// Values stored out of line: the 16-byte reference a row keeps, runs of
// consecutive BlobExtent pages for large values, and BlobShared pages whose
// numbered slots hold several small ones.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "base/bytes.h"
#include "base/result.h"

namespace qv::pool {

struct ExtentRef {
  std::uint64_t page = 0;             // first page of the run, or the shared page; 62 bits
  std::uint64_t length = 0;           // 48 bits
  std::optional<std::uint16_t> slot;  // present for a value in a shared page; 15 bits
  std::uint8_t kind = 0;              // 0, 1 or 2, chosen by the leaf layer

  std::array<std::uint8_t, 16> encode() const;
  static Result<ExtentRef> decode(ByteSpan bytes);

  friend bool operator==(const ExtentRef&, const ExtentRef&) = default;
};

namespace extent {

inline constexpr std::size_t kNextOffset = 32;
inline constexpr std::size_t kPayloadLengthOffset = 40;
inline constexpr std::size_t kPayloadOffset = 48;

// Extent pages a value of `length` bytes fills (0 for an empty value).
std::uint64_t pages_needed(std::uint64_t length, std::uint64_t page_size);

struct RunPage {
  std::uint64_t page = 0;
  ByteVec image;
};
// The images of a run on consecutive pages from first_page, in run order.
Result<std::vector<RunPage>> encode_run(ByteSpan value, std::uint64_t first_page, std::uint64_t page_size,
                                        std::uint64_t tree_id);

struct PagePayload {
  ByteSpan payload;  // borrowed from the page
  std::uint64_t next = 0;
};
Result<PagePayload> read_page(ByteSpan page);

namespace shared {

inline constexpr std::size_t kSlotCountOffset = 32;
inline constexpr std::size_t kLiveOffset = 36;
inline constexpr std::size_t kHeapStartOffset = 40;
inline constexpr std::size_t kSlotsOffset = 48;
inline constexpr std::uint32_t kMaxSlots = 32766;

Result<void> initialise(MutByteSpan page, std::uint64_t tree_id);
Result<std::uint32_t> slots(ByteSpan page);
Result<std::uint32_t> live(ByteSpan page);
bool is_shared(ByteSpan page);
Result<bool> has_room(ByteSpan page, std::uint64_t length);
// Stores the value in a new slot (slots are never reused) and returns its number.
Result<std::uint16_t> place(MutByteSpan page, ByteSpan value);
Result<ByteSpan> read(ByteSpan page, std::uint64_t slot);
// Frees the slot and returns the number of slots still live.
Result<std::uint32_t> clear(MutByteSpan page, std::uint64_t slot);

}  // namespace shared
}  // namespace extent
}  // namespace qv::pool
