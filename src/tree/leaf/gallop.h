#pragma once
// Searches of a leaf's sorted rows for a key, `order(row)` giving the row
// against the key: found at a row equal to it, or absent with the position
// the key would take.
#include <compare>
#include <cstdint>
#include <optional>
#include <utility>

#include "base/result.h"

#include "tree/leaf/read.h"

namespace qv::tree {

// Halving over rows lo up to (not including) hi.
template <class Order>
SearchResult halve_rows(const Order& order, std::uint32_t lo, std::uint32_t hi) {
  while (lo < hi) {
    const std::uint32_t mid = lo + (hi - lo) / 2;
    const std::weak_ordering o = order(mid);
    if (o > 0) {
      hi = mid;
    } else if (o < 0) {
      lo = mid + 1;
    } else {
      return SearchResult{true, mid};
    }
  }
  return SearchResult{false, lo};
}

// Galloping from row start: rows start, start + 2, start + 6, ... until one
// does not sort below the key, then halving between.
template <class Order>
SearchResult gallop_rows(const Order& order, std::uint32_t start, std::uint32_t rows) {
  std::uint32_t lo = start;
  std::uint32_t hi = rows;
  std::uint64_t idx = start;
  std::uint64_t step = 2;
  while (idx < rows) {
    const auto row = static_cast<std::uint32_t>(idx);
    const std::weak_ordering o = order(row);
    if (o == 0) return SearchResult{true, row};
    if (o > 0) {
      hi = row;
      break;
    }
    lo = row + 1;
    idx += step;
    step *= 2;
  }
  return halve_rows(order, lo, hi);
}

// An order over a comparison that may fail: the first failure ends the
// search (as a row found) and is kept in `failed`, to be the answer.
template <class Compare>
struct FallibleOrder {
  const Compare& compare;
  std::optional<DbError>& failed;
  std::weak_ordering operator()(std::uint32_t row) const {
    Result<std::weak_ordering> o = compare(row);
    if (o) return *o;
    failed = std::move(o.error());
    return std::weak_ordering::equivalent;
  }
};
template <class Compare>
FallibleOrder(const Compare&, std::optional<DbError>&) -> FallibleOrder<Compare>;

}  // namespace qv::tree
