#pragma once
// The migration of a server's tables into a new database: staged beside the
// destination, copied in batched transactions, verified after a fresh open
// and published by rename only when every check passed.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/budget.h"
#include "base/result.h"
#include "remote/connection_url.h"
#include "remote/migration_check.h"
#include "remote/migration_source.h"

namespace qv::remote {

struct ServerMigrationRequest {
  // When present the whole run is held to it.
  std::optional<BudgetLimits> budget;
  ConnectionUrl url;
  std::filesystem::path destination;
  // Rows per copy transaction; 0 counts as 1.
  std::uint64_t batch = 10000;
  bool write_report = true;
  bool insecure_plaintext = false;
  // The caller's cancel flag (the shell's interrupt): setting it from any
  // thread ends the copy at its next batch. Without one the driver arms a
  // flag of its own when a budget is given.
  CancelFlag cancel;
};

struct MigratedTable {
  std::string source;       // "<schema>.<name>", or the name when there is no schema
  std::string destination;  // the target name
  std::uint64_t rows = 0;
  std::string digest;       // 64 lower-case hexadecimal digits
  friend bool operator==(const MigratedTable&, const MigratedTable&) = default;
};

struct MigrationOutcome {
  std::string source;  // the URL as shown, without its password
  std::string server;
  // The destination when the migration was published; empty when a check failed.
  std::filesystem::path destination;
  std::filesystem::path staging;
  std::vector<MigratedTable> tables;
  std::vector<MigrationCheck> checks;
  std::vector<SourceObject> not_carried;
  std::string transport;
  std::optional<std::string> peer;
};

// "." + the destination's file name + ".staging", beside the destination.
std::filesystem::path staging_path(const std::filesystem::path& destination);

// A path's text as shown in messages (bytes that are not UTF-8 replaced).
std::string path_text(const std::filesystem::path& path);

// The text of an error where a message wraps it: its detail when it has
// one (a protocol fault keeps its explanation there), else its message.
std::string error_text(const DbError& error);

// Double quotes around the name, inner double quotes doubled.
std::string quoted_identifier(std::string_view name);

// The CREATE TABLE and INSERT texts the copy runs for a table.
std::string create_table_sql(const SourceTable& table);
std::string insert_sql(const SourceTable& table);

// Builds, verifies, publishes and reports; the source is only borrowed. An
// error means the run stopped before it could verify and report.
Result<MigrationOutcome> migrate_server(const ServerMigrationRequest& request, MigrationSource& source,
                                        std::string_view transport, const std::optional<std::string>& peer);

// Opens the server the URL names, runs migrate_server on it and always ends
// the source afterwards.
Result<MigrationOutcome> connect_server(const ServerMigrationRequest& request);

}  // namespace qv::remote
