#pragma once
// Sorting items that carry their key's first sixteen bytes as two big-endian
// numbers, the first eight bytes and the next eight: the items are
// distributed by the first number, a stable pass per byte, least
// significant first, skipping the bytes every item shares; each long run of
// items whose first numbers agree is distributed again by the second number;
// the runs left whose numbers agree are sorted by the caller's whole order.
// The result is the order `less` gives, for any strict weak order `less`
// that orders by the first number, then by the second. Few items are sorted
// by `less` alone; more take a second array of as many items while they are
// sorted.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace qv::exec::ops::order {

// Below this many items a comparison sort is cheaper than the passes.
inline constexpr std::size_t kRadixLeastItems = 256;

namespace radix_detail {

// Orders the items by the number `number_of` gives, keeping the order of
// items with equal numbers; `spare` is as long as `items`.
template <class Item, class NumberOf>
void distribute(std::span<Item> items, std::span<Item> spare, NumberOf number_of) {
  const std::size_t n = items.size();
  std::array<std::array<std::size_t, 256>, 8> counts{};
  for (const Item& item : items) {
    const std::uint64_t number = number_of(item);
    for (std::size_t b = 0; b < 8; ++b) ++counts[b][(number >> (8 * b)) & 0xff];
  }
  const std::uint64_t first = number_of(items.front());
  std::span<Item> from = items;
  std::span<Item> to = spare;
  for (std::size_t b = 0; b < 8; ++b) {
    std::array<std::size_t, 256>& places = counts[b];
    const unsigned shift = static_cast<unsigned>(8 * b);
    if (places[(first >> shift) & 0xff] == n) continue;  // every item has this byte
    std::size_t at = 0;
    for (std::size_t& count : places) {
      const std::size_t here = count;
      count = at;
      at += here;
    }
    for (const Item& item : from) to[places[(number_of(item) >> shift) & 0xff]++] = item;
    std::swap(from, to);
  }
  if (from.data() != items.data()) std::copy(from.begin(), from.end(), items.begin());
}

// Calls `each(begin, end)` for every run of neighbours with equal numbers.
template <class Item, class NumberOf, class Each>
void for_each_run(std::span<Item> items, NumberOf number_of, Each each) {
  for (std::size_t i = 0; i < items.size();) {
    const std::uint64_t number = number_of(items[i]);
    std::size_t end = i + 1;
    while (end < items.size() && number_of(items[end]) == number) ++end;
    each(i, end);
    i = end;
  }
}

}  // namespace radix_detail

template <class Item, class FirstOf, class SecondOf, class Less>
void radix_sort_by_prefixes(std::vector<Item>& items, FirstOf first_of, SecondOf second_of, Less less) {
  const auto sort_run = [&](std::span<Item> run) {
    if (run.size() > 1) std::sort(run.begin(), run.end(), less);
  };
  if (items.size() < kRadixLeastItems) {
    sort_run(items);
    return;
  }
  std::vector<Item> spare(items.size());
  const std::span<Item> all(items);
  radix_detail::distribute(all, std::span<Item>(spare), first_of);
  radix_detail::for_each_run(all, first_of, [&](std::size_t begin, std::size_t end) {
    const std::span<Item> run = all.subspan(begin, end - begin);
    if (run.size() < kRadixLeastItems) return sort_run(run);
    radix_detail::distribute(run, std::span<Item>(spare).subspan(0, run.size()), second_of);
    radix_detail::for_each_run(run, second_of, [&](std::size_t b, std::size_t e) { sort_run(run.subspan(b, e - b)); });
  });
}

}  // namespace qv::exec::ops::order
