#pragma once
// A transaction's logging: every record goes to the database's log under the
// transaction's number, the first one marks the transaction's span of the log
// (the uncommitted lsn the pool and the checkpoint keep behind), and before a
// page is first changed after a checkpoint the log gets an image of it, so a
// torn write of that page can be rebuilt from the log. The engine's tree log
// and the standalone transaction both log through these functions.

#include <atomic>
#include <cstdint>

#include "base/result.h"
#include "pool/file.h"
#include "txn/image_ledger.h"
#include "pool/page_set.h"
#include "wal/writer.h"

namespace qv::txn {

// Where a transaction's records go.
struct LogTarget {
  pool::Database* database = nullptr;
  wal::Wal* wal = nullptr;
  // Shared with the pool: the lsn of the open transaction's first record,
  // pool::kNoLsn for none.
  std::atomic<std::uint64_t>* uncommitted = nullptr;
  ImageLedger* images = nullptr;
};

// What one transaction keeps of its own logging: a bit a page, so that a
// transaction over every page of a large file keeps little.
struct TransactionLogging {
  std::uint64_t txn = 0;  // the number every record of the transaction carries
  std::uint64_t first_record_lsn = UINT64_MAX;
  // Pages whose base in the log is this transaction's own: a record of it
  // that gave the page whole.
  pool::PageSet own_bases;
  // Pages it allocated afresh, whose earlier bytes are nobody's base.
  pool::PageSet allocated;
  // The page last found among own_bases, kept so that a run of row changes
  // to one leaf looks it up once; UINT64_MAX for none. Whatever takes a page
  // out of own_bases resets it.
  std::uint64_t last_own_base = UINT64_MAX;

  bool logged() const { return first_record_lsn != UINT64_MAX; }
};

// A transaction ready to log: its target and its own logging state.
struct LogSession {
  LogTarget target;
  TransactionLogging* logging = nullptr;
};

// Logs one change record of the transaction: first the images of the pages
// it changes that the log cannot yet give back whole, then the record; gives
// the record's lsn.
Result<std::uint64_t> log(const LogSession& session, const wal::Record& record);

// Appends a record under the given number (the transaction's or 0) and notes
// the first lsn the transaction put into the log.
Result<std::uint64_t> append(const LogSession& session, std::uint64_t txn, const wal::Record& record);

// Logs the page's bytes as the pool holds them: committed bytes as an image
// recovery redoes whatever becomes of the transaction, bytes it changed as an
// image of its own, redone only behind its Commit or Abort.
Result<void> log_page_image(const LogSession& session, std::uint64_t page);

// Logs the images a record needs before it: see `log`.
Result<void> log_page_images_for(const LogSession& session, const wal::Record& record);

// Notes the pages the record, once logged, gives whole as the transaction's own base.
void note_whole_pages(const LogSession& session, const wal::Record& record);

// After a rollback: pages whose only base was the transaction's get an image
// of what the rollback left, since later changes build on it.
Result<void> log_page_images_after_rollback(const LogSession& session);

// Appends the transaction's Commit record; gives the end of the record.
Result<std::uint64_t> append_commit(const LogSession& session, std::uint64_t stamp);

// Appends the transaction's Abort record; gives the end of the record.
Result<std::uint64_t> append_abort(const LogSession& session);

// Once the Commit is in the log: the pages the transaction gave whole count
// as imaged for every later transaction, from its first record on (no later
// than the record that gave each whole, so a checkpoint past that point
// only makes a later change log an image again).
void note_committed_images(const LogSession& session);

}  // namespace qv::txn
