#pragma once
// The one-byte codes of the date and time functions (date ... timediff),
// evaluated by the scalar library's datetime::call. Header-only, like the
// other function codes.

#include <cstdint>
#include <string_view>

namespace qv::sql {

enum class DateTimeFunction : std::uint8_t {
  Date = 0,
  Time = 1,
  DateTime = 2,
  JulianDay = 3,
  UnixEpoch = 4,
  StrfTime = 5,
  TimeDiff = 6,
};

inline constexpr std::uint8_t kDateTimeFunctionCount = 7;

// The variant name of a code ("Date", "TimeDiff"); empty outside the enumeration.
constexpr std::string_view datetime_function_name(DateTimeFunction function) {
  constexpr std::string_view kNames[kDateTimeFunctionCount] = {
      "Date", "Time", "DateTime", "JulianDay", "UnixEpoch", "StrfTime", "TimeDiff",
  };
  const auto code = static_cast<std::uint8_t>(function);
  return code < kDateTimeFunctionCount ? kNames[code] : std::string_view{};
}

}  // namespace qv::sql
