#pragma once
// The ends of a span as the tree's key bytes, for holding to the span the
// rows a leaf with changes pending hands over (it gives all its live rows,
// those beside the span too). A clean leaf needs no test: the walk gives
// only the slots inside. The ends' values are borrowed: they must outlive
// the tests.

#include <cstdint>
#include <optional>
#include <vector>

#include "base/result.h"
#include "exec/batch.h"
#include "tree/tree.h"

namespace qv::exec::paged {

class SpanBounds {
 public:
  SpanBounds(const tree::PagedTree& tree, std::optional<tree::SpanBound> lower, std::optional<tree::SpanBound> upper);

  // The leading columns (the key's) a row must carry for `contains`.
  std::size_t compared() const { return compared_; }
  bool bounded() const { return lower_ || upper_; }
  // Whether row `r` of the batch lies inside the span, by its leading key columns.
  Result<bool> contains(const Batch& b, std::uint64_t r);

 private:
  struct End {
    tree::SpanBound bound;
    ByteVec bytes;  // encoded at the first test: a walk over clean leaves never needs them
    bool encoded = false;
  };
  // The row's key over the end's columns against the end: below, equal or above.
  Result<int> order(const Batch& b, std::uint64_t r, End& end);

  const tree::PagedTree& tree_;
  std::optional<End> lower_, upper_;
  std::size_t compared_ = 0;
  std::vector<Datum> key_;
};

}  // namespace qv::exec::paged
