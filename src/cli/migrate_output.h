#pragma once
// The migrate command's pieces that show a migration: the SQLite-file
// migration as the command's output or error, the JSON arrays of checks,
// copied tables and objects left behind, and two text conversions.

#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "cli/json.h"
#include "cli/output.h"
#include "remote/migration_check.h"
#include "remote/migration_source.h"
#include "remote/server_migration.h"

namespace qv::cli {

// Runs the SQLite-file migration and renders its outcome, or its failure.
std::expected<CommandOutput, CommandError> migrate_sqlite_output(const std::filesystem::path& source,
                                                                 const std::filesystem::path& destination);

Json checks_json(std::span<const remote::MigrationCheck> checks);
Json tables_json(std::span<const remote::MigratedTable> tables);
Json objects_json(std::span<const remote::SourceObject> objects);

// An io error whose message is the error's detail when it has one, else its message.
CommandError error_message(const DbError& error);

// The text without every carriage return and line feed at its end.
std::string_view trim_line_end(std::string_view text);

}  // namespace qv::cli
