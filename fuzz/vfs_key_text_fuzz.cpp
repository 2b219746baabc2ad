// Parses arbitrary key text; a raw key must come from exactly x'<64 hex>' text.

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "vfs/crypt/key.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace qv;
  EncryptionKey k = EncryptionKey::parse(ByteSpan(data, size));
  if (k.kind() == EncryptionKey::Kind::Raw) {
    if (k.secret().size() != 32 || size < 67) std::abort();
  } else if (k.secret().size() != size || k.iterations() != kDefaultPbkdf2Iterations) {
    std::abort();
  }
  EncryptionKey copy = k;
  if (!(copy == k)) std::abort();
  (void)k.debug();
  return 0;
}
