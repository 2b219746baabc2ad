#pragma once
// The checkpoint of a database file and its log: the steps that fold the
// pool's committed pages into the file and move the meta's redo point, so
// that the log below it may go.

#include <cstdint>
#include <functional>

#include "base/result.h"
#include "pool/file.h"
#include "wal/writer.h"

namespace qv::txn {

struct CheckpointHooks {
  // Tells the pool how far pages may reach the data file once the log has
  // been synced (up to the log's write-ahead point, but below every
  // transaction whose ending record may not be durable yet).
  std::function<void()> note_durable;
  // Called with the redo point as soon as the meta naming it is written,
  // even when a later step fails: images logged below it no longer count.
  std::function<void(std::uint64_t)> meta_written;
};

struct CheckpointTaken {
  std::uint64_t sequence = 0;  // the log segment current when it started
  std::uint64_t redo_lsn = 0;  // the redo point the meta now names
};

// Frees the pages released by ended transactions, logs the changed free-map
// pages, flushes the pool, logs images of the committed pages it could not
// write, rolls a full segment, writes the meta with the redo point (the
// oldest dirty page, the open transaction's first record, or the log's
// write-ahead point, whichever is lowest) and `latest_commit`, notes the
// checkpoint in the log and retires the segments wholly below the redo
// point. Takes the write lock for the fold when the connection lacks it.
// Hooks left empty do nothing.
Result<CheckpointTaken> checkpoint_database(pool::Database& db, wal::Wal& log, std::uint64_t latest_commit,
                                            const CheckpointHooks& hooks);

}  // namespace qv::txn
