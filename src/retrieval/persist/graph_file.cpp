/*
 * Writes the search graph as counts, an entry point, node levels and neighbour lists, and rebuilds
 * it from the same sequence. The fields carry no tags, so writer and reader must keep exactly the
 * same order and widths.
 */
#include "retrieval/error.h"
#include "retrieval/persist/files.h"
#include "retrieval/persist/header.h"

namespace qv::retrieval::persist {

namespace {
// Stands in the file for a graph without an entry point, so no real entry may have this id.
constexpr std::uint32_t kNoEntry = 0xFFFFFFFF;
}  // namespace

Result<void> write_graph(Vfs& vfs, const DbPath& path, const index::Index& index) {
  QV_TRY(FileWriter out, create_file(vfs, path));
  QV_TRY_VOID(write_header(out, SectionKind::Graph));
  if (!index.graph()) return fail(error("commit the index before saving it"));
  const hnsw::Hnsw& g = *index.graph();
  QV_TRY_VOID(out.u32(static_cast<std::uint32_t>(g.layer_count())));
  QV_TRY_VOID(out.u32(static_cast<std::uint32_t>(g.node_count())));
  QV_TRY_VOID(out.u32(g.entry().value_or(kNoEntry)));
  // Written without a count of its own: the reader takes as many bytes as the node count above, so
  // there must be one level byte per node.
  QV_TRY_VOID(out.write(g.levels()));
  for (std::size_t l = 0; l < g.layer_count(); ++l) {
    const std::size_t lists = g.list_count(l);
    // Each layer stores its own number of lists, so layers may differ in length. A list's position
    // is its node number.
    QV_TRY_VOID(out.u32(static_cast<std::uint32_t>(lists)));
    for (std::size_t node = 0; node < lists; ++node) {
      const auto list = g.list(l, static_cast<std::uint32_t>(node));
      QV_TRY_VOID(out.u32(static_cast<std::uint32_t>(list.size())));
      for (std::uint32_t id : list) QV_TRY_VOID(out.u32(id));
    }
  }
  return finish_file(out, path);
}

Result<hnsw::Hnsw> read_graph_body(FileReader& in, const hnsw::HnswParams& params) {
  QV_TRY(std::uint32_t layer_count, in.u32());
  QV_TRY(std::uint32_t nodes, in.u32());
  QV_TRY(std::uint32_t entry, in.u32());
  QV_TRY(auto levels, in.byte_run(nodes));
  std::vector<hnsw::Layer> layers;
  for (std::uint32_t l = 0; l < layer_count; ++l) {
    QV_TRY(std::uint32_t lists, in.u32());
    hnsw::Layer layer;
    for (std::uint32_t i = 0; i < lists; ++i) {
      QV_TRY(auto list, in.u32_list_of_u32_count());
      layer.push_back(std::move(list));
    }
    layers.push_back(std::move(layer));
  }
  std::optional<std::uint32_t> e;
  if (entry != kNoEntry) e = entry;
  return hnsw::Hnsw::from_stored(params, std::move(layers), std::move(levels), e);
}

}  // namespace qv::retrieval::persist
