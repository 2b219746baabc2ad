#pragma once
// The one write statements may make into sqlite_schema: an INSERT of rows
// that declare virtual tables by their CREATE VIRTUAL TABLE text, taken
// while writable_schema is on. Every other object is restored by running its
// own CREATE statement.

#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "engine/statements.h"
#include "exec/params.h"
#include "sql/bound/bound_insert.h"
#include "value/value.h"

namespace qv::engine::introspection {

// Runs the bound INSERT into sqlite_schema with the statement's parameters:
// each VALUES row becomes a catalog entry of a virtual table, then the
// catalog is loaded again (connecting the new tables). The outcome has no
// rows; the session's counters count the rows.
Result<Outcome> write_schema_row(DatabaseState& db, const sql::BoundInsert& insert,
                                 exec::physical::params::Params& params);

// Whether the first three words of the text, split at white space, are
// "create", "virtual" and "table" (ASCII case ignored).
bool is_create_virtual_table(std::string_view sql);

// The bytes of a text or blob value; empty for no value and any other type.
std::string value_text(const std::optional<Value>& value);

}  // namespace qv::engine::introspection
