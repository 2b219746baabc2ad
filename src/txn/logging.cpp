#include "txn/logging.h"

#include <optional>
#include <variant>

#include "wal/checkpoint_images.h"

namespace qv::txn {
namespace {

// log_page_images_for and note_whole_pages given the record's whole pages,
// which a record's logging reads once for both.
Result<void> log_images_before(const LogSession& session, const wal::Record& record, const wal::RecordPages& whole);
void note_whole(const LogSession& session, const wal::RecordPages& whole);

// The page a row change (an insert, update or delete of rows in one leaf)
// changes; null for a record of any other kind. Its pages() are that page
// alone and it gives none whole.
const std::uint64_t* row_change_page(const wal::RecordBody& body) {
  if (const auto* r = std::get_if<wal::InsertRow>(&body)) return &r->page;
  if (const auto* r = std::get_if<wal::UpdateInPlace>(&body)) return &r->page;
  if (const auto* r = std::get_if<wal::DeleteRow>(&body)) return &r->page;
  if (const auto* r = std::get_if<wal::DeleteRows>(&body)) return &r->page;
  return nullptr;
}

// Whether the log gives the page back whole for the transaction's next
// change of it, without a new image: an image past the redo point, or an
// earlier record of this transaction that gave the page whole.
bool has_base(const LogSession& session, std::uint64_t page) {
  TransactionLogging& own = *session.logging;
  if (page == own.last_own_base || session.target.images->covers(page)) return true;
  if (!own.own_bases.contains(page)) return false;
  own.last_own_base = page;
  return true;
}

}  // namespace

Result<std::uint64_t> log(const LogSession& session, const wal::Record& record) {
  if (const std::uint64_t* page = row_change_page(record.body)) {
    // A row change: one page changed, none given whole.
    if (!has_base(session, *page)) QV_TRY_VOID(log_page_image(session, *page));
    return append(session, session.logging->txn, record);
  }
  const wal::RecordPages whole = record.whole_pages();
  QV_TRY_VOID(log_images_before(session, record, whole));
  QV_TRY(std::uint64_t lsn, append(session, session.logging->txn, record));
  note_whole(session, whole);
  return lsn;
}

Result<std::uint64_t> append(const LogSession& session, std::uint64_t txn, const wal::Record& record) {
  QV_TRY(std::uint64_t lsn, session.target.wal->append(txn, record));
  TransactionLogging& own = *session.logging;
  if (!own.logged()) {
    own.first_record_lsn = lsn;
    session.target.uncommitted->store(lsn);
  }
  return lsn;
}

// A page image logged inside the transaction's span of the log keeps the
// checkpoint's redo point at or below it while the transaction is open.
//
// A page that holds no change of this transaction holds committed bytes: its
// image is logged under no transaction, and recovery rebuilds the page from
// it whatever becomes of this one (a write of it may already be in the data
// file, unsynced). A page this transaction has changed already (a checkpoint
// since moved the redo point past its last image) is logged under this
// transaction, so recovery redoes the image only once the transaction's
// Commit or Abort is in the log, its later records and restores after it. A
// crash before then leaves the page as the data file holds it, whole: it has
// not been written since the checkpoint, which synced the file, and its
// records from the redo point on are all this transaction's.
Result<void> log_page_image(const LogSession& session, std::uint64_t page) {
  pool::Pool& pool = session.target.database->pool();
  QV_TRY(std::uint32_t frame, pool.resolve(page));
  QV_TRY(bool changed_here, pool.holds_uncommitted(frame));
  ByteVec image;
  QV_TRY_VOID(wal::copy_after_image(pool, frame, image));
  QV_TRY(std::uint64_t lsn,
         append(session, changed_here ? session.logging->txn : 0, wal::Record{wal::PageImage{page, image}}));
  session.target.images->note(page, lsn);
  return {};
}

Result<void> log_page_images_for(const LogSession& session, const wal::Record& record) {
  return log_images_before(session, record, record.whole_pages());
}

void note_whole_pages(const LogSession& session, const wal::Record& record) { note_whole(session, record.whole_pages()); }

namespace {

Result<void> log_images_before(const LogSession& session, const wal::Record& record, const wal::RecordPages& whole) {
  TransactionLogging& own = *session.logging;
  ImageLedger& images = *session.target.images;
  if (const auto* written = std::get_if<wal::PageWritten>(&record.body)) {
    // Allocated afresh: what the page held before is nobody's base.
    own.allocated.insert(written->page);
    own.own_bases.erase(written->page);
    if (own.last_own_base == written->page) own.last_own_base = UINT64_MAX;
    images.forget(written->page);
    return {};
  }
  const wal::RecordPages pages = record.pages();
  for (std::size_t i = 0; i < pages.count; ++i) {
    const std::uint64_t page = pages.pages[i];
    // A record that gives the page whole is its own base, and so is an
    // earlier such record of this transaction.
    if (whole.holds(page) || has_base(session, page)) continue;
    QV_TRY_VOID(log_page_image(session, page));
  }
  return {};
}

void note_whole(const LogSession& session, const wal::RecordPages& whole) {
  for (std::size_t i = 0; i < whole.count; ++i) {
    const std::uint64_t page = whole.pages[i];
    if (session.target.images->covers(page)) continue;
    session.logging->own_bases.insert(page);
  }
}

}  // namespace

Result<void> log_page_images_after_rollback(const LogSession& session) {
  TransactionLogging& own = *session.logging;
  for (std::optional<std::uint64_t> page = own.own_bases.next_from(0); page; page = own.own_bases.next_from(*page + 1)) {
    if (own.allocated.contains(*page) || session.target.images->covers(*page)) continue;
    QV_TRY_VOID(log_page_image(session, *page));
  }
  own.own_bases.clear();
  own.allocated.clear();
  own.last_own_base = UINT64_MAX;
  return {};
}

Result<std::uint64_t> append_commit(const LogSession& session, std::uint64_t stamp) {
  QV_TRY_VOID(session.target.wal->append(session.logging->txn, wal::Record{wal::Commit{stamp}}));
  return session.target.wal->next_lsn();
}

Result<std::uint64_t> append_abort(const LogSession& session) {
  QV_TRY_VOID(session.target.wal->append(session.logging->txn, wal::Record{wal::Abort{}}));
  return session.target.wal->next_lsn();
}

void note_committed_images(const LogSession& session) {
  TransactionLogging& own = *session.logging;
  for (std::optional<std::uint64_t> page = own.own_bases.next_from(0); page; page = own.own_bases.next_from(*page + 1))
    session.target.images->note(*page, own.first_record_lsn);
  own.own_bases.clear();
  own.allocated.clear();
  own.last_own_base = UINT64_MAX;
}

}  // namespace qv::txn
