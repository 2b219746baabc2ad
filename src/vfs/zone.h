#pragma once
// The local time zone's offset from UTC.

#include <cstdint>
#include <optional>

namespace qv::zone {

// Seconds east of UTC at the given instant; none when the conversion fails.
std::optional<std::int64_t> local_offset_seconds(std::int64_t unix_seconds);

}  // namespace qv::zone
