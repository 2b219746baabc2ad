#pragma once
// SavepointStack: the savepoint marks of the open batch, oldest first, and
// whether SAVEPOINT opened the batch (the release of its oldest mark then
// commits it). SAVEPOINT, RELEASE and ROLLBACK TO move the marks and the
// undo positions they name (DatabaseState, savepoints.cpp); this holds them.

#include <cstddef>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/state/batches.h"

namespace qv::engine {

class SavepointStack {
 public:
  const std::vector<SavepointMark>& marks() const { return marks_; }
  std::size_t size() const { return marks_.size(); }
  const SavepointMark& at(std::size_t index) const { return marks_[index]; }
  // The newest mark of the name (ASCII case-insensitive); none when no mark bears it.
  std::optional<std::size_t> find(std::string_view name) const;
  // A new newest mark; `opens_batch` when SAVEPOINT opened the batch for it.
  void push(SavepointMark mark, bool opens_batch) {
    marks_.push_back(std::move(mark));
    if (opens_batch) opened_batch_ = true;
  }
  // Keeps the `count` oldest marks.
  void keep(std::size_t count) { marks_.resize(count); }
  // Whether the open batch was opened by SAVEPOINT.
  bool opened_batch() const { return opened_batch_; }
  // The batch ended: no marks.
  void clear() {
    marks_.clear();
    opened_batch_ = false;
  }

 private:
  std::vector<SavepointMark> marks_;
  bool opened_batch_ = false;
};

}  // namespace qv::engine
