#include "retrieval/hnsw/params.h"

#include <thread>

namespace qv::retrieval::hnsw {

std::size_t available_parallelism() {
  static const std::size_t n = [] {
    const unsigned h = std::thread::hardware_concurrency();
    return h == 0 ? std::size_t{1} : std::size_t{h};
  }();
  return n;
}

}  // namespace qv::retrieval::hnsw
