#pragma once
// Opening a SQLite-format database for the pager: a journal left by a crashed
// writer is rolled back first (a read-only open refuses it), the file is
// opened or created, and a write-ahead log or a rollback journal attached.

#include <cstdint>
#include <memory>

#include "base/result.h"
#include "sqlite-btree/pager.h"
#include "sqlite-journal/modes.h"
#include "vfs/contract.h"

namespace qv::sqlite::recovery {

struct OpenSettings {
  PagerOptions pager;
  transaction::Synchronous synchronous = transaction::Synchronous::Full;
  transaction::JournalMode journal_mode = transaction::JournalMode::Delete;
  bool writable = true;
};

Result<std::unique_ptr<Pager>> open_database(VfsRef vfs, const DbPath& path, const OpenSettings& settings);
// Whether a journal was played back.
Result<bool> recover_if_hot(VfsRef vfs, const DbPath& path, transaction::Synchronous synchronous);
Result<void> attach_wal(Pager& pager, VfsRef vfs, const DbPath& path, const OpenSettings& settings);
Result<std::unique_ptr<Pager>> create_database(VfsRef vfs, const DbPath& path, const OpenSettings& settings,
                                               std::uint32_t page_size);
// The database file's sector size, for the rollback journal's header.
std::uint32_t journal_sector_size(Vfs& vfs, const DbPath& path);

}  // namespace qv::sqlite::recovery
