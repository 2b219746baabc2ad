// Recovery over a damaged log: the input is the body of segment 1 (and, when
// its first byte is odd, of segment 2 from a split point the second byte
// names). Recovery ends in a clean state or with CORRUPT, never a crash; after
// cutting the log, recovering again finds the same end and the same pages.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "vfs/memory.h"
#include "wal/recover.h"
#include "wal/segment.h"
#include <map>
#include <variant>

namespace {

const qv::DbPath kDb = qv::DbPath::from("/f/db");
constexpr std::array<std::uint8_t, 16> kId = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

// Installs page images stamped with their lsn; refuses row records.
class Pages final : public qv::wal::Redo {
 public:
  qv::Result<std::optional<std::uint64_t>> page_lsn(std::uint64_t page) override {
    auto it = pages.find(page);
    if (it == pages.end()) return std::nullopt;
    return it->second;
  }
  qv::Result<void> redo(const qv::wal::Record& r, const std::vector<bool>& needs) override {
    if (const auto* image = std::get_if<qv::wal::PageImage>(&r.body)) {
      if (needs.empty() || !needs[0]) std::abort();
      pages[image->page] = r.lsn;
      return {};
    }
    if (r.pages().count != 0) return qv::fail(qv::DbError::detailed(qv::code::kMisuse, "row record"));
    return {};
  }
  std::map<std::uint64_t, std::uint64_t> pages;  // page -> stamp
};

void put_segment(qv::Vfs& vfs, std::uint64_t seq, std::uint64_t first_lsn, qv::ByteSpan body) {
  auto file = vfs.open(qv::wal::writer::segment_path(kDb, std::nullopt, seq),
                       qv::OpenOptions{.kind = qv::FileKind::Wal, .create = true});
  if (!file) std::abort();
  qv::ByteVec bytes(64);
  if (!qv::wal::SegmentHeader{kId, seq, first_lsn}.encode(bytes)) std::abort();
  bytes.insert(bytes.end(), body.begin(), body.end());
  if (!(*file)->write_all_at(0, bytes)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2 || size > (1u << 16)) return 0;
  auto vfs = qv::MemoryVfs::create();
  qv::ByteSpan body(data + 2, size - 2);
  if (data[0] & 1) {
    const std::size_t split = std::min<std::size_t>(body.size(), std::size_t{data[1]} * 8);
    put_segment(*vfs, 1, 8, body.first(split));
    put_segment(*vfs, 2, 8 + split, body.subspan(split));
  } else {
    put_segment(*vfs, 1, 8, body);
  }
  qv::wal::RecoveryStart start;
  start.identity = kId;
  start.start_lsn = 8;
  start.start_sequence = 1;
  Pages target;
  auto out = qv::wal::recover::recover(*vfs, kDb, start, target);
  if (!out) {
    if (out.error().extended_code != qv::code::kCorrupt && out.error().extended_code != qv::code::kMisuse) std::abort();
    return 0;
  }
  if (!qv::wal::recover::truncate_after(*vfs, kDb, *out)) std::abort();
  Pages again;
  auto second = qv::wal::recover::recover(*vfs, kDb, start, again);
  if (!second || second->stop || second->end_lsn != out->end_lsn || again.pages != target.pages) std::abort();
  return 0;
}
