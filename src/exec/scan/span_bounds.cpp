/*
 * Tests whether a batch row lies in a key span by encoding its leading columns as tree key bytes
 * and comparing them bytewise with each encoded end. An end is encoded once and reused, and key_
 * is scratch space the tests share.
 */
#include "exec/scan/span_bounds.h"

#include <algorithm>
#include <cstring>

namespace qv::exec::paged {

SpanBounds::SpanBounds(const tree::PagedTree& tree, std::optional<tree::SpanBound> lower,
                       std::optional<tree::SpanBound> upper)
    : tree_(tree) {
  if (lower) lower_ = End{*lower, {}, false};
  if (upper) upper_ = End{*upper, {}, false};
  compared_ = std::max(lower ? lower->key.size() : 0, upper ? upper->key.size() : 0);
}

Result<int> SpanBounds::order(const Batch& b, std::uint64_t r, End& end) {
  if (!end.encoded) {
    end.bytes = tree_.encode_key(end.bound.key);
    end.encoded = true;
  }
  key_.clear();
  // Only as many columns as the end has are compared: against an end of (5), a row (5, 9) counts
  // as equal, so an exclusive end drops every row starting with 5.
  for (std::size_t c = 0; c < end.bound.key.size(); ++c) {
    QV_TRY(Datum v, b.value(r, c));
    key_.push_back(v);
  }
  const ByteVec bytes = tree_.encode_key(key_);
  const std::size_t n = std::min(bytes.size(), end.bytes.size());
  const int order = n == 0 ? 0 : std::memcmp(bytes.data(), end.bytes.data(), n);
  // When one encoding is a prefix of the other, the shorter sorts first.
  return order != 0 ? order : bytes.size() < end.bytes.size() ? -1 : bytes.size() > end.bytes.size() ? 1 : 0;
}

Result<bool> SpanBounds::contains(const Batch& b, std::uint64_t r) {
  if (lower_) {
    QV_TRY(int o, order(b, r, *lower_));
    if (o < 0 || (o == 0 && !lower_->bound.inclusive)) return false;
  }
  if (upper_) {
    QV_TRY(int o, order(b, r, *upper_));
    if (o > 0 || (o == 0 && !upper_->bound.inclusive)) return false;
  }
  return true;
}

}  // namespace qv::exec::paged
