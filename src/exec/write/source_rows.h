#pragma once
// The source rows an INSERT takes, read front to back once: rows already in
// a list, or rows held in a store that spills past its bound, so that an
// INSERT over many selected rows holds a bounded amount while it inserts them.

#include <cstddef>
#include <vector>

#include "base/result.h"
#include "exec/write/held_rows.h"
#include "exec/write_target.h"

namespace qv::exec::dml::insert {

class SourceRows {
 public:
  virtual ~SourceRows() = default;
  // The next row, valid until the next call; none past the last.
  virtual Result<const Row*> next() = 0;
};

class ListedRows final : public SourceRows {
 public:
  explicit ListedRows(const std::vector<Row>& rows) : rows_(rows) {}
  Result<const Row*> next() override;

 private:
  const std::vector<Row>& rows_;
  std::size_t at_ = 0;
};

// Reads the store's rows not read yet, one owned row at a time.
class HeldSourceRows final : public SourceRows {
 public:
  explicit HeldSourceRows(HeldRows& rows) : rows_(rows) {}
  Result<const Row*> next() override;

 private:
  HeldRows& rows_;
  Row current_;
};

}  // namespace qv::exec::dml::insert
