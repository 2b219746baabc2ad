/*
 * Compares the page-to-frame table with a standard map under random changes, and checks that
 * growing it loses nothing.
 */
#include "pool/page_table.h"

#include <gtest/gtest.h>

#include <random>
#include <unordered_map>

namespace qv::pool {
namespace {

// Random inserts, reassignments and erases against a standard map; keys from
// a small range so runs collide and wrap, and from a wide one so the table grows.
TEST(PageTable, AgreesWithAMapUnderRandomChanges) {
  for (const std::uint64_t range : {std::uint64_t{40}, std::uint64_t{5000}, std::uint64_t{1} << 40}) {
    PageTable table;
    std::unordered_map<std::uint64_t, std::uint32_t> model;
    // Seeding with the range makes each run repeat the same operations, so a failure can be
    // reproduced.
    std::mt19937_64 rng(range);
    for (int step = 0; step < 60000; ++step) {
      const std::uint64_t page = rng() % range;
      const auto op = rng() % 10;
      // Of ten values, 0 to 4 insert, 5 to 7 erase and 8 and 9 look up, so the table tends to
      // fill.
      if (op < 5) {
        const auto frame = static_cast<std::uint32_t>(rng());
        table.insert_or_assign(page, frame);
        model[page] = frame;
      } else if (op < 8) {
        // Erasing an absent page must return false and leave the size unchanged.
        ASSERT_EQ(table.erase(page), model.erase(page) == 1) << "page " << page;
      } else {
        const auto found = table.find(page);
        const auto it = model.find(page);
        ASSERT_EQ(found.has_value(), it != model.end()) << "page " << page;
        if (found) {
          ASSERT_EQ(*found, it->second);
        }
      }
      ASSERT_EQ(table.size(), model.size());
    }
    for (const auto& [page, frame] : model) {
      ASSERT_EQ(table.find(page), std::optional<std::uint32_t>(frame));
    }
    for (const auto& [page, frame] : model) ASSERT_TRUE(table.erase(page));
    EXPECT_TRUE(table.empty());
    // Page 0 is an ordinary key and must not be mistaken for an empty place.
    EXPECT_FALSE(table.contains(0));
  }
}

TEST(PageTable, ReserveKeepsEntries) {
  PageTable table;
  for (std::uint64_t p = 0; p < 100; ++p) table.insert_or_assign(p * 7, static_cast<std::uint32_t>(p));
  table.reserve(100000);
  // Page 0 maps to frame 0, which must stay distinct from not found.
  for (std::uint64_t p = 0; p < 100; ++p) EXPECT_EQ(table.find(p * 7), std::optional<std::uint32_t>(p));
  EXPECT_EQ(table.size(), 100u);
}

}  // namespace
}  // namespace qv::pool
