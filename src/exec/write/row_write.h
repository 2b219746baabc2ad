#pragma once
// The checks a row meets before it is written (NOT NULL) and the write of a
// row with its index entries, which INSERT, UPDATE and the conflict update
// share.

#include "exec/write/unique.h"

namespace qv::exec::dml::rows {

// Code 3091: "cannot store this value in {table}.{column}: {reason}, and the
// column is declared VECTOR({n})".
DbError vector_error(const TableInfo& table, const ColumnInfo& column, std::string_view reason, std::uint64_t n);

enum class Verdict : std::uint8_t { Keep, Skip };
// A NULL in a NOT NULL column meets the statement's action, or without one
// the column's own clause: skip the row (IGNORE), stand in the column's
// default (REPLACE), or fail.
Result<Verdict> check_columns(const TableContext& context, Row& row, Action statement);

// Whether the key slots of two rows hold the same values.
bool same_key(const TreeLayout& layout, const Row& a, const Row& b);
bool same_value(const OwnedDatum& a, const OwnedDatum& b);

// Puts the row into the table tree and brings every index in line; with an
// old row under the same key only the entries that change are touched.
Result<void> write_row(const TableContext& context, const Row* old_row, const Row& row);
// UPDATE's row write: in place under the same key, else remove and write anew.
Result<void> rewrite_row(const TableContext& context, const Row& old_row, const Row& row);

}  // namespace qv::exec::dml::rows
