#pragma once
// The tables a statement names to look at the engine itself without
// creating them: one "pragma_<name>" table for each pragma that answers
// rows or a value (its result columns, then the hidden "arg" and "schema"
// columns where the pragma takes them), and the engine's own tables
// bytecode, tables_used, sqlite_stmt, completion, dbstat and sqlite_dbpage.

#include <string_view>
#include <vector>

#include "sql/bound/schema_info.h"

namespace qv::engine {

// Every such table's description, in the order they are listed above
// (pragma tables first, in their fixed order); built once.
const std::vector<sql::TableHandle>& engine_tables();

// Whether the folded name is one of them.
bool is_engine_table(std::string_view folded);

}  // namespace qv::engine
