#pragma once
// Per-thread timing of the single-row write path's stages. Off unless a
// thread switches it on; while off, a stage start is one flag test and reads
// no clock.

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>

namespace qv::tree {

__extension__ using Nanos = unsigned __int128;

inline constexpr std::size_t kStageCount = 18;

namespace stage {
inline constexpr std::size_t kWrite = 0;
inline constexpr std::size_t kPayload = 1;
inline constexpr std::size_t kFindLeaf = 2;
inline constexpr std::size_t kFetchLeaf = 4;
inline constexpr std::size_t kDeltaSearch = 5;
inline constexpr std::size_t kSortedSearch = 6;
inline constexpr std::size_t kMakeRoom = 16;
// In the totals: the whole-write time of the writes that had to make room.
inline constexpr std::size_t kMadeRoomWrites = 17;
}  // namespace stage

// One write's stage times, and with the same layout a thread's totals.
struct StageRecord {
  std::array<Nanos, kStageCount> durations{};
  std::uint64_t writes = 0;
  std::uint64_t made_room = 0;
  // Whether this write's stages are timed: the thread's switch, read once.
  bool timed = false;
};

namespace stages {

using Instant = std::chrono::steady_clock::time_point;

// The thread's switch, read inline on every stage start of the write path.
inline thread_local bool t_recording = false;

Nanos saturating_add(Nanos a, Nanos b);

// Zeroes the thread's totals and sets its switch.
void record_put_stages(bool on);
inline bool recording() { return t_recording; }
// An instant while recording, else none (no clock read).
inline std::optional<Instant> clock() {
  if (!t_recording) [[likely]]
    return std::nullopt;
  return std::chrono::steady_clock::now();
}
// The same for a write that read the switch once into its record.
inline std::optional<Instant> clock_when(bool timed) {
  if (!timed) [[likely]]
    return std::nullopt;
  return std::chrono::steady_clock::now();
}
// Nanoseconds since the instant; 0 for none.
inline Nanos elapsed(std::optional<Instant> since) {
  if (!since) [[likely]]
    return 0;
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - *since).count();
  return ns > 0 ? static_cast<Nanos>(ns) : 0;
}
// Adds the record's durations 0 to 16 and both counts into the totals; the
// whole-write time also into total 17 when the write made room.
void record(const StageRecord& r);
void add_locate(Nanos delta_search, Nanos sorted_search);
StageRecord taken();

}  // namespace stages
}  // namespace qv::tree
