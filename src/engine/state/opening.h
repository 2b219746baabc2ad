#pragma once
// What an open of a database is given (OpenOptions: page size, buffer
// frames, the log's durability and sizes, the key of an encrypted file) and
// what it reports of the log replay it ran (RecoveryReport). Plain values.

#include <cstdint>
#include <optional>

#include "vfs/crypt/key.h"
#include "wal/writer.h"

namespace qv::engine {

// What the last open's log replay did; none when the open found no log
// (a new database, or one in memory). `recovered` says the log held work
// that was not in the file: committed, discarded or dropped.
struct RecoveryReport {
  bool recovered = false;
  std::uint64_t records_scanned = 0;
  std::uint64_t records_applied = 0;
  std::uint64_t records_dropped = 0;         // named a tree the replay had no shape for
  std::uint64_t transactions_committed = 0;  // found in the log, not yet in the file (a fold's images left out)
  std::uint64_t transactions_discarded = 0;  // never committed
  // Where the replayed log ended: the last segment of the chain walked, and
  // the log position past its last record.
  std::uint64_t end_sequence = 0;
  std::uint64_t end_lsn = 0;
};

struct OpenOptions {
  std::uint32_t page_size = 8192;
  std::uint64_t frames = 1024;
  wal::Synchronous synchronous = wal::Synchronous::Full;
  // Log bytes written since the last fold past which a commit folds the log.
  std::uint64_t fold_after_bytes = 4ull << 20;
  // The size past which the log goes on in a new segment file.
  std::uint64_t log_segment_bytes = wal::writer::kEngineSegmentLimit;
  // The key of an encrypted database; none for a plain one.
  std::optional<EncryptionKey> key;
  // False for a database opened to be attached: the state it joins connects
  // its virtual tables.
  bool connects_modules = true;
  // Opened to read only: nothing is written to the file or its log, a log
  // another open left is replayed in memory, and every write is refused.
  bool read_only = false;
};

}  // namespace qv::engine
