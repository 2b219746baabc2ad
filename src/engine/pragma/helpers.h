#pragma once
// What every pragma handler shares: the database a schema prefix names, the
// table an argument names, the name of a slot, the columns of a view, and
// the tables of the open databases in catalog order.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "engine/pragma_argument.h"
#include "engine/state.h"
#include "sql/bound/bound.h"
#include "sql/bound/bound_directive.h"

namespace qv::engine::pragma {

// The schema prefix of a pragma: its slot (0 main, 1 temp, 2 and up
// attached) when the statement gave one.
using Prefix = std::optional<std::uint64_t>;

// The slots that hold a database, in order: main, then the session's
// temporary database when it has one, then the attached ones.
std::vector<std::uint64_t> database_slots(const DatabaseState& db);
// The database state, and its store, the prefix names; no prefix means main.
// A slot without a database fails with "that pragma names a database that is
// not attached".
Result<DatabaseState*> pragma_state(DatabaseState& db, Prefix prefix);
Result<pool::Database*> pragma_database(DatabaseState& db, Prefix prefix);
// "main", "temp", or an attached database's name; "main" for a slot that holds none.
std::string pragma_schema_name(const DatabaseState& db, std::uint64_t slot);
// Every table, view and virtual table of the open databases, in catalog
// order, without the schema table's names.
std::vector<const sql::TableInfo*> pragma_tables(const DatabaseState& db);
// The schema table's own description (sqlite_schema's five columns).
const sql::TableInfo* schema_table(const DatabaseState& db);
// The table the argument names (folded), within the prefixed slot when one
// was given; the schema table's names fall back to its description.
const sql::TableInfo* pragma_table(const DatabaseState& db, const sql::PragmaArgument& argument, Prefix prefix);
// The slot holding the table of that folded name: the prefixed one, else the
// first in slot order; "no such table: <name>" when none does. Without a
// name: the prefixed slot, else main.
Result<std::uint64_t> find_table(const DatabaseState& db, std::optional<std::string_view> folded, Prefix prefix);
// The columns a view's SELECT gives; empty when it is no view or does not bind.
std::vector<sql::ColumnInfo> view_columns(const DatabaseState& db, const sql::TableInfo& view);
// The kinds of value an expression may give: 0x01 numeric, 0x02 text, 0x04 blob.
std::uint8_t data_class(const sql::BoundExpr& expr);

}  // namespace qv::engine::pragma
