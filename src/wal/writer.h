#pragma once
// Wal: the writer of one database's write-ahead log. Records get their lsn and
// are encoded into a shared buffer; a drain writes the buffer to the open
// segment file and syncs it as the durability policy asks. Many threads may
// wait for durability at once: one of them, the leader, performs one write and
// one sync for all (group commit). A failed write or sync poisons the log: the
// error is kept and returned to every later caller.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/result.h"
#include "vfs/contract.h"
#include "wal/record.h"
#include "wal/recover.h"

namespace qv::wal {

enum class Synchronous : std::uint8_t { Off = 0, Normal = 1, Full = 2 };

namespace synchronous {
// "0"/"off", "1"/"normal", "2"/"3"/"full"/"extra", blanks trimmed, any case.
Result<Synchronous> parse(std::string_view text);
std::string_view name(Synchronous policy);
}  // namespace synchronous

struct WalStats {
  std::uint64_t records = 0;
  std::uint64_t writes = 0;
  std::uint64_t syncs = 0;
  std::uint64_t followers = 0;
  std::uint64_t segments = 0;
  std::uint64_t bytes = 0;
};

using Identity = std::array<std::uint8_t, 16>;

namespace writer {
inline constexpr std::uint64_t kEngineSegmentLimit = 67108864;
inline constexpr std::uint64_t kMinSegmentLimit = 128;
inline constexpr std::uint64_t kNormalSyncBytes = 67108864;
inline constexpr std::uint64_t kCheckpointBytes = 268435456;
inline constexpr std::uint64_t kCheckpointCount = 30000000;
inline constexpr std::uint64_t kFlushAbove = 524287;
inline constexpr std::uint64_t kBufferCapacity = 65536;
// What a drained buffer keeps of its allocation: twice the flush point, so
// that the record crossing it finds room and a buffer filling to a flush
// never grows (and copies what it holds) again.
inline constexpr std::uint64_t kRecycledCapacity = 1048576;
// A fold rolls an open segment holding at least this much, so that what it
// folded goes with the segment instead of staying beside the database.
inline constexpr std::uint64_t kFoldKeepBytes = 65536;
}  // namespace writer

class Wal {
 public:
  static Result<Wal> open(VfsRef vfs, const DbPath& database, const Identity& identity, std::uint64_t start_lsn,
                          std::uint64_t sequence, std::uint64_t segment_limit, Synchronous synchronous);
  // Continues in the segment recovery kept open when it was opened for
  // writing and is the segment to start in; otherwise the kept file is closed.
  static Result<Wal> open_with(VfsRef vfs, const DbPath& database, const Identity& identity,
                               std::uint64_t start_lsn, std::uint64_t sequence, std::uint64_t segment_limit,
                               Synchronous synchronous, KeptSegment kept);

  // ---- appending and durability
  Result<std::uint64_t> append(std::uint64_t txn, const Record& record);
  // Appends a Commit, pads the segment to a 512-byte boundary and waits for
  // durability as the policy asks; returns the commit record's lsn.
  Result<std::uint64_t> commit(std::uint64_t txn, std::uint64_t value);
  Result<void> await_commit(std::uint64_t lsn);
  // Writes and syncs everything appended (under every policy: only commit
  // waits skip the sync under Off).
  Result<void> sync();
  // Writes everything appended without syncing.
  Result<void> flush();
  // For a log no one will read back (a database with no file: no recovery,
  // no other process, and rollbacks undo from memory): from here on records
  // still take their lsns, and drains and syncs move the written and durable
  // points past them as before, but their bytes are neither encoded nor
  // written. Records appended before are written as ever.
  void keep_no_records();
  bool keeps_records() const;

  // ---- segments
  Result<bool> roll_segment();
  // Rolls when the open segment has reached its limit, so that the next record
  // starts the new segment now instead of inside the append that writes it.
  // A fold calls it before it takes its redo point, and for a fold a segment
  // holding kFoldKeepBytes is full too: the redo point then lies in the new
  // segment and the old one, all of it folded, retires with the fold.
  Result<bool> roll_segment_if_full();
  // Deletes the segment files holding nothing at or above lsn; returns how many.
  std::uint64_t retire_segments_below(std::uint64_t lsn);
  Result<std::uint64_t> sequence_containing(std::uint64_t lsn);
  std::uint64_t sequence() const;
  DbPath segment_path(std::uint64_t sequence) const;
  std::uint64_t open_segment_bytes() const;
  // The size past which the log goes on in a new segment.
  std::uint64_t segment_limit() const;
  // The open segment's sequence and the lsn just past its bytes on disk. An
  // open segment that holds its limit takes no more records: the next one, of
  // this process or another sharing the log, starts the following segment, so
  // once that segment's file exists its sequence is the one given.
  Result<std::pair<std::uint64_t, std::uint64_t>> tail_of_open_segment();

  // ---- checkpoint and fold bookkeeping
  Result<std::uint64_t> note_checkpoint(std::uint64_t redo_lsn, std::uint64_t other);
  bool checkpoint_due(std::uint64_t count) const;
  std::uint64_t since_checkpoint() const;
  void note_folded();
  std::uint64_t since_fold() const;

  // ---- positions and state
  std::uint64_t next_lsn() const;
  std::uint64_t written_end() const;
  std::uint64_t durable_end() const;
  // Pages stamped above this point must not reach the data file yet.
  std::uint64_t write_ahead_point() const;
  Synchronous synchronous() const;
  void set_synchronous(Synchronous policy);
  bool is_poisoned() const;
  WalStats stats() const;
  std::string debug() const;

  struct State;

 private:
  explicit Wal(std::shared_ptr<State> state) : state_(std::move(state)) {}
  Result<void> drain(std::uint64_t target, bool sync);
  Result<void> roll_at(std::uint64_t lsn);
  Result<bool> roll_when(std::uint64_t bytes);

  std::shared_ptr<State> state_;
};

namespace writer {
// Walks the segment files on disk from the first sequence upward and returns
// the last good one's sequence and the lsn past its bytes, or none.
Result<std::optional<std::pair<std::uint64_t, std::uint64_t>>> tail_on_disk(Vfs& vfs, const DbPath& database,
                                                                          const Identity& identity,
                                                                          std::uint64_t first_sequence);
}  // namespace writer

}  // namespace qv::wal
