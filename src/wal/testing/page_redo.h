#pragma once
// A replay target for crash tests: pages live in a map, page images are
// installed stamped with their record's lsn, records without pages are
// counted, and row records are refused.

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <vector>

#include "base/bytes.h"
#include "wal/recover.h"

namespace qv::wal::testing {

class PageRedo final : public Redo {
 public:
  Result<std::optional<std::uint64_t>> page_lsn(std::uint64_t page) override;
  Result<void> redo(const Record& record, const std::vector<bool>& needs) override;

  // The page's bytes, stamped in their first eight bytes.
  std::map<std::uint64_t, ByteVec> pages;
  // Pages whose stamp cannot be read (CORRUPT) until an image is installed.
  std::set<std::uint64_t> damaged;
  std::uint64_t pageless = 0;  // records without pages handed over
};

// A page image of `size` bytes: eight stamp bytes, then `fill` repeated.
ByteVec page_of(std::uint8_t fill, std::size_t size = 64);

}  // namespace qv::wal::testing
