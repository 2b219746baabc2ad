// Hot-journal recovery over an arbitrary journal beside a small database:
// it plays back, refuses with CORRUPT or deletes the journal, never crashes,
// and never writes outside the pages the journal's header allows.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "sqlite-journal/rollback_journal.h"
#include "vfs/memory.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace qv;
  // Page numbers go up to the journal's starting page count; a file in
  // memory of that many pages is what the input may ask for.
  if (const auto header = sqlite::decode_journal(ByteSpan(data, size));
      header && std::uint64_t{header->start_page_count} * header->page_size > (64u << 20)) {
    return 0;
  }
  auto vfs = MemoryVfs::create();
  const DbPath db = DbPath::from("/j.db");
  auto file = vfs->open(db, OpenOptions{FileKind::MainDb, true});
  if (!file) return 0;
  const ByteVec pages(8 * 512, 0xEE);
  if (!(*file)->write_all_at(0, pages)) return 0;
  auto journal = vfs->open(db.journal(), OpenOptions{FileKind::MainJournal, true});
  if (!journal || !(*journal)->write_all_at(0, ByteSpan(data, size))) return 0;
  journal->reset();
  auto played = sqlite::recover_hot_journal(*vfs, db, **file, sqlite::transaction::Synchronous::Normal);
  if (played && *played) {
    const auto header = sqlite::decode_journal(ByteSpan(data, size));
    if (!header) std::abort();
    const std::uint64_t limit = std::max<std::uint64_t>(std::uint64_t{header->start_page_count} * header->page_size,
                                                        pages.size());
    if (*(*file)->file_size() > limit) std::abort();
  }
  return 0;
}
