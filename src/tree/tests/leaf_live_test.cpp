// Live rows of format 2 leaves with tombstones and delta rows (among them a
// shadowed delta row with the key of the one before it in the directory),
// read through visit_live, live_between and live_positions_between and
// compared with a brute-force model under two key orders.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <iostream>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <tuple>
#include <vector>

#include "tree/leaf/encode.h"
#include "tree/leaf/read.h"
#include "tree/mutate.h"
#include "tree/tests/leaf_fixture.h"

namespace qv::tree {
namespace {

using namespace testing;
using PT = PhysicalType;

// Key (integer, text), then an integer value.
using ModelRow = std::tuple<std::int64_t, std::string, std::int64_t>;

// One description of the key order drives both sides of the comparison: compare reads these fields
// for the model, and make_trial turns the same fields into the collations and sort orders handed
// to the leaf. A new kind of order has to be added in both places, or model and leaf sort
// differently.
struct KeyOrder {
  const char* name;
  bool descending0;  // column 0 sorts descending
  bool nocase1;      // column 1 compares under NOCASE
};

std::string folded(std::string s) {
  // std::tolower is undefined for negative values other than EOF, and char may be signed, hence
  // the cast to unsigned char first.
  for (char& ch : s) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return s;
}

// The model's own order over the first n columns (column 2 is no key column: plain ascending).
int compare(const KeyOrder& o, const ModelRow& a, const ModelRow& b, std::size_t n) {
  // n is a prefix length: columns from n on are ignored, and n = 0 makes any two rows equal. With
  // descending0, 3 against 5 gives c = -1 and returns 1, so 5 sorts before 3.
  if (n > 0 && std::get<0>(a) != std::get<0>(b)) {
    const int c = std::get<0>(a) < std::get<0>(b) ? -1 : 1;
    return o.descending0 ? -c : c;
  }
  if (n > 1) {
    // Both sides are folded, so under nocase1 (5, "B") and (5, "b") are one key, while in binary
    // order "B" sorts before "b".
    const std::string x = o.nocase1 ? folded(std::get<1>(a)) : std::get<1>(a);
    const std::string y = o.nocase1 ? folded(std::get<1>(b)) : std::get<1>(b);
    if (x != y) return x < y ? -1 : 1;
  }
  // Reached with n = 3, which the bounds test uses; the key comparisons pass 2 and leave the value
  // out of account.
  if (n > 2 && std::get<2>(a) != std::get<2>(b)) return std::get<2>(a) < std::get<2>(b) ? -1 : 1;
  return 0;
}

std::vector<Datum> datums(const ModelRow& r, std::size_t n) {
  // n may be 0 to 3, the length of this array. 0 gives an empty vector, which the bounds test uses
  // as a bound that names no column.
  const Datum all[] = {Datum::integer(std::get<0>(r)), Datum::text(std::get<1>(r)), Datum::integer(std::get<2>(r))};
  return std::vector<Datum>(all, all + n);
}

ModelRow from_row(std::span<const Datum> r) {
  const ByteSpan text = r[1].bytes();
  return {r[0].as_integer(), std::string(text.begin(), text.end()), r[2].as_integer()};
}

// Encodes all three columns one after another in column order, key first, whatever the key order
// is: direction and collation affect where a delta row is placed, not its bytes.
ByteVec payload_of(const ModelRow& r) {
  ByteVec p;
  for (const Datum& d : datums(r, 3)) d.encode_tagged(p);
  return p;
}

// One leaf and its model rows in key order.
struct Trial {
  // Between the steps of make_trial, page and model describe the same live rows, and the model
  // holds each key once, in key order. An edit to one needs the matching edit to the other.
  KeyOrder order;
  ByteVec page;
  std::vector<ModelRow> model;
  std::vector<Collation> collations;
  std::vector<std::uint8_t> sort_orders;

  // Parses the page anew on each call, so a view taken after an edit sees that edit. The key order
  // comes from the trial's own vectors, which must match the order the page was built in.
  LeafRef view() const { return parse(page).with_key_order(collations, sort_orders); }
};

// Returns void and fills t because a fatal gtest assertion can only be used in a void function. It
// leaves this function alone, not the test, so callers check HasFatalFailure before they use the
// trial.
void make_trial(const KeyOrder& order, std::mt19937_64& rng, Trial& t) {
  t = Trial{order, {}, {}, {}, {}};
  t.collations = {Collation::Binary, order.nocase1 ? Collation(Collation::NoCase) : Collation(Collation::Binary)};
  // 1 marks a descending column; column 1 stays ascending under both orders.
  t.sort_orders = {static_cast<std::uint8_t>(order.descending0 ? 1 : 0), 0};
  const char* letters[] = {"a", "b", "c", "d"};
  // 8 integers times 4 letters give 32 candidate keys, each kept about two times in three. The
  // letters are all lower case, so the keys stay distinct under NOCASE too.
  for (std::int64_t k = 0; k < 8; ++k)
    for (const char* s : letters)
      if (rng() % 3 != 0) t.model.emplace_back(k, s, static_cast<std::int64_t>(rng() % 1000));
  // The table is filled from the model in this order, so the stored rows start out in key order;
  // with column 0 descending the rows of 7 come first.
  std::stable_sort(t.model.begin(), t.model.end(),
                   [&](const ModelRow& a, const ModelRow& b) { return compare(order, a, b, 2) < 0; });
  Table table;
  for (const ModelRow& r : t.model)
    table.rows.push_back({OwnedDatum::integer(std::get<0>(r)), OwnedDatum::text(std::get<1>(r)),
                          OwnedDatum::integer(std::get<2>(r))});
  t.page = build(builder(specs({PT::Int64, PT::Text, PT::Int64}), 2), table);

  // Random puts and deletes in place: a put tombstones or removes what holds the key
  // and adds a delta row; now and then a second delta row with the same key goes in
  // right after the first, where it is shadowed and must never be seen.
  for (int step = 0; step < 60; ++step) {
    std::string text = letters[rng() % 4];
    // An upper case letter under NOCASE names a key that may be held in lower case: putting "B"
    // must replace "b", and the model then holds the new spelling.
    if (order.nocase1 && rng() % 2) text = std::string(1, static_cast<char>(std::toupper(text[0])));
    // The integer runs from 0 to 8, one past the stored 0 to 7, so some puts bring in keys that no
    // stored row has had.
    const ModelRow row{static_cast<std::int64_t>(rng() % 9), text, static_cast<std::int64_t>(rng() % 1000)};
    const std::vector<Datum> key = datums(row, 2);
    const LeafRef leaf = t.view();
    auto at = leaf.locate_slot(key, 2, 2);
    ASSERT_TRUE(at) << detail_of(at);
    auto m = LeafMut::make(t.page);
    ASSERT_TRUE(m);
    // 0 to 2 delete and 3 to 7 put, so about three steps in eight are deletes. A 0 that meets a
    // delta row adds a shadowed copy instead; deleting a key that is not held changes nothing.
    const int op = static_cast<int>(rng() % 8);
    if (op == 0 && at->kind == Location::Kind::Delta) {
      // The model is left alone here: the delta row at at->index still answers for the key, and
      // the new value must stay hidden behind it.
      ByteVec shadow = payload_of(row);
      ASSERT_TRUE(*m->insert_delta_encoded(shadow, at->index + 1));
      continue;
    }
    // A stored row stays in the page and is only marked, whereas delta rows are taken out. The
    // whole matching run has to go: removing just the first would bring a shadowed row behind it
    // to light.
    if (at->kind == Location::Kind::Sorted) {
      auto marked = m->set_tombstone(at->index);
      ASSERT_TRUE(marked && *marked);
    } else if (at->kind == Location::Kind::Delta) {
      auto matching = leaf.delta_matching(key, 2);
      ASSERT_TRUE(matching);
      ASSERT_TRUE(m->remove_deltas(*matching));
    }
    // Found by key and not by whole row, since the held row may differ in value and, under NOCASE,
    // in case.
    auto held = std::find_if(t.model.begin(), t.model.end(), [&](const ModelRow& r) { return compare(order, r, row, 2) == 0; });
    if (held != t.model.end()) t.model.erase(held);
    if (op < 3) continue;  // a delete
    // Located again through a fresh view, because removing delta rows shifts the indexes behind
    // them and makes the earlier location stale. The key must now be absent, which also checks
    // that the removal above left no live holder.
    auto slot = t.view().locate_new_key_slot(key, 2, 2);
    ASSERT_TRUE(slot) << detail_of(slot);
    ASSERT_EQ(slot->kind, Location::Kind::Absent);
    auto added = m->insert_delta_encoded(payload_of(row), slot->index);
    ASSERT_TRUE(added && *added) << "step " << step;
    // No row with this key is left in the model, so upper_bound has one possible place and the
    // model stays sorted without another sort.
    t.model.insert(std::upper_bound(t.model.begin(), t.model.end(), row,
                                    [&](const ModelRow& a, const ModelRow& b) { return compare(order, a, b, 2) < 0; }),
                   row);
  }
}

const KeyOrder kOrders[] = {{"binary ascending", false, false}, {"descending, nocase", true, true}};

// The live rows copied out at once, and any run of them sliced off the
// order, are the model's rows in key order.
TEST(LeafLive, MaterialisedAndSlicedLiveRowsAreTheModelsRows) {
  // A fixed seed makes a failure repeatable. The generator runs on through all orders and trials,
  // so adding a draw anywhere changes every trial after it.
  std::mt19937_64 rng(20261231);
  for (const KeyOrder& order : kOrders) {
    for (int trial = 0; trial < 6; ++trial) {
      Trial t;
      make_trial(order, rng, t);
      if (::testing::Test::HasFatalFailure()) return;
      SCOPED_TRACE(std::string(order.name) + ", trial " + std::to_string(trial));
      const LeafRef leaf = t.view();
      auto live = leaf.live_order_decoding(leaf.columns());
      ASSERT_TRUE(live) << detail_of(live);
      const std::size_t n = t.model.size();
      ASSERT_EQ(live->size(), n);
      // For n = 21 these are all rows, the first 10, the other 11, one row at 7, an empty run at
      // the end, and 26 rows from 1, which reaches past the end.
      const std::size_t cuts[][2] = {{0, n}, {0, n / 2}, {n / 2, n - n / 2}, {n / 3, 1}, {n, 0}, {1, n + 5}};
      for (const auto& [from, count] : cuts) {
        const LiveOrder part = live->slice(from, count);
        auto rows = part.materialise();
        ASSERT_TRUE(rows) << detail_of(rows);
        ASSERT_EQ(rows->columns, 3u);
        // The expected run is clamped to the rows that exist: from 1 with count 26 and n = 21,
        // taken is min(26, 20) = 20.
        const std::size_t start = std::min(from, n);
        const std::size_t taken = std::min(count, n - start);
        ASSERT_EQ(rows->size(), taken) << "from " << from << ", " << count;
        for (std::size_t i = 0; i < taken; ++i) {
          // The datums lie in one flat array, row after row, three to a row, so row 2 starts at
          // datum 6.
          const std::span<const Datum> row(rows->datums.data() + i * 3, 3);
          EXPECT_EQ(from_row(row), t.model[start + i]) << "row " << start + i;
        }
      }
    }
  }
}

TEST(LeafLive, VisitLiveGivesTheListedColumnsOfEveryLiveRow) {
  std::mt19937_64 rng(20240611);
  // The lists cover no columns, columns out of order, one column twice, and column 5, which the
  // three-column leaf lacks and which must read as null.
  const std::vector<std::vector<std::size_t>> lists = {{}, {0}, {2}, {2, 0}, {1, 1}, {0, 1, 2}, {2, 5}};
  bool shadowed = false;
  for (const KeyOrder& order : kOrders) {
    for (int trial = 0; trial < 6; ++trial) {
      Trial t;
      make_trial(order, rng, t);
      if (::testing::Test::HasFatalFailure()) return;
      SCOPED_TRACE(std::string(order.name) + " trial " + std::to_string(trial));
      const LeafRef leaf = t.view();
      ASSERT_TRUE(leaf.format2());
      ASSERT_TRUE(leaf.integrity()) << detail_of(leaf.integrity());
      EXPECT_EQ(*leaf.live_count(), t.model.size());
      if (leaf.delta_count() > 0) {
        auto count = leaf.live_count();
        // live_rows exceeding live_count is taken as the sign of a shadowed delta row. The flag
        // gathers over all trials, as a single trial may have none.
        shadowed = shadowed || leaf.live_rows().value() > *count;
      }
      for (const std::vector<std::size_t>& cols : lists) {
        std::vector<std::vector<std::string>> seen;
        // Each datum is turned into a string inside the call, so nothing that points into the row
        // outlives it.
        auto visited = leaf.visit_live(cols, [&](std::span<const Datum> row) -> Result<void> {
          std::vector<std::string> out;
          for (const Datum& d : row) {
            if (d.is_null()) {
              out.push_back("null");
            } else if (d.is_integer()) {
              out.push_back(std::to_string(d.as_integer()));
            } else {
              out.emplace_back(d.bytes().begin(), d.bytes().end());
            }
          }
          seen.push_back(std::move(out));
          return {};
        });
        ASSERT_TRUE(visited) << detail_of(visited);
        std::vector<std::vector<std::string>> want;
        for (const ModelRow& r : t.model) {
          const std::string all[] = {std::to_string(std::get<0>(r)), std::get<1>(r), std::to_string(std::get<2>(r))};
          std::vector<std::string> out;
          for (std::size_t c : cols) out.push_back(c < 3 ? all[c] : "null");
          want.push_back(std::move(out));
        }
        // The empty list still tests something: one empty row per live row is expected, so the
        // number of visits must match.
        EXPECT_EQ(seen, want) << "columns list of " << cols.size();
      }
      // The visitor's own error ends the visit at once and comes back unchanged.
      if (t.model.size() >= 2) {
        // Two live rows are needed for the second call to happen. If the visit went on after the
        // error, a leaf with three rows would bring calls to 3.
        std::size_t calls = 0;
        const std::size_t cols[] = {0};
        auto stopped = leaf.visit_live(cols, [&](std::span<const Datum>) -> Result<void> {
          if (++calls == 2) return fail(DbError::detailed(qv::code::kInterrupt, "stop here"));
          return {};
        });
        ASSERT_FALSE(stopped);
        EXPECT_EQ(stopped.error().detail(), "stop here");
        EXPECT_EQ(stopped.error().code(), PrimaryCode::Interrupt);
        EXPECT_EQ(calls, 2u);
      }
    }
  }
  // Keeps the test from passing idly: if a changed seed or step mix yields no shadowed rows, it
  // fails here.
  EXPECT_TRUE(shadowed) << "no trial had a shadowed delta row";
}

// The live rows under a key prefix, merged from the stored run equal_run
// gives and the delta rows delta_run gives, are the model's rows under it,
// in key order: removed stored rows left out, a delta row standing for the
// stored row of its key, a shadowed delta row never seen.
TEST(LeafLive, LiveRunUnderAPrefixMatchesTheModel) {
  std::mt19937_64 rng(5150);
  bool merged = false;  // some prefix held both stored and delta rows
  for (const KeyOrder& order : kOrders) {
    for (int trial = 0; trial < 6; ++trial) {
      Trial t;
      make_trial(order, rng, t);
      if (::testing::Test::HasFatalFailure()) return;
      const LeafRef leaf = t.view();
      for (int q = 0; q < 60; ++q) {
        const char* texts[] = {"a", "B", "c", "d", "e"};
        // Integers run from -1 to 9 while keys hold 0 to 8, and "e" is never a key, so some
        // prefixes match nothing. "B" finds rows under NOCASE but none in binary order, where the
        // keys are all lower case.
        const ModelRow at{static_cast<std::int64_t>(rng() % 11) - 1, texts[rng() % 5], 0};
        const std::size_t width = 1 + rng() % 2;
        const std::vector<Datum> prefix = datums(at, width);
        std::vector<ModelRow> want;
        for (const ModelRow& r : t.model)
          if (compare(order, r, at, width) == 0) want.push_back(r);
        // The limit may change how equal_run searches but not what it finds, so both values are
        // held to the same expected rows.
        for (const std::size_t limit : {std::size_t{1}, std::size_t{8}}) {
          SCOPED_TRACE(std::string(order.name) + " trial " + std::to_string(trial) + " prefix " +
                       std::to_string(std::get<0>(at)) + (width == 2 ? std::get<1>(at) : "") + " scan limit " +
                       std::to_string(limit));
          auto run = leaf.equal_run(prefix, limit);
          auto deltas = leaf.delta_run(prefix);
          ASSERT_TRUE(run && deltas) << detail_of(run) << " " << detail_of(deltas);
          std::vector<LivePos> positions;
          auto done = leaf.live_run(*run, *deltas, positions);
          ASSERT_TRUE(done) << detail_of(done);
          std::vector<ModelRow> got;
          for (const LivePos pos : positions) {
            std::vector<Datum> row;
            for (std::size_t c = 0; c < 3; ++c) row.push_back(*leaf.value_at(pos, c));
            got.push_back(from_row(row));
          }
          EXPECT_EQ(got, want);
          // Both ranges must be non-empty to count; a prefix with rows on one side alone would not
          // exercise the merge.
          merged = merged || (run->start < run->end && deltas->start < deltas->end);
        }
      }
    }
  }
  EXPECT_TRUE(merged) << "no prefix held both stored and delta rows";
}

TEST(LeafLive, LiveBetweenMatchesTheModelForEveryBoundShape) {
  std::mt19937_64 rng(77031);
  for (const KeyOrder& order : kOrders) {
    for (int trial = 0; trial < 6; ++trial) {
      Trial t;
      make_trial(order, rng, t);
      if (::testing::Test::HasFatalFailure()) return;
      const LeafRef leaf = t.view();
      ASSERT_TRUE(leaf.integrity()) << detail_of(leaf.integrity());
      for (int q = 0; q < 150; ++q) {
        // Bounds of 0 to 3 datums (3 reaches past the key into the value column),
        // drawn from the key domain and a little past it on both sides.
        auto random_bound = [&]() {
          const char* texts[] = {"a", "B", "c", "d", "e"};
          const ModelRow r{static_cast<std::int64_t>(rng() % 11) - 1, texts[rng() % 5],
                           static_cast<std::int64_t>(rng() % 1000)};
          // The row always has three columns; the second member says how many of them the bound
          // uses, 0 to 3.
          return std::make_pair(r, static_cast<std::size_t>(rng() % 4));
        };
        const auto [lo_row, lo_n] = random_bound();
        const auto [hi_row, hi_n] = random_bound();
        const bool has_lo = rng() % 4 != 0;
        const bool has_hi = rng() % 4 != 0;
        const bool lo_inc = rng() % 2;
        const bool hi_inc = rng() % 2;
        const std::vector<Datum> lo = datums(lo_row, lo_n);
        const std::vector<Datum> hi = datums(hi_row, hi_n);
        std::vector<ModelRow> want;
        for (const ModelRow& r : t.model) {
          if (has_lo) {
            // Lower means earlier in key order, not smaller: with column 0 descending, a lower
            // bound of 5 keeps 5, 4, 3 and so on. A short bound ties with each row under its
            // prefix, so an exclusive (3) drops all rows of 3, and an exclusive bound of 0 datums
            // drops everything.
            const int c = compare(order, r, lo_row, lo_n);
            if (c < 0 || (c == 0 && !lo_inc)) continue;
          }
          if (has_hi) {
            const int c = compare(order, r, hi_row, hi_n);
            if (c > 0 || (c == 0 && !hi_inc)) continue;
          }
          want.push_back(r);
        }
        // No bound and a bound of 0 datums are different cases, hence the optional around the
        // span. The spans point into lo and hi, which must live until both reads below are done.
        const std::optional<std::span<const Datum>> lower =
            has_lo ? std::optional<std::span<const Datum>>(lo) : std::nullopt;
        const std::optional<std::span<const Datum>> upper =
            has_hi ? std::optional<std::span<const Datum>>(hi) : std::nullopt;
        auto got = leaf.live_between(lower, lo_inc, upper, hi_inc);
        ASSERT_TRUE(got) << detail_of(got);
        std::vector<ModelRow> rows;
        for (const Row& r : *got) rows.push_back(from_row(r));
        const std::string shown = std::string(order.name) + " trial " + std::to_string(trial) + " query " +
                                  std::to_string(q) + ": lower " + (has_lo ? std::to_string(lo_n) : "none") +
                                  (lo_inc ? " incl" : " excl") + ", upper " +
                                  (has_hi ? std::to_string(hi_n) : "none") + (hi_inc ? " incl" : " excl");
        ASSERT_EQ(rows, want) << shown;
        // The same rows as positions, read in place; a bound past the key is left to live_between.
        std::vector<LivePos> positions;
        auto placed = leaf.live_positions_between(lower, lo_inc, upper, hi_inc, positions);
        ASSERT_TRUE(placed) << detail_of(placed);
        // A missing bound counts as narrow whatever its drawn length, so lo_n = 3 matters only
        // when has_lo is set.
        const bool narrow = (!has_lo || lo_n <= 2) && (!has_hi || hi_n <= 2);
        ASSERT_EQ(*placed, narrow) << shown;
        // A refused query must also leave positions untouched, so a caller can fall back to
        // live_between without clearing a partial result.
        if (!narrow) {
          EXPECT_TRUE(positions.empty()) << shown;
          continue;
        }
        std::vector<ModelRow> read;
        for (const LivePos pos : positions) {
          std::vector<Datum> row;
          for (std::size_t c = 0; c < 3; ++c) row.push_back(*leaf.value_at(pos, c));
          read.push_back(from_row(row));
        }
        ASSERT_EQ(read, want) << shown;
      }
    }
  }
}

}  // namespace
}  // namespace qv::tree
