/*
 * Links the nodes of a layered neighbour graph, one by one on the calling thread or many at once
 * in a TBB arena. An insertion walks greedily from the entry node down to the new node's level,
 * then on each layer from there to 0 searches for candidates, selects neighbours, stores them as
 * the node's list and links the node back into theirs, cutting lists that overflow. The parallel
 * path moves the upper lists into individually locked cells and puts them back at the end, so the
 * graph's own upper lists are hollow meanwhile. Layer 0 lives in the flat array base_, and
 * layers_[0] is only an empty placeholder that keeps the layer numbers aligned. While recording is
 * on, changed lists are noted for drain_recording, and apply_touched writes such lists into a
 * graph.
 */
#include <tbb/parallel_for.h>
#include <tbb/spin_rw_mutex.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <memory>
#include <mutex>

#include "retrieval/hnsw/graph.h"
#include "retrieval/hnsw/ranked_lists.h"

namespace qv::retrieval::hnsw {

namespace {

using vectors::VectorSet;

// An m below 2 counts as 2, since ln 1 is 0 and would make this a division by zero. For m = 16 the
// result is 1 / 2.77, about 0.36.
double multiplier_for(std::size_t m) { return 1.0 / std::log(static_cast<double>(std::max<std::size_t>(m, 2))); }

// Layer 0 has twice the room of the others: with m = 16 a list holds up to 32 ids there and 16
// above.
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

// Ranks the list by distance from u and lets the neighbour heuristic pick at most cap of it. All
// distances are computed afresh, which is the cost that the kept rankings spare the insertion
// paths.
AdjacencyList shrink(const VectorSet& v, std::uint32_t u, const AdjacencyList& list, std::size_t cap,
                     bool keep_pruned) {
  std::vector<float> scratch;
  const auto vu = vector_of(v, u, scratch);
  // The neighbours' vectors lie apart in memory: all are set on their way
  // before the first distance waits on one.
  for (std::uint32_t n : list) v.prefetch(n);
  std::vector<Scored> scored;
  scored.reserve(list.size());
  for (std::uint32_t n : list) scored.push_back({v.distance_to(n, vu), n});
  std::sort(scored.begin(), scored.end(), ScoredOrder{});
  return select_neighbours(v, scored, cap, keep_pruned);
}

// What the neighbour heuristic kept (in hit order) and, with keep_pruned,
// the rejected candidates that filled the list up after them (in the order
// the candidates were given).
struct Selection {
  std::vector<Scored> chosen;
  std::vector<Scored> refill;
};

// Goes through the candidates from nearest to farthest and keeps one only if it is nearer to the
// query than to each neighbour already chosen. This spreads the links over different directions
// instead of spending them on one cluster. The nearest candidate meets no rival, so with a cap
// above 0 it is always chosen[0], which the insertions rely on for their next entry point.
Selection select_scored(const VectorSet& vectors, std::span<const Scored> candidates, std::size_t cap,
                        bool keep_pruned) {
  std::vector<Scored> sorted(candidates.begin(), candidates.end());
  // A shrink and a layer search hand their candidates over sorted already.
  if (!std::is_sorted(sorted.begin(), sorted.end(), ScoredOrder{})) std::sort(sorted.begin(), sorted.end(), ScoredOrder{});
  Selection out;
  out.chosen.reserve(cap);
  std::vector<float> scratch;
  for (const Scored& c : sorted) {
    if (out.chosen.size() >= cap) break;
    const auto vc = vector_of(vectors, c.node, scratch);
    bool keep = true;
    for (const Scored& s : out.chosen) {
      // For a candidate at 0.5 from the query, a chosen neighbour 0.3 away from it rejects it, and
      // so does one exactly 0.5 away. The negated comparison also rejects when a distance is not a
      // number.
      if (!(vectors.distance_to(s.node, vc) > c.distance)) {
        keep = false;
        break;
      }
    }
    if (keep) out.chosen.push_back(c);
  }
  if (keep_pruned) {
    // With cap 16 and 10 chosen, up to 6 rejected candidates come back. Comparing node ids keeps a
    // candidate that is given twice from entering twice.
    std::size_t room = cap > out.chosen.size() ? cap - out.chosen.size() : 0;
    for (const Scored& c : candidates) {
      if (room == 0) break;
      const bool taken = std::any_of(out.chosen.begin(), out.chosen.end(), [&](const Scored& s) { return s.node == c.node; }) ||
                         std::any_of(out.refill.begin(), out.refill.end(), [&](const Scored& s) { return s.node == c.node; });
      if (!taken) {
        out.refill.push_back(c);
        --room;
      }
    }
  }
  return out;
}

// Adjacency lists behind one reader-writer lock each, for a parallel build.
// A list of layer 0 stays in the graph's flat array, which nothing writes
// meanwhile, until a worker first changes it.
struct LockedList {
  tbb::spin_rw_mutex mutex;
  bool own = false;  // ids holds the list
  AdjacencyList ids;
  RankedList ranked;
};
using LockedLayers = std::vector<std::unique_ptr<LockedList[]>>;

// What the workers of one parallel insertion share. The references must outlive the run, and entry
// and top stay fixed during it, so all workers start their descent from the same node.
struct SharedInsertion {
  const VectorSet& vectors;
  const HnswParams& params;
  LockedLayers& layers;
  const FlatLists& base;
  std::size_t nodes;
  std::uint32_t entry;
  std::uint32_t top;
  bool recording;
  std::mutex& touched_mutex;
  std::vector<std::pair<std::uint8_t, std::uint32_t>>& touched;

  // A copy of the list, taken under its read lock.
  AdjacencyList read(std::size_t l, std::uint32_t node) const {
    // A layer or node outside the cells reads as an empty list, so a search simply finds no way on
    // from there.
    if (l >= layers.size() || node >= nodes) return {};
    LockedList& cell = layers[l][node];
    tbb::spin_rw_mutex::scoped_lock lock(cell.mutex, false);
    if (cell.own) return cell.ids;
    const auto flat = base[node];
    return AdjacencyList(flat.begin(), flat.end());
  }

  // The list to change, under its write lock.
  AdjacencyList& writable(LockedList& cell, std::uint32_t node) const {
    // The first change copies the flat list into the cell, and from then on read() takes the
    // cell's version. The caller must hold the write lock, as both own and ids change here.
    if (!cell.own) {
      const auto flat = base[node];
      cell.ids.assign(flat.begin(), flat.end());
      cell.own = true;
    }
    return cell.ids;
  }

  // Appends x (at n.distance from n) to n's list, under its write lock, and
  // cuts the list back to the cap; the ranking beside it is kept up, or made
  // from the list when it first overflows.
  void link_into(LockedList& cell, AdjacencyList& list, const Scored& n, std::uint32_t x, std::size_t cap) const {
    RankedList& r = cell.ranked;
    list.push_back(x);
    if (list.size() <= cap) {
      if (r.valid) ranking::add(r.head, r.entries.data(), {n.distance, x});
      return;
    }
    // With cap 32, the 33rd id lands here: the ranking is made from the first 32 ids, x is added
    // to it, and the cut returns the list to 32. The ranking stays valid, so the next overflow
    // only has to add one entry.
    if (list.size() == cap + 1) {
      if (!r.valid) {
        r.entries.resize(cap + 1);
        ranking::assign_scored(r.head, r.entries.data(), vectors, n.node, std::span(list).first(cap));
        r.valid = true;
      }
      ranking::add(r.head, r.entries.data(), {n.distance, x});
      list = ranking::cut(r.head, r.entries.data(), cap, vectors, params.keep_pruned_connections);
      return;
    }
    // A list that was already past the cap does not fit the cap + 1 ranking entries, so it is
    // ranked from scratch and the ranking is dropped until it can be rebuilt.
    list = shrink(vectors, n.node, list, cap, params.keep_pruned_connections);
    r.valid = false;
  }

  // Links x into the shared cells while other workers do the same. At most one cell lock is held
  // at any moment: the searches copy lists under short read locks, x's own cell is released before
  // the neighbours are visited, and each neighbour is locked by itself. Holding two at once could
  // deadlock two workers that link to each other.
  void insert(std::uint32_t x, std::uint32_t level) const {
    std::vector<float> q = vectors.copy_of(x);
    auto dist = [&](std::uint32_t n) { return vectors.distance_to(n, q); };
    auto reader = [&](std::size_t l, std::uint32_t node) { return read(l, node); };
    auto prefetch = [&](std::uint32_t n) { vectors.prefetch(n); };
    std::uint32_t e = entry;
    for (std::size_t l = top; l > level; --l) e = greedy_with(l, e, dist, reader);
    std::vector<std::pair<std::uint8_t, std::uint32_t>> changed;
    // Starts at the lower of the two levels. With top 2 and level 1, layer 2 is only walked
    // greedily while layers 1 and 0 are searched and linked. The test l-- > 0 lets the unsigned
    // counter include layer 0 and then stop.
    for (std::size_t l = std::min(top, level) + 1; l-- > 0;) {
      const std::uint32_t ents[1] = {e};
      auto w = without(search_layer_with(nodes, ents, params.ef_construction, dist, reader, l, prefetch), x);
      const std::size_t cap = cap_of(params, l);
      const Selection s = select_scored(vectors, w, cap, params.keep_pruned_connections);
      {
        LockedList& cell = layers[l][x];
        tbb::spin_rw_mutex::scoped_lock lock(cell.mutex, true);
        AdjacencyList& own = writable(cell, x);
        const bool was_empty = own.empty();
        bool appended = false;
        // The selection is merged into the list rather than replacing it, because other workers
        // may have linked themselves to x since its search began. Overwriting would lose their
        // links.
        for (const std::vector<Scored>* part : {&s.chosen, &s.refill}) {
          for (const Scored& n : *part) {
            if (!holds(own, n.node)) {
              own.push_back(n.node);
              appended = true;
            }
          }
        }
        if (own.size() > cap) own = shrink(vectors, x, own, cap, params.keep_pruned_connections);
        // A list that was empty is the selection itself, its verdicts known.
        cell.ranked.valid = was_empty && own.size() <= cap;
        if (cell.ranked.valid) {
          cell.ranked.entries.resize(cap + 1);
          ranking::assign_judged(cell.ranked.head, cell.ranked.entries.data(), s.chosen, s.refill);
        }
        if (appended) changed.emplace_back(static_cast<std::uint8_t>(l), x);
      }
      for (const std::vector<Scored>* part : {&s.chosen, &s.refill}) {
        for (const Scored& n : *part) {
          LockedList& cell = layers[l][n.node];
          tbb::spin_rw_mutex::scoped_lock lock(cell.mutex, true);
          AdjacencyList& other = writable(cell, n.node);
          // The neighbour may have chosen x in its own insertion already, and a second entry would
          // take up room in its list.
          if (holds(other, x)) continue;
          link_into(cell, other, n, x, cap);
          changed.emplace_back(static_cast<std::uint8_t>(l), n.node);
        }
      }
      // The nearest node found is the starting point one layer down. If the search found nothing
      // but x itself, e stays as it was.
      if (!s.chosen.empty()) e = s.chosen[0].node;
      else if (!s.refill.empty()) e = s.refill[0].node;
    }
    // Changes are gathered locally and handed over once per insertion, after all cell locks are
    // released, so workers seldom meet at this mutex.
    if (recording && !changed.empty()) {
      std::lock_guard<std::mutex> guard(touched_mutex);
      touched.insert(touched.end(), changed.begin(), changed.end());
    }
  }
};

// The lists above layer 0 move into the cells; layer 0's stay in `base`
// (which holds a list for every node).
LockedLayers lock_lists(std::vector<Layer>& layers, std::size_t nodes) {
  // Each layer gets a cell for every node, even where its stored layer is shorter, so workers can
  // index by node without growing anything. In layer 0 own stays false, which sends readers to
  // base.
  LockedLayers out;
  for (std::size_t l = 0; l < layers.size(); ++l) {
    auto cells = std::make_unique<LockedList[]>(nodes);
    for (std::size_t i = 0; l > 0 && i < nodes; ++i) {
      cells[i].own = true;
      if (i < layers[l].size()) cells[i].ids = std::move(layers[l][i]);
    }
    out.push_back(std::move(cells));
  }
  return out;
}

// Runs after the workers have finished, since it takes no locks. In layer 0 only the lists that a
// worker took over are written back; the others never left base.
void unlock_lists(LockedLayers& locked, std::vector<Layer>& layers, FlatLists& base, std::size_t nodes) {
  for (std::size_t l = 0; l < locked.size(); ++l) {
    if (l == 0) {
      for (std::size_t i = 0; i < nodes; ++i) {
        if (locked[0][i].own) base.assign(i, locked[0][i].ids);
      }
      continue;
    }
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
        // The atomic increment gives each index to one worker only. Relaxed order is enough
        // because the ids themselves do not change during the run, and the lists are guarded by
        // their own locks.
        for (std::size_t i; (i = next.fetch_add(1, std::memory_order_relaxed)) < ids.size();) fn(ids[i]);
      });
    });
  } catch (const std::exception&) {
    for (std::uint32_t id : ids) fn(id);
  }
}

}  // namespace

// One set per thread is reused by successive searches, which saves allocating it each time. A
// further call on the same thread starts a new round, so two searches on one thread must not
// overlap.
VisitedNodes& VisitedNodes::for_this_thread(std::size_t nodes) {
  thread_local VisitedNodes v;
  v.start(nodes);
  return v;
}

void VisitedNodes::start(std::size_t nodes) {
  if (tags_.size() < nodes) tags_.resize(nodes, 0);
  // Raising the epoch makes all earlier tags stale without touching them. When the counter wraps
  // to 0, old tags could match a coming epoch, so they are wiped; counting resumes at 1 because 0
  // is the tag of nodes not yet seen.
  if (++epoch_ == 0) {
    std::fill(tags_.begin(), tags_.end(), 0);
    epoch_ = 1;
  }
}

std::vector<std::uint32_t> select_neighbours(const VectorSet& vectors, std::span<const Scored> candidates,
                                             std::size_t cap, bool keep_pruned) {
  const Selection s = select_scored(vectors, candidates, cap, keep_pruned);
  std::vector<std::uint32_t> selected;
  selected.reserve(s.chosen.size() + s.refill.size());
  for (const Scored& c : s.chosen) selected.push_back(c.node);
  for (const Scored& c : s.refill) selected.push_back(c.node);
  return selected;
}

Hnsw::Hnsw(HnswParams params)
    : params_(params),
      generator_(params.seed),
      layers_(1),
      base_(cap_of(params, 0)),
      level_multiplier_(multiplier_for(params.m)) {}

// Layer 0 is copied into the flat array and its slot emptied, so that its lists exist in one place
// only. The other layers are taken over as they are.
Hnsw Hnsw::from_stored(HnswParams params, std::vector<Layer> layers, std::vector<std::uint8_t> levels,
                       std::optional<std::uint32_t> entry) {
  Hnsw g(params);
  if (!layers.empty()) {
    g.base_.resize(layers[0].size());
    for (std::size_t i = 0; i < layers[0].size(); ++i) g.base_.assign(i, layers[0][i]);
    layers[0] = Layer{};
  }
  g.layers_ = std::move(layers);
  g.levels_ = std::move(levels);
  g.entry_ = entry;
  return g;
}

Hnsw Hnsw::from_stored(HnswParams params, FlatLists base, std::vector<Layer> layers, std::vector<std::uint8_t> levels,
                       std::optional<std::uint32_t> entry) {
  Hnsw g(params);
  // With no layers at all, the given base is ignored and the graph keeps its empty one.
  if (!layers.empty()) {
    layers[0] = Layer{};
    g.base_ = std::move(base);
  }
  g.layers_ = std::move(layers);
  g.levels_ = std::move(levels);
  g.entry_ = entry;
  return g;
}

std::vector<Layer> Hnsw::copy_layers() const {
  std::vector<Layer> out(layers_.size());
  for (std::size_t l = 0; l < layers_.size(); ++l) {
    out[l].resize(list_count(l));
    for (std::size_t i = 0; i < out[l].size(); ++i) {
      const auto ids = list(l, static_cast<std::uint32_t>(i));
      out[l][i].assign(ids.begin(), ids.end());
    }
  }
  return out;
}

// Gives every layer a list for each node below `nodes`. It only ever grows, and new lists are
// empty.
void Hnsw::grow_lists(std::size_t nodes) {
  for (std::size_t l = 1; l < layers_.size(); ++l) {
    if (layers_[l].size() < nodes) layers_[l].resize(nodes);
  }
  if (!layers_.empty() && base_.size() < nodes) base_.resize(nodes);
}

void Hnsw::set_list(std::size_t layer, std::uint32_t node, std::span<const std::uint32_t> ids) {
  if (layer == 0) {
    base_.assign(node, ids);
    return;
  }
  Layer& lists = layers_[layer];
  if (lists.size() <= node) lists.resize(std::size_t{node} + 1);
  lists[node].assign(ids.begin(), ids.end());
}

// Adds id to node's list and cuts the list if that overflows it. Returns false when id was there
// already, so that the caller records real changes only. With rankings given, a list of exactly
// cap ids is cut through its ranking; without them, or for a list past the cap, it is ranked anew.
bool Hnsw::link_back(const VectorSet& vectors, std::size_t layer, std::uint32_t node, std::uint32_t id,
                     float distance, RankedLists* ranked) {
  const auto current = list(layer, node);
  if (std::find(current.begin(), current.end(), id) != current.end()) return false;
  const std::size_t cap = cap_of(params_, layer);
  if (current.size() < cap) {
    if (ranked && ranked->has(node)) ranked->add(node, {distance, id});
    if (layer == 0) {
      base_.push_back(node, id);
    } else {
      layers_[layer][node].push_back(id);
    }
    return true;
  }
  if (ranked && current.size() == cap) {
    // The distance of id to node is the one the layer search found from id
    // to node: the metrics are symmetric, term for term.
    if (!ranked->has(node)) ranked->assign_scored(vectors, node, current);
    ranked->add(node, {distance, id});
    set_list(layer, node, ranked->cut(vectors, node, params_.keep_pruned_connections));
    return true;
  }
  // A copy, because current views the very storage that set_list overwrites.
  AdjacencyList grown(current.begin(), current.end());
  grown.push_back(id);
  set_list(layer, node, shrink(vectors, node, grown, cap, params_.keep_pruned_connections));
  return true;
}

void Hnsw::record(std::size_t layer, std::uint32_t node) {
  if (recording_) recording_->emplace(static_cast<std::uint8_t>(layer), node);
}

void Hnsw::insert(const VectorSet& vectors, std::uint32_t id) { link(vectors, id, nullptr); }

// Inserts one node on the calling thread. Lists and levels are grown before any linking, so the
// node has a list on every layer. `ranked` may be null; if given, it must belong to this graph and
// be carried from one call to the next, as it mirrors the lists.
void Hnsw::link(const VectorSet& vectors, std::uint32_t id, std::vector<RankedLists>* ranked) {
  const std::uint32_t level = generator_.draw_level(level_multiplier_);
  if (layers_.size() < level + 1) layers_.resize(level + 1);
  while (ranked && ranked->size() < layers_.size()) ranked->emplace_back(cap_of(params_, ranked->size()), 0);
  grow_lists(std::size_t{id} + 1);
  if (levels_.size() < std::size_t{id} + 1) levels_.resize(std::size_t{id} + 1, 0);
  levels_[id] = static_cast<std::uint8_t>(level);
  // The first node has nobody to link to and just becomes the entry.
  if (!entry_) {
    entry_ = id;
    return;
  }
  const std::vector<float> q = vectors.copy_of(id);
  auto dist = [&](std::uint32_t n) { return vectors.distance_to(n, q); };
  std::uint32_t e = *entry_;
  const std::uint32_t top = level_of(e);
  for (std::size_t l = top; l > level; --l) e = greedy(*this, l, e, dist);
  for (std::size_t l = std::min(top, level) + 1; l-- > 0;) {
    const std::uint32_t ents[1] = {e};
    auto w = without(search_layer(*this, l, ents, params_.ef_construction, dist,
                                  [&](std::uint32_t n) { vectors.prefetch(n); }),
                     id);
    const std::size_t cap = cap_of(params_, l);
    const Selection s = select_scored(vectors, w, cap, params_.keep_pruned_connections);
    AdjacencyList ids;
    ids.reserve(s.chosen.size() + s.refill.size());
    for (const Scored& c : s.chosen) ids.push_back(c.node);
    for (const Scored& c : s.refill) ids.push_back(c.node);
    set_list(l, id, ids);
    record(l, id);
    RankedLists* r = ranked ? &(*ranked)[l] : nullptr;
    if (r) {
      r->assign_judged(id, s.chosen, s.refill);
      // The neighbours' rankings and lists lie apart in memory: all are set
      // on their way before the first link waits on one.
      for (const AdjacencyList::value_type n : ids) {
        r->prefetch(n);
        prefetch_list(l, n);
      }
    }
    for (const std::vector<Scored>* part : {&s.chosen, &s.refill}) {
      for (const Scored& n : *part) {
        if (n.node >= list_count(l)) continue;
        if (link_back(vectors, l, n.node, id, n.distance, r)) record(l, n.node);
      }
    }
    if (!ids.empty()) e = ids[0];
  }
  // Only a strictly higher level takes over the entry. With top 1 and level 3, the node is linked
  // on layers 1 and 0, its lists on 2 and 3 are empty, and later descents begin at it.
  if (level > top) entry_ = id;
}

void Hnsw::build(const VectorSet& vectors) {
  const std::size_t n = vectors.count();
  if (params_.build_threads < 2) {
    std::vector<RankedLists> ranked;
    for (std::size_t i = 0; i < n; ++i) link(vectors, static_cast<std::uint32_t>(i), &ranked);
    return;
  }
  if (n == 0) return;
  std::vector<std::uint32_t> drawn(n);
  std::uint32_t top = 0;
  std::uint32_t entry = 0;
  // Levels are drawn here in id order, before any worker starts, so they do not depend on
  // scheduling. Draws of 0, 2, 1, 2 give top 2 and entry 1, the first node to reach it; if all are
  // 0, node 0 is the entry.
  for (std::size_t i = 0; i < n; ++i) {
    drawn[i] = generator_.draw_level(level_multiplier_);
    if (drawn[i] > top) {
      top = drawn[i];
      entry = static_cast<std::uint32_t>(i);
    }
  }
  layers_.assign(std::size_t{top} + 1, Layer(n));
  layers_[0] = Layer{};
  base_ = FlatLists(cap_of(params_, 0));
  base_.resize(n);
  levels_.assign(n, 0);
  for (std::size_t i = 0; i < n; ++i) levels_[i] = static_cast<std::uint8_t>(drawn[i]);
  entry_ = entry;
  insert_in_parallel(vectors, drawn, entry, top, 0, n, false);
}

// Expects levels, layers and base_ to be sized for all nodes up to `end`, since nothing can grow
// while workers run. `drawn` is indexed from `first`: with first = 1000, node 1003 uses drawn[3].
void Hnsw::insert_in_parallel(const VectorSet& vectors, const std::vector<std::uint32_t>& drawn, std::uint32_t entry,
                              std::uint32_t top, std::size_t first, std::size_t end, bool note_touched) {
  const std::size_t nodes = levels_.size();
  LockedLayers locked = lock_lists(layers_, nodes);
  std::mutex touched_mutex;
  std::vector<std::pair<std::uint8_t, std::uint32_t>> touched;
  SharedInsertion shared{vectors, params_, locked, base_, nodes, entry, top, note_touched && recording_.has_value(),
                         touched_mutex, touched};
  std::vector<std::uint32_t> ids;
  ids.reserve(end - first);
  for (std::size_t i = first; i < end; ++i) {
    // The entry is where the other insertions start from, so it is not inserted itself; it gets
    // its links when they link back.
    if (i != entry) ids.push_back(static_cast<std::uint32_t>(i));
  }
  on_pool(params_.build_threads, ids,
          [&](std::uint32_t id) { shared.insert(id, drawn[id - first]); });
  unlock_lists(locked, layers_, base_, nodes);
  // The list is empty unless recording was on, so recording_ is not dereferenced without a value.
  for (const auto& t : touched) recording_->insert(t);
}

void Hnsw::insert_batch(const VectorSet& vectors, std::uint32_t first, std::uint32_t end) {
  const std::size_t count = end > first ? end - first : 0;
  // Small batches, a single build thread or a graph without an entry go node by node; the parallel
  // path needs an existing node to start from.
  if (count < 256 || params_.build_threads < 2 || !entry_) {
    std::vector<RankedLists> ranked;
    for (std::uint32_t id = first; id < end; ++id) link(vectors, id, &ranked);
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
  // The whole batch searches from the old entry at its old level. The entry moves only after all
  // links are in, and only if the batch reached a higher layer.
  const std::uint32_t e0 = *entry_;
  const std::uint32_t top = level_of(e0);
  insert_in_parallel(vectors, drawn, e0, top, first, end, true);
  if (batch_top > top) entry_ = batch_entry;
}

// Counts directed links: two nodes that list each other add 2.
std::uint64_t Hnsw::edge_count() const {
  std::uint64_t n = base_.edge_count();
  for (std::size_t l = 1; l < layers_.size(); ++l) {
    for (const AdjacencyList& list : layers_[l]) n += list.size();
  }
  return n;
}

void Hnsw::start_recording() {
  if (!recording_) recording_.emplace();
}

std::vector<TouchedList> Hnsw::drain_recording() {
  std::vector<TouchedList> out;
  if (!recording_) return out;
  // Hands out each noted list as it stands now, not as it was when noted. Recording stays on with
  // an empty record.
  for (const auto& [layer, node] : *recording_) {
    const auto ids = list(layer, node);
    out.push_back(TouchedList{layer, node, std::vector<std::uint32_t>(ids.begin(), ids.end())});
  }
  recording_->clear();
  return out;
}

// Added layers have an empty list for each known node, and existing layers are left alone.
void Hnsw::ensure_layers(std::size_t count) {
  if (layers_.empty() && count > 0) {
    layers_.emplace_back();
    base_.resize(levels_.size());
  }
  while (layers_.size() < count) layers_.emplace_back(levels_.size());
}

// Appends a node with empty lists; neither links nor the entry change.
void Hnsw::push_node_top(std::uint8_t level) {
  levels_.push_back(level);
  grow_lists(levels_.size());
}

// Replaces the whole list, so applying the same one again changes nothing. Levels and the entry
// are left to the caller.
void Hnsw::apply_touched(std::uint8_t layer, std::uint32_t node, std::vector<std::uint32_t> list) {
  ensure_layers(std::size_t{layer} + 1);
  set_list(layer, node, list);
}

}  // namespace qv::retrieval::hnsw
