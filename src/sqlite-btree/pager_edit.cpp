// Page edits, page reads past a cache miss, and the records that rollback uses.

#include <string>

#include "sqlite-btree/errors.h"
#include "sqlite-btree/pager.h"

namespace qv::sqlite {

using std::to_string;

// Returns a private copy of the page for the caller to change and hand to finish_edit. The cached
// page keeps its old content until then, so an abandoned edit changes nothing in it.
Result<ByteVec> Pager::begin_edit(std::uint32_t page) {
  if (sticky_error_) return fail(*sticky_error_);
  QV_TRY_VOID(require_writer());
  QV_TRY_VOID(reach_failpoint(FailPoint::PageEdit));
  if (page > page_count_ || page == 0) {
    return fail(misuse("page " + to_string(page) + " is outside a " + to_string(page_count_) + "-page database"));
  }
  // The old content must be recorded before the edit, as rollback has no other source for it.
  QV_TRY_VOID(record_image(page));
  QV_TRY(PagePin pin, get_page(page));
  QV_TRY(PageBuffer copy, copy_bytes(pin.bytes()));
  return std::move(copy).release();
}

void Pager::finish_edit(std::uint32_t page, ByteVec image) {
  std::optional<btree::PageLayout> layout;
  if (auto usable = usable_size()) {
    // A page that does not parse is still published, only without a cached layout.
    if (auto parsed = btree::PageLayout::parse_edited(image, page, *usable)) layout = std::move(*parsed);
  }
  cache_->publish_with(page, cache_tag_, std::move(image), FrameState::Dirty, std::move(layout));
  changed_pages_.insert(page);
  if (state_ == PagerState::WriterLocked) state_ = PagerState::WriterCacheMod;
}

Result<PagePin> Pager::read_page(std::uint32_t page) {
  const std::uint32_t size = header_.page_size;
  QV_TRY(ByteVec image, buffer::try_zeroed(size));
  const std::uint64_t offset = page::page_offset(size, PageId::unchecked(page));
  const std::uint64_t end = offset + size;
  if (end > file_size_) {
    // A writer may have added pages that are not in the file yet, so it gets a zeroed one. For a
    // reader, page 3 of 4096 bytes ending at byte 12288 in an 8192-byte file is corruption.
    if (is_writer(state_)) return cache_->insert(page, cache_tag_, std::move(image));
    return fail(corrupt("page " + to_string(page) + " ends at byte " + to_string(end) + " in a " +
                        to_string(file_size_) + "-byte file"));
  }
  QV_TRY_VOID(file_->read_exact_at(offset, image));
  bump(stats_.pages_read);
  bump(stats_.bytes_read, size);
  return cache_->insert(page, cache_tag_, std::move(image));
}

Result<void> Pager::journal_page(std::uint32_t page) {
  if (!journal_) return {};
  const std::uint32_t original = savepoints_.empty() ? page_count_ : savepoints_.front().page_count;
  // Only pages that existed when the transaction began are journalled, and each once, so a later
  // edit cannot replace the original content.
  if (page > original || journalled_pages_.contains(page)) return {};
  QV_TRY(PagePin pin, get_page(page));
  QV_TRY(PageBuffer copy, copy_bytes(pin.bytes()));
  QV_TRY_VOID(journal_->record(page, copy.bytes()));
  journalled_pages_.insert(page);
  return {};
}

Result<void> Pager::record_image(std::uint32_t page) {
  QV_TRY_VOID(journal_page(page));
  if (savepoints_.empty()) return fail(misuse("a page was edited with no transaction open"));
  PagerSavepoint& top = savepoints_.back();
  // The first image under an entry is the one to return to, so later edits add nothing.
  if (top.images.contains(page)) return {};
  if (page > top.page_count) {
    // The page is newer than this entry, and the empty image tells restore_savepoint to discard
    // it.
    top.images.emplace(page, std::nullopt);
    return {};
  }
  QV_TRY(PagePin pin, get_page(page));
  QV_TRY(PageBuffer copy, copy_bytes(pin.bytes()));
  top.images.emplace(page, std::move(copy).release());
  return {};
}

Result<void> Pager::record_freed(std::uint32_t page) {
  if (!freed_pages_.insert(page).second) {
    return fail(corrupt("page " + to_string(page) + " was freed twice in one transaction"));
  }
  return {};
}

void Pager::arm_failpoint(std::optional<FailPoint> point, std::uint64_t target) {
  fail_point_ = point;
  fail_target_ = target;
  fail_hits_ = 0;
}

Result<void> Pager::reach_failpoint(FailPoint point) {
  // A target of 0 turns injection off, and an unset point matches every point. With a target of 3,
  // the third matching call fails and the ones before and after it pass.
  if (fail_target_ == 0 || (fail_point_ && *fail_point_ != point)) return {};
  bump(fail_hits_);
  if (fail_hits_ == fail_target_) {
    return fail(DbError::with_text(code::kIoErr,
                                   "an injected storage failure at " + std::string(fail_point_name(point))));
  }
  return {};
}

}  // namespace qv::sqlite
