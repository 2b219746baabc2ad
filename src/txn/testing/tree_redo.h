#pragma once
// Test helpers for replaying trees through the real log (the trees write
// through a TransactionLog): a key, number and text layout, its rows, and
// recovery of one tree of it through `TreeRedo`.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "pool/file.h"
#include "tree/tree.h"
#include "tree/tree_log.h"
#include "txn/versioned_store.h"
#include "txn/redo.h"
#include "txn/tree_redo.h"
#include "txn/testing/transaction_log.h"
#include "wal/recover.h"

namespace qv::txn::testing {

// Three columns, the first the key: Int64, Int64, Text.
std::vector<tree::ColumnSpec> key_number_text_layout();

// The rows of a tree of that layout: key → (number, text).
using NumberTextRows = std::map<std::int64_t, std::pair<std::int64_t, std::string>>;
Result<NumberTextRows> number_text_rows(tree::PagedTree& tree, pool::Pool& pool);
NumberTextRows::value_type number_text_of(const tree::OwnedRow& row);

// Opens the file for recovery and recovers it through the log, replaying the
// rows of one tree of the layout above; answers the recovered database.
Result<std::unique_ptr<pool::Database>> recover_number_text_tree(VfsRef vfs, const DbPath& path,
                                                                 std::uint64_t frames, std::uint64_t tree);
// The rows of a tree of that layout, by key: (number, text).
using KeyedRows = std::map<std::int64_t, std::pair<std::int64_t, std::string>>;

// A database opened after a crash with its log replayed into the pool.
struct Recovered {
  std::unique_ptr<pool::Database> db;
  wal::RecoveryOutcome outcome;
};
// Opens the file and recovers it from the meta's redo point, with the row
// replay of one tree of that layout, as an embedder opens it today.
Result<Recovered> recover_one_tree(const VfsRef& vfs, const DbPath& path, std::uint64_t frames, std::uint64_t tree);
// The tree's rows after it passes its structure check.
Result<KeyedRows> checked_rows(pool::Pool& pool, std::uint64_t tree, std::uint64_t root);

}  // namespace qv::txn::testing
