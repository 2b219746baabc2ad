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
};

namespace stages {

using Instant = std::chrono::steady_clock::time_point;

Nanos saturating_add(Nanos a, Nanos b);

// Zeroes the thread's totals and sets its switch.
void record_put_stages(bool on);
bool recording();
// An instant while recording, else none (no clock read).
std::optional<Instant> clock();
// Nanoseconds since the instant; 0 for none.
Nanos elapsed(std::optional<Instant> since);
// Adds the record's durations 0 to 16 and both counts into the totals; the
// whole-write time also into total 17 when the write made room.
void record(const StageRecord& r);
void add_locate(Nanos delta_search, Nanos sorted_search);
StageRecord taken();

}  // namespace stages
}  // namespace qv::tree
