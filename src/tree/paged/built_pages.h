#pragma once
// The pages a bulk build writes and the levels it stacks over its leaves,
// shared by the build from rows already in key order and the build that
// takes its rows as they come. Pages the rollback journal does not hold go
// straight to the data file, behind a log durable through their records, and
// only their allocation is logged; one sync of the data file stands in for
// their images before the log hears that the tree exists. Beside other
// processes' readers, who may still read a page this writer sees as free,
// the pages are logged whole instead and reach the file at the fold.

#include <cstdint>
#include <optional>
#include <vector>

#include "base/bytes.h"
#include "base/result.h"
#include "pool/file.h"
#include "tree/tree_log.h"

namespace qv::tree::built {

// The fill a built leaf is cut at.
inline constexpr double kLeafFill = 0.9;
// The shortest run of free pages the leaves are laid on while more remain.
inline constexpr std::uint64_t kLeastLeafRun = 64;

// A built page of one level and the key of its first row.
struct LevelPage {
  std::uint64_t page = 0;
  ByteVec separator;
};

class PageWriter {
 public:
  PageWriter(pool::Database& db, TreeLog* log) : db_(db), log_(log) {}

  Result<void> write(std::uint64_t page, ByteVec image);
  // A built page is stamped with its record and reaches the file only once
  // the log is durable through it (the records before it, the release that
  // freed the page among them, are then durable too): the pages logged so far
  // go together, behind one sync of the log.
  Result<void> drain();
  std::uint64_t written() const { return written_; }
  // The log the pages from now on are logged through.
  void use_log(TreeLog* log) { log_ = log; }

 private:
  struct Pending {
    std::uint64_t page = 0;
    std::uint64_t lsn = 0;
    ByteVec image;
  };
  pool::Database& db_;
  TreeLog* log_;
  std::optional<bool> in_place_;  // decided at the first page
  std::uint64_t written_ = 0;
  std::vector<Pending> pending_;
};

struct Levels {
  std::uint64_t root = 0;
  std::uint16_t root_level = 0;
};

// Builds the interior levels over the leaves (left to right, at least one)
// until one page remains.
Result<Levels> build_levels(pool::Database& db, PageWriter& writer, std::uint64_t tree_id,
                            std::vector<LevelPage> leaves);

// Drains the writer, syncs the data file when asked and tells the log that
// the tree exists.
Result<void> announce(pool::Database& db, TreeLog* log, PageWriter& writer, std::uint64_t root,
                      std::uint64_t first_leaf, bool sync);

}  // namespace qv::tree::built
