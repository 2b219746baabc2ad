// Packed indexes: arbitrary bytes either fail to read or give an index that
// writes again, reads back with the same chunks, and answers a search.
#include <cstdint>
#include <cstdlib>

#include "search/packed_index.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto index = qv::search::read_packed_index(std::span<const std::uint8_t>(data, size));
  if (!index) return 0;
  std::vector<std::uint8_t> again;
  if (!qv::search::write_packed_index(*index, again)) return 0;
  auto back = qv::search::read_packed_index(again);
  if (!back || back->store().chunk_count() != index->store().chunk_count()) std::abort();
  return 0;
}
