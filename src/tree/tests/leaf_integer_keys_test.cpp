// Leaves keyed by two integer columns under each mix of directions, the
// second column now and then null (so that it no longer holds integers
// alone), their sorted rows merged with delta rows: the live rows and the
// location of every key, present or absent, agree with a model.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "tree/leaf/encode.h"
#include "tree/leaf/read.h"
#include "tree/mutate.h"
#include "tree/tests/leaf_fixture.h"

namespace qv::tree {
namespace {

using namespace testing;
using PT = PhysicalType;

// Key (integer, integer or null), then an integer value.
struct ModelRow {
  std::int64_t a = 0;
  std::optional<std::int64_t> b;
  std::int64_t value = 0;
  friend bool operator==(const ModelRow&, const ModelRow&) = default;
};

struct Shape {
  const char* name;
  bool descending_a;
  bool descending_b;
  bool nulls_in_b;
};

// Null sorts below every integer, then the direction of the column.
int compare_column(const std::optional<std::int64_t>& x, const std::optional<std::int64_t>& y, bool descending) {
  int c = 0;
  if (x != y) c = !x ? -1 : !y ? 1 : (*x < *y ? -1 : 1);
  return descending ? -c : c;
}

int compare_keys(const Shape& s, const ModelRow& x, const ModelRow& y) {
  if (const int c = compare_column(x.a, y.a, s.descending_a); c != 0) return c;
  return compare_column(x.b, y.b, s.descending_b);
}

std::vector<Datum> key_of(const ModelRow& r) { return {Datum::integer(r.a), r.b ? Datum::integer(*r.b) : Datum::null()}; }

ByteVec payload_of(const ModelRow& r) {
  ByteVec p;
  for (const Datum& d : key_of(r)) d.encode_tagged(p);
  Datum::integer(r.value).encode_tagged(p);
  return p;
}

ModelRow from_row(std::span<const Datum> r) {
  return {r[0].as_integer(), r[1].is_null() ? std::nullopt : std::optional<std::int64_t>(r[1].as_integer()),
          r[2].as_integer()};
}

// Column a spans a wide range (so its slots are wider than a byte), b a narrow one.
ModelRow random_row(const Shape& s, std::mt19937_64& rng) {
  static constexpr std::int64_t kAs[] = {-70000, -3, 0, 5, 6, 200, 1LL << 40};
  ModelRow r;
  r.a = kAs[rng() % std::size(kAs)];
  if (!s.nulls_in_b || rng() % 5 != 0) r.b = static_cast<std::int64_t>(rng() % 24) - 4;
  r.value = static_cast<std::int64_t>(rng() % 1000);
  return r;
}

struct Trial {
  ByteVec page;
  std::vector<ModelRow> model;  // in key order
  std::vector<Collation> collations{Collation::Binary, Collation::Binary};
  std::vector<std::uint8_t> sort_orders;

  LeafRef view() const { return parse(page).with_key_order(collations, sort_orders); }
};

void make_trial(const Shape& s, std::mt19937_64& rng, Trial& t) {
  t = Trial{};
  t.sort_orders = {static_cast<std::uint8_t>(s.descending_a ? 1 : 0), static_cast<std::uint8_t>(s.descending_b ? 1 : 0)};
  const auto less = [&](const ModelRow& x, const ModelRow& y) { return compare_keys(s, x, y) < 0; };
  for (int i = 0; i < 90; ++i) {
    const ModelRow r = random_row(s, rng);
    if (std::none_of(t.model.begin(), t.model.end(), [&](const ModelRow& m) { return compare_keys(s, m, r) == 0; }))
      t.model.push_back(r);
  }
  std::sort(t.model.begin(), t.model.end(), less);
  Table table;
  for (const ModelRow& r : t.model)
    table.rows.push_back({OwnedDatum::integer(r.a), r.b ? OwnedDatum::integer(*r.b) : OwnedDatum::null(),
                          OwnedDatum::integer(r.value)});
  t.page = build(builder(specs({PT::Int64, PT::Int64, PT::Int64}), 2), table);
  // New keys as delta rows, each in its place among the delta rows.
  for (int step = 0; step < 40; ++step) {
    const ModelRow row = random_row(s, rng);
    if (std::any_of(t.model.begin(), t.model.end(), [&](const ModelRow& m) { return compare_keys(s, m, row) == 0; }))
      continue;
    const std::vector<Datum> key = key_of(row);
    auto slot = t.view().locate_new_key_slot(key, 2, 2);
    ASSERT_TRUE(slot) << detail_of(slot);
    auto m = LeafMut::make(t.page);
    ASSERT_TRUE(m);
    auto added = m->insert_delta_encoded(payload_of(row), slot->index);
    ASSERT_TRUE(added && *added) << "step " << step;
    t.model.insert(std::upper_bound(t.model.begin(), t.model.end(), row, less), row);
  }
}

const Shape kShapes[] = {
    {"ascending, ascending", false, false, false},  {"descending, ascending", true, false, false},
    {"ascending, descending", false, true, false},  {"descending, descending", true, true, false},
    {"ascending, ascending, nulls", false, false, true}, {"descending, descending, nulls", true, true, true},
};

TEST(LeafIntegerKeys, LiveRowsAreTheModelsRowsInKeyOrder) {
  std::mt19937_64 rng(20270102);
  for (const Shape& s : kShapes) {
    for (int trial = 0; trial < 4; ++trial) {
      Trial t;
      make_trial(s, rng, t);
      if (::testing::Test::HasFatalFailure()) return;
      SCOPED_TRACE(std::string(s.name) + ", trial " + std::to_string(trial));
      const LeafRef leaf = t.view();
      ASSERT_GT(leaf.delta_count(), 0u);
      auto live = leaf.live_order_decoding(leaf.columns());
      ASSERT_TRUE(live) << detail_of(live);
      auto rows = live->materialise();
      ASSERT_TRUE(rows) << detail_of(rows);
      ASSERT_EQ(rows->size(), t.model.size());
      for (std::size_t i = 0; i < t.model.size(); ++i)
        EXPECT_EQ(from_row(std::span<const Datum>(rows->datums.data() + i * 3, 3)), t.model[i]) << "row " << i;
      auto count = leaf.live_count();
      ASSERT_TRUE(count) << detail_of(count);
      EXPECT_EQ(*count, t.model.size());
    }
  }
}

// Keys looked up in key order with one hint carried along, as a batch does,
// a third of the keys held among keys not held (so that the search skips
// rows): every key held is found with its row, every other key is absent.
TEST(LeafIntegerKeys, KeysInOrderAreLocatedFromAHint) {
  std::mt19937_64 rng(4242);
  for (const Shape& s : kShapes) {
    Trial t;
    make_trial(s, rng, t);
    if (::testing::Test::HasFatalFailure()) return;
    SCOPED_TRACE(s.name);
    const LeafRef leaf = t.view();
    // The model's keys and, between them, keys it does not hold.
    std::vector<std::pair<ModelRow, bool>> probes;
    for (const ModelRow& r : t.model) {
      ModelRow missing = r;
      missing.b = r.b ? std::optional<std::int64_t>(*r.b + 1000) : std::optional<std::int64_t>(-1000);
      if (rng() % 3 == 0) probes.emplace_back(r, true);
      if (rng() % 2 == 0) probes.emplace_back(missing, false);
    }
    std::stable_sort(probes.begin(), probes.end(),
                     [&](const auto& x, const auto& y) { return compare_keys(s, x.first, y.first) < 0; });
    LocateHint hint;
    for (const auto& [row, held] : probes) {
      const std::vector<Datum> key = key_of(row);
      auto at = leaf.locate_from(key, 2, 2, hint);
      ASSERT_TRUE(at) << detail_of(at);
      if (!held) {
        EXPECT_EQ(at->kind, Location::Kind::Absent) << row.a;
        continue;
      }
      ASSERT_NE(at->kind, Location::Kind::Absent) << row.a;
      auto value = at->kind == Location::Kind::Sorted ? leaf.value(at->index, 2) : leaf.delta_value(at->index, 2);
      ASSERT_TRUE(value) << detail_of(value);
      EXPECT_EQ(value->as_integer(), row.value) << row.a;
    }
  }
}

}  // namespace
}  // namespace qv::tree
