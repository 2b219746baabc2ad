// Generations and merged copies: derived page images cached by (page,
// generation), made only for pages asked for twice at the same generation.

#include <algorithm>

#include "pool/pool.h"

namespace qv::pool {

namespace {
constexpr std::size_t kMergedLimit = 64;
}

void Pool::renew_generation(std::uint32_t frame) {
  ++generation_;
  if (has_meta(frame)) meta_[frame].generation = generation_;
}

std::optional<std::uint64_t> Pool::generation_of(std::uint64_t page) const {
  const std::optional<std::uint32_t> f = table_.find(page);
  if (!f || !has_meta(*f) || meta_[*f].page != page) return std::nullopt;
  return meta_[*f].generation;
}

std::optional<MergedCopy> Pool::merged_copy(std::uint64_t page, std::uint64_t generation) {
  for (std::size_t i = 0; i < merged_.size(); ++i) {
    if (merged_[i].page != page) continue;
    if (merged_[i].generation == generation) return merged_[i].copy;
    merged_[i] = std::move(merged_.back());
    merged_.pop_back();
    return std::nullopt;
  }
  return std::nullopt;
}

bool Pool::merged_sighting(std::uint64_t page, std::uint64_t generation) {
  auto pair = std::make_pair(page, generation);
  if (std::find(sightings_.begin(), sightings_.end(), pair) != sightings_.end()) return true;
  if (sightings_.size() < kMergedLimit) {
    sightings_.push_back(pair);
  } else {
    sightings_[sighting_cursor_] = pair;
    sighting_cursor_ = (sighting_cursor_ + 1) % kMergedLimit;
  }
  return false;
}

void Pool::keep_merged_copy(std::uint64_t page, std::uint64_t generation, MergedCopy copy) {
  for (Merged& m : merged_) {
    if (m.page == page) {
      m.generation = generation;
      m.copy = std::move(copy);
      return;
    }
  }
  if (!prune_merged_when_full()) return;
  merged_.push_back(Merged{std::move(copy), page, generation});
}

bool Pool::merged_room(std::uint64_t page) {
  for (const Merged& m : merged_) {
    if (m.page == page) return true;
  }
  return prune_merged_when_full();
}

bool Pool::prune_merged_when_full() {
  if (merged_.size() < kMergedLimit) return true;
  // A copy turns stale when its page is loaded, changed or installed, each
  // of which moves the pool's generation on, or when its frame is emptied,
  // which leaves the copy unreachable until the page's next load moves it
  // on: a full cache found with nothing stale is not searched again before.
  if (merged_fresh_at_ == generation_) return false;
  std::erase_if(merged_, [&](const Merged& m) { return generation_of(m.page) != m.generation; });
  if (merged_.size() >= kMergedLimit) merged_fresh_at_ = generation_;
  return merged_.size() < kMergedLimit;
}

}  // namespace qv::pool
