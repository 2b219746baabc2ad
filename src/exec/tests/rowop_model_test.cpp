// DISTINCT, grouping, the set operations and the dense integer path against
// plain models: std::map keyed under each collation, value-by-value feeding,
// and the hashed operators against their forms over ordered input.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <random>
#include <cstring>
#include <set>

#include "base/key_hash.h"
#include "exec/aggregate/operators.h"
#include "exec/set/distinct.h"
#include "exec/expr/nodes.h"
#include "exec/sort/order.h"
#include "exec/set/setop.h"
#include "exec/aggregate/window.h"
#include "tree/key.h"
#include "tree/types.h"

namespace qv::exec {
namespace {

using aggregate::AggregateKind;
using aggregate::AggregateSpec;
using aggregate::KindCode;

// Collects the rows an operator passes on. Operators take ownership of their sink, so the rows sit
// behind a shared_ptr that the test can go on reading after the sink has been moved away.
struct Keep final : ops::collect::Sink {
  std::shared_ptr<RowSet> rows = std::make_shared<RowSet>();
  // Passing nullopt sets no number of rows to stop at, unlike StopAfter further down, which passes
  // its wanted count here.
  Result<bool> push(const Batch& b) override { return ops::collect::collect_rows(b, std::nullopt, *rows); }
  Result<void> finish() override { return {}; }
  Result<void> reset() override {
    // Clears in place instead of making a new RowSet, so the handle that keeper() gave out still
    // points at the rows collected after a reset.
    rows->clear();
    return {};
  }
};

std::pair<std::unique_ptr<Keep>, std::shared_ptr<RowSet>> keeper() {
  auto keep = std::make_unique<Keep>();
  // Must come before the move in the return: once keep is moved from, its rows can no longer be
  // reached through it.
  auto rows = keep->rows;
  return {std::move(keep), rows};
}

// Sends the rows in batches of at most 13, so that groups and repeated keys are cut by batch
// borders: 400 rows make 30 full batches and one of 10. With no rows it goes straight to finish().
// The bool a push answers is not looked at, only whether it succeeded. A failed ASSERT leaves this
// helper alone, and the calling test runs on.
void feed(ops::collect::Sink& sink, const RowSet& rows, std::size_t chunk = 13) {
  for (std::size_t at = 0; at < rows.size(); at += chunk)
    ASSERT_TRUE(ops::collect::emit_rows(std::span(rows).subspan(at, std::min(chunk, rows.size() - at)), sink));
  ASSERT_TRUE(sink.finish());
}

// Picks the seed and prints it, so that a failing run can be repeated by setting QV_SEED to the
// printed number. Tests add their own offset to it and therefore draw different streams from one
// seed.
std::uint64_t seed_of() {
  const char* v = std::getenv("QV_SEED");
  const std::uint64_t seed = v ? std::strtoull(v, nullptr, 10) : 20261219;
  std::printf("row operator models: seed %llu\n", static_cast<unsigned long long>(seed));
  return seed;
}

// A comparator with no key bytes: texts compared by their last byte first
// (then whole), so that its equal texts differ in bytes.
Collation custom_collation() {
  // The static makes the registration run once per process; later calls hand back the same
  // collation.
  static const Collation c = *collation::register_custom("rowop_model_last", [](ByteSpan a, ByteSpan b) {
    // back() must not be called on an empty text, so that case becomes -1, which sorts before any
    // byte value. Only the last byte decides the order: "9", "x9" and "y9" are equivalent, while
    // "abc" and "abc " are not, since one ends in c and the other in a space.
    const int la = a.empty() ? -1 : a.back(), lb = b.empty() ? -1 : b.back();
    return la <=> lb == 0 ? std::weak_ordering::equivalent : (la < lb ? std::weak_ordering::less : std::weak_ordering::greater);
  });
  return c;
}

std::vector<Collation> every_collation() {
  return {Collation::Binary, Collation::NoCase, Collation::RTrim, Collation::Decimal, custom_collation()};
}

// Draws from a very small set of values so that equal keys turn up often: one in five NULL, one in
// five an integer from -3 to 3, one in five a real from 0.0 to 2.0 in steps of 0.5, and the rest
// texts. The texts differ by case, trailing spaces, a leading zero or the first byte only, so that
// which of them are equal depends on the collation.
OwnedDatum random_value(std::mt19937_64& rng) {
  static const char* texts[] = {"abc", "ABC", "abc ", "Abc  ", "b", "B", "10", "010", "9", "x9", "y9", ""};
  switch (rng() % 5) {
    case 0: return OwnedDatum::null();
    // The cast comes before the subtraction; in unsigned arithmetic 0 - 3 would wrap to a huge
    // number.
    case 1: return OwnedDatum::integer(static_cast<std::int64_t>(rng() % 7) - 3);
    case 2: return OwnedDatum::real(static_cast<double>(rng() % 5) / 2.0);
    default: return OwnedDatum::text(std::string_view(texts[rng() % std::size(texts)]));
  }
}

// The model's order: value by value under the collation.
struct ModelLess {
  Collation collation;
  // Rows whose values compare equal under the collation are one key to a std::map or std::set
  // using this order, even if their bytes differ. That is what lets emplace and insert keep the
  // first such row and turn away the later ones.
  bool operator()(const OwnedRow& a, const OwnedRow& b) const {
    for (std::size_t i = 0; i < std::min(a.size(), b.size()); ++i) {
      const auto c = tree::types::compare_under(collation, a[i].view(), b[i].view());
      if (c != 0) return c < 0;
    }
    // A row that is a prefix of the other sorts first. Rows of one width that are equal throughout
    // give false here, as a strict ordering needs.
    return a.size() < b.size();
  }
};

// Builds rows of width random values plus one last column with the row's index. Because that index
// is unique, comparing whole rows shows which of several rows with equal keys an operator kept,
// not just that it kept one.
RowSet random_rows(std::mt19937_64& rng, std::size_t n, std::size_t width) {
  RowSet rows;
  for (std::size_t r = 0; r < n; ++r) {
    OwnedRow row;
    for (std::size_t c = 0; c < width; ++c) row.push_back(random_value(rng));
    row.push_back(OwnedDatum::integer(static_cast<std::int64_t>(r)));  // rides along
    rows.push_back(std::move(row));
  }
  return rows;
}

// The row must have at least width values, as the end of the range is not checked against its
// size.
OwnedRow key_of(const OwnedRow& row, std::size_t width) { return OwnedRow(row.begin(), row.begin() + width); }

TEST(RowOperatorModel, DistinctKeepsTheFirstRowOfEveryKeyUnderEachCollation) {
  std::mt19937_64 rng(seed_of());
  for (const Collation collation : every_collation()) {
    SCOPED_TRACE(collation.display_name());
    const RowSet rows = random_rows(rng, 400, 2);
    // The comparator is passed in as an object because the collation it orders by is chosen at run
    // time.
    std::map<OwnedRow, bool, ModelLess> seen(ModelLess{collation});
    RowSet expected;
    for (const OwnedRow& r : rows)
      if (seen.emplace(key_of(r, 2), true).second) expected.push_back(r);
    // The model lists rows in arrival order, so the comparison below also requires Distinct to
    // pass rows on in the order they came. The 2 is the number of leading key columns; the index
    // column after them takes no part in the key.
    auto [keep, out] = keeper();
    ops::order::Distinct distinct({collation, collation}, 2, std::move(keep));
    feed(distinct, rows);
    EXPECT_EQ(*out, expected);

    // Over input ordered by the key, AdjacentDistinct keeps the same rows.
    RowSet sorted = rows;
    // Brings rows with equal keys next to each other, which AdjacentDistinct depends on. The sort
    // is stable, so the first row of each run is still the one that arrived earliest.
    std::ranges::stable_sort(sorted, [&](const OwnedRow& a, const OwnedRow& b) { return ModelLess{collation}(key_of(a, 2), key_of(b, 2)); });
    auto [keep2, out2] = keeper();
    // A second hashed run over the sorted rows is needed as the yardstick: the first run saw
    // another arrival order and so gave its rows in another order.
    ops::order::Distinct hashed({collation, collation}, 2, std::move(keep2));
    feed(hashed, sorted);
    auto [keep3, out3] = keeper();
    ops::aggregate::AdjacentDistinct adjacent({collation, collation}, 2, std::move(keep3));
    feed(adjacent, sorted);
    EXPECT_EQ(*out3, *out2);
  }
}

// The last 1 passes again, as its neighbour is 2, so 1, 1, 2, 1 gives 1, 2, 1. This is why the
// operator equals DISTINCT only over input ordered by the key.
TEST(RowOperatorModel, AdjacentDistinctComparesOnlyNeighbours) {
  RowSet rows;
  for (int v : {1, 1, 2, 1}) rows.push_back({OwnedDatum::integer(v)});
  auto [keep, out] = keeper();
  ops::aggregate::AdjacentDistinct adjacent({}, 1, std::move(keep));
  feed(adjacent, rows);
  EXPECT_EQ(*out, (RowSet{{OwnedDatum::integer(1)}, {OwnedDatum::integer(2)}, {OwnedDatum::integer(1)}}));
  auto [keep2, out2] = keeper();
  // With a key of no columns there is nothing in which two rows could differ, so the first row
  // passes and the others count as repeats of it.
  ops::aggregate::AdjacentDistinct first_only({}, 0, std::move(keep2));
  feed(first_only, rows);
  EXPECT_EQ(*out2, (RowSet{{OwnedDatum::integer(1)}}));
}

// The stream aggregate passes each group on once a row of another key (or
// the end) closes it, the groups one batch closes together; a sink that
// stops ends the pushes, and the finish then passes on nothing more. The
// distinct operators pass each batch's new rows on at once, and stop too.
TEST(RowOperatorModel, GroupsAndDistinctRowsLeaveAsTheyCloseAndStopWithTheSink) {
  struct StopAfter final : ops::collect::Sink {
    std::shared_ptr<RowSet> rows = std::make_shared<RowSet>();
    std::size_t wanted = 0;
    // Keeps at most wanted rows and answers true once it has them. The stream case below shows the
    // cut: groups 2 and 1 close in one batch, but only one more row fits.
    Result<bool> push(const Batch& b) override { return ops::collect::collect_rows(b, wanted, *rows); }
    Result<void> finish() override { return {}; }
    Result<void> reset() override { return {}; }
  };
  auto batch_of = [](std::initializer_list<int> keys) {
    RowSet rows;
    for (int k : keys) rows.push_back({OwnedDatum::integer(k)});
    return rows;
  };
  const auto key = [](int k) { return OwnedDatum::integer(k); };
  {
    auto sink = std::make_unique<StopAfter>();
    // Set before the sink is moved into the operator, since the default of 0 would ask for no rows
    // at all.
    sink->wanted = 2;
    const std::shared_ptr<RowSet> out = sink->rows;
    std::vector<expr::tree::EvalPtr> keys;
    keys.push_back(expr::nodes::column(0));
    std::vector<AggregateSpec> count;
    count.push_back(AggregateSpec{});  // count(*)
    ops::aggregate::StreamAggregate stream(std::move(keys), {}, std::move(count), std::move(sink));
    // The 2 closes group 3, which leaves with its count of 2. False means that the sink still
    // wants more.
    Result<bool> first = ops::collect::emit_rows(batch_of({3, 3, 2}), stream);
    ASSERT_TRUE(first);
    EXPECT_FALSE(*first);
    EXPECT_EQ(*out, (RowSet{{key(3), key(2)}}));  // group 2 is still open
    // The leading 2 joins the group left open by the batch before, bringing its count to 2. The 1
    // then closes group 2 and the 0 closes group 1, whose row no longer fits in the sink.
    Result<bool> second = ops::collect::emit_rows(batch_of({2, 1, 0}), stream);
    ASSERT_TRUE(second);
    EXPECT_TRUE(*second);  // groups 2 and 1 closed: the sink has its two rows
    EXPECT_EQ(*out, (RowSet{{key(3), key(2)}, {key(2), key(2)}}));
    // A push after the stop still succeeds and answers true again. Group 0 is open at this point,
    // and the size check after finish() shows that it is not passed on.
    Result<bool> third = ops::collect::emit_rows(batch_of({0, 0}), stream);
    ASSERT_TRUE(third);
    EXPECT_TRUE(*third);
    ASSERT_TRUE(stream.finish());
    EXPECT_EQ(out->size(), 2u);
  }
  // Both distinct operators go through the same steps. The second batch starts with 4, the key
  // that ended the first, so each must remember keys across batches. Of the new keys 3 and 2, only
  // 3 fits into the three rows wanted.
  for (const bool adjacent : {false, true}) {
    auto sink = std::make_unique<StopAfter>();
    sink->wanted = 3;
    const std::shared_ptr<RowSet> out = sink->rows;
    std::unique_ptr<ops::collect::Sink> distinct;
    if (adjacent)
      distinct = std::make_unique<ops::aggregate::AdjacentDistinct>(std::vector<Collation>{}, 1, std::move(sink));
    else
      distinct = std::make_unique<ops::order::Distinct>(std::vector<Collation>{}, 1, std::move(sink));
    Result<bool> first = ops::collect::emit_rows(batch_of({5, 5, 4}), *distinct);
    ASSERT_TRUE(first);
    EXPECT_FALSE(*first);
    EXPECT_EQ(*out, batch_of({5, 4})) << adjacent;
    Result<bool> second = ops::collect::emit_rows(batch_of({4, 3, 2}), *distinct);
    ASSERT_TRUE(second);
    EXPECT_TRUE(*second) << adjacent;
    EXPECT_EQ(*out, batch_of({5, 4, 3})) << adjacent;
  }
}

// Builds an aggregate over one input column. For count(*) the column number is ignored and the
// argument stays unset, which is what makes it count rows instead of values.
AggregateSpec spec(KindCode code, std::uint64_t column, Collation collation = Collation::Binary) {
  AggregateSpec s;
  s.kind = AggregateKind::of(code);
  s.collation = collation;
  if (code != KindCode::CountStar) s.argument = expr::nodes::column(column);
  return s;
}

// The order of these specs is the order of the result columns after the group key, so it must
// match the way the grouping test builds its expected rows. Column 0 is the key, column 1 the
// random argument and column 2 an integer that can be summed.
std::vector<AggregateSpec> model_specs(Collation collation) {
  std::vector<AggregateSpec> specs;
  specs.push_back(spec(KindCode::CountStar, 0));
  specs.push_back(spec(KindCode::Count, 1));
  specs.push_back(spec(KindCode::Sum, 2));
  specs.push_back(spec(KindCode::Min, 1, collation));
  specs.push_back(spec(KindCode::Max, 1, collation));
  AggregateSpec distinct = spec(KindCode::Count, 1, collation);
  // The field holds the collation that decides which values are repeats, not a plain flag: under
  // NoCase "abc" and "ABC" count once.
  distinct.distinct = collation;
  specs.push_back(std::move(distinct));
  return specs;
}

// Runs the hashed and the stream aggregate against one map of groups. The group key, min and max
// are all checked down to which of several equal values is reported, so the order in which rows
// reach the operators matters.
TEST(RowOperatorModel, GroupingMatchesAMapOfGroupsUnderEachCollation) {
  std::mt19937_64 rng(seed_of() + 1);
  for (const Collation collation : every_collation()) {
    SCOPED_TRACE(collation.display_name());
    RowSet rows;
    for (int r = 0; r < 500; ++r)
      rows.push_back({random_value(rng), random_value(rng), OwnedDatum::integer(static_cast<std::int64_t>(rng() % 100))});
    struct Group {
      OwnedDatum key;
      std::int64_t count = 0, non_null = 0, sum = 0;
      std::optional<OwnedDatum> min, max;
      std::set<OwnedRow, ModelLess> distinct;
    };
    std::map<OwnedRow, Group, ModelLess> model(ModelLess{collation});
    for (const OwnedRow& r : rows) {
      // try_emplace leaves an existing group alone, so the key reported is the one from the
      // group's first row: if "ABC" arrives before "abc" under NoCase, the group is shown as
      // "ABC".
      auto [it, fresh] = model.try_emplace(OwnedRow{r[0]}, Group{r[0], 0, 0, 0, {}, {}, std::set<OwnedRow, ModelLess>(ModelLess{collation})});
      Group& g = it->second;
      ++g.count;
      g.sum += r[2].view().as_integer();
      // count(*) and the sum over column 2 are taken before this line because they do not depend
      // on column 1. Count, min, max and the distinct count pass over NULL.
      if (r[1].view().is_null()) continue;
      ++g.non_null;
      g.distinct.insert(OwnedRow{r[1]});
      // The strict comparison here and for max keeps the earliest of several equal values. That
      // shows in the result, as values equal under the collation can differ in their bytes.
      if (!g.min || tree::types::compare_under(collation, r[1].view(), g.min->view()) < 0) g.min = r[1];
      if (!g.max || tree::types::compare_under(collation, r[1].view(), g.max->view()) > 0) g.max = r[1];
    }
    RowSet expected;
    for (auto& [k, g] : model)
      expected.push_back({g.key, OwnedDatum::integer(g.count), OwnedDatum::integer(g.non_null), OwnedDatum::integer(g.sum),
                          g.min.value_or(OwnedDatum::null()), g.max.value_or(OwnedDatum::null()),
                          OwnedDatum::integer(static_cast<std::int64_t>(g.distinct.size()))});

    std::vector<expr::tree::EvalPtr> keys;
    keys.push_back(expr::nodes::column(0));
    auto [keep, out] = keeper();
    ops::aggregate::HashAggregate hashed(std::move(keys), {collation}, model_specs(collation), std::move(keep));
    feed(hashed, rows);
    // Key order: the model's for collations with key bytes (NULL, numbers, texts in key order).
    EXPECT_EQ(*out, expected);

    // Over input grouped by the key, the stream form gives the same groups in arrival order.
    RowSet sorted = rows;
    // Stability is needed here: rows of one group must keep their arrival order, or the group's
    // first key and the first of tied min and max values could differ from the model's.
    std::ranges::stable_sort(sorted, [&](const OwnedRow& a, const OwnedRow& b) { return ModelLess{collation}(OwnedRow{a[0]}, OwnedRow{b[0]}); });
    std::vector<expr::tree::EvalPtr> stream_keys;
    stream_keys.push_back(expr::nodes::column(0));
    auto [keep2, out2] = keeper();
    ops::aggregate::StreamAggregate stream(std::move(stream_keys), {collation}, model_specs(collation), std::move(keep2));
    // The groups reach the stream aggregate in key order, so its arrival order is the same as the
    // order of the map and one expected list serves both forms.
    feed(stream, sorted);
    EXPECT_EQ(*out2, expected);
  }
}

TEST(RowOperatorModel, SetOperationsMatchSetsOfKeys) {
  std::mt19937_64 rng(seed_of() + 2);
  for (const Collation collation : every_collation()) {
    SCOPED_TRACE(collation.display_name());
    RowSet left, right;
    for (int r = 0; r < 200; ++r) left.push_back({random_value(rng)});
    for (int r = 0; r < 200; ++r) right.push_back({random_value(rng)});
    const ModelLess less{collation};
    for (const setop::Kind kind : {setop::Kind::Union, setop::Kind::UnionAll, setop::Kind::Except, setop::Kind::Intersect}) {
      // Maps a key to the row that stands for it. The two are kept apart because a union may
      // replace the row while the map's key cannot change.
      std::map<OwnedRow, OwnedRow, ModelLess> result(less);
      std::set<OwnedRow, ModelLess> right_keys(less);
      for (const OwnedRow& r : right) right_keys.insert(r);
      RowSet expected;
      if (kind == setop::Kind::UnionAll) {
        // UNION ALL drops no repeats and sorts nothing: the left rows in their order, then the
        // right ones.
        expected = left;
        expected.insert(expected.end(), right.begin(), right.end());
      } else {
        for (const OwnedRow& r : left) {
          const bool in_right = right_keys.contains(r);
          if ((kind == setop::Kind::Except && in_right) || (kind == setop::Kind::Intersect && !in_right)) continue;
          // Repeats within the left side are dropped here, the first row standing, which EXCEPT
          // and INTERSECT need as much as UNION.
          result.try_emplace(r, r);
        }
        if (kind == setop::Kind::Union) {
          // For a key both sides hold, the right arm's first row stands.
          std::set<OwnedRow, ModelLess> replaced(less);
          for (const OwnedRow& r : right) {
            const auto it = result.find(r);
            if (it == result.end()) {
              result.emplace(r, r);
              // A key found only on the right must be marked as well, or its next equal row would
              // take the branch below and overwrite the first.
              replaced.insert(r);
            } else if (replaced.insert(r).second) {
              it->second = r;
            }
          }
        }
        for (auto& [k, r] : result) expected.push_back(r);
      }
      // For EXCEPT and INTERSECT the right side must be read in full before any left row arrives,
      // since each left row is kept or dropped by looking its key up here. For the two unions the
      // set goes in empty.
      setop::SetKeys keys({collation});
      if (kind == setop::Kind::Except || kind == setop::Kind::Intersect) feed(keys, right);
      auto [keep, out] = keeper();
      setop::SetOp op(kind, {collation}, std::move(keys), std::move(keep));
      // The left rows go in without feed(), which would call finish() at their end and leave no
      // room for a second arm.
      for (const auto& part : {std::span<const OwnedRow>(left)}) ASSERT_TRUE(ops::collect::emit_rows(part, op));
      if (kind == setop::Kind::Union || kind == setop::Kind::UnionAll) {
        // Marks the border between the arms. It must come after the last left row and before the
        // first right one, because a union treats a repeated key differently depending on the side
        // it comes from.
        op.next_arm();
        ASSERT_TRUE(ops::collect::emit_rows(right, op));
      }
      ASSERT_TRUE(op.finish());
      EXPECT_EQ(*out, expected) << static_cast<int>(kind);
    }
  }
  setop::SetKeys seen({Collation::Binary});
  const Datum row[] = {Datum::integer(3), Datum::text("x")};
  // remember() answers whether the row was new, so the same row gives true and then false.
  EXPECT_TRUE(seen.remember(row));
  EXPECT_FALSE(seen.remember(row));
  EXPECT_TRUE(seen.contains(row));
}

// A batch whose only column is integer slots of the given width and base.
struct IntColumn {
  // The column in batch is a view of these bytes, so the bytes must live as long as the batch and
  // stay unchanged after the constructor.
  ByteVec data;
  Batch batch;
  // Writes each slot's low width bytes, lowest byte first, and drops the higher ones: slot 0x1234
  // at width 1 becomes the single byte 34.
  IntColumn(const std::vector<std::uint64_t>& slots, std::size_t width, std::int64_t base) {
    for (std::uint64_t s : slots)
      for (std::size_t b = 0; b < width; ++b) data.push_back(static_cast<std::uint8_t>(s >> (8 * b)));
    // The span is taken only after the last push_back, since a growing vector may move its bytes
    // and leave an earlier span pointing at the old place.
    batch.columns.push_back(Vector(Vector::Ints{ByteSpan(data), width, base, std::nullopt}));
    batch.rows = slots.size();
  }
};

// Feeds the same column once as a batch and once row by row into two accumulators of the same
// kind, and requires the same outcome, failures included.
TEST(RowOperatorModel, DenseIntegersAgreeWithValueByValueFeeding) {
  std::mt19937_64 rng(seed_of() + 3);
  for (int round = 0; round < 200; ++round) {
    // Gives a width of 1, 2, 4 or 8 bytes.
    const std::size_t width = std::size_t{1} << (rng() % 4);
    const std::int64_t base = rng() % 2 ? 0 : static_cast<std::int64_t>(rng() % 100000) - 50000;
    // From 0 to 299 rows, so empty columns occur too. The slots use the full 64 bits, which at
    // width 8 makes sums leave the integer range often.
    std::vector<std::uint64_t> slots(rng() % 300);
    for (auto& s : slots) s = rng();
    IntColumn column(slots, width, base);
    for (const KindCode code : {KindCode::CountStar, KindCode::Count, KindCode::Sum, KindCode::Total, KindCode::Avg,
                                KindCode::Min, KindCode::Max, KindCode::GroupConcat}) {
      const AggregateSpec s = spec(code, 0);
      aggregate::Accumulator dense = s.accumulator(), single = s.accumulator();
      ASSERT_TRUE(s.feed_rows(dense, column.batch, 0, column.batch.rows));
      for (std::uint64_t r = 0; r < column.batch.rows; ++r) ASSERT_TRUE(s.feed(single, column.batch, r));
      const Result<OwnedDatum> a = dense.finish(), b = single.finish();
      // The one difference: the batch sum is exact, so a sum whose running
      // value left the integer range but whose total did not stays an integer.
      if (code == KindCode::Sum && a && !b) {
        EXPECT_TRUE(a->view().is_integer());
        continue;
      }
      ASSERT_EQ(a.has_value(), b.has_value()) << static_cast<int>(code);
      // Both sides failed here, as the check above has just shown, so there is no value to
      // compare.
      if (!a) continue;
      // Floating-point sums depend on the order and grouping of the additions, so these two are
      // compared within a relative 1e-12 instead of exactly.
      if (code == KindCode::Total || code == KindCode::Avg) {
        if (a->view().is_real() && b->view().is_real()) {
          EXPECT_NEAR(a->view().as_real(), b->view().as_real(), std::abs(b->view().as_real()) * 1e-12) << static_cast<int>(code);
        }
        continue;
      }
      EXPECT_EQ(*a, *b) << static_cast<int>(code) << " width " << width;
    }
  }
  // 9223372036854775807, 1 and -1 in one view: exact.
  IntColumn edge({9223372036854775807ULL, 1, ~std::uint64_t{0}}, 8, 0);
  const AggregateSpec sum = spec(KindCode::Sum, 0);
  aggregate::Accumulator exact = sum.accumulator(), one_by_one = sum.accumulator();
  // The running value would pass the largest integer at the second row, but the total of the three
  // is that largest integer again, and the batch form returns it.
  ASSERT_TRUE(sum.feed_rows(exact, edge.batch, 0, 3));
  EXPECT_EQ(*exact.finish(), OwnedDatum::integer(9223372036854775807LL));
  // Each single feed still succeeds. The overflow at the second row is kept and comes out at
  // finish(), even though the third row, -1, would bring the value back into range.
  for (std::uint64_t r = 0; r < 3; ++r) ASSERT_TRUE(sum.feed(one_by_one, edge.batch, r));
  EXPECT_EQ(one_by_one.finish().error().message(), "integer overflow");
  // Width 2, base 1000: FF FF reads 66535; with base 0, -1.
  IntColumn based({0xFFFF}, 2, 1000), plain({0xFFFF}, 2, 0);
  aggregate::Accumulator s1 = sum.accumulator(), s2 = sum.accumulator();
  ASSERT_TRUE(sum.feed_rows(s1, based.batch, 0, 1));
  ASSERT_TRUE(sum.feed_rows(s2, plain.batch, 0, 1));
  EXPECT_EQ(*s1.finish(), OwnedDatum::integer(66535));
  EXPECT_EQ(*s2.finish(), OwnedDatum::integer(-1));
}

// The values are pulled in the order they were pushed, not in reverse. An emptied accumulator must
// look like one that never saw a row: NULL for sum and avg, not 0, so the number of values has to
// be undone along with their sum. Total gives 0.0.
TEST(RowOperatorModel, PullUndoesPushForSums) {
  std::mt19937_64 rng(seed_of() + 4);
  for (const KindCode code : {KindCode::Sum, KindCode::Total, KindCode::Avg}) {
    aggregate::Accumulator a(AggregateKind::of(code), Collation::Binary);
    std::vector<std::int64_t> values;
    for (int i = 0; i < 100; ++i) values.push_back(static_cast<std::int64_t>(rng() % 2000) - 1000);
    for (std::int64_t v : values) a.push(Datum::integer(v));
    for (std::int64_t v : values) a.pull(Datum::integer(v));
    const OwnedDatum out = *a.finish();
    EXPECT_EQ(out, code == KindCode::Total ? OwnedDatum::real(0.0) : OwnedDatum::null());
  }
}

// Texts whose key bytes all land in one slot of a 4096-slot table under the
// fixed multiplicative hash: a table hashed that way would probe in a line.
// The executor's tables hash with keys of their own, which spreads them.
TEST(RowOperatorModel, KeysBuiltToCollideUnderTheFixedHashSpreadUnderTheTableKeys) {
  std::vector<std::string> hostile;
  std::vector<ByteVec> encoded;
  // Tries k0, k1, k2 and so on until 3000 texts have been found. About one in 4096 is accepted, so
  // this goes through some twelve million candidates.
  for (std::uint64_t n = 0; hostile.size() < 3000; ++n) {
    const std::string text = "k" + std::to_string(n);
    ByteVec bytes;
    tree::key::encode_into_with(Datum::text(text), Collation::Binary, bytes);
    // The mask keeps the low 12 bits, the slot number in a table of 4096; only texts that fall
    // into slot 0 are kept.
    if ((hash::key_hash(bytes) & 4095) != 0) continue;
    hostile.push_back(text);
    encoded.push_back(std::move(bytes));
  }
  const hash::KeyedHasher hasher;
  std::map<std::size_t, int> slots;
  int largest = 0;
  // Counts the keys per slot and keeps the highest count seen. An even spread puts about 0.73 keys
  // in a slot, while under the fixed hash all 3000 would be in one.
  for (const ByteVec& b : encoded) largest = std::max(largest, ++slots[hasher(ByteSpan(b)) & 4095]);
  EXPECT_LT(largest, 12);  // 3000 keys in 4096 slots: a random spread puts few in any one
  // And DISTINCT and GROUP BY over them are right.
  RowSet rows;
  // The whole list goes in twice instead of each text twice in a row, so a repeat arrives only
  // after the other 2999 texts and must be found in a full table.
  for (int twice = 0; twice < 2; ++twice)
    for (const std::string& t : hostile) rows.push_back({OwnedDatum::text(std::string_view(t))});
  auto [keep, out] = keeper();
  ops::order::Distinct distinct({}, 1, std::move(keep));
  feed(distinct, rows);
  EXPECT_EQ(out->size(), hostile.size());
  std::vector<expr::tree::EvalPtr> keys;
  keys.push_back(expr::nodes::column(0));
  std::vector<AggregateSpec> specs;
  specs.push_back(spec(KindCode::CountStar, 0));
  auto [keep2, out2] = keeper();
  ops::aggregate::HashAggregate grouped(std::move(keys), {}, std::move(specs), std::move(keep2));
  feed(grouped, rows);
  // Stops the test on a wrong size first, because all_of over an empty result would be true.
  ASSERT_EQ(out2->size(), hostile.size());
  EXPECT_TRUE(std::ranges::all_of(*out2, [](const OwnedRow& r) { return r[1] == OwnedDatum::integer(2); }));
}

}  // namespace
}  // namespace qv::exec

namespace qv::exec {
namespace {

// Frames that start at the partition's first row are fed to one accumulator
// as rows enter; the row method computes each frame afresh. Both must agree
// over random partitions, keys, frames, FILTERs and DISTINCT.
TEST(RowOperatorModel, GrowingFramesAgreeWithTheRowMethod) {
  std::mt19937_64 rng(seed_of() + 5);
  for (int round = 0; round < 300; ++round) {
    // Columns: 0 partition, 1 order key, 2 argument, 3 filter, 4 offset.
    RowSet rows;
    // From 0 to 39 rows, so a round may have no rows at all.
    const std::size_t n = rng() % 40;
    for (std::size_t r = 0; r < n; ++r) {
      const std::uint64_t roll = rng() % 10;
      // One key in ten is NULL, one in ten a text and the rest integers from 0 to 5, which gives
      // many ties on the order key as well as keys that are not numbers.
      OwnedDatum key = roll == 0 ? OwnedDatum::null() : roll == 1 ? OwnedDatum::text("t") : OwnedDatum::integer(static_cast<std::int64_t>(rng() % 6));
      rows.push_back({OwnedDatum::integer(static_cast<std::int64_t>(rng() % 3)), std::move(key), random_value(rng),
                      OwnedDatum::integer(static_cast<std::int64_t>(rng() % 3)), OwnedDatum::integer(static_cast<std::int64_t>(rng() % 3))});
    }
    // Drawn once per round, not per call: the rows are sorted a single time, and every call with
    // an order key must state the direction they are really in.
    const bool descending = rng() % 2;
    // Puts the rows in partition order and then in key order before they are handed to
    // compute_values. Descending turns only the order key around; partitions still ascend.
    std::ranges::stable_sort(rows, [&](const OwnedRow& a, const OwnedRow& b) {
      const auto p = a[0].view().as_integer() <=> b[0].view().as_integer();
      if (p != 0) return p < 0;
      const auto c = tree::types::compare_under(Collation::Binary, a[1].view(), b[1].view());
      return descending ? c > 0 : c < 0;
    });
    window::WindowSpec spec;
    spec.partition_keys.emplace_back(0, Collation::Binary);
    for (const KindCode code : {KindCode::CountStar, KindCode::Count, KindCode::Sum, KindCode::Total, KindCode::Avg,
                                KindCode::Min, KindCode::Max, KindCode::GroupConcat}) {
      window::WindowAggregate call;
      call.kind = AggregateKind::of(code);
      if (code != KindCode::CountStar) call.arguments.push_back(2);
      if (rng() % 3 == 0) call.filter = 3;
      // count(*) is left out because it has no argument whose repeats could be dropped.
      call.distinct = code != KindCode::CountStar && rng() % 4 == 0;
      // One call in five has no order key, although the rows are still sorted by it.
      if (rng() % 5 != 0) call.order_keys.push_back(window::WindowOrderKey{Collation::Binary, 1, descending});
      call.unit = static_cast<std::uint8_t>(rng() % 3);
      // The start is fixed at the partition's first row; only the unit and the end of the frame
      // vary.
      call.start = window::FrameBound{window::FrameBound::UnboundedPreceding, false, 0};
      // 0 ends the frame at the current row, 1 at the partition's last row, 2 at an offset before
      // the current row and 3 at one after it, the offset being in column 4. An end before the
      // current row can give an empty frame: with ROWS and 2 PRECEDING, the first row has none.
      const std::uint64_t end = rng() % 4;
      call.end = window::FrameBound{static_cast<std::uint8_t>(end == 0 ? window::FrameBound::CurrentRow
                                                              : end == 1 ? window::FrameBound::UnboundedFollowing
                                                                         : window::FrameBound::Offset),
                                    end == 2, 4};
      spec.calls.push_back(std::move(call));
    }
    const auto fast = window::compute_values(rows, spec, window::Method::Fastest);
    const auto slow = window::compute_values(rows, spec, window::Method::RowByRow);
    // Both results must be there before the next line dereferences them.
    ASSERT_TRUE(fast && slow);
    EXPECT_EQ(*fast, *slow) << "round " << round;
  }
}

}  // namespace
}  // namespace qv::exec

namespace qv::exec {
namespace {

// One partition of rows (x) in order; the call reads x as argument 1 and
// column 1 as argument 2 or FILTER.
std::vector<OwnedDatum> one_call(const RowSet& rows, window::WindowAggregate call) {
  window::WindowSpec spec;
  // With no partition keys the rows form one partition. They are ordered by column 0 ascending as
  // far as the call is concerned, but nothing here sorts them, so callers pass them in the order
  // they want.
  call.order_keys.push_back(window::WindowOrderKey{Collation::Binary, 0, false});
  spec.calls.push_back(std::move(call));
  auto out = window::compute_values(rows, spec);
  EXPECT_TRUE(out) << out.error().to_string();
  // EXPECT does not leave the function, so a failed call needs a value to return: an empty list.
  return out ? *out : std::vector<OwnedDatum>{};
}

TEST(RowOperatorModel, WindowEdgeCases) {
  RowSet rows;
  for (const char* v : {"0.5", "0", "abc", "2x"}) rows.push_back({OwnedDatum::text(v), OwnedDatum::text(v)});
  // A FILTER condition holds as WHERE would: '0.5' and '2x' count, '0' and 'abc' do not.
  window::WindowAggregate count;
  count.kind = AggregateKind::of(KindCode::CountStar);
  count.filter = 1;
  count.start = window::FrameBound{window::FrameBound::UnboundedPreceding, false, 0};
  count.end = window::FrameBound{window::FrameBound::UnboundedFollowing, false, 0};
  // '0.5' counts only because its fraction is kept, as cutting it to an integer would give 0. '2x'
  // counts by its leading number. The frame is the whole partition, so the first row already shows
  // the total of 2.
  EXPECT_EQ(one_call(rows, count)[0], OwnedDatum::integer(2));

  RowSet numbers;
  // Column 1 is 5, 0, 5, 5. It serves as the N of nth_value, where 5 is past the four rows and 0
  // is before the first, and then as the argument of ntile.
  for (std::int64_t v : {1, 2, 3, 4}) numbers.push_back({OwnedDatum::integer(v), OwnedDatum::integer(v == 2 ? 0 : 5)});
  // nth_value(x, 0) and nth_value(x, 5) over four rows are NULL, not errors.
  window::WindowAggregate nth;
  nth.kind = AggregateKind::of(KindCode::Window);
  nth.function = sql::WindowFunction::NthValue;
  nth.arguments = {0, 1};
  nth.end = window::FrameBound{window::FrameBound::UnboundedFollowing, false, 0};
  const std::vector<OwnedDatum> nths = one_call(numbers, nth);
  EXPECT_EQ(nths, (std::vector<OwnedDatum>(4, OwnedDatum::null())));
  // ntile() without an argument is NULL; ntile(0) fails.
  window::WindowAggregate ntile;
  ntile.kind = AggregateKind::of(KindCode::Window);
  ntile.function = sql::WindowFunction::Ntile;
  EXPECT_EQ(one_call(numbers, ntile)[0], OwnedDatum::null());
  ntile.arguments = {1};
  window::WindowSpec spec;
  // Goes to compute_values directly because one_call expects success. Only the second row's
  // argument is 0, so one bad row fails the whole call, not just its own value.
  spec.calls.push_back(ntile);
  const auto failed = window::compute_values(numbers, spec);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "argument of ntile must be a positive integer");
  // sum over ROWS 1 PRECEDING .. 1 FOLLOWING slides: 3, 6, 9, 7; excluding the current row: 2, 4, 6, 3.
  window::WindowAggregate sum;
  sum.kind = AggregateKind::of(KindCode::Sum);
  sum.arguments = {0};
  sum.unit = 0;
  RowSet with_offsets = numbers;
  // Adds column 2, holding 1 in each row, for the two frame bounds to read their offset from.
  for (OwnedRow& r : with_offsets) r.push_back(OwnedDatum::integer(1));
  // The second field is true for PRECEDING and false for FOLLOWING, and the third is the column
  // with the offset. The frames are 1+2, 1+2+3, 2+3+4 and 3+4, cut short at both ends of the
  // partition.
  sum.start = window::FrameBound{window::FrameBound::Offset, true, 2};
  sum.end = window::FrameBound{window::FrameBound::Offset, false, 2};
  EXPECT_EQ(one_call(with_offsets, sum), (std::vector<OwnedDatum>{OwnedDatum::integer(3), OwnedDatum::integer(6),
                                                                  OwnedDatum::integer(9), OwnedDatum::integer(7)}));
  // Takes the current row out of each frame: 2, then 1+3, 2+4 and 3.
  sum.exclude = 1;
  EXPECT_EQ(one_call(with_offsets, sum), (std::vector<OwnedDatum>{OwnedDatum::integer(2), OwnedDatum::integer(4),
                                                                  OwnedDatum::integer(6), OwnedDatum::integer(3)}));
  // kind_of: code 0 is count(x), 6 group_concat with the separator, 7 nothing.
  EXPECT_EQ(window::kind_of(0, "")->code, KindCode::Count);
  EXPECT_EQ(window::kind_of(6, "; ")->separator, "; ");
  EXPECT_FALSE(window::kind_of(7, ""));
}

}  // namespace
}  // namespace qv::exec

namespace qv::exec {
namespace {

// A registered aggregate sees every argument row of the group, NULLs too, in
// arrival order; vector_sum and vector_avg add blobs of one width element by
// element.
TEST(RowOperatorModel, RegisteredAndVectorAggregates) {
  AggregateKind kind = AggregateKind::of(KindCode::Registered);
  kind.body = ::qv::expr::tree::make_aggregate_body([](std::span<const std::vector<Value>> rows) -> Result<Value> {
    std::string seen;
    // Writes one mark per row, so the text shows the order and number of rows the body was given:
    // "-" for a row without arguments, "N" for NULL, otherwise the integer.
    for (const auto& row : rows) seen += row.empty() ? "-" : row[0].is_null() ? "N" : std::to_string(row[0].as_integer());
    return *Value::owned_text(seen);
  });
  AggregateSpec registered;
  registered.kind = kind;
  registered.argument = expr::nodes::column(0);
  aggregate::Accumulator a = registered.accumulator();
  RowSet rows{{OwnedDatum::integer(3)}, {OwnedDatum::null()}, {OwnedDatum::integer(5)}};
  for (const OwnedRow& r : rows) {
    // The cells are kept in a named local, and so outlive the batch built from them until the feed
    // is done.
    const std::vector<Datum> cells = tree::datum::borrow_row(r);
    Batch b;
    b.columns.push_back(Vector::values(cells));
    b.rows = 1;
    ASSERT_TRUE(registered.feed(a, b, 0));
  }
  EXPECT_EQ(*a.finish(), OwnedDatum::text("3N5"));

  // Packs the floats as 4 bytes each in the machine's own byte order.
  auto blob = [](std::vector<float> v) {
    ByteVec out(v.size() * 4);
    std::memcpy(out.data(), v.data(), out.size());
    return OwnedDatum::blob(ByteSpan(out));
  };
  AggregateKind avg = AggregateKind::of(KindCode::VectorElementwise);
  avg.average = true;
  aggregate::Accumulator v(avg, Collation::Binary);
  // The first blob sets the width of three elements. The blob of four and the text are passed over
  // and do not count in the divisor either: (1+3)/2, (2+4)/2 and (3+5)/2 give 2, 3, 4.
  for (const OwnedDatum& d : {blob({1, 2, 3}), blob({1, 2, 3, 4}), blob({3, 4, 5}), OwnedDatum::text("x")}) v.push(d.view());
  EXPECT_EQ(*v.finish(), blob({2, 3, 4}));
  // Without any input the average is NULL, not an empty blob.
  aggregate::Accumulator none(avg, Collation::Binary);
  EXPECT_EQ(*none.finish(), OwnedDatum::null());
}

}  // namespace
}  // namespace qv::exec
