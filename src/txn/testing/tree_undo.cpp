#include "txn/testing/tree_undo.h"

#include <vector>

namespace qv::txn::testing {
namespace {

// The values of a tagged encoding, borrowing from its bytes.
Result<std::vector<tree::Datum>> decode(ByteSpan bytes) {
  std::vector<tree::Datum> values;
  while (!bytes.empty()) {
    QV_TRY(tree::DecodedDatum d, tree::Datum::decode_tagged(bytes));
    values.push_back(d.datum);
    bytes = bytes.subspan(d.taken);
  }
  return values;
}

}  // namespace

Result<void> TreeUndo::restore(const UndoChange& change) {
  auto found = trees_.find(change.tree);
  if (found == trees_.end()) return RefuseUndo().restore(change);
  tree::PagedTree& tree = *found->second;
  if (change.before) {
    QV_TRY(std::vector<tree::Datum> row, decode(*change.before));
    QV_TRY_VOID(tree.put(*db_, *log_, row));
    return {};
  }
  QV_TRY(std::vector<tree::Datum> key, decode(change.key));
  QV_TRY_VOID(tree.delete_key(*db_, *log_, key));
  return {};
}

}  // namespace qv::txn::testing
