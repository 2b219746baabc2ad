#include "retrieval/hnsw/params.h"

#include <tbb/info.h>

namespace qv::retrieval::hnsw {

// The processors this process may run on (its affinity mask and cgroup
// quota, which the machine's count ignores): a pool asked for more is cut
// down to these, with a warning on standard error.
std::size_t available_parallelism() {
  static const std::size_t n = [] {
    const int h = tbb::info::default_concurrency();
    return h <= 0 ? std::size_t{1} : static_cast<std::size_t>(h);
  }();
  return n;
}

}  // namespace qv::retrieval::hnsw
