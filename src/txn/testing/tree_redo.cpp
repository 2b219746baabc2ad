/*
 * Recovers one three-column tree from its log and copies its rows into ordinary maps that a test
 * can compare. Both recovery functions open the database before recovery, describe the tree's id
 * and layout in a TreeRows, and replay the log into that database. The row readers then go through
 * a pool and rely on the same column order.
 */
#include "txn/testing/tree_redo.h"

#include "tree/tree.h"

namespace qv::txn::testing {

std::vector<tree::ColumnSpec> key_number_text_layout() {
  tree::ColumnSpec integer;
  integer.type = tree::PhysicalType::Int64;
  tree::ColumnSpec text;
  text.type = tree::PhysicalType::Text;
  return {integer, integer, text};
}

NumberTextRows::value_type number_text_of(const tree::OwnedRow& row) {
  // The copy takes the length from the span, so a zero byte inside the text is kept.
  const ByteSpan text = row[2].view().bytes();
  return {row[0].view().as_integer(),
          {row[1].view().as_integer(), std::string(reinterpret_cast<const char*>(text.data()), text.size())}};
}

Result<NumberTextRows> number_text_rows(tree::PagedTree& tree, pool::Pool& pool) {
  QV_TRY(std::vector<tree::OwnedRow> rows, tree.rows(pool));
  NumberTextRows out;
  // insert leaves an existing key alone, so the first of two rows with one key would stay.
  for (const tree::OwnedRow& row : rows) out.insert(number_text_of(row));
  return out;
}

Result<std::unique_ptr<pool::Database>> recover_number_text_tree(VfsRef vfs, const DbPath& path,
                                                                 std::uint64_t frames, std::uint64_t tree) {
  QV_TRY(std::unique_ptr<pool::Database> db, pool::Database::open_before_recovery(vfs, path, frames, false));
  TreeRows rows = TreeRows().with_tree(tree, key_number_text_layout(), 1);
  // A failed replay returns its error here, and the opened database is not handed out.
  QV_TRY_VOID(recover_with_rows(*vfs, path, *db, rows));
  return db;
}

Result<Recovered> recover_one_tree(const VfsRef& vfs, const DbPath& path, std::uint64_t frames, std::uint64_t tree) {
  Recovered out;
  QV_TRY(out.db, pool::Database::open_before_recovery(vfs, path, frames, false));
  TreeRows rows = TreeRows().with_tree(tree, key_number_text_layout(), 1);
  QV_TRY(out.outcome, recover_with_rows(*vfs, path, *out.db, rows));
  return out;
}

Result<KeyedRows> checked_rows(pool::Pool& pool, std::uint64_t tree, std::uint64_t root) {
  QV_TRY(tree::PagedTree t, tree::PagedTree::attach_scanned(pool, tree, root, key_number_text_layout(), 1));
  // The structure check comes first, so a broken tree gives an error instead of rows.
  QV_TRY_VOID(t.check(pool));
  QV_TRY(std::vector<tree::OwnedRow> rows, t.rows(pool));
  KeyedRows out;
  for (const tree::OwnedRow& row : rows) {
    const ByteSpan text = row[2].view().bytes();
    // Assignment overwrites, so here the last row of a repeated key would win.
    out[row[0].view().as_integer()] = {row[1].view().as_integer(),
                                       std::string(reinterpret_cast<const char*>(text.data()), text.size())};
  }
  return out;
}

}  // namespace qv::txn::testing
