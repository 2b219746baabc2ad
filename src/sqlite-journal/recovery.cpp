/*
 * Prepares a database file for use by undoing an interrupted transaction, then building a pager
 * and giving it a write-ahead log or a rollback journal. open_database() recovers a hot journal
 * first, since playback may change the file's header and size, then looks at the log's header,
 * then opens the pager. The log's page size is only a fallback for a database file that does not
 * open by itself.
 */
#include "sqlite-journal/recovery.h"

#include <algorithm>

#include "sqlite-btree/errors.h"
#include "sqlite-journal/rollback_journal.h"
#include "sqlite-journal/wal.h"
#include "sqlite-journal/wal_format.h"

namespace qv::sqlite::recovery {
namespace {

using transaction::JournalMode;

std::unique_ptr<RollbackJournal> journal_for(VfsRef vfs, const DbPath& path, const OpenSettings& settings) {
  auto journal = RollbackJournal::make(vfs, path, settings.synchronous, settings.journal_mode);
  journal->set_sector_size(journal_sector_size(*vfs, path));
  return journal;
}

}  // namespace

std::uint32_t journal_sector_size(Vfs& vfs, const DbPath& path) {
  OpenOptions open;
  open.kind = FileKind::MainDb;
  open.read_only = true;
  auto file = vfs.open(path, open);
  // A file that cannot be opened, such as one not created yet, gets the smallest size the clamp
  // below allows.
  if (!file) return 512;
  return std::clamp<std::uint32_t>((*file)->device_characteristics().sector_size, 512, 65536);
}

Result<bool> recover_if_hot(VfsRef vfs, const DbPath& path, transaction::Synchronous synchronous) {
  QV_TRY(const bool journal, vfs->access(path.journal(), AccessKind::Exists));
  if (!journal) return false;
  QV_TRY(const bool database, vfs->access(path, AccessKind::Exists));
  // With no database there is nothing to roll back into, and a journal left here could be played
  // into a later database of the same name.
  if (!database) {
    QV_TRY_VOID(vfs->delete_file(path.journal(), false));
    return false;
  }
  OpenOptions open;
  open.kind = FileKind::MainDb;
  open.create = true;
  QV_TRY(std::unique_ptr<VfsFile> file, vfs->open(path, open));
  QV_TRY_VOID(file->lock(LockLevel::Shared));
  // A reserved lock held by another connection means the journal belongs to a running transaction,
  // and playing it back would undo that writer's work.
  QV_TRY(const bool live_writer, file->check_reserved_lock());
  if (live_writer) {
    (void)file->unlock(LockLevel::None);
    return false;
  }
  // The lambda keeps a failed lock or playback from returning past the unlock; the result is
  // examined only after the lock is released.
  Result<std::optional<std::uint32_t>> played = [&]() -> Result<std::optional<std::uint32_t>> {
    QV_TRY_VOID(file->lock(LockLevel::Reserved));
    QV_TRY_VOID(file->lock(LockLevel::Pending));
    QV_TRY_VOID(file->lock(LockLevel::Exclusive));
    return recover_hot_journal(*vfs, path, *file, synchronous);
  }();
  (void)file->unlock(LockLevel::None);
  QV_TRY(const std::optional<std::uint32_t> start, played);
  return start.has_value();
}

Result<void> attach_wal(Pager& pager, VfsRef vfs, const DbPath& path, const OpenSettings& settings) {
  // The shared lock comes first: it is what keeps the last connection's close
  // from deleting the log and its index under this one.
  QV_TRY_VOID(pager.hold_shared_lock());
  OpenOptions open;
  open.kind = FileKind::MainDb;
  open.create = true;
  open.read_only = !settings.writable;
  if (!settings.writable) open.create = false;
  QV_TRY(std::unique_ptr<VfsFile> second, vfs->open(path, open));
  WalOptions options;
  options.auto_checkpoint = 1000;
  options.synchronous = settings.synchronous;
  options.writable = settings.writable;
  QV_TRY(std::unique_ptr<transaction::Wal> wal,
         transaction::Wal::open(vfs, path, *second, pager.page_size(), options));
  return pager.attach_wal(std::move(wal));
}

Result<std::unique_ptr<Pager>> open_database(VfsRef vfs, const DbPath& path, const OpenSettings& settings) {
  if (settings.writable) {
    QV_TRY_VOID(recover_if_hot(vfs, path, settings.synchronous));
  } else {
    QV_TRY(const bool hot, journal_is_hot(*vfs, path));
    if (hot) {
      return fail(misuse("the database has a hot journal and cannot be opened read-only until it is recovered"));
    }
  }

  // Stays empty when the log is missing, shorter than its header or not decodable, and the open
  // then depends on the database file alone.
  std::optional<std::uint32_t> log_page_size;
  QV_TRY(const bool log_exists, vfs->access(path.wal(), AccessKind::Exists));
  if (log_exists) {
    OpenOptions open;
    open.kind = FileKind::Wal;
    open.read_only = true;
    if (auto log = vfs->open(path.wal(), open)) {
      QV_TRY(const std::uint64_t size, (*log)->file_size());
      if (size >= kWalHeaderBytes) {
        std::uint8_t bytes[kWalHeaderBytes];
        if ((*log)->read_exact_at(0, MutByteSpan(bytes, kWalHeaderBytes))) {
          if (auto header = WalHeader::decode(ByteSpan(bytes, kWalHeaderBytes))) log_page_size = header->page_size;
        }
      }
    }
  }

  Result<std::unique_ptr<Pager>> opened = [&]() -> Result<std::unique_ptr<Pager>> {
    QV_TRY(const bool exists, vfs->access(path, AccessKind::Exists));
    if (!exists) {
      if (settings.writable) return Pager::create(vfs, path, settings.pager, 4096, 0, TextEncoding::Utf8, VacuumMode::None);
      return Pager::open_read_only(vfs, path, settings.pager);
    }
    if (!settings.writable) return Pager::open_read_only(vfs, path, settings.pager);
    OpenOptions probe;
    probe.kind = FileKind::MainDb;
    probe.read_only = true;
    auto file = vfs->open(path, probe);
    if (file) {
      auto size = (*file)->file_size();
      // An existing file of zero bytes has no header to read, so it is initialised like a new one.
      // A failed probe is not reported here; open_read_write() below makes its own attempt.
      if (size && *size == 0) {
        return Pager::create(vfs, path, settings.pager, 4096, 0, TextEncoding::Utf8, VacuumMode::None);
      }
    }
    return Pager::open_read_write(vfs, path, settings.pager);
  }();

  // The database file did not open, but a readable log header supplies the page size needed to
  // start from the log. The empty read makes a failure to use the log surface here, not at the
  // caller's first read.
  if (!opened) {
    if (!log_page_size) return fail(std::move(opened).error());
    QV_TRY(std::unique_ptr<Pager> pager,
           Pager::open_with_header_from_log(vfs, path, settings.pager, *log_page_size, settings.writable));
    QV_TRY_VOID(attach_wal(*pager, vfs, path, settings));
    QV_TRY_VOID(pager->begin_read());
    QV_TRY_VOID(pager->end_read());
    return pager;
  }
  std::unique_ptr<Pager> pager = std::move(*opened);
  // Either the caller's setting or the mark in the file's header selects the log, so a marked
  // database gets one even when the settings ask for Delete.
  if (settings.journal_mode == JournalMode::Wal || pager->header().marks_wal()) {
    QV_TRY_VOID(attach_wal(*pager, vfs, path, settings));
  } else {
    if (settings.writable) pager->attach_journal(journal_for(vfs, path, settings));
    pager->attach_hot_journal_check(std::make_unique<HotJournalRecovery>(vfs, path, settings.synchronous));
  }
  return pager;
}

Result<std::unique_ptr<Pager>> create_database(VfsRef vfs, const DbPath& path, const OpenSettings& settings,
                                               std::uint32_t page_size) {
  QV_TRY(std::unique_ptr<Pager> pager,
         Pager::create(vfs, path, settings.pager, page_size, 0, TextEncoding::Utf8, VacuumMode::None));
  pager->attach_journal(journal_for(vfs, path, settings));
  pager->attach_hot_journal_check(std::make_unique<HotJournalRecovery>(vfs, path, settings.synchronous));
  return pager;
}

}  // namespace qv::sqlite::recovery
