/*
 * Undoes one recorded change per call: a change with an earlier row has that row put back, and one
 * without, which had added its key, has the key deleted.
 */
#include "engine/wal_log.h"

#include <vector>

#include "txn/row_undo.h"

namespace qv::engine {

Result<void> TreeRestore::restore(const txn::UndoChange& change) {
  tree::PagedTree* tree = find_(change.tree);
  if (!tree) return {};
  if (change.before) {
    QV_TRY(std::vector<tree::Datum> row, txn::decode_undo_values(*change.before));
    QV_TRY(bool stored, tree->put(*db_, log_, row));
    (void)stored;
    return {};
  }
  QV_TRY(std::vector<tree::Datum> key, txn::decode_undo_values(change.key));
  QV_TRY(std::optional<tree::OwnedRow> old, tree->delete_key(*db_, log_, key));
  (void)old;
  return {};
}

}  // namespace qv::engine
