#pragma once
// The verification of a copied server migration on the reopened staging
// database: integrity, then per table the source's own count, the rows read
// back and their digest, each a named check.

#include <span>
#include <string>
#include <vector>

#include "engine/connect.h"
#include "remote/migration_check.h"
#include "remote/migration_source.h"
#include "remote/server_migration.h"

namespace qv::remote {

// The first of rowid, _rowid_ and oid that no column takes (ASCII case
// ignored), or "" when the columns take all three.
std::string rowid_alias(std::span<const SourceColumn> columns);

// Never fails: every problem is a failed check.
std::vector<MigrationCheck> verify_copy(const connect::Database& database, MigrationSource& source,
                                        std::span<const SourceTable> tables,
                                        std::span<const MigratedTable> migrated);

}  // namespace qv::remote
