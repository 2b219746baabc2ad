// Free-map chain load over arbitrary chain pages: every input ends in a map or
// a CORRUPT error, never a hang or a fault. Input: byte 0 the head page, byte 1
// the file's page count, then the first 64 bytes of pages 2, 3, ... (the rest
// of each page zero); every page gets a valid checksum so that the chain's
// structure, not its checksums, is what is explored.

#include <cstddef>
#include <cstdint>

#include "pool/freemap.h"
#include "pool/page.h"
#include "pool/pool.h"
#include "vfs/memory.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace qv;
  using namespace qv::pool;
  if (size < 2) return 0;
  constexpr std::uint64_t kPage = 8192;
  constexpr std::size_t kHead = 64;
  std::uint64_t head = data[0] % 10;
  std::uint64_t page_count = data[1] % 12;
  auto vfs = MemoryVfs::create();
  OpenOptions o;
  o.create = true;
  auto file = vfs->open(DbPath::from("f"), o);
  if (!file) return 0;
  std::size_t pages = (size - 2 + kHead - 1) / kHead;
  for (std::size_t i = 0; i < pages && i < 8; ++i) {
    ByteVec image(kPage, 0);
    std::size_t n = std::min(kHead, size - 2 - i * kHead);
    std::copy_n(data + 2 + i * kHead, n, image.begin());
    (void)page::checksum_page(image);
    (void)(*file)->write_all_at((2 + i) * kPage, image);
  }
  auto pool = Pool::make(std::move(*file), kPage, 3, page_count);
  if (!pool) return 0;
  auto map = free_map::load(**pool, head);
  if (!map) {
    if (map.error().code() != PrimaryCode::Corrupt && map.error().code() != PrimaryCode::IoErr) __builtin_trap();
    return 0;
  }
  FreeMap m = std::move(*map);
  std::uint64_t end = std::max<std::uint64_t>(page_count, m.capacity());
  (void)m.allocate_run(3);
  (void)m.free(5);
  (void)m.ensure(end + 1, end);
  (void)m.allocate_run(2);
  if (m.free_count() > m.capacity()) __builtin_trap();
  return 0;
}
