#include "pool/page_set.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <random>
#include <set>

namespace qv::pool {
namespace {

// Random inserts and erases against a standard set, over a range of pages
// that fits one block, one that spans many, and one of sparse large numbers;
// the walk in page order finds exactly the model's pages.
TEST(PageSet, AgreesWithASetUnderRandomChanges) {
  for (const std::uint64_t range : {std::uint64_t{300}, std::uint64_t{200000}, std::uint64_t{1} << 40}) {
    PageSet pages;
    std::set<std::uint64_t> model;
    std::mt19937_64 rng(range);
    for (int step = 0; step < 40000; ++step) {
      const std::uint64_t page = rng() % range;
      if (rng() % 3 == 0) {
        pages.erase(page);
        model.erase(page);
      } else {
        pages.insert(page);
        model.insert(page);
      }
      const std::uint64_t probe = rng() % range;
      ASSERT_EQ(pages.contains(probe), model.contains(probe)) << probe;
      const auto above = model.lower_bound(probe);
      ASSERT_EQ(pages.next_from(probe), above == model.end() ? std::nullopt : std::optional(*above)) << probe;
    }
    std::set<std::uint64_t> walked;
    for (std::optional<std::uint64_t> p = pages.next_from(0); p; p = pages.next_from(*p + 1)) walked.insert(*p);
    EXPECT_EQ(walked, model);
    for (std::uint64_t page : model) pages.erase(page);
    EXPECT_TRUE(pages.empty());
  }
}

}  // namespace
}  // namespace qv::pool
