#pragma once
// How much an UPDATE or DELETE holds of the work it has decided but not yet
// written (the index entries of the rows it removed or changed, the keys it
// walks a tree with) before it writes that part: a share of the cache, as the
// undo and a load keep, never below a small floor, so that a statement over
// many rows holds a bounded amount whatever its size.

#include <cstddef>
#include <cstdint>
#include <span>

#include "pool/file.h"
#include "tree/datum.h"

namespace qv::exec::dml::held {

// The floor: a tiny cache does not cut the work into slivers.
inline constexpr std::uint64_t kFloorBytes = std::uint64_t{256} << 10;
// The keys a tree walk borrows at once.
inline constexpr std::size_t kWalkWindow = 4096;

// A thirty-second of the database's cache, and at least the floor.
std::uint64_t budget(const pool::Database& database);
// The bytes one held key takes in memory, its values' own bytes and the
// allocator's share with it.
std::uint64_t bytes_of(std::span<const tree::OwnedDatum> key);

}  // namespace qv::exec::dml::held
