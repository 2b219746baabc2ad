// Removed rows come back as they were given: each row's key and values of
// every kind (empty texts and blobs among them) in the tagged encoding one
// value after another, whether a row was added whole or started with its key
// and given its values one by one, and a row's bytes end where the next
// row's key starts.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "tree/datum.h"
#include "tree/removed_rows.h"

namespace qv::tree {
namespace {

std::vector<OwnedDatum> row_of(std::int64_t i) {
  const std::uint8_t blob[] = {0, 0xFF, static_cast<std::uint8_t>(i)};
  return {OwnedDatum::integer(i),
          i % 4 == 0 ? OwnedDatum::null() : OwnedDatum::text("row " + std::to_string(i)),
          OwnedDatum::real(static_cast<double>(i) / 8),
          i % 5 == 0 ? OwnedDatum::blob(ByteSpan()) : OwnedDatum::blob(ByteSpan(blob)),
          OwnedDatum::text(std::string())};
}

ByteVec tagged(std::span<const Datum> values) {
  ByteVec out;
  for (const Datum& d : values) d.encode_tagged(out);
  return out;
}

TEST(RemovedRows, GiveBackEveryKeyAndRowInTheOrderAdded) {
  RemovedRows rows;
  rows.reserve(64, 4);  // smaller than the rows need: the buffer grows under them
  for (std::int64_t i = 0; i < 40; ++i) {
    const std::vector<OwnedDatum> owned = row_of(i);
    const std::vector<Datum> row = datum::borrow_row(owned);
    const std::span<const Datum> key = std::span<const Datum>(row).first(i % 3 == 0 ? 2 : 1);
    if (i % 2 == 0) {
      rows.add_row(key, row);
    } else {
      rows.start_row(key);
      for (const Datum& d : row) rows.add_value(d);
    }
  }
  ASSERT_EQ(rows.size(), 40u);
  std::vector<Datum> got;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const std::vector<OwnedDatum> owned = row_of(static_cast<std::int64_t>(i));
    const std::vector<Datum> row = datum::borrow_row(owned);
    const std::span<const Datum> key = std::span<const Datum>(row).first(i % 3 == 0 ? 2 : 1);
    EXPECT_EQ(ByteVec(rows.key(i).begin(), rows.key(i).end()), tagged(key)) << i;
    EXPECT_EQ(ByteVec(rows.row(i).begin(), rows.row(i).end()), tagged(row)) << i;
    ASSERT_TRUE(rows.row_values(i, got));
    EXPECT_EQ(got, row) << i;
  }
}

}  // namespace
}  // namespace qv::tree
