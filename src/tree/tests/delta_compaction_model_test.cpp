// A leaf filled with delta rows (on a fresh empty leaf, or after sorted rows
// it already holds), keys put in rising order or anywhere with repeats, read
// back as its live rows and compacted as a replay compacts it: the rows are
// the model's (the newest row of a key, in key order) and a compaction that
// cannot splice is the encoding of exactly those rows. Random rows of 1 to 12
// columns of every physical type: integers near both ends of their range,
// reals, texts and blobs of varied length up to the largest kept in line,
// nulls, and values of another type than their column's.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <deque>
#include <limits>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "tree/leaf/encode.h"
#include "tree/leaf/read.h"
#include "tree/leaf/splice.h"
#include "tree/mutate.h"
#include "tree/tests/leaf_fixture.h"
#include "tree/write/compact.h"

namespace qv::tree {
namespace {

using namespace testing;
using PT = PhysicalType;

constexpr std::uint32_t kPage = 8192;

// Datums borrow their bytes: every text and blob a trial makes is kept here,
// where no later one moves it.
struct Arena {
  std::deque<std::string> texts;
  Datum keep(std::string s, bool blob) {
    texts.push_back(std::move(s));
    const std::string& held = texts.back();
    const ByteSpan bytes(reinterpret_cast<const std::uint8_t*>(held.data()), held.size());
    return blob ? Datum::blob(bytes) : Datum::text(bytes);
  }
};

struct Trial {
  std::vector<ColumnSpec> specs;
  std::size_t key_columns = 1;
  bool rising = false;
  std::size_t sorted_rows = 0;
};

class Values {
 public:
  explicit Values(std::uint64_t seed) : rng_(seed) {}
  std::uint64_t below(std::uint64_t n) { return rng_() % n; }

  // A value of the column's type mostly; now and then a null or another type.
  Datum any(PT type, Arena& arena) {
    const std::uint64_t roll = below(20);
    if (roll == 0) return Datum::null();
    const Datum d = of(roll == 1 ? static_cast<PT>(below(5)) : type, arena);
    // An integer in a real column is stored as the real it equals: left out.
    return type == PT::Float64 && d.is_integer() ? Datum::real(0.5) : d;
  }
  Datum of(PT type, Arena& arena) {
    switch (type) {
      case PT::Int64: return Datum::integer(integer());
      case PT::Float64: return Datum::real(static_cast<double>(integer()) / 3.0);
      case PT::Text: return arena.keep(text(), false);
      case PT::Blob: return arena.keep(text(), true);
      case PT::Tagged: return of(static_cast<PT>(below(4)), arena);
    }
    return Datum::null();
  }
  std::int64_t integer() {
    switch (below(4)) {
      case 0: return std::numeric_limits<std::int64_t>::max() - static_cast<std::int64_t>(below(1000));
      case 1: return std::numeric_limits<std::int64_t>::min() + static_cast<std::int64_t>(below(1000));
      case 2: return static_cast<std::int64_t>(below(300)) - 150;
      default: return static_cast<std::int64_t>(rng_());
    }
  }
  std::string text() {
    // Mostly short; now and then up to the largest value a delta row keeps in line.
    const std::size_t n = below(32) == 0 ? below(kPage / 8 + 1) : below(24);
    std::string s(n, 'a');
    for (char& c : s) c = static_cast<char>('a' + below(26));
    return s;
  }

 private:
  std::mt19937_64 rng_;
};

std::string shown(std::span<const Datum> row) {
  std::string out;
  for (const Datum& d : row) {
    out += "kind " + std::to_string(static_cast<int>(d.kind()));
    if (d.is_integer()) out += " " + std::to_string(d.as_integer());
    if (d.is_real()) out += " " + std::to_string(d.as_real());
    if (d.has_bytes()) out += " '" + std::string(d.bytes().begin(), d.bytes().end()).substr(0, 30) + "'";
    out += "; ";
  }
  return out;
}

std::vector<Datum> row_at(const std::vector<Datum>& flat, std::size_t columns, std::size_t i) {
  return std::vector<Datum>(flat.begin() + static_cast<std::ptrdiff_t>(i * columns),
                            flat.begin() + static_cast<std::ptrdiff_t>((i + 1) * columns));
}

// The model: rows in key order, the newest row of each key.
struct Model {
  std::size_t key_columns = 1;
  std::vector<std::vector<Datum>> rows;
  bool less(const std::vector<Datum>& a, const std::vector<Datum>& b) const {
    return leaf::compare::compare_rows(a, b, key_columns) < 0;
  }
  void put(std::vector<Datum> row) {
    auto at = std::lower_bound(rows.begin(), rows.end(), row, [&](const auto& a, const auto& b) { return less(a, b); });
    if (at != rows.end() && !less(row, *at)) {
      *at = std::move(row);
    } else {
      rows.insert(at, std::move(row));
    }
  }
};

// How the trials' compactions went: encoded afresh or spliced.
struct Counts {
  int encoded = 0;
  int spliced = 0;
  std::size_t rows = 0;
};

void run_trial(const Trial& trial, Values& values, Counts& counts) {
  const std::size_t columns = trial.specs.size();
  const LeafBuilder b = builder(trial.specs, trial.key_columns, kPage);
  Arena arena;
  Model model{trial.key_columns, {}};
  // Keys made unique and rising by a first key column counting up from far
  // below zero; anywhere otherwise, from a small range so that keys repeat.
  std::int64_t next_key = std::numeric_limits<std::int64_t>::min() + static_cast<std::int64_t>(values.below(50));
  auto make_row = [&](bool rising) {
    std::vector<Datum> row;
    for (std::size_t c = 0; c < columns; ++c) row.push_back(values.any(trial.specs[c].type, arena));
    if (rising) {
      next_key += 1 + static_cast<std::int64_t>(values.below(3) == 0 ? values.below(1ull << 40) : values.below(3));
      row[0] = Datum::integer(next_key);
    } else {
      // A small key, one a row holds already (a replacement when it is the
      // whole key), or the key just above one; else the value as made.
      const std::uint64_t roll = values.below(4);
      const std::vector<Datum>* held =
          model.rows.empty() ? nullptr : &model.rows[values.below(model.rows.size())];
      if (roll == 0) row[0] = Datum::integer(static_cast<std::int64_t>(values.below(40)));
      if (held && roll == 1)
        for (std::size_t c = 0; c < trial.key_columns; ++c) row[c] = (*held)[c];
      if (held && roll == 2 && (*held)[0].is_integer() && (*held)[0].as_integer() < next_key)
        row[0] = Datum::integer((*held)[0].as_integer() + 1);
    }
    return row;
  };

  ByteVec page;
  if (trial.sorted_rows == 0) {
    auto empty = b.encode_empty();
    ASSERT_TRUE(empty) << detail_of(empty);
    page = *empty;
  } else {
    for (std::size_t i = 0; i < trial.sorted_rows; ++i) model.put(make_row(true));
    std::vector<Datum> flat;
    for (const auto& r : model.rows) flat.insert(flat.end(), r.begin(), r.end());
    // As many as fill half the page, leaving room for delta rows.
    const std::size_t kept = b.fit(FlatRows(flat, columns), 0, false, 0.5);
    model.rows.resize(kept);
    flat.resize(kept * columns);
    auto image = b.encode_rows(FlatRows(flat, columns), 0, kept, nullptr);
    ASSERT_TRUE(image) << detail_of(image);
    page = *image;
  }
  // Delta rows until the leaf is full.
  for (int step = 0; step < 4000; ++step) {
    const std::vector<Datum> row = make_row(trial.rising);
    auto mut = LeafMut::make(page);
    ASSERT_TRUE(mut) << detail_of(mut);
    auto added = mut->insert_delta(columns, row);
    ASSERT_TRUE(added) << detail_of(added);
    if (!*added) break;
    model.put(row);
  }

  const LeafRef leaf = parse(page);
  auto order = leaf.live_order_decoding(columns);
  ASSERT_TRUE(order) << detail_of(order);
  auto live = order->materialise();
  ASSERT_TRUE(live) << detail_of(live);
  ASSERT_EQ(live->size(), model.rows.size());
  for (std::size_t i = 0; i < model.rows.size(); ++i)
    ASSERT_EQ(row_at(live->datums, columns, i), model.rows[i])
        << "live row " << i << ": " << shown(row_at(live->datums, columns, i)) << " against " << shown(model.rows[i]);

  // The compaction a replay makes; one that cannot splice encodes the model's rows.
  auto compacted = write::replay_compaction(b, leaf, kPage);
  ASSERT_TRUE(compacted) << detail_of(compacted);
  auto spliced = leaf::splice::splice_image(leaf, *order, kPage, write::kCompactFill);
  ASSERT_TRUE(spliced) << detail_of(spliced);
  ++(*spliced ? counts.spliced : counts.encoded);
  counts.rows += model.rows.size();
  if (!*spliced) {
    std::vector<Datum> flat;
    for (const auto& r : model.rows) flat.insert(flat.end(), r.begin(), r.end());
    auto expected = b.pack_all_rows(FlatRows(flat, columns), write::kCompactFill);
    ASSERT_TRUE(expected) << detail_of(expected);
    ASSERT_EQ(compacted->has_value(), expected->has_value());
    if (*expected) {
      EXPECT_TRUE(**compacted == **expected) << "the compaction is not the encoding of the rows";
    }
  }
  if (*compacted) {
    auto again = parse(**compacted).live_order_decoding(columns);
    ASSERT_TRUE(again) << detail_of(again);
    auto rows = again->materialise();
    ASSERT_TRUE(rows) << detail_of(rows);
    ASSERT_EQ(rows->size(), model.rows.size());
    for (std::size_t i = 0; i < model.rows.size(); ++i)
      ASSERT_EQ(row_at(rows->datums, columns, i), model.rows[i]) << "compacted row " << i;
  }
}

TEST(DeltaCompactionModel, LiveRowsAndCompactionOfDeltaRowsAreTheModels) {
  Values values(20270102);
  Counts counts;
  int trials = 0;
  for (int t = 0; t < 160; ++t) {
    Trial trial;
    const std::size_t columns = 1 + values.below(12);
    // The first column takes rising integer keys: of any type but real.
    const PT firsts[] = {PT::Int64, PT::Int64, PT::Text, PT::Blob, PT::Tagged};
    trial.specs.push_back(spec(firsts[values.below(5)]));
    for (std::size_t c = 1; c < columns; ++c) trial.specs.push_back(spec(static_cast<PT>(values.below(5))));
    trial.key_columns = 1 + values.below(std::min<std::size_t>(3, columns));
    trial.rising = t % 2 == 0;
    trial.sorted_rows = t % 4 < 2 ? 0 : values.below(60);
    SCOPED_TRACE("trial " + std::to_string(t) + ", " + std::to_string(columns) + " columns, " +
                 std::to_string(trial.key_columns) + " key columns, " + (trial.rising ? "rising" : "anywhere") +
                 ", " + std::to_string(trial.sorted_rows) + " sorted rows");
    run_trial(trial, values, counts);
    if (::testing::Test::HasFatalFailure()) return;
    ++trials;
  }
  EXPECT_EQ(trials, 160);
  // Both roads of a compaction are taken, over thousands of rows.
  EXPECT_GT(counts.encoded, 40) << counts.encoded;
  EXPECT_GT(counts.spliced, 10) << counts.spliced;
  EXPECT_GT(counts.rows, 5000u) << counts.rows;
}

}  // namespace
}  // namespace qv::tree
