#pragma once
// The comparison of a migrated SQLite file with its snapshot: per table the
// column names, the row count and the digest, and on a digest that differs
// the rows found on one side only.

#include <string>
#include <vector>

#include "engine/connect.h"
#include "migrate/sqlite_snapshot.h"
#include "remote/migration_check.h"

namespace qv::migrate {

using remote::MigrationCheck;

// Never fails: every problem is a failed check.
std::vector<MigrationCheck> verify_sqlite_migration(const SqliteSnapshot& snapshot, const connect::Database& staging);

// The rows of `a` with no counterpart in `b` (a multiset difference), in the order of `a`.
std::vector<Row> rows_missing_from(const std::vector<Row>& a, const std::vector<Row>& b);
// " - (x=1, y='a'); ..." naming at most three rows, "" for none.
std::string render_rows(const std::vector<std::string>& labels, const std::vector<Row>& rows);
// The declared name of each digest column, or "column <i>" past the names.
std::vector<std::string> compared_column_names(const SqliteTableSnapshot& table);
// Every `c` in the text replaced by `replacement`.
std::string escape_quotes(std::string_view text, char c, std::string_view replacement);

}  // namespace qv::migrate
