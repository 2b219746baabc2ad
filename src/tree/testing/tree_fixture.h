#pragma once
// Test doubles for paged trees: a fresh database in a memory file system
// with an empty tree, and a tree log that encodes every record it is given
// (so a record the log could not store fails the test) and keeps them.

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "pool/file.h"
#include "tree/tree.h"
#include "tree/tree_log.h"
#include "vfs/memory.h"

namespace qv::tree::testing {

// A column of the type, BINARY and ascending.
inline ColumnSpec column_of(PhysicalType type) {
  ColumnSpec spec;
  spec.type = type;
  return spec;
}

class CheckedLog final : public TreeLog {
 public:
  Result<std::uint64_t> log(const wal::Record& record) override {
    ByteVec bytes;
    QV_TRY_VOID(record.encode(bytes));
    kinds.push_back(record.kind());
    next_ += 8;
    return next_;
  }
  bool is_logging() const override { return logging; }
  void expect_undo(std::size_t) override {}
  Result<void> undo(std::uint64_t, std::span<const Datum>, std::optional<OwnedRow> old_row) override {
    ++undos;
    if (old_row) ++undo_rows;
    return {};
  }
  Result<void> undo_from_page(std::uint64_t, std::span<const Datum>, SharedImage, std::uint32_t,
                              std::uint32_t) override {
    ++undos;
    return {};
  }

  bool logging = false;
  std::vector<std::uint8_t> kinds;
  std::size_t undos = 0;
  std::size_t undo_rows = 0;

 private:
  std::uint64_t next_ = 0;
};

struct TreeFixture {
  std::shared_ptr<MemoryVfs> vfs = MemoryVfs::create();
  std::unique_ptr<pool::Database> db;

  explicit TreeFixture(std::uint32_t page_size, std::uint64_t frames = 0) {
    const std::uint64_t n = frames != 0 ? frames : (page_size > 8192 ? 1024 : 4096);
    auto made = pool::Database::create(vfs, DbPath::from("tree.tvb"), page_size, n);
    EXPECT_TRUE(made) << made.error().detail();
    db = std::move(*made);
    auto done = db->finish_new_file();
    EXPECT_TRUE(done) << done.error().detail();
  }

  // A tree of one empty leaf on a new page.
  PagedTree empty_tree(std::vector<ColumnSpec> layout, std::size_t key_columns, std::uint64_t tree_id = 9) {
    auto root = db->allocate(1);
    EXPECT_TRUE(root) << root.error().detail();
    auto builder = LeafBuilder::make(static_cast<std::uint32_t>(db->page_size()), tree_id, layout, key_columns);
    EXPECT_TRUE(builder) << builder.error().detail();
    auto image = builder->encode_empty();
    EXPECT_TRUE(image);
    EXPECT_TRUE(db->install(*root, *image));
    return PagedTree::attach(db->pool(), tree_id, *root, std::move(layout), key_columns, 1, 0);
  }
};

}  // namespace qv::tree::testing
