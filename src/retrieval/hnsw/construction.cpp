#include <tbb/parallel_for.h>
#include <tbb/spin_rw_mutex.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <memory>
#include <mutex>

#include "retrieval/hnsw/graph.h"

namespace qv::retrieval::hnsw {

namespace {

using vectors::VectorSet;

double multiplier_for(std::size_t m) { return 1.0 / std::log(static_cast<double>(std::max<std::size_t>(m, 2))); }

std::size_t cap_of(const HnswParams& p, std::size_t layer) { return layer == 0 ? 2 * p.m : p.m; }

// The vector of node i without a copy where it lies in memory.
std::span<const float> vector_of(const VectorSet& v, std::uint32_t i, std::vector<float>& scratch) {
  return v.view(i, scratch);
}

struct ScoredOrder {
  bool operator()(const Scored& a, const Scored& b) const { return scored_before(a, b); }
};

bool holds(const AdjacencyList& list, std::uint32_t id) { return std::find(list.begin(), list.end(), id) != list.end(); }

// The candidates without the node being inserted (another worker may have
// linked it already; a node is never its own neighbour).
std::vector<Scored> without(std::vector<Scored> w, std::uint32_t id) {
  w.erase(std::remove_if(w.begin(), w.end(), [&](const Scored& s) { return s.node == id; }), w.end());
  return w;
}

AdjacencyList shrink(const VectorSet& v, std::uint32_t u, const AdjacencyList& list, std::size_t cap,
                     bool keep_pruned) {
  std::vector<float> scratch;
  const auto vu = vector_of(v, u, scratch);
  std::vector<Scored> scored;
  scored.reserve(list.size());
  for (std::uint32_t n : list) scored.push_back({v.distance_to(n, vu), n});
  std::sort(scored.begin(), scored.end(), ScoredOrder{});
  return select_neighbours(v, scored, cap, keep_pruned);
}

// Adjacency lists behind one reader-writer lock each, for a parallel build.
struct LockedList {
  tbb::spin_rw_mutex mutex;
  AdjacencyList ids;
};
using LockedLayers = std::vector<std::unique_ptr<LockedList[]>>;

struct SharedInsertion {
  const VectorSet& vectors;
  const HnswParams& params;
  LockedLayers& layers;
  std::size_t nodes;
  std::uint32_t entry;
  std::uint32_t top;
  bool recording;
  std::mutex& touched_mutex;
  std::vector<std::pair<std::uint8_t, std::uint32_t>>& touched;

  // A copy of the list, taken under its read lock.
  AdjacencyList read(std::size_t l, std::uint32_t node) const {
    if (l >= layers.size() || node >= nodes) return {};
    LockedList& cell = layers[l][node];
    tbb::spin_rw_mutex::scoped_lock lock(cell.mutex, false);
    return cell.ids;
  }

  void insert(std::uint32_t x, std::uint32_t level) const {
    std::vector<float> q = vectors.copy_of(x);
    auto dist = [&](std::uint32_t n) { return vectors.distance_to(n, q); };
    auto reader = [&](std::size_t l, std::uint32_t node) { return read(l, node); };
    auto prefetch = [&](std::uint32_t n) { vectors.prefetch(n); };
    std::uint32_t e = entry;
    for (std::size_t l = top; l > level; --l) e = greedy_with(l, e, dist, reader);
    std::vector<std::pair<std::uint8_t, std::uint32_t>> changed;
    for (std::size_t l = std::min(top, level) + 1; l-- > 0;) {
      const std::uint32_t ents[1] = {e};
      auto w = without(search_layer_with(nodes, ents, params.ef_construction, dist, reader, l, prefetch), x);
      const std::size_t cap = cap_of(params, l);
      const auto s = select_neighbours(vectors, w, cap, params.keep_pruned_connections);
      {
        LockedList& own = layers[l][x];
        tbb::spin_rw_mutex::scoped_lock lock(own.mutex, true);
        bool appended = false;
        for (std::uint32_t n : s) {
          if (!holds(own.ids, n)) {
            own.ids.push_back(n);
            appended = true;
          }
        }
        if (own.ids.size() > cap) own.ids = shrink(vectors, x, own.ids, cap, params.keep_pruned_connections);
        if (appended) changed.emplace_back(static_cast<std::uint8_t>(l), x);
      }
      for (std::uint32_t n : s) {
        LockedList& other = layers[l][n];
        tbb::spin_rw_mutex::scoped_lock lock(other.mutex, true);
        if (holds(other.ids, x)) continue;
        other.ids.push_back(x);
        if (other.ids.size() > cap) other.ids = shrink(vectors, n, other.ids, cap, params.keep_pruned_connections);
        changed.emplace_back(static_cast<std::uint8_t>(l), n);
      }
      if (!s.empty()) e = s[0];
    }
    if (recording && !changed.empty()) {
      std::lock_guard<std::mutex> guard(touched_mutex);
      touched.insert(touched.end(), changed.begin(), changed.end());
    }
  }
};

LockedLayers lock_lists(std::vector<Layer>& layers, std::size_t nodes) {
  LockedLayers out;
  for (Layer& layer : layers) {
    auto cells = std::make_unique<LockedList[]>(nodes);
    for (std::size_t i = 0; i < nodes && i < layer.size(); ++i) cells[i].ids = std::move(layer[i]);
    out.push_back(std::move(cells));
  }
  return out;
}

void unlock_lists(LockedLayers& locked, std::vector<Layer>& layers, std::size_t nodes) {
  for (std::size_t l = 0; l < locked.size(); ++l) {
    layers[l].assign(nodes, {});
    for (std::size_t i = 0; i < nodes; ++i) layers[l][i] = std::move(locked[l][i].ids);
  }
}

// Runs fn(node) for every node of `ids` on a pool of `threads` workers, or in
// order on this thread when no pool can be had. The workers take the ids in
// their order from one counter, so the graph grows outwards from the entry
// the way a single insertion order would grow it, not as separate regions.
template <class Fn>
void on_pool(std::size_t threads, const std::vector<std::uint32_t>& ids, const Fn& fn) {
  // More than the processors this process may run on buys nothing and makes
  // the pool warn on standard error.
  const std::size_t workers = std::min<std::size_t>(std::min<std::size_t>(threads, available_parallelism()), 1024);
  try {
    tbb::task_arena arena(static_cast<int>(workers));
    std::atomic<std::size_t> next{0};
    arena.execute([&] {
      tbb::parallel_for(std::size_t{0}, workers, [&](std::size_t) {
        for (std::size_t i; (i = next.fetch_add(1, std::memory_order_relaxed)) < ids.size();) fn(ids[i]);
      });
    });
  } catch (const std::exception&) {
    for (std::uint32_t id : ids) fn(id);
  }
}

}  // namespace

VisitedNodes& VisitedNodes::for_this_thread(std::size_t nodes) {
  thread_local VisitedNodes v;
  v.start(nodes);
  return v;
}

void VisitedNodes::start(std::size_t nodes) {
  if (tags_.size() < nodes) tags_.resize(nodes, 0);
  if (++epoch_ == 0) {
    std::fill(tags_.begin(), tags_.end(), 0);
    epoch_ = 1;
  }
}

std::vector<std::uint32_t> select_neighbours(const VectorSet& vectors, std::span<const Scored> candidates,
                                             std::size_t cap, bool keep_pruned) {
  std::vector<Scored> sorted(candidates.begin(), candidates.end());
  std::sort(sorted.begin(), sorted.end(), ScoredOrder{});
  std::vector<std::uint32_t> selected;
  std::vector<float> scratch;
  for (const Scored& c : sorted) {
    if (selected.size() >= cap) break;
    const auto vc = vector_of(vectors, c.node, scratch);
    bool keep = true;
    for (std::uint32_t s : selected) {
      if (!(vectors.distance_to(s, vc) > c.distance)) {
        keep = false;
        break;
      }
    }
    if (keep) selected.push_back(c.node);
  }
  if (keep_pruned) {
    for (const Scored& c : candidates) {
      if (selected.size() >= cap) break;
      if (!holds(selected, c.node)) selected.push_back(c.node);
    }
  }
  return selected;
}

Hnsw::Hnsw(HnswParams params)
    : params_(params), generator_(params.seed), layers_(1), level_multiplier_(multiplier_for(params.m)) {}

Hnsw Hnsw::from_stored(HnswParams params, std::vector<Layer> layers, std::vector<std::uint8_t> levels,
                       std::optional<std::uint32_t> entry) {
  Hnsw g(params);
  g.layers_ = std::move(layers);
  g.levels_ = std::move(levels);
  g.entry_ = entry;
  return g;
}

void Hnsw::grow_lists(std::size_t nodes) {
  for (Layer& layer : layers_) {
    if (layer.size() < nodes) layer.resize(nodes);
  }
}

void Hnsw::record(std::size_t layer, std::uint32_t node) {
  if (recording_) recording_->emplace(static_cast<std::uint8_t>(layer), node);
}

void Hnsw::insert(const VectorSet& vectors, std::uint32_t id) {
  const std::uint32_t level = generator_.draw_level(level_multiplier_);
  if (layers_.size() < level + 1) layers_.resize(level + 1);
  grow_lists(std::size_t{id} + 1);
  if (levels_.size() < std::size_t{id} + 1) levels_.resize(std::size_t{id} + 1, 0);
  levels_[id] = static_cast<std::uint8_t>(level);
  if (!entry_) {
    entry_ = id;
    return;
  }
  const std::vector<float> q = vectors.copy_of(id);
  auto dist = [&](std::uint32_t n) { return vectors.distance_to(n, q); };
  std::uint32_t e = *entry_;
  const std::uint32_t top = level_of(e);
  for (std::size_t l = top; l > level; --l) e = greedy(layers_, l, e, dist);
  for (std::size_t l = std::min(top, level) + 1; l-- > 0;) {
    const std::uint32_t ents[1] = {e};
    auto w = without(search_layer(layers_, l, ents, params_.ef_construction, dist,
                                  [&](std::uint32_t n) { vectors.prefetch(n); }),
                     id);
    const std::size_t cap = cap_of(params_, l);
    auto s = select_neighbours(vectors, w, cap, params_.keep_pruned_connections);
    layers_[l][id] = s;
    record(l, id);
    for (std::uint32_t n : s) {
      if (n >= layers_[l].size()) continue;
      AdjacencyList& list = layers_[l][n];
      if (holds(list, id)) continue;
      list.push_back(id);
      record(l, n);
      if (list.size() > cap) list = shrink(vectors, n, list, cap, params_.keep_pruned_connections);
    }
    if (!layers_[l][id].empty()) e = layers_[l][id][0];
  }
  if (level > top) entry_ = id;
}

void Hnsw::build(const VectorSet& vectors) {
  const std::size_t n = vectors.count();
  if (params_.build_threads < 2) {
    for (std::size_t i = 0; i < n; ++i) insert(vectors, static_cast<std::uint32_t>(i));
    return;
  }
  if (n == 0) return;
  std::vector<std::uint32_t> drawn(n);
  std::uint32_t top = 0;
  std::uint32_t entry = 0;
  for (std::size_t i = 0; i < n; ++i) {
    drawn[i] = generator_.draw_level(level_multiplier_);
    if (drawn[i] > top) {
      top = drawn[i];
      entry = static_cast<std::uint32_t>(i);
    }
  }
  layers_.assign(std::size_t{top} + 1, Layer(n));
  levels_.assign(n, 0);
  for (std::size_t i = 0; i < n; ++i) levels_[i] = static_cast<std::uint8_t>(drawn[i]);
  entry_ = entry;
  insert_in_parallel(vectors, drawn, entry, top, 0, n, false);
}

void Hnsw::insert_in_parallel(const VectorSet& vectors, const std::vector<std::uint32_t>& drawn, std::uint32_t entry,
                              std::uint32_t top, std::size_t first, std::size_t end, bool note_touched) {
  const std::size_t nodes = levels_.size();
  LockedLayers locked = lock_lists(layers_, nodes);
  std::mutex touched_mutex;
  std::vector<std::pair<std::uint8_t, std::uint32_t>> touched;
  SharedInsertion shared{vectors, params_, locked, nodes, entry, top, note_touched && recording_.has_value(),
                         touched_mutex, touched};
  std::vector<std::uint32_t> ids;
  ids.reserve(end - first);
  for (std::size_t i = first; i < end; ++i) {
    if (i != entry) ids.push_back(static_cast<std::uint32_t>(i));
  }
  on_pool(params_.build_threads, ids,
          [&](std::uint32_t id) { shared.insert(id, drawn[id - first]); });
  unlock_lists(locked, layers_, nodes);
  for (const auto& t : touched) recording_->insert(t);
}

void Hnsw::insert_batch(const VectorSet& vectors, std::uint32_t first, std::uint32_t end) {
  const std::size_t count = end > first ? end - first : 0;
  if (count < 256 || params_.build_threads < 2 || !entry_) {
    for (std::uint32_t id = first; id < end; ++id) insert(vectors, id);
    return;
  }
  std::vector<std::uint32_t> drawn(count);
  std::uint32_t batch_top = 0;
  std::uint32_t batch_entry = first;
  for (std::size_t i = 0; i < count; ++i) {
    drawn[i] = generator_.draw_level(level_multiplier_);
    if (drawn[i] > batch_top) {
      batch_top = drawn[i];
      batch_entry = static_cast<std::uint32_t>(first + i);
    }
  }
  if (layers_.size() < std::size_t{batch_top} + 1) layers_.resize(std::size_t{batch_top} + 1);
  grow_lists(end);
  if (levels_.size() < end) levels_.resize(end, 0);
  for (std::size_t i = 0; i < count; ++i) levels_[first + i] = static_cast<std::uint8_t>(drawn[i]);
  const std::uint32_t e0 = *entry_;
  const std::uint32_t top = level_of(e0);
  insert_in_parallel(vectors, drawn, e0, top, first, end, true);
  if (batch_top > top) entry_ = batch_entry;
}

std::uint64_t Hnsw::edge_count() const {
  std::uint64_t n = 0;
  for (const Layer& layer : layers_) {
    for (const AdjacencyList& list : layer) n += list.size();
  }
  return n;
}

void Hnsw::start_recording() {
  if (!recording_) recording_.emplace();
}

std::vector<TouchedList> Hnsw::drain_recording() {
  std::vector<TouchedList> out;
  if (!recording_) return out;
  for (const auto& [layer, node] : *recording_) {
    TouchedList t{layer, node, {}};
    if (layer < layers_.size() && node < layers_[layer].size()) t.neighbours = layers_[layer][node];
    out.push_back(std::move(t));
  }
  recording_->clear();
  return out;
}

void Hnsw::ensure_layers(std::size_t count) {
  while (layers_.size() < count) layers_.emplace_back(levels_.size());
}

void Hnsw::push_node_top(std::uint8_t level) {
  levels_.push_back(level);
  grow_lists(levels_.size());
}

void Hnsw::apply_touched(std::uint8_t layer, std::uint32_t node, std::vector<std::uint32_t> list) {
  ensure_layers(std::size_t{layer} + 1);
  Layer& l = layers_[layer];
  if (l.size() < std::size_t{node} + 1) l.resize(std::size_t{node} + 1);
  l[node] = std::move(list);
}

}  // namespace qv::retrieval::hnsw
