#pragma once
// Page accounting: every page of the database file has exactly one owner,
// the meta record (pages 0 and 1), the free map's chain, or one tree
// (interior, leaf and out-of-line value pages; a shared extent page may hold
// the values of several trees). A page claimed twice, a claimed page the
// free map calls free, and allocated pages nothing owns (leaked) are faults.

#include <cstdint>
#include <string>

#include "base/result.h"
#include "engine/state.h"

namespace qv::engine::maintenance {

// Where the pages of the file went; outside a fault
// meta + free_map + occupied + reserved + free = page_count.
struct PageCensus {
  std::uint64_t page_count = 0;
  std::uint64_t meta = 0;      // pages 0 and 1
  std::uint64_t free_map = 0;  // the free map's chain
  std::uint64_t occupied = 0;  // pages of trees and shared extent pages
  std::uint64_t reserved = 0;  // pages under the lock bytes, never used for data
  std::uint64_t free = 0;      // free, or given back by a transaction and held until it has ended
};

// The census of the main file, or the first fault found (CORRUPT): "page <n>
// is used by <owner> and also by <owner>", "page <n> is used by <owner> but
// the free map says it is free", or up to 100 lines "Page <n>: never used"
// and "and <k> more pages never used".
Result<PageCensus> account_pages(DatabaseState& db);

// The name a report gives a tree: "table <name>", "index <name>", else
// "the tree rooted at page <root>".
std::string tree_description(DatabaseState& db, std::uint64_t tree_id, std::uint64_t root);

// Code 11 with the text as message and detail.
DbError corrupt_error(std::string text);

}  // namespace qv::engine::maintenance
