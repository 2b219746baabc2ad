#pragma once
// Assembling the pool over its log: the log opened where it resumes, and the
// pool told how to keep its pages behind it.

#include <cstdint>

#include "base/result.h"
#include "pool/file.h"
#include "wal/writer.h"

namespace qv::txn {

// Opens the log at the lsn and segment where it resumes (8 and 1 for a new
// file) and wires the database's pool to it (`wire_pool_to_log`).
Result<wal::Wal> open_log_for(const VfsRef& vfs, const DbPath& path, pool::Database& db, std::uint64_t start_lsn,
                              std::uint64_t start_sequence, std::uint64_t segment_limit, wal::Synchronous synchronous);

// Pages may reach the data file up to the log's write-ahead point; a
// write-back that passes it syncs the log first; the pages a transaction
// cannot keep in the pool go to a spill file, so its size is bounded by the
// disk, not by the pool.
void wire_pool_to_log(pool::Pool& pool, const wal::Wal& log, const VfsRef& vfs);

// The two observers every pool of a database gets (wire_pool_to_log
// registers both). The spill-file provider keeps the file system: a spill
// file is a temporary file of it, named from "spill". The log-sync hook
// keeps the log: a page about to be written past the log's durable point
// has the log synced first, and the pool learns the new write-ahead point.
void watch_spills(pool::Pool& pool, VfsRef vfs);
void watch_log_behind(pool::Pool& pool, wal::Wal log);

}  // namespace qv::txn
