#include "base/key_hash.h"

#include <random>

namespace qv::hash {

SipKeys table_keys() {
  // The seed comes from the system once per thread; each table's keys are
  // SipHash-2-4 of a counter under it, so keys never repeat on a thread and
  // seeing some tables' keys tells nothing of another's.
  struct Source {
    SipKeys seed;
    std::uint64_t next = 0;
  };
  thread_local Source source = [] {
    std::random_device device;
    const auto word = [&device] { return (static_cast<std::uint64_t>(device()) << 32) | device(); };
    const std::uint64_t k0 = word();
    return Source{{k0, word()}};
  }();
  const std::uint64_t n = source.next++;
  SipHasher24 first(source.seed);
  first.write_u64(2 * n);
  SipHasher24 second(source.seed);
  second.write_u64(2 * n + 1);
  return {first.finish(), second.finish()};
}

}  // namespace qv::hash
