#pragma once
// Time values of the date and time functions: the first argument read as a
// point in time (a date and time text, a number, "now"), every further
// argument applied to it as a modifier, and the calendar arithmetic between
// civil fields and Julian-day milliseconds. Any failure makes the value
// invalid; nothing here raises an error. Local time comes from the file
// system layer's zone offsets.

#include <cstdint>
#include <optional>
#include <span>

#include "value/value.h"

namespace qv::datetime {

// The largest valid julian_ms: 9999-12-31 23:59:59.999.
inline constexpr std::int64_t kMaxJulianMs = 464269060799999;
// julian_ms of 1970-01-01 00:00:00.
inline constexpr std::int64_t kUnixEpochJulianMs = 210866760000000;
inline constexpr std::int64_t kMsPerDay = 86400000;

// One point in time under evaluation.
struct TimeValue {
  std::int64_t julian_ms = 0;  // Julian day number times 86400000
  std::int64_t year = 0;
  std::int64_t month = 0;
  std::int64_t day = 0;
  std::int64_t hour = 0;
  std::int64_t minute = 0;
  double second = 0.0;
  std::int64_t tz_minutes = 0;  // pending zone offset of the text, minutes east of UTC
  std::int64_t floor_days = 0;  // day-of-month overflow of the last month or year step
  bool has_julian = false;
  bool has_date = false;
  bool has_time = false;
  bool raw_number = false;  // a bare number a modifier may still reinterpret (held in second)
  bool is_utc = false;
  bool is_local = false;
  bool is_error = false;
  bool use_subsec = false;
};

// The time value and modifiers (empty: now), or invalid. `now` is the
// statement's current time as a Julian day number.
std::optional<TimeValue> evaluate_time(std::span<const Value> args, double now);

// Civil date and time to julian_ms (nothing when has_julian is set).
void compute_julian(TimeValue& v);
// julian_ms to the civil date and time of day, where not already current.
void compute_fields(TimeValue& v);
// floor_days after a month or year step.
void compute_floor(TimeValue& v);
// The value as local time; false when the zone offset is unavailable.
bool to_localtime(TimeValue& v);

// Calendar conversions without range checks, shared with the formatting:
// the julian_ms of midnight of a civil date, and the civil date of a julian_ms.
std::int64_t julian_ms_of_date(std::int64_t year, std::int64_t month, std::int64_t day);
void date_of_julian_ms(std::int64_t julian_ms, std::int64_t& year, std::int64_t& month, std::int64_t& day);

// Integer division rounding down, and the remainder that goes with it.
constexpr std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  const std::int64_t q = a / b;
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}
constexpr std::int64_t floor_mod(std::int64_t a, std::int64_t b) { return a - floor_div(a, b) * b; }

}  // namespace qv::datetime
