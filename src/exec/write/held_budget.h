#pragma once
// How much an UPDATE or DELETE holds of the work it has decided but not yet
// written (the index entries of the rows it removed or changed, the keys it
// walks a tree with) before it writes that part: a share of the cache, as the
// undo and a load keep, never below a small floor, so that a statement over
// many rows holds a bounded amount whatever its size.

#include <cstddef>
#include <cstdint>

#include "pool/file.h"

namespace qv::exec::dml::held {

// The floor: a tiny cache does not cut the work into slivers.
inline constexpr std::uint64_t kFloorBytes = std::uint64_t{256} << 10;
// The keys a tree walk borrows at once.
inline constexpr std::size_t kWalkWindow = 4096;

// A sixteenth of the database's cache, and at least the floor: with keys held
// compactly, enough that a write-out's entries are dense in the leaves of a
// large index, each leaf taking many in one rebuild, while the undo (a
// quarter) and the write-out's own sorting (about as much again as the keys)
// leave most of the cache to its pages.
std::uint64_t budget(const pool::Database& database);

}  // namespace qv::exec::dml::held
