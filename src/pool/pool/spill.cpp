// The spill file: bare, checksummed page images of dirty pages that may not
// reach the data file yet, in page-size slots that are reused.

#include <cstdint>
#include <optional>

#include "pool/pool.h"

namespace qv::pool {

// The returned opener shares ownership of the Vfs, so the Vfs outlives the caller's own pointer.
// Nothing is opened until the opener runs, which spill_page does on the first spill.
SpillOpener spill_in_temporary_files(std::shared_ptr<Vfs> vfs) {
  return [vfs = std::move(vfs)]() -> Result<std::unique_ptr<VfsFile>> {
    VfsResult<DbPath> path = vfs->temp_path("spill");
    if (!path) return fail(path.error().into_db_error());
    OpenOptions options;
    options.kind = FileKind::Transient;
    options.create = true;
    options.delete_on_close = true;
    auto file = vfs->open(*path, options);
    if (!file) return fail(file.error().into_db_error());
    return std::unique_ptr<VfsFile>(std::move(*file));
  };
}

Result<void> Pool::spill_page(std::uint64_t page, ByteSpan image, std::uint64_t dirty_from, std::uint64_t page_lsn) {
  if (!spill_) {
    if (!spill_opener_) return fail(pool_detail::misuse("a page was spilled with no spill file registered"));
    QV_TRY(std::unique_ptr<VfsFile> file, spill_opener_());
    if (!file) return fail(pool_detail::misuse("the spill file did not open"));
    // The spill state is created only once a file is in hand, so after a failed open the next
    // spill tries again.
    spill_.emplace(page_size_);
    spill_->file = std::move(file);
  }
  std::uint64_t offset;
  // A page spilled again overwrites its own slot; otherwise the slot freed last is reused, and
  // only then does the file grow. With 4096-byte pages and end at 8192, a new page takes offset
  // 8192 and end becomes 12288.
  if (std::optional<SpillEntry> held = spill_->map.find(page)) {
    offset = held->offset;
  } else if (!spill_->free_offsets.empty()) {
    offset = spill_->free_offsets.back();
    spill_->free_offsets.pop_back();
  } else {
    offset = spill_->end;
    spill_->end = pool_detail::sat_add(spill_->end, page_size_);
  }
  if (auto r = spill_->file->write_all_at(offset, image); !r) {
    // Keep the slot for the next spill rather than leaking it.
    if (!spill_->map.contains(page)) spill_->free_offsets.push_back(offset);
    return fail(r.error().into_db_error());
  }
  // The map changes only after the write succeeds, so a failed first spill leaves no entry
  // pointing at a bad image.
  spill_->map.put(page, SpillEntry{offset, dirty_from, page_lsn});
  return {};
}

Result<void> Pool::read_spilled(const SpillEntry& entry, MutByteSpan buffer) {
  if (!spill_) return fail(pool_detail::misuse("a spilled page was read with no spill file open"));
  if (auto r = spill_->file->read_exact_at(entry.offset, buffer); !r) return fail(r.error().into_db_error());
  return {};
}

void Pool::forget_spilled(std::uint64_t page) {
  if (!spill_) return;
  // The image stays in the file until its slot is reused. A page with no entry changes nothing, so
  // write_built_page can call this for a page that was never spilled.
  if (std::optional<SpillEntry> entry = spill_->map.erase(page)) spill_->free_offsets.push_back(entry->offset);
}

std::vector<SpilledPage> Pool::spilled_for_fold() const { return spilled_for_fold(0, SIZE_MAX); }

std::vector<SpilledPage> Pool::spilled_for_fold(std::uint64_t from, std::size_t most) const {
  std::vector<SpilledPage> out;
  if (!spill_ || most == 0) return out;
  const std::uint64_t open = uncommitted_lsn();
  // The map walks in page order: the batch is its first `most` foldable pages from `from`.
  spill_->map.each_from(from, [&](std::uint64_t page, const SpillEntry& entry) {
    // Pages stamped at or past the open transaction's lsn are held back: with open at 500, a page
    // at 499 is listed and one at 500 is not. With no open transaction every page qualifies.
    if (open == kNoLsn || entry.page_lsn < open) out.push_back({page, entry});
    return out.size() < most;
  });
  return out;
}

std::uint64_t Pool::spilled_pages() const { return spill_ ? spill_->map.size() : 0; }

std::optional<SpillEntry> Pool::spilled_entry(std::uint64_t page) const {
  if (!spill_) return std::nullopt;
  return spill_->map.find(page);
}

}  // namespace qv::pool
