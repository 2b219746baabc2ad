#pragma once
// The Markdown account a server migration leaves beside its destination,
// and a connection URL as shown to people (never with its password).

#include <filesystem>
#include <string>

#include "base/result.h"
#include "remote/connection_url.h"
#include "remote/server_migration.h"

namespace qv::remote {

// scheme://user[:***]@host:port/database; parameters are not shown.
std::string display_url(const ConnectionUrl& url);

// The path's last component with the suffix appended, in the path's
// directory; a last component that is no ordinary name ("", ".", "..")
// becomes "database".
std::filesystem::path sibling_path(const std::filesystem::path& path, std::string_view suffix);

// "<destination file name>.migration-report.md" beside the destination.
std::filesystem::path report_path(const std::filesystem::path& destination);

std::string render_report(const MigrationOutcome& outcome);

// Creates or truncates the file; code 11 "<path> could not be written: <error>".
Result<void> save_report(const std::filesystem::path& path, std::string_view text);

}  // namespace qv::remote
