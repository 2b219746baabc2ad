#pragma once
// The SQLite-format write-ahead log of one connection: its handle on the
// "-wal" file and its view of the shared WAL index. Readers take a read mark
// and see a snapshot of committed frames; the one writer appends page images
// as frames and publishes them by rewriting the index header; the checkpoint
// copies frames back into the database file.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "sqlite-btree/write_ahead_log.h"
#include "sqlite-journal/modes.h"
#include "sqlite-journal/wal_format.h"
#include "sqlite-journal/wal_index.h"
#include "vfs/contract.h"

namespace qv::sqlite {

struct WalOptions {
  std::uint32_t auto_checkpoint = 1000;
  transaction::Synchronous synchronous = transaction::Synchronous::Full;
  bool writable = true;
};

namespace transaction {
class Wal;
}

namespace checkpoint {
Result<CheckpointOutcome> run(transaction::Wal& wal, CheckpointMode mode, VfsFile& database,
                              std::optional<std::uint32_t> frame_limit);
}

namespace transaction {

class Wal final : public WriteAheadLog {
 public:
  static Result<std::unique_ptr<Wal>> open(VfsRef vfs, const DbPath& database, VfsFile& database_file,
                                           std::uint32_t page_size, WalOptions options);

  std::string fmt() const override;
  Result<WalSnapshot> begin_read() override;
  Result<void> end_read() override;
  std::optional<WalSnapshot> snapshot() const override;
  Result<std::optional<std::uint32_t>> frame_for(std::uint32_t page) override;
  Result<void> read_frame(std::uint32_t frame, MutByteSpan buffer) override;
  Result<void> begin_write() override;
  Result<void> end_write() override;
  Result<void> append(std::uint32_t page, ByteSpan image, std::uint32_t database_size) override;
  Result<void> publish_commit(std::uint32_t database_size) override;
  Result<void> undo() override;
  std::uint32_t max_frame() const override { return header_.max_frame; }
  Result<CheckpointOutcome> checkpoint(CheckpointMode mode, VfsFile& database,
                                       std::optional<std::uint32_t> frame_limit) override;
  Result<void> close(VfsFile& database) override;
  WalStats stats() const override { return stats_; }
  std::uint32_t auto_checkpoint() const override { return options_.auto_checkpoint; }
  void set_auto_checkpoint(std::uint32_t frames) override { options_.auto_checkpoint = frames; }

  const IndexHeader& held_header() const { return header_; }
  const std::optional<WalHeader>& log_header() const { return log_header_; }
  std::optional<std::uint16_t> read_mark() const { return read_mark_; }
  WalIndex& index() { return index_; }
  const DbPath& path() const { return path_; }

 private:
  friend Result<CheckpointOutcome> checkpoint::run(Wal&, CheckpointMode, VfsFile&, std::optional<std::uint32_t>);

  Wal(VfsRef vfs, DbPath path, std::shared_ptr<SharedMemory> shm, std::uint32_t page_size, WalOptions options);

  Result<VfsFile*> open_log(bool create);
  Result<std::optional<WalHeader>> read_log_header();
  Result<void> recover_index();
  Result<void> write_log_frame(std::uint32_t frame, std::uint32_t page, ByteSpan image, std::uint32_t database_size);
  Result<void> shm_lock(std::uint16_t offset, std::uint16_t count, bool exclusive, bool acquire);
  Result<void> restart_log(CheckpointMode mode, CheckpointOutcome& outcome);
  Result<void> restart_for_writer();
  // Holds and publishes the header of a log started over: no frames, the new salt.
  Result<void> publish_restart(const WalHeader& fresh);
  // Takes the index header as held; none when it is unusable.
  Result<bool> adopt_index_header();
  Result<std::optional<WalSnapshot>> try_begin_read();

  VfsRef vfs_;
  DbPath path_;
  std::unique_ptr<VfsFile> file_;
  WalIndex index_;
  IndexHeader header_;
  std::optional<WalHeader> log_header_;
  std::uint32_t page_size_;
  std::optional<std::uint16_t> read_mark_;
  bool write_lock_ = false;
  bool checkpoint_lock_ = false;
  std::uint32_t min_frame_ = 0;
  std::uint32_t append_frame_ = 0;
  WalChecksum append_checksum_;
  bool exclusive_ = false;
  WalOptions options_;
  WalStats stats_;
  std::uint32_t sector_size_ = 512;
  bool pad_to_sector_ = false;
};

}  // namespace transaction
}  // namespace qv::sqlite
