#pragma once
// The cost arithmetic that does not depend on a particular access path: the
// share of a row an index entry carries, a column's stored width judged from
// its declared type, whether an index entry is narrower than the table row,
// and the rows an equality prefix selects when there are no statistics.
// Every function is total.
//
// Planner estimates are (cost, rows) pairs of doubles; two costs within
// kTolerance are equal, and every comparison says which side wins a tie.

#include <cstdint>

#include "sql/bound/schema_info.h"

namespace qv::sql::cost {

inline constexpr double kTolerance = 1e-9;
// The rows of a table without statistics: 2^20.
inline constexpr double kUnanalysedRows = 1048576.0;

// (entry_columns + 1) / row_columns (1 when 0), clamped to 0.25 .. 1.0: the
// entry carries one column more, the row locator.
double entry_share(std::uint64_t entry_columns, std::uint64_t row_columns);

// 1 for an untyped or numeric column; for TEXT and BLOB columns 16, or, when
// the type holds "char" followed (anywhere after it) by a number n,
// min(n / 4, 254) + 1 (1 when there is no number or it does not fit 32 bits).
std::uint32_t column_width(const ColumnInfo& column);

// Whether an entry of the index is narrower than a row of the table; always
// for a WITHOUT ROWID table.
bool index_is_narrower(const TableInfo& table, const IndexInfo& index);

// The rows an equality on the first `prefix_columns` key columns selects
// without statistics: 20, 18, 15, 13, 11, 10, then 10, at least 1 and at
// most the table's rows.
double default_equality_rows(std::uint64_t prefix_columns, double table_rows);

// The row estimate of a table: its analysed count (below 1 counts as 1), or
// 2^20 without one.
double table_rows(const TableInfo& table);

}  // namespace qv::sql::cost
