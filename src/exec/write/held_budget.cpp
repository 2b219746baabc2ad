/*
 * Derives a byte limit from the pool; with 4096-byte pages the floor decides until pool.budget()
 * exceeds 1024.
 */
#include "exec/write/held_budget.h"

#include <algorithm>

#include "pool/pool.h"

namespace qv::exec::dml::held {

std::uint64_t budget(const pool::Database& database) {
  const pool::Pool& pool = database.pool();
  return std::max<std::uint64_t>(kFloorBytes, pool.budget() * pool.page_size() / 16);
}

}  // namespace qv::exec::dml::held
