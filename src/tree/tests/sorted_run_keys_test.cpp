// Sorted-run deletes and updates find their keys whatever the key's shape:
// two integer key columns ascending or with the second descending, a key
// column that holds a text among its integers, and keys given as reals that
// equal a stored integer. Each run is checked against a model of the rows.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "tree/testing/tree_fixture.h"
#include "tree/tree.h"
#include "tree/tree_log.h"

namespace qv::tree {
namespace {

using testing::column_of;
using testing::TreeFixture;

// Stored keys (a, b) for a in 0..999 and b in 0..2, the row's value a * 10 + b.
constexpr std::int64_t kGroups = 1000;
constexpr std::int64_t kPerGroup = 3;

struct KeyShape {
  const char* name;
  bool second_descending;
  bool text_among_seconds;  // the row (500, 2) holds 'x' in place of its 2, last of its group as texts sort after integers
  bool reals_as_keys;       // the run gives its keys' second values as reals
};

// A tree keyed by (a, b) with a third column of values, in a writing transaction.
struct TwoColumnKeys {
  explicit TwoColumnKeys(const KeyShape& s) : shape(s) {}

  struct Writing : TreeFixture {
    Writing() : TreeFixture(8192) { EXPECT_TRUE(db->begin_write()); }
  } fx;
  KeyShape shape;
  std::vector<std::vector<Datum>> rows;
  std::map<std::pair<std::int64_t, std::int64_t>, std::int64_t> model;  // (a, b) to the value
  std::string text = "x";

  // The stored second key value of (a, b): the text for the one odd row.
  Datum second(std::int64_t a, std::int64_t b) const {
    if (shape.text_among_seconds && a == 500 && b == 2) return Datum::text(text);
    return Datum::integer(b);
  }

  PagedTree build() {
    for (std::int64_t a = 0; a < kGroups; ++a)
      for (std::int64_t i = 0; i < kPerGroup; ++i) {
        const std::int64_t b = shape.second_descending ? kPerGroup - 1 - i : i;
        rows.push_back({Datum::integer(a), second(a, b), Datum::integer(a * 10 + b)});
        model[{a, b}] = a * 10 + b;
      }
    ColumnSpec descending = column_of(PhysicalType::Int64);
    descending.descending = shape.second_descending ? 1 : 0;
    RowList source(rows);
    return PagedTree::bulk_build_rows(*fx.db, nullptr, 9,
                                      {column_of(PhysicalType::Int64), descending, column_of(PhysicalType::Int64)}, 2,
                                      source)
        .value();
  }

  // The keys of the run in the tree's order: every (a, b) with a + b a
  // multiple of 4 (the text row among them) and, after each group of a that
  // is a multiple of 7, a key the tree does not hold.
  std::vector<std::vector<Datum>> run() const {
    std::vector<std::vector<Datum>> out;
    for (std::int64_t a = 0; a < kGroups; ++a) {
      for (std::int64_t i = 0; i < kPerGroup; ++i) {
        const std::int64_t b = shape.second_descending ? kPerGroup - 1 - i : i;
        if ((a + b) % 4 != 0 && !(a == 500 && b == 2)) continue;
        Datum stored = second(a, b);
        if (shape.reals_as_keys && stored.is_integer()) stored = Datum::real(static_cast<double>(b));
        out.push_back({Datum::integer(a), stored});
      }
      if (a % 7 == 0) out.push_back({Datum::integer(a), Datum::integer(shape.second_descending ? -1 : kPerGroup)});
    }
    return out;
  }

  // The model's b of a run key: the text stands for 2, a real for its integer.
  static std::int64_t key_b(std::span<const Datum> key) {
    if (key[1].is_text()) return 2;
    return key[1].is_integer() ? key[1].as_integer() : static_cast<std::int64_t>(key[1].as_real());
  }

  // The tree's rows against the model, the text row's second value as -1.
  void expect_model(PagedTree& tree) {
    auto stored = tree.rows(fx.db->pool());
    ASSERT_TRUE(stored) << stored.error().detail();
    std::vector<std::pair<std::pair<std::int64_t, std::int64_t>, std::int64_t>> seen;
    for (const OwnedRow& row : *stored) {
      const Datum b = row[1].view();
      const std::int64_t value = row[2].view().as_integer();
      seen.push_back({{row[0].view().as_integer(), b.is_integer() ? b.as_integer() : value % 10}, value});
    }
    std::sort(seen.begin(), seen.end());
    const std::vector<std::pair<std::pair<std::int64_t, std::int64_t>, std::int64_t>> expected(model.begin(),
                                                                                               model.end());
    EXPECT_EQ(seen, expected);
    ASSERT_TRUE(tree.check(fx.db->pool()));
  }
};

const std::vector<KeyShape> kShapes = {
    {"ascending integers", false, false, false},
    {"second column descending", true, false, false},
    {"a text among the second column", false, true, false},
    {"reals as keys", false, false, true},
    {"reals as keys, descending", true, false, true},
};

TEST(SortedRunKeys, DeleteRemovesEveryHeldKeyOfTheRun) {
  for (const KeyShape& shape : kShapes) {
    SCOPED_TRACE(shape.name);
    TwoColumnKeys f(shape);
    PagedTree tree = f.build();
    const std::vector<std::vector<Datum>> run = f.run();
    std::vector<std::int64_t> seen;  // the values of the rows removed, in order
    const DeleteCallback collect = [&](std::span<const Datum> old) -> Result<void> {
      seen.push_back(old[2].as_integer());
      return {};
    };
    CountingLog log;
    std::optional<std::uint64_t> hint;
    for (std::size_t at = 0; at < run.size();) {
      auto taken = tree.delete_sorted(*f.fx.db, log, std::span(run).subspan(at), hint, collect, true);
      ASSERT_TRUE(taken) << taken.error().detail();
      ASSERT_GT(*taken, 0u);
      at += *taken;
    }
    std::vector<std::int64_t> expected;
    for (const std::vector<Datum>& key : run) {
      const std::int64_t a = key[0].as_integer();
      const auto it = f.model.find({a, TwoColumnKeys::key_b(key)});
      if (it == f.model.end()) continue;
      expected.push_back(it->second);
      f.model.erase(it);
    }
    EXPECT_EQ(seen, expected);
    f.expect_model(tree);
  }
}

TEST(SortedRunKeys, UpdateChangesEveryHeldKeyOfTheRun) {
  for (const KeyShape& shape : kShapes) {
    SCOPED_TRACE(shape.name);
    TwoColumnKeys f(shape);
    PagedTree tree = f.build();
    const std::vector<std::vector<Datum>> run = f.run();
    const UpdateCallback change = [&](std::span<const Datum> old) -> Result<RunChange> {
      // The value keeps its last digit, the stored b, and gains 100000.
      return RunChange{RunChange::Kind::Set, 2, OwnedDatum::integer(old[2].as_integer() + 100000)};
    };
    CountingLog log;
    std::optional<std::uint64_t> hint;
    for (std::size_t at = 0; at < run.size();) {
      UpdateState state;
      ASSERT_TRUE(tree.update_sorted(*f.fx.db, log, std::span(run).subspan(at), hint, change, state));
      ASSERT_FALSE(state.stopped);
      ASSERT_GT(state.consumed, 0u);
      at += state.consumed;
    }
    for (const std::vector<Datum>& key : run) {
      const std::int64_t a = key[0].as_integer();
      const auto it = f.model.find({a, TwoColumnKeys::key_b(key)});
      if (it != f.model.end()) it->second += 100000;
    }
    f.expect_model(tree);
  }
}

}  // namespace
}  // namespace qv::tree
