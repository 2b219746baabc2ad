#pragma once
// The storage shapes the crash tests cycle through (page size, pool frames,
// log segment size, how often to checkpoint) and the store options each
// gives, plus the one way those tests read a round's size from the
// environment.

#include <cstdint>
#include <cstdlib>

#include "txn/versioned_store.h"

namespace qv::txn::testing {

struct CrashConfig {
  const char* name;
  std::uint32_t page_size;
  std::uint64_t frames;
  std::uint64_t segment_limit;
  std::uint64_t checkpoint_every;
  std::uint64_t inside_every = 0;  // every so many transactions checkpoint halfway through; 0: none
};

inline StoreOptions options_of(const CrashConfig& c) {
  StoreOptions o;
  o.page_size = c.page_size;
  o.frames = c.frames;
  o.segment_limit = c.segment_limit;
  o.synchronous = wal::Synchronous::Full;
  return o;
}

// The number in the environment variable `name`, or `fallback` when it is unset or empty.
inline std::uint64_t env_number(const char* name, std::uint64_t fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::strtoull(v, nullptr, 10) : fallback;
}

}  // namespace qv::txn::testing
