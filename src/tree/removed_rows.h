#pragma once
// The rows one change removed from a leaf, in the order removed: each row's
// key and the row itself, each as its values in the tagged encoding one
// after another, packed into one buffer. A tree log keeps their undo as one
// entry; the delete's callback reads the rows back from it.

#include <cstddef>
#include <span>
#include <vector>

#include "base/bytes.h"
#include "base/result.h"
#include "tree/datum.h"

namespace qv::tree {

class RemovedRows {
 public:
  void clear();
  void reserve(std::size_t bytes, std::size_t rows);
  // Starts the next row with its key; its values follow through add_value.
  void start_row(std::span<const Datum> key);
  void add_value(const Datum& value) { value.encode_tagged(bytes_); }
  void add_row(std::span<const Datum> key, std::span<const Datum> row);
  std::size_t size() const { return starts_.size(); }
  bool empty() const { return starts_.empty(); }
  ByteSpan key(std::size_t i) const;
  ByteSpan row(std::size_t i) const;
  // The values of row i, borrowing from the buffer.
  Result<void> row_values(std::size_t i, std::vector<Datum>& out) const;

 private:
  struct Start {
    std::size_t key = 0;
    std::size_t row = 0;
  };
  std::size_t end_of(std::size_t i) const { return i + 1 < starts_.size() ? starts_[i + 1].key : bytes_.size(); }

  ByteVec bytes_;
  std::vector<Start> starts_;
};

// The values of a key or row in the tagged encoding, borrowing from its bytes.
Result<void> decode_tagged_values(ByteSpan bytes, std::vector<Datum>& out);

}  // namespace qv::tree
