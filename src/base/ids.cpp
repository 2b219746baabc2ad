/*
 * Checks a stored page number: zero fails as kCorrupt, any other value passes.
 */
#include "base/ids.h"

namespace qv {

Result<PageId> PageId::from_persisted(std::uint32_t value) {
  if (value == 0) return fail(DbError::detailed(code::kCorrupt, "page number zero where a page was required"));
  return PageId(value);
}

}  // namespace qv
