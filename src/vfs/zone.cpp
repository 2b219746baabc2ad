/*
 * Converts through the C library's reentrant call and returns the offset it fills in.
 */
#include "vfs/zone.h"

#include <time.h>

namespace qv::zone {

std::optional<std::int64_t> local_offset_seconds(std::int64_t unix_seconds) {
  time_t t = static_cast<time_t>(unix_seconds);
  // A narrower `time_t` would change the value.
  if (static_cast<std::int64_t>(t) != unix_seconds) return std::nullopt;
  struct tm out;
  if (::localtime_r(&t, &out) == nullptr) return std::nullopt;
  return static_cast<std::int64_t>(out.tm_gmtoff);
}

}  // namespace qv::zone
