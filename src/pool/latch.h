#pragma once
// VersionLatch: a frame's version word for optimistic readers, with
// non-blocking shared and exclusive holds.

#include <atomic>
#include <cstdint>
#include <optional>

namespace qv::pool {

enum class LatchMode : std::uint8_t { Free = 0, Shared = 1, Exclusive = 2 };

struct LatchState {
  LatchMode mode = LatchMode::Free;
  std::uint32_t shared = 0;  // holders, when mode is Shared
  friend bool operator==(const LatchState&, const LatchState&) = default;
};

class VersionLatch {
 public:
  static constexpr std::uint64_t kExclusiveBit = std::uint64_t{1} << 63;

  VersionLatch() = default;
  VersionLatch(const VersionLatch&) = delete;
  VersionLatch& operator=(const VersionLatch&) = delete;

  // The whole version word, or nothing while a writer holds the latch.
  std::optional<std::uint64_t> optimistic() const {
    std::uint64_t v = word_.load();
    if (v & kExclusiveBit) return std::nullopt;
    return v;
  }
  std::uint64_t version() const { return word_.load() & ~kExclusiveBit; }
  // True only when nothing was rewritten since `seen` was taken.
  bool validate(std::uint64_t seen) const {
    std::uint64_t v = word_.load();
    return v == seen && (v & kExclusiveBit) == 0;
  }

  bool try_shared();
  void release_shared();
  bool try_exclusive();
  // Advances the version by one and clears the exclusive bit.
  void release_exclusive();
  LatchState state() const;

 private:
  std::atomic<std::uint64_t> word_{0};
  std::atomic<std::uint32_t> shared_{0};
};

}  // namespace qv::pool
