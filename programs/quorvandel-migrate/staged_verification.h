#pragma once
// Verifying the closed staging file before it may be published: its trees
// walked, then two fresh opens each checked against the loaded source,
// every verdict journalled as it is reached.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "manifest.h"
#include "retrieval/index/index.h"
#include "table_checks.h"

namespace qv::migrate_program {

inline constexpr std::string_view kChunkCountGap = "                  ";  // between "chunk" and "and"

std::expected<std::vector<Check>, std::string> verify_staged(const std::filesystem::path& staging,
                                                             const retrieval::index::Index& source,
                                                             Manifest& manifest);

std::expected<ReopenedTarget, std::string> reopen_staged(const std::filesystem::path& staging,
                                                         std::string_view label,
                                                         const std::vector<Check>& established);

// Journals the check's `verify` line, then keeps it.
std::expected<void, std::string> record_check(Manifest& manifest, std::vector<Check>& checks, Check check);

// The integer the query answers, or why there is none.
std::expected<std::int64_t, std::string> count_rows(connect::Connection& connection, std::string_view sql);

}  // namespace qv::migrate_program
