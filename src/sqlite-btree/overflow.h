#pragma once
// Overflow chains: the part of a cell's payload that does not stay on its
// B-tree page, kept on a chain of pages each starting with the next page's
// number. Payloads are read back whole, chains listed, freed and written, and
// byte ranges of a payload mapped onto the pages that hold them.

#include <cstdint>
#include <optional>
#include <vector>

#include "base/bytes.h"
#include "base/limits.h"
#include "base/result.h"

namespace qv::sqlite {
class Pager;
}

namespace qv::sqlite::overflow {

struct PayloadLocation {
  std::uint64_t local_offset = 0;
  std::uint64_t local_len = 0;
  std::uint64_t total_len = 0;
  std::uint32_t first_overflow = 0;
  std::uint32_t page = 0;
};

struct PayloadPiece {
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
  std::uint32_t page = 0;
  friend bool operator==(const PayloadPiece&, const PayloadPiece&) = default;
};

inline std::uint64_t payload_per_page(std::uint32_t usable) { return std::uint64_t{usable} - 4; }

Result<void> read_payload_into(Pager& pager, ByteSpan local, std::uint64_t total, std::uint32_t first_overflow,
                               const Limits& limits, ByteVec& out);
Result<ByteVec> read_payload(Pager& pager, ByteSpan local, std::uint64_t total, std::uint32_t first_overflow,
                             const Limits& limits);
Result<std::vector<std::uint32_t>> chain_pages(Pager& pager, std::uint64_t total, std::uint64_t local_len,
                                               std::uint32_t first_overflow);
Result<void> free_chain(Pager& pager, std::uint64_t total, std::uint64_t local_len, std::uint32_t first_overflow);
// The first page of a new chain holding the bytes; 0 for none.
Result<std::uint32_t> write_chain(Pager& pager, ByteSpan bytes);
Result<std::vector<PayloadPiece>> locate(Pager& pager, const PayloadLocation& location, std::uint64_t offset,
                                         std::uint64_t length);
Result<std::optional<std::uint32_t>> next_page(Pager& pager, std::uint32_t page);

}  // namespace qv::sqlite::overflow
