#pragma once
// What the pager asks of a SQLite-format write-ahead log, behind an interface
// that the transaction layer implements, and the checkpoint modes and
// outcomes that cross it.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/result.h"
#include "vfs/contract.h"

namespace qv::sqlite {

// What a reader holds: the last valid frame, the database size and the
// change counter of the index header it read.
struct WalSnapshot {
  std::uint32_t max_frame = 0;
  std::uint32_t database_size = 0;
  std::uint32_t change = 0;
  friend bool operator==(const WalSnapshot&, const WalSnapshot&) = default;
};

class CheckpointMode {
 public:
  enum Value : std::uint8_t { Passive = 0, Full = 1, Restart = 2, Truncate = 3 };
  constexpr CheckpointMode(Value v) : value_(v) {}  // NOLINT: implicit so CheckpointMode::Full reads naturally
  // "passive", "full", "restart" or "truncate" in any ASCII case.
  static std::optional<CheckpointMode> parse(std::string_view text);
  constexpr Value value() const { return value_; }
  friend constexpr bool operator==(CheckpointMode a, CheckpointMode b) { return a.value_ == b.value_; }

 private:
  Value value_;
};

struct CheckpointOutcome {
  std::uint32_t log_frames = 0;
  std::uint32_t backfilled = 0;
  bool busy = false;
  bool restarted = false;
  bool truncated = false;
  bool incomplete = false;
  friend bool operator==(const CheckpointOutcome&, const CheckpointOutcome&) = default;
};

struct WalStats {
  std::uint64_t frames_written = 0;
  std::uint64_t bytes_written = 0;
  std::uint64_t frames_read = 0;
  std::uint64_t syncs = 0;
  std::uint64_t checkpoints = 0;
  std::uint64_t frames_backfilled = 0;
  std::uint64_t recoveries = 0;
  std::uint64_t restarts = 0;
};

class WriteAheadLog {
 public:
  virtual ~WriteAheadLog() = default;
  virtual std::string fmt() const = 0;
  virtual Result<WalSnapshot> begin_read() = 0;
  virtual Result<void> end_read() = 0;
  virtual std::optional<WalSnapshot> snapshot() const = 0;
  virtual Result<std::optional<std::uint32_t>> frame_for(std::uint32_t page) = 0;
  virtual Result<void> read_frame(std::uint32_t frame, MutByteSpan buffer) = 0;
  virtual Result<void> begin_write() = 0;
  virtual Result<void> end_write() = 0;
  virtual Result<void> append(std::uint32_t page, ByteSpan image, std::uint32_t database_size) = 0;
  virtual Result<void> publish_commit(std::uint32_t database_size) = 0;
  virtual Result<void> undo() = 0;
  virtual std::uint32_t max_frame() const = 0;
  virtual Result<CheckpointOutcome> checkpoint(CheckpointMode mode, VfsFile& database,
                                               std::optional<std::uint32_t> frame_limit) = 0;
  virtual Result<void> close(VfsFile& database) = 0;
  virtual WalStats stats() const = 0;
  virtual std::uint32_t auto_checkpoint() const = 0;
  virtual void set_auto_checkpoint(std::uint32_t frames) = 0;
};

}  // namespace qv::sqlite
