#pragma once
// The end of an index migration: the verified staging file published by a
// rename that never writes over a database, and the Markdown report
// rendered from the manifest's lines alone.

#include <expected>
#include <cstdint>
#include <filesystem>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "remote/migration_check.h"

namespace qv::migrate_program {

inline constexpr std::string_view kReportSuffix = ".migration-report.md";

// Renames the staging file onto the destination while the destination is
// still absent, then syncs the destination's directory.
std::expected<void, std::string> publish_staged(const std::filesystem::path& staging,
                                                const std::filesystem::path& destination);

std::string render_report(const std::vector<std::pair<std::string, std::string>>& lines);

// Creates or replaces the report file.
std::expected<void, std::string> write_report(const std::filesystem::path& path, std::string_view text);

// What an index migration that ran to its end hands to the program.
struct IndexMigrationOutcome {
  std::uint64_t documents = 0;  // the positions the copies reached, over every run
  std::uint64_t chunks = 0;
  std::vector<remote::MigrationCheck> checks;
  std::filesystem::path manifest;
  std::filesystem::path destination;
  bool published = false;
};

// Prints the counts, the check lines, the manifest's path and the final
// line; gives the exit status (0 when published, or verified and held back
// by choice; else 1).
int print_summary(const IndexMigrationOutcome& outcome, std::ostream& out, std::ostream& err);

}  // namespace qv::migrate_program
