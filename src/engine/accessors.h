#pragma once
// What a database state answers about its file: a tree's size in bytes, the
// main buffer pool's figures, and a warm-up that reads every leaf of every
// open tree into the pool (the trees' own figures are CatalogTrees'); and
// the defensive switch.

#include <cstdint>
#include <optional>

#include "base/result.h"
#include "pool/pool.h"

namespace qv::engine {

class DatabaseState;

// Its leaves times the page size, saturating; none for a tree not open or
// whose leaves cannot be counted (an uncounted tree is counted first).
std::optional<std::uint64_t> byte_size(DatabaseState& db, std::uint64_t tree_id);
pool::PoolStats pool_stats(const DatabaseState& db);
std::uint64_t dirty_pages(const DatabaseState& db);
std::uint64_t frames_resident(const DatabaseState& db);
// The first error of a walk.
Result<void> warm(DatabaseState& db);
// Shadow tables may not be written while on; a change empties the plan cache.
void set_defensive(DatabaseState& db, bool on);

}  // namespace qv::engine
