#pragma once
// The further terms of a key probe, tested on the one live row the probe
// finds: an EXISTS whose key names a row by its rowid and whose other terms
// read that row is answered from the row where it lies in its leaf, read in
// place (copied only when some of its values lie out of line).

#include <cstdint>
#include <vector>

#include "base/result.h"
#include "exec/batch.h"
#include "exec/expr/tree.h"
#include "pool/pool.h"
#include "tree/tree.h"

namespace qv::exec::correlate {

class RowCondition {
 public:
  // `test` reads the tree's columns by position, `width` of them; those of
  // the first 64 whose bit is clear in `mask` are read as NULL.
  RowCondition(expr::tree::EvalPtr test, std::uint64_t width, std::uint64_t mask);
  // Whether the test is true (neither false nor NULL) of the row at `hit` in the leaf.
  Result<bool> holds(tree::PagedTree& tree, pool::Pool& pool, const tree::LeafRef& leaf, tree::LeafHit hit);

 private:
  expr::tree::EvalPtr test_;
  std::vector<std::size_t> read_;  // the tree columns the test reads
  // One datum per tree column, and a one-row batch whose columns read them:
  // a row found only sets the datums it reads.
  std::vector<Datum> values_;
  Batch batch_;
};

}  // namespace qv::exec::correlate
