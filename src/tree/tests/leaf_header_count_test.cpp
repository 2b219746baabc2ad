// The row count read from a leaf header alone agrees with the full leaf
// parse: it answers exactly when the parse accepts the page and the leaf holds
// no delta rows, removed rows or out-of-line values, and then with the parsed
// row count. Checked over a table of damaged or changed headers and over
// random bytes written into the header of a built leaf.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "pool/page.h"
#include "tree/leaf/read.h"
#include "tree/tests/leaf_fixture.h"
#include "tree/types.h"

namespace qv::tree {
namespace {

using namespace testing;
using PT = PhysicalType;

// What the header count must answer: the parse's row count for a leaf whose
// sorted rows are all live, nothing for any other page.
std::optional<std::uint16_t> expected_count(ByteSpan page) {
  auto leaf = LeafRef::parse(page);
  if (!leaf) return std::nullopt;
  if (leaf->delta_count() != 0 || leaf->has_flag(leaf_flag::kTombstones) || leaf->has_flag(leaf_flag::kExtents)) {
    return std::nullopt;
  }
  return leaf->rows();
}

ByteVec built_leaf() {
  Table t;
  for (std::int64_t i = 0; i < 40; ++i) {
    t.rows.push_back({OwnedDatum::integer(i), OwnedDatum::text("row " + std::to_string(i))});
  }
  return build(builder(specs({PT::Int64, PT::Text})), t);
}

void put(ByteVec& page, std::size_t at, std::size_t width, std::uint64_t value) {
  for (std::size_t i = 0; i < width; ++i) page[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
}

TEST(LeafHeaderCount, AgreesWithTheParseOnChangedHeaders) {
  const ByteVec clean = built_leaf();
  ASSERT_EQ(expected_count(clean), std::optional<std::uint16_t>(40));
  using namespace leaf_header;
  struct Case {
    const char* name;
    std::size_t at;
    std::size_t width;
    std::uint64_t value;
  };
  const std::uint64_t size = clean.size();
  const std::vector<Case> cases = {
      {"interior kind", pool::page::kKindOffset, 1, 1},
      {"unknown kind", pool::page::kKindOffset, 1, 0},
      {"delta flag without delta rows", pool::page::kFlagsOffset, 1, leaf_flag::kDeltas},
      {"tombstone flag", pool::page::kFlagsOffset, 1, leaf_flag::kTombstones},
      {"extent flag", pool::page::kFlagsOffset, 1, leaf_flag::kExtents},
      {"wide directory flag", pool::page::kFlagsOffset, 1, leaf_flag::kWideDirectory},
      {"delta directory flag", pool::page::kFlagsOffset, 1, leaf_flag::kDeltaDirectory},
      {"delta rows without the flag", kDeltaCount, 2, 1},
      {"no rows", kRows, 2, 0},
      {"many rows", kRows, 2, 0xFFFF},
      {"no columns", kColumns, 2, 0},
      {"directory past the page", kColumns, 2, 0xFFFF},
      {"no key column", kKeyColumns, 2, 0},
      {"more key columns than columns", kKeyColumns, 2, 3},
      {"heap past the page", kHeapStart, 4, size + 1},
      {"heap at the page end", kHeapStart, 4, size},
      {"delta start inside the directory", kDeltaStart, 4, kSize},
      {"delta start past the heap", kDeltaStart, 4, size},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ByteVec page = clean;
    put(page, c.at, c.width, c.value);
    EXPECT_EQ(leaf::header_live_rows(page), expected_count(page));
  }
  for (std::size_t cut : {std::size_t{0}, std::size_t{13}, kSize - 1, kSize}) {
    SCOPED_TRACE("cut at " + std::to_string(cut));
    const ByteSpan page = ByteSpan(clean).first(cut);
    EXPECT_EQ(leaf::header_live_rows(page), expected_count(page));
  }
}

TEST(LeafHeaderCount, AgreesWithTheParseOnRandomHeaderBytes) {
  const ByteVec clean = built_leaf();
  std::mt19937_64 rng(71);
  int counted = 0;
  for (int trial = 0; trial < 20000; ++trial) {
    ByteVec page = clean;
    const int writes = 1 + static_cast<int>(rng() % 3);
    for (int w = 0; w < writes; ++w) {
      const std::size_t at = pool::page::kKindOffset + rng() % (leaf_header::kMaxCts - pool::page::kKindOffset);
      // Small values hit the limits the checks draw; any byte otherwise.
      page[at] = static_cast<std::uint8_t>(rng() % 2 == 0 ? rng() % 8 : rng());
    }
    const std::optional<std::uint16_t> expected = expected_count(page);
    ASSERT_EQ(leaf::header_live_rows(page), expected) << "trial " << trial;
    if (expected) ++counted;
  }
  EXPECT_GT(counted, 1000) << "too few trials kept a clean leaf";
}

}  // namespace
}  // namespace qv::tree
