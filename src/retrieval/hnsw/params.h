#pragma once
// The settings of an HNSW graph.

#include <cstddef>
#include <cstdint>

namespace qv::retrieval::hnsw {

// The processor threads the operating system reports as available, asked
// once per process; 1 when it cannot tell.
std::size_t available_parallelism();

struct HnswParams {
  std::size_t m = 16;                // neighbour cap above layer 0; 2 * m on layer 0
  std::size_t ef_construction = 64;  // width of the layer search while inserting
  std::size_t ef_search = 64;        // width of the layer-0 search when a query gives none
  std::uint64_t seed = 0x5EED1234;   // seed of the level generator
  std::size_t exhaustive_below = 1000;
  std::size_t entry_points = 1;
  bool keep_pruned_connections = true;
  std::size_t build_threads = available_parallelism();

  static HnswParams defaults() { return HnswParams{}; }
  friend bool operator==(const HnswParams&, const HnswParams&) = default;
};

}  // namespace qv::retrieval::hnsw
