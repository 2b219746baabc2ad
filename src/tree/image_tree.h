#pragma once
// Tree: a B-tree held wholly in memory as an ordered list of leaf page
// images, with one fence (the key of its first row) per leaf in place of
// interior pages. Every change rebuilds the one leaf it touches and re-cuts
// it when its rows no longer fit. Keys order by Datum::compare over the
// first K columns, ascending and without collations.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "base/bytes.h"
#include "base/result.h"
#include "tree/datum.h"
#include "tree/leaf/encode.h"
#include "tree/leaf/read.h"
#include "tree/types.h"

namespace qv::tree {

namespace datum {
// The owned copies of a row's datums, in order.
OwnedRow own_row(std::span<const Datum> row);
}  // namespace datum

// (leaf index, sorted-row slot within it).
struct Position {
  std::size_t leaf = 0;
  std::uint32_t slot = 0;
  friend bool operator==(const Position&, const Position&) = default;
};

class Tree {
 public:
  static Result<Tree> make(std::uint32_t page_size, std::uint64_t tree_id, std::vector<ColumnSpec> specs,
                           std::size_t key_columns);
  // Rows must come in strictly increasing key order; they are not checked.
  static Result<Tree> bulk_build(std::uint32_t page_size, std::uint64_t tree_id, std::vector<ColumnSpec> specs,
                                 std::size_t key_columns, std::span<const std::vector<Datum>> rows);

  // An equal key replaces the stored row.
  Result<void> insert(std::span<const Datum> row);
  // `delete` is a keyword. Whether a row was removed.
  Result<bool> delete_key(std::span<const Datum> probe);
  Result<std::optional<std::vector<Datum>>> point(std::span<const Datum> probe) const;
  Result<std::size_t> find_leaf(std::span<const Datum> probe) const;
  Result<LeafRef> leaf(std::size_t index) const;
  Result<std::vector<Row>> rows() const;
  Result<std::optional<Position>> first_position() const;
  Result<std::optional<Position>> seek_after(std::span<const Datum> probe, Position start) const;
  Result<void> key_at_into(Position at, std::size_t n, std::vector<OwnedDatum>& out) const;
  Result<std::vector<OwnedDatum>> key_at(Position at, std::size_t n) const;
  Result<void> check() const;

  // The tree's own steps.
  Result<std::vector<OwnedRow>> leaf_rows(std::size_t index) const;
  Result<void> replace_leaf(std::size_t index, std::vector<OwnedRow> rows);
  Result<void> refresh_fences();

  std::size_t leaf_count() const { return images_.size(); }
  std::size_t key_columns() const { return key_columns_; }
  std::size_t column_count() const { return specs_.size(); }
  std::uint32_t page_size() const { return page_size_; }
  const std::vector<OwnedRow>& fences() const { return fences_; }
  // For tests that damage an image.
  std::vector<ByteVec>& images_mut() { return images_; }

 private:
  explicit Tree(LeafBuilder builder) : builder_(std::move(builder)) {}
  bool fence_at_or_below(std::size_t index, std::span<const Datum> probe) const;
  std::size_t narrow(std::size_t lo, std::size_t hi, std::span<const Datum> probe) const;

  LeafBuilder builder_;
  std::vector<ColumnSpec> specs_;
  std::vector<ByteVec> images_;
  std::vector<OwnedRow> fences_;
  std::size_t key_columns_ = 0;
  std::uint32_t page_size_ = 0;
};

class ScanCursor {
 public:
  explicit ScanCursor(const Tree& tree) : tree_(&tree) {}
  // The next leaf, none after the last; a parse error still advances.
  Result<std::optional<LeafRef>> next_leaf();

 private:
  const Tree* tree_;
  std::size_t next_ = 0;
};

}  // namespace qv::tree
