// The pending terms' table against a std::map: random finds, adds, replaces
// and removals over a small key space, so that removed marks, their reuse
// and regrowth all occur; after each step the contents agree.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>
#include <string>

#include "ext/fts5/pending_map.h"

namespace qv::vtab::fts5 {
namespace {

TEST(Fts5PendingMap, AgreesWithAnOrderedMap) {
  const char* seed_text = std::getenv("QV_SEED");
  const unsigned seed = seed_text ? static_cast<unsigned>(std::strtoul(seed_text, nullptr, 10)) : 38u;
  std::printf("seed %u (QV_SEED to vary)\n", seed);
  std::mt19937 rng(seed);
  TermTable<std::pair<const std::string, int>> table;
  std::map<std::string, int> model;
  for (int step = 0; step < 20000; ++step) {
    const std::string key = "k" + std::to_string(rng() % (step < 10000 ? 300 : 3000));
    const int value = static_cast<int>(rng() % 1000);
    switch (rng() % 5) {
      case 0:
      case 1: {
        const auto [it, made] = table.emplace(key, value);
        const bool fresh = model.emplace(key, value).second;
        ASSERT_EQ(made, fresh) << step;
        ASSERT_EQ(it->second, model.at(key)) << step;
        break;
      }
      case 2:
        table.insert_or_assign(key, value);
        model.insert_or_assign(key, value);
        break;
      case 3: {
        auto it = table.find(key);
        ASSERT_EQ(it != table.end(), model.contains(key)) << step;
        if (it != table.end()) table.erase(it);
        model.erase(key);
        break;
      }
      default:
        table.erase(key);
        model.erase(key);
        break;
    }
    ASSERT_EQ(table.size(), model.size()) << step;
    if (step % 997 != 0) continue;
    std::map<std::string, int> seen;
    for (const auto& [k, v] : table) seen.emplace(k, v);
    ASSERT_EQ(seen, model) << step;
  }
  TermTable<std::pair<const std::string, int>> other;
  other.swap(table);
  EXPECT_TRUE(table.empty());
  EXPECT_EQ(other.size(), model.size());
  other.clear();
  EXPECT_EQ(other.find("k1"), other.end());
  EXPECT_EQ(other.begin(), other.end());
}

// An entry stays where it was made while the table regrows around it, and a
// removed entry's place is taken by the next one made.
TEST(Fts5PendingMap, EntriesStayInPlace) {
  TermTable<std::pair<const std::string, int>> table;
  const auto [first, made] = table.try_emplace("first", 7);
  ASSERT_TRUE(made);
  const std::pair<const std::string, int>* kept = &*first;
  for (int i = 0; i < 5000; ++i) ASSERT_TRUE(table.try_emplace("t" + std::to_string(i), i).second);
  EXPECT_EQ(&*table.find("first"), kept);
  EXPECT_EQ(kept->second, 7);
  EXPECT_FALSE(table.try_emplace("first", 8).second);
  EXPECT_EQ(table.find("first")->second, 7);
  const std::pair<const std::string, int>* gone = &*table.find("t17");
  table.erase("t17");
  EXPECT_EQ(table.find("t17"), table.end());
  EXPECT_EQ(&*table.try_emplace("again", 1).first, gone);
  EXPECT_EQ(table.size(), 5001u);
}

}  // namespace
}  // namespace qv::vtab::fts5
