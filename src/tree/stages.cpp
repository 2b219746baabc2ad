/*
 * Keeps one running StageRecord per thread: record and add_locate add into it only while that
 * thread's flag is on, and taken copies it out without clearing it. Switching on or off zeroes the
 * totals, so they must be taken before the switch is set again.
 */
#include "tree/stages.h"

#include <limits>

namespace qv::tree::stages {
namespace {

thread_local StageRecord t_totals;

std::uint64_t add_u64(std::uint64_t a, std::uint64_t b) {
  const std::uint64_t s = a + b;
  // An unsigned sum that wraps is smaller than either addend: the maximum plus 2 gives 1, which is
  // below 2.
  return s < a ? std::numeric_limits<std::uint64_t>::max() : s;
}

}  // namespace

Nanos saturating_add(Nanos a, Nanos b) {
  const Nanos s = a + b;
  return s < a ? ~Nanos{0} : s;
}

void record_put_stages(bool on) {
  t_totals = StageRecord{};
  t_recording = on;
}

void record(const StageRecord& r) {
  if (!t_recording) return;
  for (std::size_t i = 0; i < stage::kMadeRoomWrites; ++i)
    t_totals.durations[i] = saturating_add(t_totals.durations[i], r.durations[i]);
  // The loop stops short of the last slot, which is filled here from kWrite: a 500 ns write that
  // made room adds 500 to both slots.
  if (r.made_room != 0)
    t_totals.durations[stage::kMadeRoomWrites] =
        saturating_add(t_totals.durations[stage::kMadeRoomWrites], r.durations[stage::kWrite]);
  t_totals.writes = add_u64(t_totals.writes, r.writes);
  t_totals.made_room = add_u64(t_totals.made_room, r.made_room);
}

void add_locate(Nanos delta_search, Nanos sorted_search) {
  if (!t_recording) return;
  t_totals.durations[stage::kDeltaSearch] = saturating_add(t_totals.durations[stage::kDeltaSearch], delta_search);
  t_totals.durations[stage::kSortedSearch] = saturating_add(t_totals.durations[stage::kSortedSearch], sorted_search);
}

StageRecord taken() { return t_totals; }

}  // namespace qv::tree::stages
