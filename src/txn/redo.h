#pragma once
// Replay of logged row changes into leaf pages at recovery: inserts, deletes,
// in-place updates, compactions and splits, applied to the page as the pool
// holds it and stamped with the record's lsn. The recovery decides beforehand
// whether a page needs a record; everything here applies unconditionally.

#include <cstdint>
#include <unordered_map>
#include <vector>

#include "base/bytes.h"
#include "base/result.h"
#include "pool/file.h"
#include "tree/types.h"

namespace qv::txn {

// One logged split, with which of its three pages still need it.
struct SplitLeafRedo {
  ByteSpan separator;
  ByteSpan right_rows;
  std::uint64_t tree = 0;
  std::uint64_t left = 0;
  std::uint64_t right = 0;
  std::uint64_t parent = 0;
  std::uint64_t right_sibling = 0;
  std::uint64_t max_cts = 0;
  std::uint64_t written_against = 0;
  std::uint64_t kept_left = 0;
  std::uint64_t lsn = 0;
  std::uint8_t redo_left = 0;
  std::uint8_t redo_right = 0;
  std::uint8_t redo_parent = 0;
};

class RowRedo {
 public:
  virtual ~RowRedo() = default;
  virtual Result<void> delete_row(pool::Database& db, std::uint64_t tree, std::uint64_t page, ByteSpan key,
                                  std::uint64_t lsn) = 0;
  virtual Result<void> insert_row(pool::Database& db, std::uint64_t tree, std::uint64_t page, ByteSpan row,
                                  std::uint64_t lsn) = 0;
  virtual Result<void> split_leaf(pool::Database& db, const SplitLeafRedo& split) = 0;
  virtual Result<void> compact_leaf(pool::Database& db, std::uint64_t tree, std::uint64_t page, std::uint64_t lsn,
                                    std::uint64_t written_against) = 0;
  virtual Result<void> update_in_place(pool::Database& db, std::uint64_t tree, std::uint64_t page, ByteSpan key,
                                       std::uint32_t column, ByteSpan value, std::uint64_t lsn) = 0;
  // A note the log carries, met in its place among the records; by default
  // it changes nothing.
  virtual Result<void> note(pool::Database& db, ByteSpan data, std::uint64_t lsn);
};

struct TreeShape {
  std::vector<tree::ColumnSpec> layout;
  std::uint64_t key_columns = 0;
};

// The shapes of the trees a log may name, by tree id.
class TreeRows final : public RowRedo {
 public:
  TreeRows() = default;
  TreeRows with_tree(std::uint64_t tree, std::vector<tree::ColumnSpec> layout, std::uint64_t key_columns) &&;
  // Registers a tree's shape, or replaces the one it had; a replay that
  // learns trees while it runs calls it between records.
  void add_tree(std::uint64_t tree, std::vector<tree::ColumnSpec> layout, std::uint64_t key_columns);
  // Registers a tree with the shape another registered tree has; false when
  // that one is not registered.
  bool add_tree_shaped_as(std::uint64_t tree, std::uint64_t model);

  Result<void> delete_row(pool::Database& db, std::uint64_t tree, std::uint64_t page, ByteSpan key,
                          std::uint64_t lsn) override;
  Result<void> insert_row(pool::Database& db, std::uint64_t tree, std::uint64_t page, ByteSpan row,
                          std::uint64_t lsn) override;
  Result<void> split_leaf(pool::Database& db, const SplitLeafRedo& split) override;
  Result<void> compact_leaf(pool::Database& db, std::uint64_t tree, std::uint64_t page, std::uint64_t lsn,
                            std::uint64_t written_against) override;
  Result<void> update_in_place(pool::Database& db, std::uint64_t tree, std::uint64_t page, ByteSpan key,
                               std::uint32_t column, ByteSpan value, std::uint64_t lsn) override;

 private:
  Result<const TreeShape*> shape(std::uint64_t tree) const;
  std::unordered_map<std::uint64_t, TreeShape> shapes_;
};

// A target that knows no trees and refuses every row record.
class RefuseRows final : public RowRedo {
 public:
  Result<void> delete_row(pool::Database& db, std::uint64_t tree, std::uint64_t page, ByteSpan key,
                          std::uint64_t lsn) override;
  Result<void> insert_row(pool::Database& db, std::uint64_t tree, std::uint64_t page, ByteSpan row,
                          std::uint64_t lsn) override;
  Result<void> split_leaf(pool::Database& db, const SplitLeafRedo& split) override;
  Result<void> compact_leaf(pool::Database& db, std::uint64_t tree, std::uint64_t page, std::uint64_t lsn,
                            std::uint64_t written_against) override;
  Result<void> update_in_place(pool::Database& db, std::uint64_t tree, std::uint64_t page, ByteSpan key,
                               std::uint32_t column, ByteSpan value, std::uint64_t lsn) override;
};

}  // namespace qv::txn
