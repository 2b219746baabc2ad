#pragma once
// The in-place road of an UPDATE that needs no per-row bookkeeping: the keys
// in tree order, each leaf visited once, a single changed value written into
// the leaf, unchanged rows counted without a write, and every other row
// handed back to the row write.

#include <vector>

#include "exec/write/index_entries.h"
#include "exec/write/key_list.h"
#include "exec/write/prepared_update.h"
#include "exec/write/write.h"

namespace qv::exec::dml::update {

// Whether the rows are moved in the order the key query walks them rather
// than in the table's key order: when the statement moves no row id or
// primary key and its WHERE bounds the leading column of an index it does
// not change, and of no index it changes, as SQLite walks such an index. A
// row's unique keys are checked against the rows moved before it, so the
// order decides which rows conflict.
bool keeps_walk_order(const sql::BoundUpdate& statement, const TableInfo& table);

// Whether the statement may take the road (before the keys' order is seen).
bool in_place_qualifies(const sql::BoundUpdate& statement, const PreparedUpdate& prepared, bool captured,
                        std::size_t keys);
// Runs the road; false when the keys' order sends the statement row by row.
// `in_key_order` is the keys in the table's order when the statement does
// not keep the walk's order.
Result<bool> run_in_place(const sql::BoundUpdate& statement, const PreparedUpdate& prepared,
                          const TableContext& context, physical::params::Params& params, const KeyList& keys,
                          const entries::OrderedKeys* in_key_order, std::uint32_t depth, Action action,
                          WriteOutcome& outcome);

}  // namespace qv::exec::dml::update
