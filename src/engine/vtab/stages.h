#pragma once
// Where the time of writes through modules goes, per thread: whole INSERT
// rows handed to modules and their preparation, whole writes through a module
// and the module's own update step, shadow-store writes before and inside
// the tree write, and the counts of rows and shadow writes. Nothing is timed
// (no clock is read) unless the thread asked for it.

#include <chrono>
#include <cstdint>
#include <limits>

namespace qv::engine::vtab {

using Nanos = unsigned __int128;

struct ModuleStageNanos {
  Nanos insert_rows = 0;         // whole INSERT rows handed to modules, a REPLACE retry included
  Nanos insert_preparation = 0;  // preparing those rows before the write
  Nanos module_writes = 0;       // whole writes through a module, begin and lookup included
  Nanos module_updates = 0;      // inside the module's update step
  Nanos store_before_tree = 0;   // shadow-store writes before the tree write
  Nanos store_tree_writes = 0;   // the tree writes of shadow-store writes
  std::uint64_t rows_handed = 0;    // INSERT rows handed to modules, accepted or not
  std::uint64_t store_writes = 0;   // shadow-store writes
};

// The calling thread's record and whether it records.
ModuleStageNanos& stage_record();
bool& stage_recording();
// A copy of the calling thread's record, and switching its recording on or
// off (the record cleared).
ModuleStageNanos module_stage_nanos();
void record_module_stages(bool on);

// A point in time when the thread records, else none read.
class StageClock {
 public:
  StageClock() : on_(stage_recording()) {
    if (on_) start_ = std::chrono::steady_clock::now();
  }
  bool on() const { return on_; }
  // Nanoseconds since the start (or the last lap); 0 when not recording.
  Nanos lap() {
    if (!on_) return 0;
    const auto now = std::chrono::steady_clock::now();
    const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(now - start_).count();
    start_ = now;
    return elapsed > 0 ? static_cast<Nanos>(elapsed) : 0;
  }

 private:
  bool on_ = false;
  std::chrono::steady_clock::time_point start_;
};

inline void add_saturating(Nanos& field, Nanos amount) {
  const Nanos most = ~Nanos{0};
  field = field > most - amount ? most : field + amount;
}
inline void add_saturating(std::uint64_t& field, std::uint64_t amount) {
  field = field > std::numeric_limits<std::uint64_t>::max() - amount ? std::numeric_limits<std::uint64_t>::max()
                                                                     : field + amount;
}

}  // namespace qv::engine::vtab
