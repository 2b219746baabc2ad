// An index build's entries: the keys they are sorted by, written from the
// entries in place, are byte for byte the tree's key form of the same
// values, under every collation and direction; the order is those keys'
// byte order (equal keys as added), and a UNIQUE collision is found where
// those keys first repeat.
#include "engine/schema/index_entries.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <numeric>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "pool/file.h"
#include "tree/keyenc.h"
#include "tree/tree.h"
#include "value/collation.h"
#include "vfs/memory.h"
#include "vfs/path.h"

namespace qv::engine::schema {
namespace {

using tree::Datum;

// Values of every kind: NULL, integers at every slot-width boundary and the
// ends of the range, reals (-0.0, integer-valued, the extremes, both sides
// of 2^63), texts with NUL bytes and multibyte characters, texts collations
// hold equal, and blobs.
std::vector<Datum> every_kind() {
  static const std::string texts[] = {"",      "a",      std::string("a\0b", 3), std::string("\0", 1),
                                      std::string("\0\0", 2), "abc",  "ABC",   "abc  ",
                                      "h\xC3\xA9llo", "\xE6\x97\xA5\xE6\x9C\xAC", " -3.50", "-3.5",
                                      "12",    "012",    "x10y2",               "x9y2"};
  static const ByteVec blobs[] = {{}, {0x00}, {0x00, 0xFF}, {0x01, 0x02, 0x03}, {0xFF}};
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  std::vector<Datum> out = {Datum::null()};
  for (std::int64_t v : {std::int64_t{0}, std::int64_t{1}, std::int64_t{-1}, std::int64_t{3}, std::int64_t{127},
                         std::int64_t{128}, std::int64_t{-128}, std::int64_t{-129}, std::int64_t{32767},
                         std::int64_t{-32769}, std::int64_t{2147483648}, std::int64_t{-2147483649},
                         std::int64_t{9007199254740992}, std::int64_t{9007199254740993},
                         std::int64_t{-9007199254740993}, kMin, kMin + 1, kMax, kMax - 1})
    out.push_back(Datum::integer(v));
  for (double x : {0.0, -0.0, 1.5, -1.5, 3.0, -7.0, 1e308, -1e308, 5e-324, 9223372036854775808.0,
                   -9223372036854775808.0, 9007199254740992.0, std::numeric_limits<double>::infinity(),
                   -std::numeric_limits<double>::infinity()})
    out.push_back(Datum::real(x));
  for (const std::string& t : texts) out.push_back(Datum::text(t));
  for (const ByteVec& b : blobs) out.push_back(Datum::blob(b));
  return out;
}

tree::ColumnSpec column(std::optional<Collation> collation, bool descending,
                        tree::PhysicalType type = tree::PhysicalType::Tagged) {
  tree::ColumnSpec spec;
  spec.collation = collation;
  spec.descending = descending ? 1 : 0;
  spec.type = type;
  return spec;
}

TEST(IndexEntriesKeys, KeysOrderAndCollisionsAreThoseOfTheTreesKeyForm) {
  // A pool for the trees' shapes to attach to; no page of theirs is read.
  const std::shared_ptr<MemoryVfs> vfs = MemoryVfs::create();
  Result<std::unique_ptr<pool::Database>> made = pool::Database::create(vfs, DbPath::from("keys.tvb"), 8192, 64);
  ASSERT_TRUE(made) << made.error().detail();
  const std::unique_ptr<pool::Database> db = std::move(*made);
  const std::vector<Datum> values = every_kind();
  struct Case {
    const char* name;
    std::vector<tree::ColumnSpec> layout;
    std::size_t compared;  // the columns a UNIQUE check compares
  };
  const Case cases[] = {
      {"binary", {column(std::nullopt, false), column(std::nullopt, false)}, 1},
      {"nocase", {column(Collation::NoCase, false), column(std::nullopt, false)}, 1},
      {"rtrim", {column(Collation::RTrim, false), column(std::nullopt, false)}, 1},
      {"decimal", {column(Collation::Decimal, false), column(std::nullopt, false)}, 1},
      {"uint", {column(Collation::Uint, false), column(std::nullopt, false)}, 1},
      {"descending", {column(std::nullopt, true), column(std::nullopt, false)}, 1},
      {"both descending", {column(Collation::NoCase, true), column(std::nullopt, true)}, 1},
      {"three columns",
       {column(Collation::NoCase, true), column(std::nullopt, false), column(std::nullopt, false)},
       2},
      {"one integer column", {column(std::nullopt, false, tree::PhysicalType::Int64)}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t width = c.layout.size();
    const tree::PagedTree shape = tree::PagedTree::attach(db->pool(), 9, 0, c.layout, width, 0, 0);
    if (width == 1) {
      EXPECT_EQ(shape.key_form(), tree::KeyEncoding::Integer);
    }
    // Every value six times, behind and before others: past the few entries
    // a comparison sort takes alone.
    std::vector<std::vector<Datum>> rows;
    for (std::size_t copy = 0; copy < 6; ++copy) {
      for (std::size_t i = 0; i < values.size(); ++i) {
        std::vector<Datum> row = {values[i]};
        if (width == 3) row.push_back(values[(i * 7 + copy) % values.size()]);
        if (width > 1) row.push_back(Datum::integer(static_cast<std::int64_t>((rows.size() * 37) % 1000)));
        rows.push_back(std::move(row));
      }
    }
    IndexEntries entries(width, rows.size());
    for (const std::vector<Datum>& row : rows) entries.add(row);
    ASSERT_GE(entries.count(), 256u);

    const auto general = [&](std::size_t entry, std::size_t columns) {
      return shape.key_form().encode_ordered(std::span(rows[entry]).first(columns), shape.key_collations(),
                                             shape.key_order());
    };
    std::vector<std::uint32_t> expected(rows.size());
    std::iota(expected.begin(), expected.end(), 0u);
    std::ranges::stable_sort(expected, [&](std::uint32_t a, std::uint32_t b) {
      return std::ranges::lexicographical_compare(general(a, width), general(b, width));
    });

    const IndexEntries::SortedKeys keys = entries.sorted_keys(shape, width);
    ASSERT_EQ(keys.count(), rows.size());
    for (std::size_t place = 0; place < keys.count(); ++place) {
      const std::uint32_t entry = keys.entry_at(place);
      ByteVec key;
      keys.append_key(place, key);
      ASSERT_EQ(key, general(entry, width)) << "entry " << entry;
      EXPECT_EQ(keys.length_at(place), key.size());
    }
    const std::vector<std::uint32_t> order = entries.sorted_order(shape, width);
    EXPECT_EQ(order, expected);

    std::optional<std::size_t> collision;
    for (std::size_t i = 0; i + 1 < order.size() && !collision; ++i) {
      const auto has_null = [&](std::uint32_t e) {
        return std::ranges::any_of(std::span(rows[e]).first(c.compared), [](const Datum& d) { return d.is_null(); });
      };
      if (!has_null(order[i]) && !has_null(order[i + 1]) &&
          general(order[i], c.compared) == general(order[i + 1], c.compared))
        collision = i;
    }
    EXPECT_EQ(entries.first_collision(shape, order, c.compared), collision);
  }
}

}  // namespace
}  // namespace qv::engine::schema
