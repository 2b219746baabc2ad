#pragma once
// The columns a query shows when it is used as a table: unique names in
// SQLite's manner, declared types, collations and affinities.

#include <optional>
#include <string>
#include <vector>

#include "sql/bound/bound.h"

namespace qv::sql::column_names {

// The description of each result column of `select`: the name from `names`
// where given, else the column's written text, else its name; made unique.
std::vector<ColumnInfo> subquery_columns(const BoundSelect& select, const std::vector<std::string>& names);

// Repeated names get ":1", ":2" ... (ASCII case-insensitive); an empty name
// and "true" or "false" become "column" and the 1-based position.
std::vector<std::string> unique_column_names(const std::vector<std::string>& names);

// The affinity of result column `i` over every arm and VALUES row; none when
// nothing feeds it one.
std::optional<Affinity> column_affinity_if_any(const BoundSelect& select, std::size_t i);
// The same with none mapped to Blob.
Affinity column_affinity(const BoundSelect& select, std::size_t i);

// The number of result columns (the width of VALUES rows for a VALUES core).
std::size_t result_width(const BoundSelect& select);

}  // namespace qv::sql::column_names
