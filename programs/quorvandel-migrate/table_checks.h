#pragma once
// The table verification of a reopened staged database against the loaded
// legacy index: counts, digests, tombstones and dictionaries, then the
// ranking probes.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "engine/connect.h"
#include "remote/migration_check.h"
#include "retrieval/index/index.h"

namespace qv::migrate_program {

using Check = remote::MigrationCheck;

// What a reopen of the staged file gives the checks.
struct ReopenedTarget {
  connect::Database database;
  std::string table;
  std::uint64_t dims = 0;
  bool live = false;
  // A connection on a session of its own, numbered from 1 up.
  connect::Connection fresh_connection() const { return database.connect(next_session++); }
  mutable std::uint64_t next_session = 1;
};

// The integers of the first column of every row; a failure is "<sql>: <message>".
std::expected<std::vector<std::int64_t>, std::string> integer_column(connect::Connection& connection,
                                                                     std::string_view sql);

// The digests the migrated document and chunk tables should have, computed
// from the source row by row in id order.
std::string source_document_digest(const retrieval::store::Store& store);
std::string source_chunk_digest(const retrieval::store::Store& store);

std::vector<Check> verify_tables(const retrieval::index::Index& source, const ReopenedTarget& target);

}  // namespace qv::migrate_program
