#pragma once
// Batches: the unit of data between the executor's operators. A batch is a
// list of column vectors over a run of physical rows and an optional
// selection of the rows that are in it. Vectors are plain views: into a leaf
// page image the scan holds, or into owned rows the pushing operator holds;
// a batch lives for one push.

#include <cstdint>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "base/bytes.h"
#include "base/result.h"
#include "tree/datum.h"
#include "tree/leaf/read.h"

namespace qv::exec {

using tree::Datum;
using tree::OwnedDatum;
using tree::OwnedRow;
using tree::DatumKind;
using RowSet = std::vector<OwnedRow>;

// Rows held as owned values are pushed at most this many to a batch.
inline constexpr std::size_t kBatchRows = 2048;

class Vector {
 public:
  // Fixed-width integer slots: signed with base 0, else unsigned offsets from base.
  struct Ints {
    ByteSpan data;
    std::size_t width = 8;
    std::int64_t base = 0;
    std::optional<ByteSpan> classes;
  };
  // 8-byte little-endian doubles.
  struct Reals {
    ByteSpan data;
    std::optional<ByteSpan> classes;
  };
  // Text or blob: each slot an (offset, length) pair into the heap.
  struct Bytes {
    ByteSpan data;
    ByteSpan heap;
    std::size_t width = 8;
    bool text = true;
  };
  // A leaf column read through its own value reader.
  struct Column {
    tree::MiniColumn column;
  };
  // One borrowed datum per physical row.
  struct Values {
    std::span<const Datum> datums;
  };
  // One datum for every row.
  struct Constant {
    Datum datum;
  };
  using Form = std::variant<Ints, Reals, Bytes, Column, Values, Constant>;

  Vector() : form_(Constant{}) {}
  Vector(Form form) : form_(std::move(form)) {}  // NOLINT: a vector is its form

  // The fastest form that reads a leaf's mini-column; the page is the leaf's
  // image, which holds the column's heap.
  static Vector from_column(const tree::MiniColumn& column, ByteSpan page);
  static Vector constant(Datum datum) { return Vector(Constant{datum}); }
  static Vector values(std::span<const Datum> datums) { return Vector(Values{datums}); }

  // The value of a physical row. Only the Column form can fail.
  Result<Datum> at(std::uint64_t row) const;
  // The values of the physical rows named, in their order, one a slot of
  // `out` (as many slots as rows): what at() gives each, read with one look
  // at the form. Only the Column form can fail.
  Result<void> gather(std::span<const std::uint32_t> rows, std::span<Datum> out) const;
  // The same over the physical rows first to first + out.size() - 1.
  Result<void> read(std::uint64_t first, std::span<Datum> out) const;

  const Form& form() const { return form_; }

 private:
  Form form_;
};

struct Batch {
  std::vector<Vector> columns;
  std::uint64_t rows = 0;
  std::optional<std::span<const std::uint32_t>> selection;

  std::size_t width() const { return columns.size(); }
  std::uint64_t logical_rows() const { return selection ? selection->size() : rows; }
  std::uint64_t physical(std::uint64_t logical) const { return selection ? (*selection)[logical] : logical; }
  // The value at a logical row; a column at or past the width gives NULL.
  Result<Datum> value(std::uint64_t logical, std::size_t column) const {
    if (column >= columns.size()) return Datum::null();
    return columns[column].at(physical(logical));
  }
  // The values of a column at logical rows first to first + out.size() - 1,
  // one a slot; a column at or past the width gives NULLs.
  Result<void> values(std::size_t column, std::uint64_t first, std::span<Datum> out) const;
  // The values of a column at the logical rows named, one a slot of `out`
  // (as many slots as rows); a column past the width gives NULLs.
  Result<void> gather(std::size_t column, std::span<const std::uint32_t> logical, std::span<Datum> out) const;
};

// A view of an integer column that aggregates sum or count slot by slot.
struct DenseInts {
  ByteSpan data;
  std::uint64_t length = 0;
  std::uint64_t width = 1;
  std::int64_t base = 0;

  static DenseInts make(ByteSpan data, std::uint64_t length, std::uint64_t width);
  // Slots first to end - 1, clamped to the view.
  DenseInts range(std::uint64_t first, std::uint64_t end) const;
  std::uint64_t slots() const { return width == 0 ? 0 : length / width; }
};

namespace batch {

// One integer slot; a slot not wholly inside the data reads 0.
std::int64_t read_slot(ByteSpan data, std::uint64_t length, std::uint64_t width, std::int64_t base, std::uint64_t slot);
// What keeping a batch's rows costs the statement budget: each text or blob
// its length, every other value 8 bytes; saturating.
std::uint64_t batch_bytes(const Batch& batch);
// Copies one logical row into owned values.
Result<OwnedRow> owned_row(const Batch& batch, std::uint64_t logical);

}  // namespace batch
}  // namespace qv::exec
