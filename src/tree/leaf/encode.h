#pragma once
// LeafBuilder: lays rows that are already in key order out as leaf page
// images, column by column, choosing slot widths and integer bases from the
// values and moving large non-key texts and blobs out of line through a Spill.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "base/bytes.h"
#include "base/result.h"
#include "pool/extent.h"
#include "tree/datum.h"
#include "tree/leaf/layout.h"
#include "tree/stages.h"
#include "tree/types.h"

namespace qv::tree {

// A source of rows for the encoder; a column a row lacks reads as null.
class Rows {
 public:
  virtual ~Rows() = default;
  virtual std::size_t len() const = 0;
  bool is_empty() const { return len() == 0; }
  virtual Datum value(std::size_t row, std::size_t column) const = 0;
};

// Moves one value out of line while a leaf is encoded.
class Spill {
 public:
  virtual ~Spill() = default;
  // row: the index within the batch being encoded; column: the column index.
  virtual Result<pool::ExtentRef> spill(std::size_t row, std::size_t column, ByteSpan bytes) = 0;
};

// A flat array of datums, `columns` a row.
class FlatRows final : public Rows {
 public:
  FlatRows(std::span<const Datum> datums, std::size_t columns) : datums_(datums), columns_(columns) {}
  std::size_t len() const override { return columns_ == 0 ? 0 : datums_.size() / columns_; }
  // Kept inline: the encoder reads a flat array through this class itself.
  Datum value(std::size_t row, std::size_t column) const override {
    if (column >= columns_) return Datum::null();
    const std::size_t at = row * columns_ + column;
    return at < datums_.size() ? datums_[at] : Datum::null();
  }

 private:
  std::span<const Datum> datums_;
  std::size_t columns_;
};

// A list of rows of borrowed datums.
class RowList final : public Rows {
 public:
  explicit RowList(std::span<const std::vector<Datum>> rows) : rows_(rows) {}
  std::size_t len() const override { return rows_.size(); }
  Datum value(std::size_t row, std::size_t column) const override;

 private:
  std::span<const std::vector<Datum>> rows_;
};

// A list of rows of owned datums.
class OwnedRowList final : public Rows {
 public:
  explicit OwnedRowList(std::span<const OwnedRow> rows) : rows_(rows) {}
  std::size_t len() const override { return rows_.size(); }
  Datum value(std::size_t row, std::size_t column) const override;

 private:
  std::span<const OwnedRow> rows_;
};

// A flat array of owned datums, `columns` a row.
class OwnedFlatRows final : public Rows {
 public:
  OwnedFlatRows(std::span<const OwnedDatum> datums, std::size_t columns) : datums_(datums), columns_(columns) {}
  std::size_t len() const override { return columns_ == 0 ? 0 : datums_.size() / columns_; }
  Datum value(std::size_t row, std::size_t column) const override;

 private:
  std::span<const OwnedDatum> datums_;
  std::size_t columns_;
};

// The rows of two flat datum arrays, the first array's rows first.
class Joined final : public Rows {
 public:
  Joined(std::span<const Datum> first, std::span<const Datum> second, std::size_t columns)
      : first_(first, columns), second_(second, columns) {}
  std::size_t len() const override { return first_.len() + second_.len(); }
  Datum value(std::size_t row, std::size_t column) const override;

 private:
  FlatRows first_;
  FlatRows second_;
};

// The number of rows that fit, with the widths chosen for exactly those rows.
struct FitResult {
  std::size_t rows = 0;
  layout::Widths widths;
};

// Nanoseconds spent fitting and encoding, added with saturation.
struct PackTiming {
  Nanos fitting = 0;
  Nanos encoding = 0;
};

// What all the rows take in one leaf laid out with their own widths, never
// spilling: the fixed region (header, directory, mini-columns) and the heap.
struct PackedSize {
  layout::Widths widths;
  std::uint64_t fixed = 0;
  std::uint64_t heap = 0;
  std::uint64_t bytes() const { return fixed + heap; }
};

struct PackedLeaf {
  ByteVec image;
  std::size_t rows = 0;
};

class LeafBuilder {
 public:
  // MISUSE for no columns, a key that is not a prefix of the columns, or a page
  // below 64 bytes; ERROR for a key column whose collation no key bytes can keep.
  static Result<LeafBuilder> make(std::uint32_t page_size, std::uint64_t tree_id, std::vector<ColumnSpec> specs,
                                  std::size_t key_columns);

  FitResult fit_widths(const Rows& rows, std::size_t start, bool spill_allowed, double fill) const;
  std::size_t fit(const Rows& rows, std::size_t start, bool spill_allowed, double fill) const;
  Result<ByteVec> encode_rows_with(const Rows& rows, std::size_t start, std::size_t count, Spill* spiller,
                                   const layout::Widths* widths) const;
  Result<ByteVec> encode_rows(const Rows& rows, std::size_t start, std::size_t count, Spill* spiller) const;
  Result<ByteVec> encode_empty() const;
  Result<std::optional<PackedLeaf>> pack_rows(const Rows& rows, std::size_t start, double fill, Spill* spiller) const;
  PackedSize measure_all_rows(const Rows& rows) const;
  Result<std::optional<ByteVec>> pack_all_rows_timed(const Rows& rows, PackTiming& timing, double fill) const;
  Result<std::optional<ByteVec>> pack_all_rows(const Rows& rows, double fill) const;

  std::uint32_t page_size() const { return page_size_; }
  std::uint64_t tree_id() const { return tree_id_; }
  std::size_t key_columns() const { return key_columns_; }
  const std::vector<ColumnSpec>& specs() const { return specs_; }

 private:
  LeafBuilder() = default;

  std::vector<ColumnSpec> specs_;
  std::uint32_t page_size_ = 0;
  std::uint64_t tree_id_ = 0;
  std::size_t key_columns_ = 0;
};

// Appends tag 5 and the 16 bytes of the reference.
void encode_extent_tagged(ByteVec& out, const pool::ExtentRef& extent);

// The extent kind a value gets relative to its column's type.
std::uint8_t extent_kind_for(PhysicalType column, DatumKind value);

// The heap bytes one value takes in a leaf packed without spilling: a text
// or blob of its column's type its bytes, a tagged value or one of another
// type its tagged form, anything else none.
std::uint64_t unspilled_heap_bytes(PhysicalType column, const Datum& d);

}  // namespace qv::tree
