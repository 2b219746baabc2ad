#pragma once
// The order an UPDATE or DELETE moves its rows in. SQLite walks an index
// whose leading column the WHERE bounds and otherwise the table; a row's
// unique keys, and what a trigger reads of the table, depend on the rows
// written before it, so the statement follows the same order: the key
// query's order where it walks such an index, else the table's key order.

#include <span>

#include "exec/write_target.h"
#include "sql/bound/bound.h"

namespace qv::exec::dml {

// Whether a top-level AND term of the filter bounds the leading column of an
// index that is not partial by a constant (=, <, <=, >, >=, BETWEEN or IN a
// list), and no such index holds an expression or a written column (a walk
// over an index the statement changes keeps no order).
bool walks_an_index(const sql::OptionalExpr& filter, sql::SourceId target, const TableInfo& table,
                    std::span<const sql::ColumnNumber> written);

}  // namespace qv::exec::dml
