#pragma once
// Rows a write holds in the order they were made until it uses them (the
// rows its RETURNING gives, handed out once the statement ends; the rows an
// INSERT's SELECT made, inserted once the SELECT is done): packed in memory
// up to a bound, and past it written in runs to a temporary file of the
// catalog's spill target, so that a statement over many rows holds a
// bounded amount. They are read back front to back, the file's runs first.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "base/bytes.h"
#include "base/result.h"
#include "exec/batch.h"
#include "exec/catalog.h"
#include "exec/spill.h"

namespace qv::exec::dml {

class HeldRows {
 public:
  // The packed bytes held in memory before they go to the file.
  static constexpr std::size_t kHeldBytes = std::size_t{1} << 20;

  // Appends one row; past the bound the rows held go to a file opened
  // through the catalog's spill target (without one they stay in memory).
  Result<void> add(const OwnedRow& row, TreeCatalog& catalog);

  std::uint64_t size() const { return count_; }
  bool empty() const { return count_ == 0; }
  // The bytes held in memory.
  std::size_t held_bytes() const { return held_.size(); }
  bool spilled() const { return !runs_.empty(); }

  // The next row in the order they were added, its values borrowing this
  // store until the next read; false past the last.
  Result<bool> next(std::vector<Datum>& out);
  // The next row, owned; none past the last.
  Result<std::optional<OwnedRow>> next_owned();
  // Every row not read yet, owned.
  Result<RowSet> take_all();

 private:

  std::uint64_t count_ = 0;
  ByteVec held_;                            // the latest rows, in the run format
  std::shared_ptr<SpillFile> file_;          // shared by copies, each reading its own runs
  std::vector<SpillRun> runs_;               // the earlier rows, in the file
  // Reading.
  std::size_t run_at_ = 0;
  std::optional<spill::RunReader> reader_;
  std::size_t held_at_ = 0;
  OwnedRow current_;
};

}  // namespace qv::exec::dml
