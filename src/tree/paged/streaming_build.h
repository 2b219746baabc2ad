#pragma once
// A tree built bottom-up from rows that arrive in key order a batch at a
// time: each leaf is packed and written as soon as the rows after it show it
// full, with the same fill and page layout as the build from rows already
// held (paged/bulk.cpp); nothing of a written leaf is kept but the key of its
// first row, from which the interior levels are built at the end. The rows
// of the leaf still open stay the caller's: they come again, first, in the
// next batch.

#include <cstdint>
#include <vector>

#include "base/result.h"
#include "pool/file.h"
#include "tree/leaf/encode.h"
#include "tree/paged/built_pages.h"
#include "tree/tree.h"
#include "tree/tree_log.h"
#include "tree/types.h"

namespace qv::tree {

class StreamingBuild {
 public:
  static Result<StreamingBuild> start(pool::Database& db, TreeLog* log, std::uint64_t tree_id,
                                      std::vector<ColumnSpec> layout, std::size_t key_columns);

  // Writes the leaves the rows fill, from the first row on; answers how many
  // leading rows they took. The rest make the open leaf.
  Result<std::size_t> write_filled(const Rows& rows);
  // Writes the rows left as the last leaves and the levels above them, behind
  // one sync of the data file; the tree.
  Result<PagedTree> finish(const Rows& rows);

  std::uint64_t rows_written() const { return rows_written_; }
  // The log the pages from now on are logged through (the one the running
  // transaction gives at each step).
  void use_log(TreeLog* log) {
    log_ = log;
    writer_.use_log(log);
  }

 private:
  StreamingBuild(pool::Database& db, TreeLog* log, std::uint64_t tree_id, std::vector<ColumnSpec> layout,
                 std::size_t key_columns, LeafBuilder builder, PagedTree handle);

  // The page the leaf after the one being written goes on.
  Result<std::uint64_t> take_page();
  Result<void> write_leaf(const Rows& rows, std::size_t start, const FitResult& fit, std::uint64_t right);

  pool::Database* db_;
  TreeLog* log_;
  std::uint64_t tree_id_;
  std::vector<ColumnSpec> layout_;
  std::size_t key_columns_;
  LeafBuilder builder_;
  PagedTree handle_;  // the key order and key form the tree will have
  CountingLog counting_;
  built::PageWriter writer_;
  std::vector<built::LevelPage> leaves_;
  // Pages taken from the free map for leaves to come: [next_, end_).
  std::uint64_t next_ = 0;
  std::uint64_t end_ = 0;
  std::uint64_t page_ = 0;  // the page of the next leaf written; 0 until taken
  std::uint64_t rows_written_ = 0;
  std::vector<Datum> key_;
};

}  // namespace qv::tree
