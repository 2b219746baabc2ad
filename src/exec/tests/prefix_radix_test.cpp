// The radix sort by a key's first sixteen bytes gives the order of the whole
// comparison, for prefixes that differ in any byte, share some bytes or all,
// tie in runs of every length (the first eight bytes alone, or all sixteen),
// and for inputs already in order or reversed.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "exec/sort/prefix_radix.h"

namespace qv::exec::ops::order {
namespace {

struct Item {
  std::uint64_t prefix = 0;
  std::uint64_t second = 0;
  std::uint32_t rest = 0;    // decides between equal numbers
  std::uint32_t number = 0;  // decides between equal keys
};

bool item_less(const Item& a, const Item& b) {
  if (a.prefix != b.prefix) return a.prefix < b.prefix;
  if (a.second != b.second) return a.second < b.second;
  if (a.rest != b.rest) return a.rest < b.rest;
  return a.number < b.number;
}

using Number = std::function<std::uint64_t(std::mt19937_64&, std::size_t)>;

struct Shape {
  std::string name;
  std::size_t count;
  Number prefix;
  // The second eight bytes: the same for all but a few unless a shape says otherwise.
  Number second = [](std::mt19937_64& rng, std::size_t) { return rng() % 4; };
};

TEST(PrefixRadix, GivesTheOrderOfTheWholeComparison) {
  const std::vector<Shape> shapes = {
      {"few items", 100, [](std::mt19937_64& rng, std::size_t) { return rng(); }},
      {"random prefixes", 5000, [](std::mt19937_64& rng, std::size_t) { return rng(); }},
      {"only the lowest byte differs", 5000,
       [](std::mt19937_64& rng, std::size_t) { return 0x0102030405060700ULL | (rng() & 0xff); }},
      {"only the highest byte differs", 5000,
       [](std::mt19937_64& rng, std::size_t) { return ((rng() & 0xff) << 56) | 0x42; }},
      {"every prefix equal", 3000, [](std::mt19937_64&, std::size_t) { return 0x1111111111111111ULL; }},
      {"three prefixes, long ties", 4000, [](std::mt19937_64& rng, std::size_t) { return (rng() % 3) << 20; }},
      {"ascending", 3000, [](std::mt19937_64&, std::size_t i) { return std::uint64_t{i} * 977; }},
      {"descending", 3000, [](std::mt19937_64&, std::size_t i) { return ~(std::uint64_t{i} << 30); }},
      {"exactly the least count", kRadixLeastItems, [](std::mt19937_64& rng, std::size_t) { return rng() >> 40; }},
      {"equal first halves, random second", 5000, [](std::mt19937_64& rng, std::size_t) { return rng() % 2; },
       [](std::mt19937_64& rng, std::size_t) { return rng(); }},
      {"runs just past the least count", 3 * kRadixLeastItems + 3,
       [](std::mt19937_64& rng, std::size_t) { return (rng() % 3) << 60; },
       [](std::mt19937_64& rng, std::size_t) { return (rng() & 0xff) << 8; }},
      {"sixteen equal bytes", 3000, [](std::mt19937_64&, std::size_t) { return 7; },
       [](std::mt19937_64&, std::size_t) { return 9; }},
  };
  std::mt19937_64 rng(7);
  for (const Shape& shape : shapes) {
    std::vector<Item> items;
    for (std::size_t i = 0; i < shape.count; ++i)
      items.push_back(Item{shape.prefix(rng, i), shape.second(rng, i), static_cast<std::uint32_t>(rng() % 5),
                           static_cast<std::uint32_t>(i)});
    std::vector<Item> expected = items;
    std::sort(expected.begin(), expected.end(), item_less);
    radix_sort_by_prefixes(
        items, [](const Item& item) { return item.prefix; }, [](const Item& item) { return item.second; }, item_less);
    ASSERT_EQ(items.size(), expected.size()) << shape.name;
    for (std::size_t i = 0; i < items.size(); ++i) {
      ASSERT_EQ(items[i].number, expected[i].number) << shape.name << " at " << i;
    }
  }
}

}  // namespace
}  // namespace qv::exec::ops::order
