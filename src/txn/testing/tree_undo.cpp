/*
 * Turns each undone change into a put or a delete on the tree it names.
 */
#include "txn/testing/tree_undo.h"

#include <vector>

#include "txn/row_undo.h"

namespace qv::txn::testing {

Result<void> TreeUndo::restore(const UndoChange& change) {
  auto found = trees_.find(change.tree);
  // A tree id never passed to add() falls through to RefuseUndo, whose result is returned.
  if (found == trees_.end()) return RefuseUndo().restore(change);
  tree::PagedTree& tree = *found->second;
  if (change.before) {
    QV_TRY(std::vector<tree::Datum> row, decode_undo_values(*change.before));
    QV_TRY_VOID(tree.put(*db_, *log_, row));
    return {};
  }
  QV_TRY(std::vector<tree::Datum> key, decode_undo_values(change.key));
  QV_TRY_VOID(tree.delete_key(*db_, *log_, key));
  return {};
}

}  // namespace qv::txn::testing
