/*
 * Starts from the library's default index configuration and overrides it with the table's options,
 * later assignments winning over earlier ones.
 */
#include "search/index_configuration.h"

#include <limits>

namespace qv::search::merge {

retrieval::index::IndexConfig configuration(const Options& options) {
  retrieval::index::IndexConfig c = retrieval::index::IndexConfig::defaults();
  constexpr std::size_t kEvery = std::numeric_limits<std::size_t>::max();
  // A table without vectors still gets one dimension and, below, the smallest graph settings with
  // the exhaustive limit at its maximum.
  c.dims = options.dims == 0 ? 1 : static_cast<std::size_t>(options.dims);
  if (options.mode == options::Mode::Exact) c.hnsw.exhaustive_below = kEvery;
  if (options.dims == 0) {
    c.hnsw.m = 2;
    c.hnsw.ef_construction = 2;
    c.hnsw.exhaustive_below = kEvery;
  }
  c.hnsw.build_threads = options.threads ? static_cast<std::size_t>(*options.threads) : retrieval::hnsw::available_parallelism();
  // Explicit options come after the defaults above, so a given m also replaces the 2 set for a
  // table without vectors.
  if (options.m) c.hnsw.m = static_cast<std::size_t>(*options.m);
  if (options.ef_construction) c.hnsw.ef_construction = static_cast<std::size_t>(*options.ef_construction);
  if (options.ef_search) c.hnsw.ef_search = static_cast<std::size_t>(*options.ef_search);
  c.metric = options.metric == options::Metric::L2 ? retrieval::distance::Metric::L2 : retrieval::distance::Metric::Cosine;
  if (options.fusion == options::FusionChoice::Rrf) {
    c.fusion = retrieval::rank::Fusion::rrf(60.0f);
    c.adaptive_fusion = false;
  } else if (options.fusion == options::FusionChoice::Weighted && options.vector_weight) {
    // The weight is in thousandths: 350 becomes 0.35. Weighted fusion without a weight keeps the
    // default fusion and its adaptive setting.
    c.fusion = retrieval::rank::Fusion::minmax(static_cast<float>(*options.vector_weight) / 1000.0f);
    c.adaptive_fusion = false;
  }
  return c;
}

}  // namespace qv::search::merge
