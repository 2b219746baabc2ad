/*
 * Keeps a linearly probed hash table of addresses and kinds, each public operation running under
 * one spin lock. Insertion looks for the address first and grows or cleans the table before taking
 * a slot, so a probe always meets a never-used slot and ends. Erasing leaves a marker, which keeps
 * later entries of the same probe run reachable until a rebuild drops the markers.
 */
#include "driver-capi/handle_registry.h"

#include <thread>

namespace qv::capi {
namespace {

// A power of two, kept so by doubling, because slot numbers are masked with capacity - 1.
constexpr std::size_t kFirstCapacity = 64;

}  // namespace

HandleRegistry& handle_registry() {
  static HandleRegistry* const instance = new HandleRegistry();  // never destroyed
  return *instance;
}

void HandleRegistry::Lock::wait() {
  do {
    for (int spins = 0; registry_.locked_.load(std::memory_order_relaxed); ++spins)
      if (spins >= 64) std::this_thread::yield();
  } while (registry_.locked_.exchange(true, std::memory_order_acquire));
}

void HandleRegistry::rebuild(std::size_t capacity) {
  std::vector<Slot> old(capacity);
  old.swap(slots_);
  const std::size_t mask = capacity - 1;
  for (const Slot& slot : old) {
    if (slot.address == kNever || slot.address == kErased) continue;
    std::size_t i = slot_of(slot.address, mask);
    while (slots_[i].address != kNever) i = (i + 1) & mask;
    slots_[i] = slot;
  }
  taken_ = live_;
}

void HandleRegistry::put(std::uintptr_t address, Kind kind) {
  if (address == kNever || address == kErased) return;
  Lock lock(*this);
  if (Slot* held = find(address)) {
    held->kind = kind;
    return;
  }
  // Live and erased slots fill at most half the table.
  if (2 * (taken_ + 1) > slots_.size()) {
    // With 64 slots and 32 taken, a put rebuilds: 10 live addresses keep the capacity at 64 and
    // only shed the markers, while 16 give 4 * 17 > 64 and double it to 128.
    std::size_t capacity = slots_.empty() ? kFirstCapacity : slots_.size();
    while (4 * (live_ + 1) > capacity) capacity *= 2;
    rebuild(capacity);
  }
  const std::size_t mask = slots_.size() - 1;
  std::size_t i = slot_of(address, mask);
  while (slots_[i].address != kNever && slots_[i].address != kErased) i = (i + 1) & mask;
  // A reused erased slot is already counted in taken_.
  if (slots_[i].address == kNever) ++taken_;
  slots_[i] = Slot{address, kind};
  ++live_;
}

void HandleRegistry::erase(std::uintptr_t address) {
  Lock lock(*this);
  if (Slot* held = find(address)) {
    *held = Slot{kErased, 0};
    --live_;
  }
}

void HandleRegistry::retag(std::uintptr_t address, Kind kind) {
  Lock lock(*this);
  if (Slot* held = find(address)) held->kind = kind;
}

std::size_t HandleRegistry::size() const {
  Lock lock(*this);
  return live_;
}

}  // namespace qv::capi
