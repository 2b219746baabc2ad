#include "pool/spill_map.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <random>
#include <utility>
#include <vector>

namespace qv::pool {
namespace {

constexpr std::uint64_t kPage = 8192;

std::vector<std::pair<std::uint64_t, SpillEntry>> walk(const SpillMap& map, std::uint64_t from) {
  std::vector<std::pair<std::uint64_t, SpillEntry>> out;
  map.each_from(from, [&](std::uint64_t page, const SpillEntry& entry) {
    out.emplace_back(page, entry);
    return true;
  });
  return out;
}

// Random spills, re-spills, loads back and forgets against a std::map, over
// dense and sparse page ranges and with lsns both near each other and far
// apart (some entries cannot pack and are kept whole): every lookup, the
// count and the walk in page order from any page agree with the model.
TEST(SpillMap, AgreesWithAMapUnderRandomSpills) {
  struct Case {
    std::uint64_t pages;
    std::uint64_t lsn_spread;
  };
  for (const Case c :
       {Case{500, 1 << 20}, Case{200000, std::uint64_t{1} << 40}, Case{std::uint64_t{1} << 40, 1 << 16}}) {
    const std::uint64_t seed = c.pages ^ c.lsn_spread;
    SCOPED_TRACE(testing::Message() << "seed " << seed);
    std::mt19937_64 rng(seed);
    SpillMap map(kPage);
    std::map<std::uint64_t, SpillEntry> model;
    std::uint64_t lsn = std::uint64_t{1} << 33;
    for (int step = 0; step < 30000; ++step) {
      const std::uint64_t page = rng() % 8 == 0 ? UINT64_MAX - rng() % 4 : rng() % c.pages;
      const unsigned what = static_cast<unsigned>(rng() % 10);
      if (what < 6) {
        lsn += rng() % 5000;
        SpillEntry entry;
        // Mostly slots on the grid; now and then an offset off it or past
        // 2^32 slots, an old lsn, a dirty_from of none.
        entry.offset = (rng() % 1000 == 0 ? (std::uint64_t{1} << 32) + rng() % 7 : rng() % 100000) * kPage +
                       (rng() % 500 == 0 ? 17 : 0);
        entry.page_lsn =
            rng() % 50 == 0 ? rng() % c.lsn_spread : lsn - rng() % std::min<std::uint64_t>(lsn, c.lsn_spread);
        entry.dirty_from = rng() % 100 == 0 ? kNoLsn : entry.page_lsn - rng() % (entry.page_lsn + 1);
        map.put(page, entry);
        model[page] = entry;
      } else if (what < 9) {
        const auto it = model.find(page);
        const std::optional<SpillEntry> expected = it == model.end() ? std::nullopt : std::optional(it->second);
        ASSERT_EQ(map.erase(page), expected) << page;
        model.erase(page);
      } else {
        const auto it = model.lower_bound(page);
        std::vector<std::pair<std::uint64_t, SpillEntry>> expected(it, model.end());
        ASSERT_EQ(walk(map, page), expected) << page;
      }
      const std::uint64_t probe = rng() % 2 == 0 ? page : rng() % c.pages;
      const auto it = model.find(probe);
      ASSERT_EQ(map.find(probe), it == model.end() ? std::nullopt : std::optional(it->second)) << probe;
      ASSERT_EQ(map.size(), model.size());
    }
    EXPECT_EQ(walk(map, 0), (std::vector<std::pair<std::uint64_t, SpillEntry>>(model.begin(), model.end())));
    map.clear();
    EXPECT_TRUE(map.empty());
    EXPECT_TRUE(walk(map, 0).empty());
  }
}

// A long transaction spills pages in runs of new pages with lsns close
// together: the map keeps about 13 bytes for each, where a hash map of
// whole entries keeps over 50.
TEST(SpillMap, KeepsAboutTwelveBytesForEachPageOfARun) {
  SpillMap map(kPage);
  constexpr std::uint64_t kPages = 100000;
  std::uint64_t lsn = 1000;
  for (std::uint64_t page = 2; page < 2 + kPages; ++page) {
    lsn += 300;
    map.put(page, SpillEntry{(page - 2) * kPage, lsn - 250, lsn});
  }
  ASSERT_EQ(map.size(), kPages);
  EXPECT_LE(map.bytes_held(), kPages * 14);
  EXPECT_EQ(map.find(77), (SpillEntry{75 * kPage, 1000 + 76 * 300 - 250, 1000 + 76 * 300}));
}

}  // namespace
}  // namespace qv::pool
