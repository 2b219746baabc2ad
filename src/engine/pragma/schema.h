#pragma once
// The row pragmas that describe the schema and the open databases. Each
// answers its columns and rows; an unknown table or index, or no argument,
// answers no rows. Only foreign_key_check can fail.

#include "base/result.h"
#include "engine/pragma/helpers.h"
#include "engine/statements.h"

namespace qv::engine::pragma {

Outcome table_info_rows(const DatabaseState& db, const sql::PragmaArgument& argument, Prefix prefix, bool hidden);
Outcome index_list_rows(const DatabaseState& db, const sql::PragmaArgument& argument, Prefix prefix);
Outcome index_info_rows(const DatabaseState& db, const sql::PragmaArgument& argument, Prefix prefix,
                        bool extended);
Outcome foreign_key_list_rows(const DatabaseState& db, const sql::PragmaArgument& argument, Prefix prefix);
Result<Outcome> foreign_key_check_rows(DatabaseState& db, const sql::PragmaArgument& argument, Prefix prefix);
// A table a connected virtual table keeps its data in shows as "shadow".
Outcome table_list_rows(DatabaseState& db, const sql::PragmaArgument& argument, Prefix prefix);
Outcome database_list_rows(const DatabaseState& db);
Outcome collation_list_rows(const DatabaseState& db);

// How index_xinfo shows a collation: BINARY, NOCASE, RTRIM, or the name as stored.
std::string collation_display_name(std::string_view name);

}  // namespace qv::engine::pragma
