#pragma once
// Schema descriptions rebuilt from stored CREATE texts: tables (with their
// rowid alias and the automatic indexes of their constraints), virtual
// tables, indexes, views and triggers, and the schema-table aliases of a
// database. Everything a description holds comes from the parse and from
// byte ranges of the stored text, so it always matches its text.

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "sql/bound/schema_info.h"

namespace qv::load {

// A table or a virtual table. CORRUPT when the text is another statement or a
// CREATE TABLE ... AS SELECT.
Result<sql::TableInfo> table_from_create_sql(std::string_view sql, std::uint64_t database, std::uint32_t root);
// An index of `table` (read to resolve column names).
Result<sql::IndexInfo> index_from_create_sql(std::string_view sql, const sql::TableInfo& table, std::uint32_t root);
// The body of a view; the caller names the view's TableInfo.
Result<sql::ViewBody> view_from_create_sql(std::string_view sql);
Result<sql::TriggerInfo> trigger_from_create_sql(std::string_view sql);
// Sets the figures one statistics row gives (the table's row count, or an
// index's row count and prefix figures) on the tables of one database; a row
// naming no table or index changes nothing.
void apply_statistic(std::vector<sql::TableInfo>& tables, std::string_view table,
                     std::optional<std::string_view> index, std::string_view stat);
// sqlite_schema and sqlite_master, or for database 1 sqlite_temp_schema and
// sqlite_temp_master, each with root page 1.
std::vector<sql::TableInfo> schema_table_aliases(std::uint64_t database);

}  // namespace qv::load
