#include "retrieval/flat/top_k.h"

#include <algorithm>
#include <cmath>

namespace qv::retrieval::flat {

TopK::TopK(std::size_t k, std::size_t at_most) : k_(std::max<std::size_t>(k, 1)) {
  limit_ = k_ > std::numeric_limits<std::size_t>::max() / 2 ? std::numeric_limits<std::size_t>::max() : 2 * k_;
  items_.reserve(std::min(limit_, at_most));
}

void TopK::push(std::uint32_t chunk, float distance) {
  // Once pruned, only hits at least as near as the k-th can still make the
  // result (ties too: the chunk number decides them). A distance that is not a
  // number ranks after every number, so it cannot beat a numeric k-th.
  if (has_threshold_ && (distance > threshold_ || std::isnan(distance))) return;
  items_.push_back({chunk, distance});
  if (items_.size() < limit_ || items_.size() <= k_) return;
  prune();
}

void TopK::prune() {
  vectors::HitOrder order;
  if (k_ == 1) {
    auto best = std::min_element(items_.begin(), items_.end(), order);
    items_[0] = *best;
  } else {
    std::nth_element(items_.begin(), items_.begin() + static_cast<std::ptrdiff_t>(k_ - 1), items_.end(), order);
  }
  items_.resize(k_);
  // The k-th nearest after the selection; all kept items are at least as near.
  const float kth = k_ == 1 ? items_[0].distance : items_[k_ - 1].distance;
  if (!std::isnan(kth)) {
    threshold_ = kth;
    has_threshold_ = true;
  }
}

TopK&& TopK::merged(TopK other) && {
  for (const auto& h : other.items_) push(h.chunk, h.distance);
  return std::move(*this);
}

std::vector<vectors::VectorHit> TopK::finish() && {
  std::stable_sort(items_.begin(), items_.end(), vectors::HitOrder{});
  if (items_.size() > k_) items_.resize(k_);
  return std::move(items_);
}

}  // namespace qv::retrieval::flat
