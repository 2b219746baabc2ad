// Segment deltas: arbitrary bytes are parsed with every count bounded, and a
// parsed delta applied to a small committed index either fails or leaves one
// vector per chunk and a graph and lexical index that searches can walk.
#include <cstdint>
#include <cstdlib>

#include "retrieval/persist/segment_delta.h"

namespace {

qv::retrieval::index::Index base_index() {
  qv::retrieval::index::IndexConfig c;
  c.dims = 4;
  c.hnsw.build_threads = 1;
  qv::retrieval::index::Index idx(c);
  std::vector<qv::retrieval::store::NewChunk> chunks(12);
  qv::retrieval::index::Vectors vectors;
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    chunks[i].source = "s";
    chunks[i].external_id = "d" + std::to_string(i / 2);
    chunks[i].content = i % 3 ? "alpha beta" : "gamma delta alpha";
    vectors.push_back({float(i), 1, float(i % 3), -1});
  }
  (void)idx.add(std::move(chunks), vectors);
  idx.commit();
  return idx;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const qv::retrieval::index::Index base = base_index();
  auto delta = qv::retrieval::persist::parse_segment_delta({data, size});
  if (!delta) return 0;
  auto applied = qv::retrieval::persist::apply_segment_delta(base, *delta);
  if (!applied) return 0;
  if (applied->vectors().count() != applied->store().chunk_count()) std::abort();
  auto all = applied->compile({});
  auto hits = applied->search_branches("alpha", std::vector<float>{1, 0, 0, 0}, all, 5, std::nullopt,
                                       qv::retrieval::index::Branches::Both);
  if (!hits || hits->hits.size() > 5) std::abort();
  return 0;
}
