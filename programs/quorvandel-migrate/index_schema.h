#pragma once
// The migrated database's schema: five tables with their indexes, an empty
// bookkeeping table and the search table over the chunk texts; and the
// reading of the search table's stored options back.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "engine/connect.h"

namespace qv::migrate_program {

inline constexpr std::string_view kSearchTable = "chunk_search";
inline constexpr std::string_view kLiveFacet = "live";

// The twelve statements in the order they run; only the last depends on dims.
std::vector<std::string> schema_statements(std::uint64_t dims);

// All twelve in one transaction: none of them stays when one fails.
Result<void> create_schema(connect::Connection& connection, std::uint64_t dims);

// Whether a stored facet list (comma-separated, pieces trimmed) names "live".
bool facets_include_live(std::string_view facets);

// A failed read of one stored option of the search table: the error's code,
// its detail "reading <key> out of <table>_config: <previous text>".
DbError config_read_error(std::string_view table, std::string_view key, DbError error);


}  // namespace qv::migrate_program
