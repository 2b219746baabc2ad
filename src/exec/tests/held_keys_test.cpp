// Held index keys come back with the values they were given (every kind,
// picked slots past a row's end as nulls), a tail dropped by its marks leaves
// the keys before it whole, and a held key costs its encoded bytes and two
// words, far below its values as separate owned datums.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "exec/write/held_keys.h"
#include "tree/datum.h"

namespace qv::exec::dml {
namespace {

using tree::Datum;
using tree::OwnedDatum;

std::vector<OwnedDatum> key_of(std::int64_t i) {
  const std::string text = "name" + std::to_string(i);
  const std::uint8_t blob[] = {0, 0xFF, static_cast<std::uint8_t>(i)};
  return {i % 3 == 0 ? OwnedDatum::null() : OwnedDatum::text(text), OwnedDatum::real(static_cast<double>(i) / 8),
          OwnedDatum::blob(ByteSpan(blob)), OwnedDatum::integer(i * -1000003)};
}

TEST(HeldKeys, GivesBackEveryKeyAndDropsATailByItsMarks) {
  HeldKeys keys;
  for (std::int64_t i = 0; i < 100; ++i) keys.add(key_of(i), static_cast<std::size_t>(i / 10));
  const std::vector<Datum> row{Datum::integer(7), Datum::text(std::string_view("seven"))};
  const std::uint64_t slots[] = {1, 5, 0};
  keys.add_picked(row, slots, 10);
  ASSERT_EQ(keys.size(), 101u);
  std::vector<Datum> got;
  ASSERT_TRUE(keys.borrow(100, got));
  EXPECT_EQ(got, (std::vector<Datum>{row[1], Datum::null(), row[0]}));

  while (!keys.empty() && keys.last_place() >= 7) keys.pop_back();
  ASSERT_EQ(keys.size(), 70u);
  for (std::size_t i = 0; i < keys.size(); ++i) {
    ASSERT_TRUE(keys.borrow(i, got));
    const std::vector<OwnedDatum> want = key_of(static_cast<std::int64_t>(i));
    EXPECT_EQ(got, tree::datum::borrow_row(want)) << i;
  }
  // Two small integers take a few bytes and two words, not two owned datums
  // and a vector of their own.
  HeldKeys small;
  small.add(std::vector<OwnedDatum>{OwnedDatum::integer(5), OwnedDatum::integer(6)});
  EXPECT_LT(small.held_bytes(), 2 * sizeof(OwnedDatum));
}

}  // namespace
}  // namespace qv::exec::dml
