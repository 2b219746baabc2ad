// Extent reads on arbitrary bytes fail cleanly; references round-trip; a run
// built from the input reads back; shared-page operations on an arbitrary page
// never write outside it and slots read back what was placed.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "pool/extent.h"
#include "pool/page.h"

using namespace qv;
using namespace qv::pool;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const ByteSpan input(data, size);
  if (auto ref = ExtentRef::decode(input)) {
    auto again = ExtentRef::decode(ref->encode());
    if (!again || !(*again == *ref)) std::abort();
  }
  if (auto p = extent::read_page(input)) {
    if (p->payload.data() < data || p->payload.data() + p->payload.size() > data + size) std::abort();
  }

  // A run of the input on small pages reads back whole.
  const std::uint64_t page_size = 49 + (size ? data[0] % 64 : 0);
  if (auto run = extent::encode_run(input, 7, page_size, 3)) {
    ByteVec gathered;
    for (std::size_t k = 0; k < run->size(); ++k) {
      auto p = extent::read_page((*run)[k].image);
      if (!p || p->next != (k + 1 < run->size() ? 8 + k : 0)) std::abort();
      gathered.insert(gathered.end(), p->payload.begin(), p->payload.end());
    }
    if (gathered != ByteVec(input.begin(), input.end())) std::abort();
  } else {
    std::abort();
  }

  // Shared-page operations on the input as a page, with a guard zone after it.
  ByteVec page(input.begin(), input.end());
  page.resize(size + 16, 0xA5);
  MutByteSpan view(page.data(), size);
  (void)extent::shared::live(view);
  (void)extent::shared::is_shared(view);
  const std::uint64_t slot = size >= 2 ? data[1] : 0;
  (void)extent::shared::read(view, slot);
  const ByteSpan value = input.first(std::min<std::size_t>(size, 40));
  if (auto placed = extent::shared::place(view, value)) {
    if (extent::shared::is_shared(view)) {
      auto back = extent::shared::read(view, *placed);
      if (!back || back->size() != value.size() || (value.size() && std::memcmp(back->data(), value.data(), value.size())))
        std::abort();
    }
  }
  (void)extent::shared::clear(view, slot);
  for (std::size_t i = size; i < page.size(); ++i) {
    if (page[i] != 0xA5) std::abort();
  }
  return 0;
}
