#pragma once
// The data keys of one database, oldest first. A unit's trailer names the key
// that sealed it by its place in the chain (its epoch), and new units are
// sealed under the newest. A key change adds a fresh key to the chain, so
// that a header wrapped under the old key, kept somewhere, unwraps none of
// the keys written after the change.

#include <cstddef>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "base/crypt/kdf.h"

namespace qv::crypt {

using DataKeys = std::vector<SecretKey>;

// At most this many keys: a header slot holds the older ones after its own
// fields.
inline constexpr std::size_t kMaxDataKeys = 119;

class KeyChain {
 public:
  explicit KeyChain(DataKeys keys) : keys_(std::make_shared<const DataKeys>(std::move(keys))) {}

  // The keys as they are now; a later addition leaves this list alone.
  std::shared_ptr<const DataKeys> keys() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return keys_;
  }
  void add(const SecretKey& key) {
    std::lock_guard<std::mutex> guard(mutex_);
    auto next = std::make_shared<DataKeys>(*keys_);
    next->push_back(key);
    keys_ = std::move(next);
  }

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<const DataKeys> keys_;
};

}  // namespace qv::crypt
