// The document arena: what it hands out stays where it is while the arena
// grows, keeps its alignment, survives moves of the arena and, adopted,
// the arena it came from.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "scalar/json/arena.h"
#include "scalar/json/node.h"

namespace qv::json {
namespace {

TEST(JsonArena, RoomStaysPutAndAlignedAsTheArenaGrows) {
  Arena arena;
  std::vector<std::pair<std::string_view, std::string>> texts;
  std::vector<std::pair<Node*, std::size_t>> nodes;
  // Texts of odd sizes between node runs, some larger than a block, so that
  // blocks of every kind are opened (and, from the second round on, reused).
  for (int round = 0; round < 2; ++round) {
    Arena scratch;
    for (std::size_t i = 0; i < 3000; ++i) {
      const std::size_t size = i % 97 == 0 ? 300000 + i : i % 13;
      const std::string text(size, static_cast<char>('a' + i % 26));
      texts.emplace_back(arena.copy(text), text);
      Node* run = arena.make<Node>(1 + i % 5);
      ASSERT_EQ(reinterpret_cast<std::uintptr_t>(run) % alignof(Node), 0u);
      for (std::size_t k = 0; k < 1 + i % 5; ++k) run[k] = Node(NodeKind::Int, "7");
      nodes.emplace_back(run, 1 + i % 5);
      (void)scratch.copy(text);
    }
  }
  for (const auto& [kept, original] : texts) ASSERT_EQ(kept, original);
  for (const auto& [run, count] : nodes) {
    for (std::size_t k = 0; k < count; ++k) ASSERT_EQ(run[k].text(), "7");
  }
  EXPECT_EQ(arena.make<Node>(0), nullptr);
  EXPECT_TRUE(arena.copy("").empty());
}

TEST(JsonArena, MovedAndAdoptedArenasKeepTheirTexts) {
  Arena first;
  const std::string_view a = first.copy("kept across a move");
  Arena second(std::move(first));
  // The moved-from arena starts over on its own blocks.
  const std::string_view b = first.copy("written after the move");
  Arena third;
  std::string_view c;
  {
    Arena donor;
    c = donor.copy(std::string(5000, 'c'));
    third.adopt(std::move(donor));
  }
  EXPECT_EQ(c, std::string(5000, 'c'));
  third = std::move(second);
  EXPECT_EQ(a, "kept across a move");
  EXPECT_EQ(b, "written after the move");
}

}  // namespace
}  // namespace qv::json
