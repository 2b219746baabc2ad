// PagedTree against a std::map: random puts of every variant, deletes and
// in-place updates over several key layouts and two page sizes, with the
// structure check, forward, reverse, point and page-accounting comparisons
// after every batch.

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>
#include <string>

#include "pool/file.h"
#include "tree/testing/tree_fixture.h"
#include "tree/tree.h"

namespace qv::tree {
namespace {

using testing::TreeFixture;

struct Layout {
  const char* name;
  std::vector<ColumnSpec> columns;
  std::size_t key_columns;
};

ColumnSpec col(PhysicalType type, std::optional<Collation> collation = std::nullopt, std::uint8_t descending = 0) {
  ColumnSpec s;
  s.type = type;
  s.collation = collation;
  s.descending = descending;
  return s;
}

std::vector<Layout> layouts() {
  return {
      {"integer key", {col(PhysicalType::Int64), col(PhysicalType::Tagged), col(PhysicalType::Blob)}, 1},
      {"nocase descending text key",
       {col(PhysicalType::Text, Collation::NoCase, 1), col(PhysicalType::Int64), col(PhysicalType::Text)},
       1},
      {"rtrim text and descending integer keys",
       {col(PhysicalType::Text, Collation::RTrim), col(PhysicalType::Int64, std::nullopt, 1),
        col(PhysicalType::Tagged)},
       2},
      {"tagged key", {col(PhysicalType::Tagged), col(PhysicalType::Blob)}, 1},
  };
}

class Model {
 public:
  explicit Model(const PagedTree& tree) : tree_(&tree), rows_(Less{&tree}) {}
  struct Less {
    const PagedTree* tree;
    bool operator()(const OwnedRow& a, const OwnedRow& b) const {
      const auto va = datum::borrow_row(a);
      const auto vb = datum::borrow_row(b);
      return leaf::compare::compare_rows_under(va, vb, tree->key_columns(), tree->key_collations(),
                                               tree->key_order()) < 0;
    }
  };
  OwnedRow key_of(const OwnedRow& row) const {
    return OwnedRow(row.begin(), row.begin() + static_cast<std::ptrdiff_t>(tree_->key_columns()));
  }
  std::map<OwnedRow, OwnedRow, Less>& rows() { return rows_; }

 private:
  const PagedTree* tree_;
  std::map<OwnedRow, OwnedRow, Less> rows_;
};

std::string text_of(std::mt19937_64& rng, std::size_t n) {
  std::string s(n, 'a');
  for (char& c : s) c = static_cast<char>('a' + rng() % 26);
  return s;
}

// One value for a column: integers, short and near-threshold texts, large blobs.
OwnedDatum value_for(std::mt19937_64& rng, const ColumnSpec& spec, std::uint32_t page, bool key) {
  const std::size_t eighth = page / 8;
  const int pick = static_cast<int>(rng() % 10);
  switch (spec.type) {
    case PhysicalType::Int64:
      return OwnedDatum::integer(static_cast<std::int64_t>(rng() % 2000) - 1000);
    case PhysicalType::Text: {
      if (key) {
        std::string s = text_of(rng, 1 + rng() % 3);
        if (rng() % 3 == 0) s[0] = static_cast<char>(s[0] - 32);
        if (rng() % 4 == 0) s += "  ";
        return OwnedDatum::text(s);
      }
      const std::size_t n = pick < 6 ? rng() % 40 : pick < 9 ? eighth - 1 + rng() % 3 : 3 * page;
      return OwnedDatum::text(text_of(rng, n));
    }
    case PhysicalType::Blob: {
      const std::size_t n = pick < 6 ? rng() % 60 : pick < 9 ? eighth - 1 + rng() % 3 : 2 * page + rng() % 100;
      const std::string s = text_of(rng, n);
      return OwnedDatum::blob(ByteSpan(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()));
    }
    default:
      if (key) {
        if (pick < 5) return OwnedDatum::integer(static_cast<std::int64_t>(rng() % 3000));
        return OwnedDatum::text(text_of(rng, 1 + rng() % 4));
      }
      if (pick < 4) return OwnedDatum::integer(static_cast<std::int64_t>(rng()));
      if (pick < 5) return OwnedDatum::null();
      if (pick < 6) return OwnedDatum::real(static_cast<double>(rng() % 1000) / 8.0);
      return OwnedDatum::text(text_of(rng, pick < 9 ? rng() % 50 : eighth + rng() % 3));
  }
}

std::string show(const OwnedRow& row) {
  std::string out = "(";
  for (const OwnedDatum& d : row) {
    const Datum v = d.view();
    if (v.is_integer()) {
      out += std::to_string(v.as_integer());
    } else if (v.has_bytes()) {
      out += (v.is_text() ? "t" : "b") + std::to_string(v.bytes().size()) + ":" +
             std::string(reinterpret_cast<const char*>(v.bytes().data()), std::min<std::size_t>(v.bytes().size(), 8));
    } else {
      out += v.is_null() ? "null" : "real";
    }
    out += ",";
  }
  return out + ")";
}

void compare_with_model(TreeFixture& fx, PagedTree& tree, Model& model, std::mt19937_64& rng) {
  pool::Pool& pool = fx.db->pool();
  auto check = tree.check(pool);
  ASSERT_TRUE(check) << check.error().detail();
  auto rows = tree.rows(pool);
  ASSERT_TRUE(rows) << rows.error().detail();
  ASSERT_EQ(rows->size(), model.rows().size());
  std::size_t i = 0;
  for (const auto& [key, row] : model.rows()) {
    ASSERT_EQ((*rows)[i], row) << "row " << i << ": tree " << show((*rows)[i]) << " model " << show(row);
    ++i;
  }
  EXPECT_EQ(tree.row_count(), model.rows().size());

  // Reverse order from the rightmost leaf.
  std::vector<OwnedRow> reversed;
  ASSERT_TRUE(tree.visit_reverse(pool, std::nullopt, [&](const LeafRef& leaf) -> Result<bool> {
    QV_TRY(std::vector<Row> live, leaf.live());
    for (auto it = live.rbegin(); it != live.rend(); ++it) {
      OwnedRow r;
      for (const Datum& d : *it) r.push_back(OwnedDatum::from_datum(d));
      reversed.push_back(std::move(r));
    }
    return true;
  }));
  ASSERT_EQ(reversed.size(), model.rows().size());
  i = 0;
  for (auto it = model.rows().rbegin(); it != model.rows().rend(); ++it) ASSERT_EQ(reversed[i++], it->second);

  // Point lookups of present keys.
  for (int probes = 0; probes < 8 && !model.rows().empty(); ++probes) {
    auto it = model.rows().begin();
    std::advance(it, static_cast<std::ptrdiff_t>(rng() % model.rows().size()));
    const auto key = datum::borrow_row(it->first);
    auto found = tree.point(pool, key);
    ASSERT_TRUE(found) << found.error().detail();
    ASSERT_TRUE(found->has_value());
    EXPECT_EQ(**found, it->second);
  }

  // Every page of the file is the tree's, a meta or free-map page, or free.
  auto occupied = tree.pages_occupied(pool);
  ASSERT_TRUE(occupied) << occupied.error().detail();
  std::set<std::uint64_t> distinct;
  for (const OccupiedPage& p : *occupied) distinct.insert(p.page);
  std::uint64_t accounted = distinct.size() + fx.db->free_pages() + 2 + fx.db->free_map_pages().size();
  EXPECT_EQ(accounted, fx.db->page_count());
}

void run_model(const Layout& layout, std::uint32_t page_size, std::uint64_t seed) {
  SCOPED_TRACE(std::string(layout.name) + ", page " + std::to_string(page_size) + ", seed " + std::to_string(seed));
  std::cout << "model seed " << seed << " (" << layout.name << ", " << page_size << ")\n";
  TreeFixture fx(page_size);
  PagedTree tree = fx.empty_tree(layout.columns, layout.key_columns);
  testing::CheckedLog log;
  // Every other run keeps undo entries, so before-images are built and moved.
  log.logging = seed % 2 == 0;
  Model model(tree);
  std::mt19937_64 rng(seed);
  const int batches = page_size > 8192 ? 6 : 10;
  for (int batch = 0; batch < batches; ++batch) {
    for (int op = 0; op < 120; ++op) {
      OwnedRow row;
      for (std::size_t c = 0; c < layout.columns.size(); ++c) {
        row.push_back(value_for(rng, layout.columns[c], page_size, c < layout.key_columns));
      }
      const auto view = datum::borrow_row(row);
      const OwnedRow key = model.key_of(row);
      const auto key_view = datum::borrow_row(key);
      const int what = static_cast<int>(rng() % 10);
      auto& rows = model.rows();
      if (what < 4) {
        auto r = tree.put(*fx.db, log, view);
        ASSERT_TRUE(r) << r.error().detail();
        EXPECT_EQ(*r, rows.count(key) == 1);
        rows.insert_or_assign(key, row);
      } else if (what < 5) {
        auto r = tree.insert(*fx.db, log, view);
        ASSERT_TRUE(r) << r.error().detail();
        auto it = rows.find(key);
        ASSERT_EQ(r->has_value(), it != rows.end());
        if (it != rows.end()) {
          EXPECT_EQ(**r, it->second);
        }
        rows.insert_or_assign(key, row);
      } else if (what < 6) {
        auto r = tree.put_absent(*fx.db, log, view);
        ASSERT_TRUE(r) << r.error().detail();
        EXPECT_EQ(*r, rows.count(key) == 0);
        rows.emplace(key, row);
      } else if (what < 8) {
        // Delete a present key most of the time.
        OwnedRow target = key;
        if (!rows.empty() && rng() % 4 != 0) {
          auto it = rows.begin();
          std::advance(it, static_cast<std::ptrdiff_t>(rng() % rows.size()));
          target = it->first;
        }
        const auto tv = datum::borrow_row(target);
        auto r = tree.delete_key(*fx.db, log, tv);
        ASSERT_TRUE(r) << r.error().detail();
        auto it = rows.find(target);
        ASSERT_EQ(r->has_value(), it != rows.end()) << show(target);
        if (it != rows.end()) {
          EXPECT_EQ(**r, it->second);
          rows.erase(it);
        }
      } else if (!rows.empty()) {
        auto it = rows.begin();
        std::advance(it, static_cast<std::ptrdiff_t>(rng() % rows.size()));
        const std::size_t column = layout.key_columns + rng() % (layout.columns.size() - layout.key_columns);
        const OwnedDatum value = value_for(rng, layout.columns[column], page_size, false);
        const auto kv = datum::borrow_row(it->first);
        auto point = tree.point(fx.db->pool(), kv);
        ASSERT_TRUE(point) << point.error().detail();
        auto r = tree.update_in_place(*fx.db, log, kv, column, value.view());
        ASSERT_TRUE(r) << r.error().detail();
        if (*r) it->second[column] = value;
      }
      (void)key_view;
    }
    compare_with_model(fx, tree, model, rng);
    if (::testing::Test::HasFatalFailure()) return;
  }
  // Drain most rows so that under-full leaves merge into their siblings.
  for (int round = 0; round < 2; ++round) {
    auto& rows = model.rows();
    std::vector<OwnedRow> keys;
    for (const auto& [key, row] : rows) {
      if (rng() % 10 < 8) keys.push_back(key);
    }
    for (const OwnedRow& key : keys) {
      const auto kv = datum::borrow_row(key);
      auto r = tree.delete_key(*fx.db, log, kv);
      ASSERT_TRUE(r) << r.error().detail();
      ASSERT_TRUE(r->has_value()) << show(key);
      EXPECT_EQ(**r, rows.at(key));
      rows.erase(key);
    }
    compare_with_model(fx, tree, model, rng);
    if (::testing::Test::HasFatalFailure()) return;
  }
  const WriteCounters& c = tree.counters();
  std::cout << "  leaves " << tree.leaf_count() << ", splits " << c.splits << ", merges " << c.merges
            << ", compactions " << c.compactions << ", in place " << c.in_place_updates << "\n";
  if (log.logging) {
    EXPECT_GT(log.undos, 0u);
  }
  EXPECT_GT(c.splits, 0u) << "the model should have grown the tree past one leaf";
}

TEST(TreeModel, RandomWritesMatchTheMap) {
  std::uint64_t seed = 20240611;
  for (const Layout& layout : layouts()) {
    for (std::uint32_t page : {8192u, 65536u}) {
      run_model(layout, page, seed++);
      if (HasFatalFailure()) return;
    }
  }
}

}  // namespace
}  // namespace qv::tree
