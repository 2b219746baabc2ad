/*
 * Stores values outside the leaves and logs the page changes this takes. A spill hands a value to
 * write_extent, which gives it a run of its own or a slot in the database's current shared page
 * and returns the reference that read_extent and free_extent later need. Changed pages are built
 * as copies in memory, logged, stamped with the record's lsn and then installed, in that order.
 * The current shared page is state kept in the database: write_extent fills and replaces it, and
 * free_extent forgets it when its last slot goes.
 */
#include "tree/paged/extents.h"

#include <algorithm>
#include <string>

#include "pool/page.h"
#include "tree/errors.h"

namespace qv::tree {
namespace {

// The lsn is known only once the record is logged, so the stamp comes second. image is changed in
// place, and the caller must install that stamped copy.
Result<std::uint64_t> log_image(TreeLog& log, std::uint64_t page, ByteVec& image) {
  QV_TRY(std::uint64_t lsn, log.log_body(wal::PageImage{page, image}));
  QV_TRY_VOID(pool::page::set_lsn(image, lsn));
  return lsn;
}

}  // namespace

Result<void> log_and_install(pool::Database& db, TreeLog& log, std::uint64_t page, ByteVec image,
                             bool allocation_first) {
  if (allocation_first) QV_TRY_VOID(log.log_body(wal::PageWritten{page}));
  QV_TRY_VOID(log_image(log, page, image));
  return db.install(page, image);
}

Result<void> install_new_page(pool::Database& db, TreeLog* log, std::uint64_t page, ByteVec image) {
  if (log == nullptr) return db.install(page, image);
  return log_and_install(db, *log, page, std::move(image), true);
}

namespace paged {

Result<pool::ExtentRef> write_extent(pool::Database& db, TreeLog& log, std::uint64_t tree_id, ByteSpan value) {
  const std::uint64_t p = db.page_size();
  const std::uint64_t n = value.size();
  const std::uint64_t k = pool::extent::pages_needed(n, p);
  // With 4096-byte pages, a value of 4040 bytes that needs one page may share, while 4041 bytes
  // get a run of their own.
  if (k > 1 || n + 56 > p) {
    QV_TRY(std::uint64_t first, db.allocate(std::max<std::uint64_t>(k, 1)));
    QV_TRY(std::vector<pool::extent::RunPage> run, pool::extent::encode_run(value, first, p, tree_id));
    for (pool::extent::RunPage& page : run) QV_TRY_VOID(install_new_page(db, &log, page.page, std::move(page.image)));
    return pool::ExtentRef{first, n, std::nullopt, 0};
  }
  if (std::optional<std::uint64_t> current = db.shared_extent_page()) {
    ByteVec copy;
    {
      QV_TRY(pool::PageGuard guard, db.pool().fetch(*current));
      ByteSpan bytes = guard.bytes();
      if (pool::extent::shared::is_shared(bytes)) {
        QV_TRY(bool room, pool::extent::shared::has_room(bytes, n));
        if (room) copy.assign(bytes.begin(), bytes.end());
      }
    }
    // An empty copy means the current page was not a shared one or had no room; a new shared page
    // is then started below.
    if (!copy.empty()) {
      QV_TRY(std::uint16_t slot, pool::extent::shared::place(copy, value));
      QV_TRY_VOID(log_and_install(db, log, *current, std::move(copy), false));
      return pool::ExtentRef{*current, n, slot, 0};
    }
  }
  QV_TRY(std::uint64_t page, db.allocate(1));
  ByteVec image(p, 0);
  QV_TRY_VOID(pool::extent::shared::initialise(image, tree_id));
  QV_TRY(std::uint16_t slot, pool::extent::shared::place(image, value));
  QV_TRY_VOID(log_and_install(db, log, page, std::move(image), true));
  // Set only after the install has succeeded, so later values are not sent to a page that was
  // never written.
  db.shared_extent_page() = page;
  return pool::ExtentRef{page, n, slot, 0};
}

Result<ByteVec> read_extent(pool::Pool& pool, const pool::ExtentRef& ref) {
  if (ref.slot) {
    QV_TRY(pool::PageGuard guard, pool.fetch(ref.page));
    QV_TRY(ByteSpan bytes, pool::extent::shared::read(guard.bytes(), *ref.slot));
    if (bytes.size() != ref.length) {
      return fail(err::corrupt("a shared extent slot holds ", bytes.size(), " bytes where its reference says ",
                               ref.length));
    }
    return ByteVec(bytes.begin(), bytes.end());
  }
  const std::uint64_t needed = pool::extent::pages_needed(ref.length, pool.page_size());
  // Allows one page more than the length needs, without wrapping at the maximum. The bound also
  // ends a ring of pages with empty payloads, which the length check would not catch.
  const std::uint64_t limit = needed == UINT64_MAX ? needed : needed + 1;
  ByteVec out;
  // The length comes from the reference and may be damaged, so at most 1 MiB is reserved up front.
  out.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(ref.length, 1048576)));
  std::uint64_t page = ref.page;
  std::uint64_t counted = 0;
  while (true) {
    QV_TRY(pool::PageGuard guard, pool.fetch(page));
    Result<pool::extent::PagePayload> read = pool::extent::read_page(guard.bytes());
    if (!read) {
      std::string reason(read.error().detail());
      if (reason.empty()) reason = "an extent page is not readable";
      return fail(err::corrupt(reason, " at page ", page, ", which is page ", counted + 1,
                               " of an extent starting at ", ref.page, " and ", ref.length, " bytes long"));
    }
    ++counted;
    out.insert(out.end(), read->payload.begin(), read->payload.end());
    if (out.size() > ref.length) return fail(err::corrupt("an extent holds more bytes than its reference says"));
    if (counted > limit) return fail(err::corrupt("an extent chain is longer than its length allows"));
    if (read->next == 0) break;
    page = read->next;
  }
  if (out.size() != ref.length) {
    return fail(err::corrupt("an extent holds ", out.size(), " bytes where its reference says ", ref.length));
  }
  return out;
}

Result<void> free_extent(pool::Database& db, TreeLog& log, const pool::ExtentRef& ref) {
  if (!ref.slot) {
    // A run is consecutive pages, so page 40 with k = 3 frees 40, 41 and 42 without reading them.
    // The minimum of 1 matches what write_extent allocates.
    const std::uint64_t k = std::max<std::uint64_t>(pool::extent::pages_needed(ref.length, db.page_size()), 1);
    for (std::uint64_t i = 0; i < k; ++i) {
      QV_TRY_VOID(log.log_body(wal::PageFreed{ref.page + i}));
      QV_TRY_VOID(db.release(ref.page + i, 1));
    }
    return {};
  }
  ByteVec copy;
  {
    QV_TRY(pool::PageGuard guard, db.pool().fetch(ref.page));
    copy.assign(guard.bytes().begin(), guard.bytes().end());
  }
  QV_TRY(std::uint32_t live, pool::extent::shared::clear(copy, *ref.slot));
  if (live > 0) return log_and_install(db, log, ref.page, std::move(copy), false);
  // Forgotten before the release, or write_extent could go on placing values in a freed page.
  if (db.shared_extent_page() == ref.page) db.shared_extent_page().reset();
  QV_TRY_VOID(log.log_body(wal::PageFreed{ref.page}));
  return db.release(ref.page, 1);
}

}  // namespace paged

// The offset maps a batch's row to the table: row 2 at offset 10 looks up entry 12. A null table,
// or an entry that is absent or empty, means the value is written anew. The two lists keep reused
// and new references apart.
Result<pool::ExtentRef> Carrying::spill(std::size_t row, std::size_t column, ByteSpan bytes) {
  const std::size_t r = row + offset_;
  if (carried_ != nullptr && r < carried_->size() && column < (*carried_)[r].size() && (*carried_)[r][column]) {
    carried_list_.push_back(*(*carried_)[r][column]);
    return *(*carried_)[r][column];
  }
  QV_TRY(pool::ExtentRef ref, paged::write_extent(db_, log_, tree_id_, bytes));
  written_.push_back(ref);
  return ref;
}

Result<pool::ExtentRef> Extender::spill(std::size_t, std::size_t, ByteSpan bytes) {
  QV_TRY(pool::ExtentRef ref, paged::write_extent(db_, log_, tree_id_, bytes));
  written_.push_back(ref);
  return ref;
}

// The length is real, but page 1 is not allocated or written, so this reference must not be
// stored.
Result<pool::ExtentRef> Measuring::spill(std::size_t, std::size_t, ByteSpan bytes) {
  return pool::ExtentRef{1, bytes.size(), std::nullopt, 0};
}

}  // namespace qv::tree
