// An arbitrary "-wal" file: rebuilding the index from it, reading every page
// of the snapshot and checkpointing end in a value or an error, never a crash;
// the snapshot never reaches past the frames the file holds.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "sqlite-journal/wal.h"
#include "vfs/memory.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace qv;
  auto vfs = MemoryVfs::create();
  const DbPath db = DbPath::from("/w.db");
  auto file = vfs->open(db, OpenOptions{FileKind::MainDb, true});
  if (!file) return 0;
  auto log = vfs->open(db.wal(), OpenOptions{FileKind::Wal, true});
  if (!log || !(*log)->write_all_at(0, ByteSpan(data, size))) return 0;
  log->reset();
  auto wal = sqlite::transaction::Wal::open(vfs, db, **file, 512, sqlite::WalOptions{});
  if (!wal) return 0;
  auto snapshot = (*wal)->begin_read();
  if (!snapshot) return 0;
  if (snapshot->max_frame != 0) {
    const auto header = sqlite::WalHeader::decode(ByteSpan(data, size));
    if (!header) std::abort();
    const std::uint64_t end = std::uint64_t{snapshot->max_frame} * (header->page_size + 24) + 32;
    if (end > size) std::abort();
    ByteVec image(header->page_size);
    for (std::uint32_t page = 1; page <= std::min<std::uint32_t>(snapshot->database_size, 64); ++page) {
      auto frame = (*wal)->frame_for(page);
      if (frame && *frame) (void)(*wal)->read_frame(**frame, image);
    }
  }
  (void)(*wal)->end_read();
  (void)(*wal)->checkpoint(sqlite::CheckpointMode::Truncate, **file, std::nullopt);
  return 0;
}
