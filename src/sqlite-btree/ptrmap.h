#pragma once
// The pointer map of an auto-vacuum SQLite file: for every page after page 1
// that is not itself a map page, what the page is and which page points at it.
// Without a pointer map every operation does nothing and reports nothing.

#include <cstdint>
#include <optional>

#include "base/result.h"

namespace qv::sqlite {
class Pager;
}

namespace qv::sqlite::ptrmap {

inline constexpr std::uint8_t kRootPage = 1;
inline constexpr std::uint8_t kFreePage = 2;
inline constexpr std::uint8_t kFirstOverflow = 3;
inline constexpr std::uint8_t kLaterOverflow = 4;
inline constexpr std::uint8_t kTreePage = 5;

struct PtrmapEntry {
  std::uint8_t kind = 0;
  std::uint32_t parent = 0;
  friend bool operator==(const PtrmapEntry&, const PtrmapEntry&) = default;
};

struct EntryLocation {
  std::uint32_t map_page = 0;
  std::uint32_t offset = 0;
  friend bool operator==(const EntryLocation&, const EntryLocation&) = default;
};

Result<bool> is_map_page(const Pager& pager, std::uint32_t page);
Result<std::uint32_t> entries_per_map(const Pager& pager);
Result<std::optional<EntryLocation>> entry_location(const Pager& pager, std::uint32_t page);
Result<std::optional<PtrmapEntry>> get(Pager& pager, std::uint32_t page);
Result<void> put(Pager& pager, std::uint32_t page, std::uint32_t parent, std::uint8_t kind);
Result<void> refresh_btree_page(Pager& pager, std::uint32_t page);

}  // namespace qv::sqlite::ptrmap
