#pragma once
// Small helpers for leaf tests: column specs, rows of datums, building a leaf
// image and reading its live rows back as owned rows.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tree/leaf/encode.h"
#include "tree/leaf/read.h"

namespace qv::tree::testing {

inline ColumnSpec spec(PhysicalType type) {
  ColumnSpec s;
  s.type = type;
  return s;
}

inline std::vector<ColumnSpec> specs(std::initializer_list<PhysicalType> types) {
  std::vector<ColumnSpec> out;
  for (PhysicalType t : types) out.push_back(spec(t));
  return out;
}

// Rows of owned datums kept alive for borrowed views.
struct Table {
  std::vector<OwnedRow> rows;
  OwnedRowList source() const { return OwnedRowList(rows); }
};

inline LeafBuilder builder(std::vector<ColumnSpec> s, std::size_t key_columns = 1, std::uint32_t page_size = 8192) {
  auto b = LeafBuilder::make(page_size, 7, std::move(s), key_columns);
  EXPECT_TRUE(b.has_value()) << (b ? "" : std::string(b.error().detail()));
  return *b;
}

inline ByteVec build(const LeafBuilder& b, const Table& t) {
  const OwnedRowList rows = t.source();
  auto image = b.encode_rows(rows, 0, rows.len(), nullptr);
  EXPECT_TRUE(image.has_value()) << (image ? "" : std::string(image.error().detail()));
  return image ? *image : ByteVec();
}

inline LeafRef parse(const ByteVec& page) {
  auto leaf = LeafRef::parse(page);
  EXPECT_TRUE(leaf.has_value()) << (leaf ? "" : std::string(leaf.error().detail()));
  return *leaf;
}

inline std::vector<OwnedRow> owned(const std::vector<Row>& rows) {
  std::vector<OwnedRow> out;
  for (const Row& r : rows) {
    OwnedRow o;
    for (const Datum& d : r) o.push_back(OwnedDatum::from_datum(d));
    out.push_back(std::move(o));
  }
  return out;
}

// The detail of a failed result, or "ok".
template <class T>
std::string detail_of(const Result<T>& r) {
  return r ? std::string("ok") : std::string(r.error().detail());
}

}  // namespace qv::tree::testing
