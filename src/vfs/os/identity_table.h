#pragma once
// A process-wide table of per-file entries keyed by FileIdentity, for the
// lock and shared-memory tables of the "unix" file system. An entry is made on
// first use and dropped once the last reference outside the table is given up
// while the entry is idle (holds no lock, no descriptor kept open), so a
// process that opens many files over its life does not keep them all.

#include <cstddef>
#include <map>
#include <memory>
#include <mutex>

#include "vfs/contract.h"

namespace qv {

template <class Entry>
class IdentityTable {
 public:
  // The file's entry; a fresh one (default-constructed, carrying the identity)
  // when there is none, or when `keep` refuses the one there (which then
  // lives on only for the references already given out).
  template <class Keep>
  std::shared_ptr<Entry> get(const FileIdentity& identity, Keep keep) {
    std::lock_guard<std::mutex> guard(mutex_);
    auto& slot = entries_[identity];
    if (!slot || !keep(*slot)) {
      slot = std::make_shared<Entry>();
      slot->identity = identity;
    }
    return slot;
  }
  std::shared_ptr<Entry> get(const FileIdentity& identity) {
    return get(identity, [](const Entry&) { return true; });
  }

  // Gives up `entry` (null on return). When no reference outside the table is
  // left and `idle` holds for the entry, the entry is dropped. References are
  // only handed out under the table's mutex, so none can appear meanwhile;
  // the entry is then reachable by nobody else and is read without its own mutex.
  template <class Idle>
  void release(std::shared_ptr<Entry>& entry, Idle idle) {
    if (!entry) return;
    const FileIdentity identity = entry->identity;
    const Entry* given_up = entry.get();
    entry.reset();
    std::lock_guard<std::mutex> guard(mutex_);
    const auto it = entries_.find(identity);
    if (it == entries_.end() || it->second.get() != given_up || it->second.use_count() != 1) return;
    if (idle(*it->second)) entries_.erase(it);
  }

  std::size_t size() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return entries_.size();
  }

 private:
  mutable std::mutex mutex_;
  std::map<FileIdentity, std::shared_ptr<Entry>> entries_;
};

}  // namespace qv
