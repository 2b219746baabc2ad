// Single values of a leaf's sorted rows read straight from their slots
// (LeafRef::value) against the column's own reader, over leaves of every
// physical type holding integers of every width and base, reals, texts and
// blobs of varied length, values of another class, NULLs and values out of
// line, with removed rows and pending delta rows, whole and with bytes damaged.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "tree/leaf/encode.h"
#include "tree/leaf/read.h"
#include "tree/mutate.h"
#include "tree/tests/leaf_fixture.h"

namespace qv::tree {
namespace {

using namespace testing;
using PT = PhysicalType;

// Every value given to it is named as lying out of line, on a page of its own.
class NamingSpill final : public Spill {
 public:
  Result<pool::ExtentRef> spill(std::size_t, std::size_t, ByteSpan bytes) override {
    return pool::ExtentRef{.page = 900, .length = bytes.size(), .slot = std::nullopt, .kind = 0};
  }
};

std::string random_bytes(std::mt19937_64& rng, std::size_t most) {
  std::string s(rng() % (most + 1), '\0');
  for (char& ch : s) ch = static_cast<char>(rng() % 256);
  return s;
}

std::string random_text(std::mt19937_64& rng, std::size_t most) {
  std::string s(rng() % (most + 1), 'a');
  for (char& ch : s) ch = static_cast<char>('a' + rng() % 26);
  return s;
}

// Integers clustered near zero, near either end of the range or anywhere.
std::int64_t random_integer(std::mt19937_64& rng) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  const auto near = static_cast<std::int64_t>(rng() % 300);
  switch (rng() % 4) {
    case 0: return near - 150;
    case 1: return kMax - near;
    case 2: return kMin + near;
    default: return static_cast<std::int64_t>(rng());
  }
}

// A value of the column's own type mostly, now and then NULL or of another class.
OwnedDatum random_value(std::mt19937_64& rng, PT type, int others_in_100) {
  const int roll = static_cast<int>(rng() % 100);
  PT as = type;
  if (roll < others_in_100) {
    if (roll % 5 == 0) return OwnedDatum::null();
    as = static_cast<PT>(rng() % 4);  // Int64, Float64, Text or Blob
  }
  switch (as) {
    case PT::Int64: return OwnedDatum::integer(random_integer(rng));
    case PT::Float64: return OwnedDatum::real(static_cast<double>(random_integer(rng)) / 7.0);
    case PT::Text: return OwnedDatum::text(random_text(rng, rng() % 8 == 0 ? 2500 : 40));
    case PT::Blob: {
      const std::string bytes = random_bytes(rng, rng() % 8 == 0 ? 2500 : 40);
      return OwnedDatum::blob(ByteSpan(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
    }
    case PT::Tagged: break;
  }
  return rng() % 2 ? OwnedDatum::integer(random_integer(rng)) : OwnedDatum::text(random_text(rng, 30));
}

// Every row (and the rows past the end) of every column (and the one past
// the last) read both ways: the same value or the same complaint.
void expect_reads_agree(const LeafRef& leaf, const std::string& where) {
  for (std::uint32_t r = 0; r < leaf.rows() + 2u; ++r) {
    for (std::size_t c = 0; c <= leaf.columns(); ++c) {
      const Result<Datum> direct = leaf.value(r, c);
      Result<Datum> through_reader = [&]() -> Result<Datum> {
        QV_TRY(MiniColumn column, leaf.column(c));
        return column.value(r);
      }();
      ASSERT_EQ(detail_of(direct), detail_of(through_reader)) << where << " row " << r << " column " << c;
      if (direct) {
        ASSERT_EQ(*direct, *through_reader) << where << " row " << r << " column " << c;
      }
    }
  }
}

TEST(LeafValue, DirectReadsAgreeWithTheColumnReader) {
  std::mt19937_64 rng(41);
  SCOPED_TRACE("seed 41");
  const std::vector<std::vector<PT>> layouts = {
      {PT::Int64, PT::Int64, PT::Float64, PT::Text, PT::Blob},
      {PT::Int64, PT::Tagged, PT::Text, PT::Int64},
      {PT::Text, PT::Blob, PT::Float64},
      {PT::Tagged, PT::Int64, PT::Blob, PT::Tagged},
  };
  int with_extents = 0, with_changes = 0, damaged = 0;
  for (std::size_t shape = 0; shape < layouts.size(); ++shape) {
    for (int others : {0, 20, 60}) {
      for (bool spill : {false, true}) {
        std::vector<ColumnSpec> columns;
        for (PT t : layouts[shape]) columns.push_back(spec(t));
        const LeafBuilder b = builder(columns, 1, 16384);
        Table t;
        for (std::int64_t k = 0; k < 400; ++k) {
          OwnedRow row;
          // The key rises; its values lie near zero or near an end of the range.
          row.push_back(layouts[shape][0] == PT::Int64 ? OwnedDatum::integer((shape % 2 ? INT64_MIN + 5 : -40) + 3 * k)
                                                       : random_value(rng, layouts[shape][0], 0));
          for (std::size_t c = 1; c < layouts[shape].size(); ++c) row.push_back(random_value(rng, layouts[shape][c], others));
          t.rows.push_back(std::move(row));
        }
        if (layouts[shape][0] != PT::Int64) {
          std::sort(t.rows.begin(), t.rows.end(),
                    [](const OwnedRow& a, const OwnedRow& x) { return Datum::compare(a[0].view(), x[0].view()) < 0; });
        }
        const OwnedRowList rows = t.source();
        NamingSpill spiller;
        const std::size_t fits = b.fit(rows, 0, spill, 1.0);
        ASSERT_GT(fits, 0u);
        Result<ByteVec> image = b.encode_rows(rows, 0, fits, spill ? &spiller : nullptr);
        ASSERT_TRUE(image) << detail_of(image);
        ByteVec page = std::move(*image);
        const std::string where = "layout " + std::to_string(shape) + " others " + std::to_string(others);
        with_extents += parse(page).has_flag(leaf_flag::kExtents);
        expect_reads_agree(parse(page), where);

        // Removed rows and pending delta rows leave the sorted rows' slots as they are.
        for (int change = 0; change < 6; ++change) {
          auto mut = LeafMut::make(page);
          ASSERT_TRUE(mut) << detail_of(mut);
          const LeafRef leaf = parse(page);
          if (change % 2 == 0 && leaf.rows() > 0) {
            (void)mut->set_tombstone(static_cast<std::uint32_t>(rng() % leaf.rows()));
          } else {
            std::vector<Datum> delta;
            delta.push_back(Datum::integer(random_integer(rng)));
            for (std::size_t c = 1; c < leaf.columns(); ++c) delta.push_back(Datum::integer(static_cast<std::int64_t>(c)));
            (void)mut->insert_delta(leaf.columns(), delta);
          }
        }
        const LeafRef changed = parse(page);
        with_changes += changed.delta_count() != 0 || changed.has_flag(leaf_flag::kTombstones);
        expect_reads_agree(changed, where + " changed");

        // Damaged bytes past the header: whatever the page still parses as, both read it alike.
        for (int hit = 0; hit < 40; ++hit) {
          ByteVec broken = page;
          // Half the hits land in the directory and the first column's arrays.
          const std::size_t reach = hit % 2 ? 256 : broken.size() - leaf_header::kSize;
          const std::size_t at = leaf_header::kSize + rng() % reach;
          broken[at] = static_cast<std::uint8_t>(rng());
          const Result<LeafRef> leaf = LeafRef::parse(broken);
          if (!leaf) continue;
          ++damaged;
          expect_reads_agree(*leaf, where + " damaged at " + std::to_string(at));
        }
      }
    }
  }
  EXPECT_GT(with_extents, 0);
  EXPECT_GT(with_changes, 0);
  EXPECT_GT(damaged, 100);
}

}  // namespace
}  // namespace qv::tree
