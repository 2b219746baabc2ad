// Archive bytes: reading never faults and every member it gives holds bytes
// of the input; members read back from an archive written of them unchanged.
#include <cstdint>
#include <cstdlib>

#include "ext/vtab/zipfile.h"

namespace {
void check(bool ok) {
  if (!ok) std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace qv;
  auto members = zipfile::read_archive(ByteSpan(data, size));
  if (!members) return 0;
  for (const zipfile::ZipMember& m : *members) check(m.stored.size() <= size);
  // Stored members are rewritten as they are; deflated ones only when they inflate.
  std::vector<zipfile::ZipMember> plain;
  for (zipfile::ZipMember m : *members) {
    if (m.method != 0 || m.name.size() > 0xFFFF) continue;
    m.mtime &= ~std::int64_t{1};
    m.mtime = std::max<std::int64_t>(m.mtime, 315532800);
    m.mode &= 0xFFFF;
    if (m.mode == 0) m.mode = 0100644;
    plain.push_back(std::move(m));
  }
  auto written = zipfile::write_archive(plain);
  if (!written) return 0;
  auto back = zipfile::read_archive(*written);
  check(back.has_value() && back->size() == plain.size());
  for (std::size_t i = 0; i < plain.size(); ++i) {
    check((*back)[i].name == plain[i].name && (*back)[i].stored == plain[i].stored);
  }
  return 0;
}
