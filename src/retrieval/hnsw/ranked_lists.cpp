#include "retrieval/hnsw/ranked_lists.h"

#include <algorithm>

namespace qv::retrieval::hnsw {

RankedLists::RankedLists(std::size_t cap, std::size_t nodes) : stride_(cap + 1), slots_(nodes, 0) {}

std::size_t RankedLists::slot_of(std::uint32_t node) {
  if (slots_.size() <= node) slots_.resize(std::size_t{node} + 1, 0);
  if (slots_[node] != 0) return slots_[node] - 1;
  const std::size_t slot = heads_.size();
  heads_.emplace_back();
  entries_.resize(entries_.size() + stride_);
  slots_[node] = static_cast<std::uint32_t>(slot + 1);
  return slot;
}

}  // namespace qv::retrieval::hnsw

namespace qv::retrieval::hnsw::ranking {

void assign_judged(Head& head, Entry* e, std::span<const Scored> chosen, std::span<const Scored> refill) {
  // Both runs are in hit order: merged, they are the list's ranking.
  std::size_t i = 0, j = 0, n = 0;
  while (i < chosen.size() || j < refill.size()) {
    const bool from_chosen = j == refill.size() || (i < chosen.size() && scored_before(chosen[i], refill[j]));
    e[n++] = Entry{from_chosen ? chosen[i++] : refill[j++], kUnknown, from_chosen ? 1u : 0u};
  }
  head = Head{static_cast<std::uint32_t>(n), static_cast<std::uint32_t>(n)};
}

void assign_scored(Head& head, Entry* e, const vectors::VectorSet& vectors, std::uint32_t node,
                   std::span<const std::uint32_t> ids) {
  std::vector<float> scratch;
  const auto owner = vectors.view(node, scratch);
  for (std::uint32_t n : ids) vectors.prefetch(n);
  for (std::size_t i = 0; i < ids.size(); ++i) e[i] = Entry{{vectors.distance_to(ids[i], owner), ids[i]}, kUnknown, 0};
  std::sort(e, e + ids.size(), [](const Entry& a, const Entry& b) { return scored_before(a.neighbour, b.neighbour); });
  head = Head{static_cast<std::uint32_t>(ids.size()), 0};
}

void add(Head& head, Entry* e, Scored neighbour) {
  const std::size_t size = head.size;
  const std::size_t place = static_cast<std::size_t>(
      std::upper_bound(e, e + size, neighbour,
                       [](const Scored& a, const Entry& b) { return scored_before(a, b.neighbour); }) -
      e);
  std::copy_backward(e + place, e + size, e + size + 1);
  e[place] = Entry{neighbour, kUnknown, 0};
  // The places past the new one moved up by one.
  for (std::size_t i = place + 1; i <= size; ++i) {
    if (e[i].pruner != kUnknown && e[i].pruner >= place) ++e[i].pruner;
  }
  head.size = static_cast<std::uint32_t>(size + 1);
  head.judged = std::min<std::uint32_t>(head.judged, static_cast<std::uint32_t>(place));
}

std::vector<std::uint32_t> cut(Head& head, Entry* e, std::size_t cap, const vectors::VectorSet& vectors,
                               bool keep_pruned) {
  const std::size_t size = head.size;
  // The kept neighbours in selection order, which is hit order, by place,
  // and those kept now that were not kept when the rest were last judged;
  // both keep their room from one cut of this thread to the next.
  thread_local std::vector<std::uint32_t> chosen;
  thread_local std::vector<std::uint32_t> fresh;
  chosen.clear();
  fresh.clear();
  for (std::size_t i = 0; i < head.judged; ++i) {
    if (e[i].kept) chosen.push_back(static_cast<std::uint32_t>(i));
  }
  std::vector<float> scratch;
  // The first of `among` (places, in order) that lies no farther from entry
  // i than the owner does: the one that prunes it, or kUnknown.
  auto pruner_among = [&](std::size_t i, const std::vector<std::uint32_t>& among) {
    const auto vc = vectors.view(e[i].neighbour.node, scratch);
    for (std::uint32_t s : among) {
      if (!(vectors.distance_to(e[s].neighbour.node, vc) > e[i].neighbour.distance)) return s;
    }
    return kUnknown;
  };
  for (std::size_t i = head.judged; i < size; ++i) {
    const bool was_kept = e[i].kept != 0;
    // Past the cap the heuristic judges nothing more: such a neighbour is
    // never kept, and with the cap reached no refill takes it.
    std::uint32_t pruner = kUnknown;
    bool keep = false;
    if (chosen.size() < cap) {
      if (was_kept) {
        // Every neighbour kept before it then lay farther from it than the
        // owner; only the newly kept ones can prune it.
        pruner = pruner_among(i, fresh);
      } else if (e[i].pruner != kUnknown && e[e[i].pruner].kept) {
        pruner = e[i].pruner;  // what pruned it is still kept
      } else {
        pruner = pruner_among(i, chosen);
      }
      keep = pruner == kUnknown;
    }
    e[i].kept = keep ? 1 : 0;
    e[i].pruner = pruner;
    if (keep) {
      chosen.push_back(static_cast<std::uint32_t>(i));
      if (!was_kept) fresh.push_back(static_cast<std::uint32_t>(i));
    }
  }
  std::vector<std::uint32_t> list;
  list.reserve(cap);
  for (std::uint32_t c : chosen) list.push_back(e[c].neighbour.node);
  std::size_t room = keep_pruned && cap > chosen.size() ? cap - chosen.size() : 0;
  for (std::size_t i = 0; i < size && room > 0; ++i) {
    if (!e[i].kept) {
      list.push_back(e[i].neighbour.node);
      --room;
    }
  }
  // The ranking keeps the neighbours the list keeps: every kept one and the
  // nearest pruned ones. The verdicts of those left out told nothing about
  // the rest (a pruned neighbour prunes no other), so all of them stand.
  // A kept neighbour always stays, so every remembered pruner does.
  std::size_t refilled = list.size() - chosen.size();
  std::uint32_t moved[256];
  std::vector<std::uint32_t> moved_far;
  std::uint32_t* to = moved;
  if (size > 256) {
    moved_far.resize(size);
    to = moved_far.data();
  }
  std::size_t n = 0;
  for (std::size_t i = 0; i < size; ++i) {
    if (!e[i].kept) {
      if (refilled == 0) continue;
      --refilled;
    }
    to[i] = static_cast<std::uint32_t>(n);
    Entry kept_entry = e[i];
    if (kept_entry.pruner != kUnknown) kept_entry.pruner = to[kept_entry.pruner];
    e[n++] = kept_entry;
  }
  head = Head{static_cast<std::uint32_t>(n), static_cast<std::uint32_t>(n)};
  return list;
}

}  // namespace qv::retrieval::hnsw::ranking
