#pragma once
// Out-of-line values: where a value too large for a leaf goes (a run of
// extent pages, or one slot of a shared extent page), how it is written
// through the tree log, read back and freed, and the spills through which the
// leaf encoder reaches this.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "base/bytes.h"
#include "base/result.h"
#include "pool/extent.h"
#include "pool/file.h"
#include "tree/leaf/encode.h"
#include "tree/tree_log.h"

namespace qv::tree {

namespace paged {

Result<pool::ExtentRef> write_extent(pool::Database& db, TreeLog& log, std::uint64_t tree_id, ByteSpan value);
Result<ByteVec> read_extent(pool::Pool& pool, const pool::ExtentRef& ref);
Result<void> free_extent(pool::Database& db, TreeLog& log, const pool::ExtentRef& ref);

}  // namespace paged

// Logs the image (after an allocation record when asked), stamps the lsn, installs it.
Result<void> log_and_install(pool::Database& db, TreeLog& log, std::uint64_t page, ByteVec image,
                             bool allocation_first);
// With a log: allocation, then image record, stamped and installed; without: installed as it is.
Result<void> install_new_page(pool::Database& db, TreeLog* log, std::uint64_t page, ByteVec image);

// Per row, per column: the reference a row's value already has.
using CarriedTable = std::vector<std::vector<std::optional<pool::ExtentRef>>>;

// Keeps values already out of line where they are; writes the others.
class Carrying final : public Spill {
 public:
  Carrying(pool::Database& db, TreeLog& log, std::uint64_t tree_id, const CarriedTable* carried)
      : db_(db), log_(log), tree_id_(tree_id), carried_(carried) {}
  Result<pool::ExtentRef> spill(std::size_t row, std::size_t column, ByteSpan bytes) override;
  // Rows of a second batch index the table from this offset.
  void set_row_offset(std::size_t offset) { offset_ = offset; }

  const std::vector<pool::ExtentRef>& written() const { return written_; }
  const std::vector<pool::ExtentRef>& carried() const { return carried_list_; }

 private:
  pool::Database& db_;
  TreeLog& log_;
  std::uint64_t tree_id_;
  const CarriedTable* carried_;
  std::size_t offset_ = 0;
  std::vector<pool::ExtentRef> written_;
  std::vector<pool::ExtentRef> carried_list_;
};

class Extender final : public Spill {
 public:
  Extender(pool::Database& db, TreeLog& log, std::uint64_t tree_id) : db_(db), log_(log), tree_id_(tree_id) {}
  Result<pool::ExtentRef> spill(std::size_t row, std::size_t column, ByteSpan bytes) override;
  const std::vector<pool::ExtentRef>& written() const { return written_; }

 private:
  pool::Database& db_;
  TreeLog& log_;
  std::uint64_t tree_id_;
  std::vector<pool::ExtentRef> written_;
};

// Counts a value sent out of line as a reference and writes nothing.
class Measuring final : public Spill {
 public:
  Result<pool::ExtentRef> spill(std::size_t row, std::size_t column, ByteSpan bytes) override;
};

}  // namespace qv::tree
