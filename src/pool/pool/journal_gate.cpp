// The journal gate: a page's before-image reaches the rollback journal before
// the pool overwrites the page in the data file.

#include <algorithm>

#include "pool/journal.h"
#include "pool/pool.h"

namespace qv::pool {

void Pool::set_journal(std::unique_ptr<Journal> journal) { journal_ = std::move(journal); }

// Returns true only when this call put a new image in the journal. write_back and flush rely on
// that to know they must seal before overwriting the page.
Result<bool> Pool::save_before_image(std::uint64_t page) {
  if (!journal_ || page >= page_count_) return false;
  if (!journal_mode::keeps_images(journal_->mode()) || journal_->holds(page)) return false;
  std::uint64_t offset = pool_detail::sat_mul(page, page_size_);
  auto size = file_->file_size();
  if (!size) return fail(size.error().into_db_error());
  // A page the file does not yet hold in full has no earlier content to keep: with 4096-byte
  // pages, page 3 needs a file of at least 16384 bytes.
  if (*size < pool_detail::sat_add(offset, page_size_)) return false;
  QV_TRY_VOID(hold_for_writing());
  ByteVec before(page_size_, 0);
  if (auto r = file_->read_exact_at(offset, before); !r) return fail(r.error().into_db_error());
  // An all-zero page counts as never written, so no image is saved and the caller sees false.
  if (std::all_of(before.begin(), before.end(), [](std::uint8_t b) { return b == 0; })) return false;
  QV_TRY_VOID(journal_->save(page, before));
  return true;
}

Result<void> Pool::seal_journal() {
  if (!journal_) return {};
  return journal_->seal();
}

Result<void> Pool::finish_journal() {
  if (journal_) QV_TRY_VOID(journal_->finish());
  // Cleared only after finish succeeds, so after a failure checkpoint still knows that uncommitted
  // pages reached the file.
  uncommitted_written_ = false;
  return {};
}

bool Pool::journal_holds(std::uint64_t page) const { return journal_ && journal_->holds(page); }

bool Pool::journal_is_hot() const {
  return journal_ && journal_mode::on_file(journal_->mode()) && !journal_->saved().empty();
}

bool Pool::journal_on_file() const { return journal_ && journal_mode::on_file(journal_->mode()); }

}  // namespace qv::pool
