#pragma once
// What a tree's pages and out-of-line values are, for accounting and for
// giving them back when the tree is dropped. Neither walk changes anything.

#include <cstdint>
#include <vector>

#include "base/result.h"
#include "pool/extent.h"
#include "pool/pool.h"

namespace qv::tree::paged::occupancy {

struct Released {
  std::vector<std::uint64_t> tree_pages;
  std::vector<pool::ExtentRef> values;
};

Result<Released> released(pool::Pool& pool, std::uint64_t root);

}  // namespace qv::tree::paged::occupancy
