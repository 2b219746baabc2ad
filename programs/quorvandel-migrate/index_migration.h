#pragma once
// The index migration: a legacy search-index directory carried into a new
// database through a staging file beside the destination, every step
// journalled so that a stopped run resumes when run again.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.h"
#include "index_report.h"

namespace qv::migrate_program {

inline constexpr std::string_view kStagingSuffix = ".migrating";

std::expected<IndexMigrationOutcome, std::string> migrate_index(const std::filesystem::path& source,
                                                                const std::filesystem::path& destination,
                                                                bool publish);

// "<what>: <the engine error's message>", the text of a failed staging stage.
std::string stage_error(std::string_view what, const DbError& error);

}  // namespace qv::migrate_program
