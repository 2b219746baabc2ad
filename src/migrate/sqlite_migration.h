#pragma once
// The migration of a SQLite 3 file into a new database: imported into a
// staging file beside the destination, its FTS5 tables rebuilt from their
// content tables, application_id and user_version carried, verified against
// a snapshot of the file after a fresh open, and renamed into place only
// when every check passed.

#include <filesystem>
#include <string>
#include <vector>

#include "base/result.h"
#include "migrate/sqlite_snapshot.h"
#include "remote/migration_check.h"
#include "value/value.h"

namespace qv::migrate {

using remote::MigrationCheck;

struct SqliteMigrationOutcome {
  std::filesystem::path source;
  std::filesystem::path destination;
  std::filesystem::path staging;
  SqliteSnapshot snapshot;
  // The database is at `destination` exactly when every check passed.
  std::vector<MigrationCheck> checks;
};

Result<SqliteMigrationOutcome> migrate_sqlite(const std::filesystem::path& source,
                                              const std::filesystem::path& destination);

// The column names of an FTS5 declaration's argument text (options and
// empty pieces give none; surrounding quotes are stripped).
std::vector<std::string> fts5_column_names(std::string_view arguments);

// The SQL literal that reads back as the value (infinities as 1e999 and
// -1e999, a NaN as NULL).
std::string sqlite_literal(const Value& value);

// Writes the snapshot's application_id and user_version into the staging
// database and checks what it reads back.
Result<std::vector<MigrationCheck>> carry_pragmas(const std::filesystem::path& staging, const SqliteSnapshot& snapshot);

}  // namespace qv::migrate
