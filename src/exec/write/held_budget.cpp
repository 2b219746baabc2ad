#include "exec/write/held_budget.h"

#include <algorithm>
#include <vector>

#include "pool/pool.h"

namespace qv::exec::dml::held {

namespace {

// What the allocator adds to each block it hands out.
constexpr std::uint64_t kBlockOverhead = 16;

}  // namespace

std::uint64_t budget(const pool::Database& database) {
  const pool::Pool& pool = database.pool();
  return std::max<std::uint64_t>(kFloorBytes, pool.budget() * pool.page_size() / 32);
}

std::uint64_t bytes_of(std::span<const tree::OwnedDatum> key) {
  std::uint64_t bytes = sizeof(std::vector<tree::OwnedDatum>) + key.size() * sizeof(tree::OwnedDatum) + kBlockOverhead;
  for (const tree::OwnedDatum& d : key) {
    const tree::DatumKind kind = d.kind();
    if (kind == tree::DatumKind::Text || kind == tree::DatumKind::Blob)
      bytes += d.view().bytes().size() + kBlockOverhead;
  }
  return bytes;
}

}  // namespace qv::exec::dml::held
