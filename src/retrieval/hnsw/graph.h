#pragma once
// The hierarchical navigable small-world graph over an index's vectors:
// node i is vector (and chunk) i. Levels come from a seeded generator; the
// parallel build fixes the entry point first and links nodes concurrently
// under one reader-writer lock per adjacency list; a recording notes the
// adjacency lists a batch of changes touched. Layer 0, which every node has
// and every search walks longest, keeps its lists in one flat array.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <utility>
#include <vector>

#include "retrieval/filter/filter.h"
#include "retrieval/hnsw/flat_lists.h"
#include "retrieval/hnsw/level_generator.h"
#include "retrieval/hnsw/params.h"
#include "retrieval/quantize/quantized_set.h"
#include "retrieval/store/store.h"
#include "retrieval/vectors/vector_hit.h"
#include "retrieval/vectors/vector_set.h"

namespace qv::retrieval::hnsw {

class RankedLists;

using AdjacencyList = std::vector<std::uint32_t>;
using Layer = std::vector<AdjacencyList>;

// One recorded adjacency list: the node's list on that layer.
struct TouchedList {
  std::uint8_t layer = 0;
  std::uint32_t node = 0;
  std::vector<std::uint32_t> neighbours;
  friend bool operator==(const TouchedList&, const TouchedList&) = default;
};

// A (distance, node) pair of a layer search.
struct Scored {
  float distance = 0;
  std::uint32_t node = 0;
  friend bool operator==(const Scored&, const Scored&) = default;
};

class Hnsw {
 public:
  explicit Hnsw(HnswParams params);
  // A graph read back from its stored members (recording off).
  static Hnsw from_stored(HnswParams params, std::vector<Layer> layers, std::vector<std::uint8_t> levels,
                          std::optional<std::uint32_t> entry);
  // The same with layer 0's lists read straight into flat lists: `layers`
  // holds the layers above it from layers[1] on (layers[0] is not read), and
  // an empty `layers` stands for a graph without even layer 0.
  static Hnsw from_stored(HnswParams params, FlatLists base, std::vector<Layer> layers,
                          std::vector<std::uint8_t> levels, std::optional<std::uint32_t> entry);

  // Links every vector of the set into this new graph.
  void build(const vectors::VectorSet& vectors);
  void insert(const vectors::VectorSet& vectors, std::uint32_t id);
  void insert_batch(const vectors::VectorSet& vectors, std::uint32_t first, std::uint32_t end);

  std::uint64_t edge_count() const;
  std::size_t node_count() const { return levels_.size(); }
  std::size_t layer_count() const { return layers_.size(); }
  void set_ef_search(std::size_t n) { params_.ef_search = n == 0 ? 1 : n; }
  void set_entry_points(std::size_t n) { params_.entry_points = n == 0 ? 1 : n; }

  void start_recording();
  bool is_recording() const { return recording_.has_value(); }
  // The touched lists in ascending (layer, node) order with their current
  // content; recording stays on with nothing recorded.
  std::vector<TouchedList> drain_recording();
  void ensure_layers(std::size_t count);
  void push_node_top(std::uint8_t level);
  void apply_touched(std::uint8_t layer, std::uint32_t node, std::vector<std::uint32_t> list);
  void set_entry(std::optional<std::uint32_t> entry) { entry_ = entry; }

  // The k nearest admitted chunks (exhaustive scan where that is better).
  // With a bound, the walk may stop before reaching chunks farther than it:
  // for a caller that holds k hits at least that near from elsewhere.
  std::vector<vectors::VectorHit> search(const vectors::VectorSet& vectors, const store::Store& store,
                                         const filter::CompiledFilter& filter, std::span<const float> query,
                                         std::size_t k, std::optional<std::size_t> ef,
                                         std::optional<float> bound = std::nullopt) const;
  // The same procedure over quantised distances (n candidates, quantised scans).
  std::vector<vectors::VectorHit> search_quantized(const quantize::QuantizedSet& quantized, const store::Store& store,
                                                   const filter::CompiledFilter& filter,
                                                   std::span<const float> query, std::size_t n,
                                                   std::optional<std::size_t> ef) const;
  std::vector<std::uint32_t> stratified_seeds(std::size_t count) const;

  const HnswParams& params() const { return params_; }
  // Every layer's lists as separate lists (a copy).
  std::vector<Layer> copy_layers() const;
  // Node's list on the layer; empty past the layer's lists.
  std::span<const std::uint32_t> list(std::size_t layer, std::uint32_t node) const {
    if (layer == 0) return node < base_.size() ? base_[node] : std::span<const std::uint32_t>{};
    if (layer >= layers_.size() || node >= layers_[layer].size()) return {};
    return layers_[layer][node];
  }
  // How many nodes have a list on the layer.
  std::size_t list_count(std::size_t layer) const {
    if (layer >= layers_.size()) return 0;
    return layer == 0 ? base_.size() : layers_[layer].size();
  }
  void prefetch_list(std::size_t layer, std::uint32_t node) const {
    if (layer == 0) base_.prefetch(node);
  }
  const std::vector<std::uint8_t>& levels() const { return levels_; }
  std::optional<std::uint32_t> entry() const { return entry_; }
  double level_multiplier() const { return level_multiplier_; }

 private:
  std::uint32_t level_of(std::uint32_t node) const { return node < levels_.size() ? levels_[node] : 0; }
  // Gives every layer lists up to and including `node`.
  void grow_lists(std::size_t nodes);
  void set_list(std::size_t layer, std::uint32_t node, std::span<const std::uint32_t> ids);
  // Inserts node id; with `ranked` (one per layer, kept across a run of
  // insertions) full lists are cut back by judging only their changed tails.
  void link(const vectors::VectorSet& vectors, std::uint32_t id, std::vector<RankedLists>* ranked);
  // Adds `id` (at `distance` from node) to node's list on the layer unless it
  // holds it, shrinking the list to the cap; whether it was added.
  bool link_back(const vectors::VectorSet& vectors, std::size_t layer, std::uint32_t node, std::uint32_t id,
                 float distance, RankedLists* ranked);
  void record(std::size_t layer, std::uint32_t node);
  // Links nodes first..end-1 (all but `entry`, levels drawn[i - first]) on a
  // pool of build_threads workers, each list behind its own lock.
  void insert_in_parallel(const vectors::VectorSet& vectors, const std::vector<std::uint32_t>& drawn,
                          std::uint32_t entry, std::uint32_t top, std::size_t first, std::size_t end,
                          bool note_touched);

  std::optional<std::set<std::pair<std::uint8_t, std::uint32_t>>> recording_;
  HnswParams params_;
  LevelGenerator generator_;
  // layers_[l] holds the lists of layer l >= 1; layer 0's are in base_, and
  // layers_[0] stays empty (it stands for the layer's being there).
  std::vector<Layer> layers_;
  FlatLists base_;
  std::vector<std::uint8_t> levels_;
  std::optional<std::uint32_t> entry_;
  double level_multiplier_;
};

// Whether a search scans exhaustively instead of walking the graph: when the
// filter admits at most exhaustive_below chunks, or fewer than
// sqrt(chunks * 2m * ef).
bool scans_exhaustively(const HnswParams& params, std::size_t chunks, std::uint64_t admitted, std::size_t ef);

// The neighbour heuristic: candidates in hit order are kept while every
// already selected neighbour lies farther from them than they lie from the
// new node; with keep_pruned the rest fill up to the cap in the given order.
std::vector<std::uint32_t> select_neighbours(const vectors::VectorSet& vectors, std::span<const Scored> candidates,
                                             std::size_t cap, bool keep_pruned);

// The greedy step on layer l from node e with distance dist(node); the layer
// search of width ef from entry ids (results in hit order) is in layer_search.h.
template <class Dist>
std::uint32_t greedy(const std::vector<Layer>& layers, std::size_t l, std::uint32_t e, const Dist& dist);

// hnsw::greedy_quantized and hnsw::search_layer_quantized.
std::uint32_t greedy_quantized(const std::vector<Layer>& layers, const quantize::QuantizedSet& quantized,
                               std::span<const float> query, std::uint32_t start, std::size_t layer);
std::vector<Scored> search_layer_quantized(const std::vector<Layer>& layers, const quantize::QuantizedSet& quantized,
                                           std::span<const float> query, std::span<const std::uint32_t> entries,
                                           std::size_t layer, std::size_t ef);

}  // namespace qv::retrieval::hnsw

#include "retrieval/hnsw/layer_search.h"
