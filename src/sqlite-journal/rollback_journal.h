#pragma once
// The rollback journal of the SQLite-format pager: before a page first changes
// in a write transaction its old image goes to "<database>-journal"; at
// commit the journal is made valid and durable before the database file is
// written, and afterwards finished as the journal mode says. Also the reading
// of a journal left by a crash: whether it is hot, and its playback.

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "base/result.h"
#include "sqlite-btree/journal.h"
#include "sqlite-journal/journal_format.h"
#include "sqlite-journal/modes.h"
#include "vfs/contract.h"

namespace qv::sqlite {

struct JournalOptions {
  transaction::JournalMode mode = transaction::JournalMode::Delete;
  transaction::Synchronous synchronous = transaction::Synchronous::Full;
};

class RollbackJournal final : public storage::Journal {
 public:
  RollbackJournal(VfsRef vfs, const DbPath& database, transaction::Synchronous synchronous,
                  transaction::JournalMode mode);
  static std::unique_ptr<RollbackJournal> make(VfsRef vfs, const DbPath& database,
                                               transaction::Synchronous synchronous, transaction::JournalMode mode) {
    return std::make_unique<RollbackJournal>(std::move(vfs), database, synchronous, mode);
  }

  void set_sector_size(std::uint32_t n) { sector_size_ = std::clamp<std::uint32_t>(n, 512, 65536); }
  Result<void> set_mode(transaction::JournalMode mode);
  std::uint32_t sector_size() const { return sector_size_; }

  std::string fmt() const override;
  Result<void> begin(std::uint32_t page_size, std::uint32_t page_count) override;
  Result<void> record(std::uint32_t page, ByteSpan image) override;
  Result<void> prepare_commit() override;
  SyncKind database_sync() const override { return options_.synchronous.sync_kind(); }
  Result<void> commit_point() override;
  Result<std::optional<std::uint32_t>> playback(VfsFile& database) override;
  Result<void> discard() override { return commit_point(); }
  bool holds_records() const override { return header_written_ && !records_.empty(); }
  std::optional<DbPath> path() const override;
  void set_super_journal(std::optional<std::string> name) override { super_journal_ = std::move(name); }
  JournalStats stats() const override { return stats_; }

 private:
  Result<void> write_at(std::uint64_t offset, ByteSpan bytes);
  Result<void> sync_journal();
  bool in_memory() const { return options_.mode == transaction::JournalMode::Memory; }

  VfsRef vfs_;
  DbPath path_;
  JournalOptions options_;
  std::unique_ptr<VfsFile> file_;
  std::optional<ByteVec> memory_;
  std::uint32_t page_size_ = 0;
  std::uint32_t sector_size_ = 512;
  std::uint32_t original_page_count_ = 0;
  std::uint32_t checksum_seed_ = 0;
  std::set<std::uint32_t> records_;
  std::uint64_t next_offset_ = 0;
  JournalStats stats_;
  bool header_written_ = false;
  std::optional<std::string> super_journal_;
};

Result<bool> journal_is_hot(Vfs& vfs, const DbPath& database);
// Plays a hot journal back into the database file, which the caller holds
// exclusively, and removes it; the starting page count when it was played.
Result<std::optional<std::uint32_t>> recover_hot_journal(Vfs& vfs, const DbPath& database, VfsFile& file,
                                                         transaction::Synchronous synchronous);

// The pager's check for a journal left by a crashed writer.
class HotJournalRecovery final : public storage::HotJournalCheck {
 public:
  HotJournalRecovery(VfsRef vfs, DbPath database, transaction::Synchronous synchronous)
      : vfs_(std::move(vfs)), database_(std::move(database)), synchronous_(synchronous) {}
  Result<bool> journal_is_hot() override { return sqlite::journal_is_hot(*vfs_, database_); }
  Result<void> recover(VfsFile& database) override;

 private:
  VfsRef vfs_;
  DbPath database_;
  transaction::Synchronous synchronous_;
};

}  // namespace qv::sqlite
