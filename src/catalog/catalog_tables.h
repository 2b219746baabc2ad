#pragma once
// The table descriptions of one database, built from its catalog entries:
// tables and views in entry order, then their indexes, then their triggers.

#include <cstdint>
#include <span>
#include <vector>

#include "base/result.h"
#include "catalog/schema_entry.h"
#include "sql/bound/schema_info.h"

namespace qv::paged {

// Entry i is rooted at roots[i] (0 past the end of the list).
Result<std::vector<sql::TableInfo>> tables_from_entries(std::span<const SchemaEntry> entries,
                                                        std::span<const std::uint32_t> roots,
                                                        std::uint64_t database);
// The same with each entry's own root, which must fit 32 bits.
Result<std::vector<sql::TableInfo>> tables_from_catalog(std::span<const SchemaEntry> entries,
                                                        std::uint64_t database);

}  // namespace qv::paged
