#pragma once
// The recovery target that puts tree pages back from the log: page images are
// installed stamped with their record's lsn, row records go to a row replay
// (`RowRedo`), and a page already stamped at or past a record is left alone
// (the log scanner decides that from `page_lsn`).
//
// A replay that learns trees while it runs (from catalog rows the log itself
// replays) does so in its row replay: `TreeRows::add_tree` registers a shape
// at any point of the replay. A target that must also see or change how
// records are applied derives from TreeRedo and overrides `redo`, calling
// the base for the records it leaves as they are.

#include <cstdint>
#include <optional>
#include <vector>

#include "base/bytes.h"
#include "base/result.h"
#include "pool/file.h"
#include "txn/redo.h"
#include "wal/recover.h"

namespace qv::txn {

class TreeRedo : public wal::Redo {
 public:
  TreeRedo(pool::Database& db, RowRedo& rows) : db_(&db), rows_(&rows) {}

  // None for a page the file does not hold; the pool's CORRUPT failure for
  // one within the meta's page count that the file holds damaged or has lost
  // the bytes of. A page past that count that the file holds (a bulk build
  // writes its pages there straight, logging only their allocation) answers
  // its stamp, or none when it is damaged: nothing durable rests on it then.
  Result<std::optional<std::uint64_t>> page_lsn(std::uint64_t page) override;
  Result<void> redo(const wal::Record& record, const std::vector<bool>& needs) override;

  // One answer per page of the record: whether its stamp lies below the record.
  std::vector<bool> needs_of(const wal::Record& record);
  // Whether the record is one this target applies (PageWritten, Commit and
  // the other pageless records are not).
  static bool applies(const wal::Record& record);

 protected:
  pool::Database& database() { return *db_; }
  RowRedo& rows() { return *rows_; }
  // Installs the image at the page, its stamp set to the lsn, growing the
  // pool's page count to cover it.
  Result<void> install_stamped(std::uint64_t page, ByteSpan image, std::uint64_t lsn);

 private:
  pool::Database* db_;
  RowRedo* rows_;
};

// Where recovery of the database's log starts, from the meta the file holds.
wal::RecoveryStart recovery_start(const pool::Meta& meta);

// Recovers the database's log from the point its meta names, with the row
// replay for the trees `rows` knows.
Result<wal::RecoveryOutcome> recover_with_rows(Vfs& vfs, const DbPath& path, pool::Database& db, RowRedo& rows);

}  // namespace qv::txn
