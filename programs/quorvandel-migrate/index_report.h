#pragma once
// The end of an index migration: the verified staging file published by a
// rename that never writes over a database, and the Markdown report
// rendered from the manifest's lines alone.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qv::migrate_program {

inline constexpr std::string_view kReportSuffix = ".migration-report.md";

// Renames the staging file onto the destination while the destination is
// still absent, then syncs the destination's directory.
std::expected<void, std::string> publish_staged(const std::filesystem::path& staging,
                                                const std::filesystem::path& destination);

std::string render_report(const std::vector<std::pair<std::string, std::string>>& lines);

// Creates or replaces the report file.
std::expected<void, std::string> write_report(const std::filesystem::path& path, std::string_view text);

}  // namespace qv::migrate_program
