#pragma once
// The addresses of the live handles of the C interface with each one's kind:
// an open-addressing table under a spin lock, since every call of the
// interface looks a handle up and holds the lock for a few instructions.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace qv::capi {

class HandleRegistry;
// The one registry of the process.
HandleRegistry& handle_registry();

class HandleRegistry {
 public:
  // The kind recorded for an address; 0 is no kind (a retired handle).
  using Kind = std::uint32_t;

  // Records the address with that kind, over any kind recorded before.
  void put(std::uintptr_t address, Kind kind);
  // Forgets the address.
  void erase(std::uintptr_t address);
  // Gives a recorded address another kind; nothing for an unknown address.
  void retag(std::uintptr_t address, Kind kind);
  // Whether the address is recorded with that kind.
  bool holds(std::uintptr_t address, Kind kind) const {
    Lock lock(*this);
    const Slot* held = find(address);
    return held && held->kind == kind;
  }
  std::size_t size() const;

 private:
  // Addresses 0 and 1 are never those of a handle: they mark a slot never
  // used and one whose address was erased.
  static constexpr std::uintptr_t kNever = 0;
  static constexpr std::uintptr_t kErased = 1;
  struct Slot {
    std::uintptr_t address = kNever;
    Kind kind = 0;
  };

  class Lock {
   public:
    explicit Lock(const HandleRegistry& registry) : registry_(registry) {
      if (registry_.locked_.exchange(true, std::memory_order_acquire)) wait();
    }
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;
    ~Lock() { registry_.locked_.store(false, std::memory_order_release); }

   private:
    // Until the thread that holds the lock, for a few instructions, lets go.
    void wait();
    const HandleRegistry& registry_;
  };

  // Handles are heap blocks 16 bytes apart or more: the bits above those
  // are mixed down into the slot number.
  static std::size_t slot_of(std::uintptr_t address, std::size_t mask) {
    return static_cast<std::size_t>(((address >> 4) * 0x9E3779B97F4A7C15ull) >> 32) & mask;
  }
  // The slot holding the address, or null.
  const Slot* find(std::uintptr_t address) const {
    if (slots_.empty() || address == kNever || address == kErased) return nullptr;
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t i = slot_of(address, mask);; i = (i + 1) & mask) {
      const Slot& slot = slots_[i];
      if (slot.address == address) return &slot;
      if (slot.address == kNever) return nullptr;
    }
  }
  Slot* find(std::uintptr_t address) {
    return const_cast<Slot*>(static_cast<const HandleRegistry*>(this)->find(address));
  }
  // A table twice the live addresses at least, without erased slots.
  void rebuild(std::size_t capacity);

  std::vector<Slot> slots_;
  std::size_t live_ = 0;
  std::size_t taken_ = 0;  // live and erased slots
  mutable std::atomic<bool> locked_{false};
};

}  // namespace qv::capi
