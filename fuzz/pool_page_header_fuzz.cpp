// Every common-header accessor on arbitrary bytes fails cleanly or agrees with
// the raw bytes; a page checksummed by checksum_page always verifies.
#include <cstdint>
#include <cstdlib>

#include "base/bytes.h"
#include "pool/page.h"

using namespace qv;
using namespace qv::pool;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  ByteVec page(data, data + size);
  auto kind = page::kind_of(page);
  if (kind && page_kind::code(*kind) != page[12]) std::abort();
  if (page::lsn_of(page).has_value() != (size >= 8)) std::abort();
  if (page::level_of(page).has_value() != (size >= 16)) std::abort();
  if (page::tree_of(page).has_value() != (size >= 24)) std::abort();
  if (page::right_of(page).has_value() != (size >= 32)) std::abort();
  (void)page::flags_of(page);

  // Offsets taken from the input itself, including ones near 2^64.
  if (size >= 8) {
    const std::uint64_t offset = bytes::load_le(data, 8);
    for (std::uint64_t o : {offset, offset % (size + 8), UINT64_MAX - (offset & 7)}) {
      auto v = page::read_u64(page, o);
      if (v.has_value() != (o <= size && size - o >= 8)) std::abort();
      if (v && *v != bytes::load_le(data + o, 8)) std::abort();
      (void)page::read_u32(page, o);
      (void)page::read_u16(page, o);
    }
  }

  (void)page::verify_checksum(page, 1);
  if (page::checksum_page(page)) {
    if (!page::verify_checksum(page, 1)) std::abort();
  } else if (size >= 12) {
    std::abort();
  }
  if (page::write_common(page, PageKind::Leaf, 1, 2)) {
    if (page::kind_of(page).value() != PageKind::Leaf || page::right_of(page).value() != 0) std::abort();
  }
  return 0;
}
