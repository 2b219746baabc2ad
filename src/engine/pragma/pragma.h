#pragma once
// PRAGMA: one entry for every bound PRAGMA statement, which hands the pragma
// to the row-returning pragmas, then (without an argument) to the reading
// forms of the value pragmas, then to the setting pragmas and the
// compatibility settings kept by name. A SQLite pragma that none of them
// serves is refused; any other name answers nothing.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "engine/pragma/helpers.h"
#include "engine/state.h"
#include "engine/statements.h"
#include "sql/bound/bound_directive.h"

namespace qv::engine::pragma {

using sql::PragmaArgument;

// The entry: the folded name, the argument and the schema prefix's slot.
Result<Outcome> run_pragma(DatabaseState& db, std::string_view name, const PragmaArgument& argument, Prefix prefix);
// The pragmas whose answer is a table of rows; none for a name not of them.
// Never writes.
Result<std::optional<Outcome>> query_pragma(DatabaseState& db, std::string_view name,
                                            const PragmaArgument& argument, Prefix prefix);
// The reading form of a value pragma; none for a name not of them.
Result<std::optional<Outcome>> value_pragma(DatabaseState& db, std::string_view name, Prefix prefix);
// The setting pragmas; none for a name not of them.
Result<std::optional<Outcome>> setting_pragma(DatabaseState& db, std::string_view name,
                                              const PragmaArgument& argument, Prefix prefix);
// The compatibility settings kept by name; none for a name not of them.
std::optional<Outcome> compat_pragma(DatabaseState& db, std::string_view name, const PragmaArgument& argument);

// The names of the columns the pragma answers with, known before it runs.
std::vector<std::string> result_columns(std::string_view name, const PragmaArgument& argument);

// What PRAGMA synchronous reads: the stored level while the log runs it.
std::int64_t effective_synchronous(DatabaseState& db);
// PRAGMA busy_timeout's value in milliseconds.
std::int64_t busy_timeout(DatabaseState& db);

// integrity_check and quick_check: one row, "ok" or what the check found.
// The argument: the most faults to report, or the one table to check. The
// prefix's database alone, else every database (the one a table is in).
Result<Outcome> pragma_integrity_rows(DatabaseState& db, std::string_view name, const PragmaArgument& argument,
                                      Prefix prefix);
// wal_checkpoint: folds the log; one row (busy, log, checkpointed).
Result<Outcome> wal_checkpoint_rows(DatabaseState& db, const PragmaArgument& argument);

// One column of the name and one row holding the value.
Outcome integer_row(std::string column, std::int64_t value);
// SQLite's pragma names, alphabetical.
std::span<const std::string_view> sqlite_pragma_names();
// The names pragma_list lists: every SQLite pragma name but data_store_directory.
std::vector<std::string_view> pragma_names();

}  // namespace qv::engine::pragma

namespace qv::engine::pragma {
// A bound PRAGMA statement through run_pragma.
Result<Outcome> run_bound_pragma(DatabaseState& db, const sql::BoundDirective::Pragma& pragma);
}  // namespace qv::engine::pragma
