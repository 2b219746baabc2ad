#pragma once
// Adjacency lists as their owners see them while a run of insertions links
// nodes: each list's neighbours in hit order by their distance to the owner,
// the distances kept, and for a leading run of them the neighbour
// heuristic's verdict (kept, or pruned by a nearer kept neighbour). A verdict
// depends only on the neighbours ranked before it, so a neighbour linked back
// into a full list leaves every verdict before its place standing: the list
// is cut back to its cap by judging the tail from that place on, and no
// distance to the owner is computed again. Judging the tail asks only what
// may have changed: each pruned neighbour remembers the kept one that pruned
// it (still pruned while that one stays kept), and a kept neighbour is
// measured only against neighbours newly kept before it.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "retrieval/hnsw/graph.h"
#include "retrieval/hnsw/prefetch.h"
#include "retrieval/vectors/vector_set.h"

namespace qv::retrieval::hnsw::ranking {

inline constexpr std::uint32_t kUnknown = 0xFFFFFFFF;

// One neighbour of a ranked list, with its verdict and, when pruned, the
// place in the list of the kept neighbour that pruned it (kUnknown where none
// is known).
struct Entry {
  Scored neighbour;
  std::uint32_t pruner = kUnknown;
  std::uint32_t kept = 0;  // a whole word: an entry is sixteen bytes, moved in one piece
};

struct Head {
  std::uint32_t size = 0;
  std::uint32_t judged = 0;  // leading entries with a verdict
};

// The operations on one list's ranking: `entries` has room for cap + 1.
// The list as the heuristic left it: `chosen` are the neighbours it kept (in
// hit order), `refill` those that filled the list up after them (hit order).
void assign_judged(Head& head, Entry* entries, std::span<const Scored> chosen, std::span<const Scored> refill);
// The list of neighbours `ids` (at most the cap) of `owner`, scored by their
// distance to its vector; no verdict known yet.
void assign_scored(Head& head, Entry* entries, const vectors::VectorSet& vectors, std::uint32_t owner,
                   std::span<const std::uint32_t> ids);
// Ranks one more neighbour at its place; the list must be below cap + 1.
void add(Head& head, Entry* entries, Scored neighbour);
// Judges the unjudged tail and cuts the list back to the cap as
// `hnsw::shrink` would: the kept neighbours in hit order, then (with
// keep_pruned) the pruned ones in hit order while there is room. The
// ranking keeps just those, every verdict standing.
std::vector<std::uint32_t> cut(Head& head, Entry* entries, std::size_t cap, const vectors::VectorSet& vectors,
                               bool keep_pruned);

}  // namespace qv::retrieval::hnsw::ranking

namespace qv::retrieval::hnsw {

// The ranked lists of one layer, side by side in one array.
class RankedLists {
 public:
  // Lists of at most `cap` neighbours (one more while a link waits to be cut
  // back), of nodes below `nodes`.
  RankedLists(std::size_t cap, std::size_t nodes);

  bool has(std::uint32_t node) const { return node < slots_.size() && slots_[node] != 0; }
  // Starts loading node's ranking into the cache.
  void prefetch(std::uint32_t node) const {
    if (!has(node)) return;
    const std::size_t slot = slots_[node] - 1;
    prefetch_line(heads_.data() + slot);
    const char* at = reinterpret_cast<const char*>(entries_.data() + slot * stride_);
    const std::size_t bytes = stride_ * sizeof(ranking::Entry);
    for (std::size_t b = 0; b < bytes; b += 64) prefetch_line(at + b);
  }
  void assign_judged(std::uint32_t node, std::span<const Scored> chosen, std::span<const Scored> refill) {
    const std::size_t slot = slot_of(node);
    ranking::assign_judged(heads_[slot], entries_.data() + slot * stride_, chosen, refill);
  }
  void assign_scored(const vectors::VectorSet& vectors, std::uint32_t node, std::span<const std::uint32_t> ids) {
    const std::size_t slot = slot_of(node);
    ranking::assign_scored(heads_[slot], entries_.data() + slot * stride_, vectors, node, ids);
  }
  void add(std::uint32_t node, Scored neighbour) {
    const std::size_t slot = slot_of(node);
    ranking::add(heads_[slot], entries_.data() + slot * stride_, neighbour);
  }
  std::vector<std::uint32_t> cut(const vectors::VectorSet& vectors, std::uint32_t node, bool keep_pruned) {
    const std::size_t slot = slot_of(node);
    return ranking::cut(heads_[slot], entries_.data() + slot * stride_, stride_ - 1, vectors, keep_pruned);
  }

 private:
  // The slot of node's list, made when it has none.
  std::size_t slot_of(std::uint32_t node);

  std::size_t stride_;                  // cap + 1 entries a slot
  std::vector<std::uint32_t> slots_;    // by node: its slot + 1, 0 for none
  std::vector<ranking::Head> heads_;    // by slot
  std::vector<ranking::Entry> entries_;  // slot s at s * stride_, in hit order
};

// One ranked list on its own, beside a list that a lock guards.
struct RankedList {
  bool valid = false;  // the ranking holds the list's neighbours
  ranking::Head head;
  std::vector<ranking::Entry> entries;  // room for cap + 1 once valid
};

}  // namespace qv::retrieval::hnsw
