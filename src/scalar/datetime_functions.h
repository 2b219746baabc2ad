#pragma once
// The SQL date and time functions (date, time, datetime, julianday,
// unixepoch, strftime, timediff) behind one entry selected by code, their
// formatting, the current time as a Julian day, and calendar conversions for
// other modules. An invalid input gives NULL, never an error.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "scalar/datetime.h"
#include "sql/functions/datetime_function.h"
#include "value/value.h"

namespace qv::datetime {

// The function's result; `now` is the statement's current time as a Julian
// day, the same for every row a call node evaluates.
Value call(sql::DateTimeFunction function, std::span<const Value> args, double now);

// The current time from the system clock as a Julian day number.
double julian_now();

// Whether the call reads the clock or the local time zone: no time value (or
// none but strftime's format), a time value 'now', 'subsec' or 'subsecond',
// or a 'localtime' or 'utc' modifier. Such a call has no one value for a row.
bool reads_clock(sql::DateTimeFunction function, std::span<const Value> args);
// SQLite's refusal of such a call inside `use` ("a generated column", "an
// index", "a CHECK constraint"): "non-deterministic use of date() in an index".
std::string impure_use_message(sql::DateTimeFunction function, std::string_view use);

// How the year is printed: the fixed forms of date() and datetime() write a
// negative year as '-' and four digits, strftime pads the year to four
// characters with its sign.
enum class FormatMode : std::uint8_t { Fixed = 0, StrfTime = 1 };

// The format filled from a value whose civil fields are current; none for an
// unknown specifier.
std::optional<std::string> strftime(ByteSpan format, const TimeValue& value, FormatMode mode);
// The same text appended to `out`; false for an unknown conversion (what was
// appended before it is left in `out`).
bool strftime_into(ByteSpan format, const TimeValue& value, FormatMode mode, std::string& out);

struct Civil {
  std::int64_t year = 0;
  std::int64_t month = 0;
  std::int64_t day = 0;
  std::int64_t hour = 0;
  std::int64_t minute = 0;
  double second = 0.0;
  friend bool operator==(const Civil&, const Civil&) = default;
};

struct JulianTime {
  std::int64_t julian_ms = 0;
  double julian_day = 0.0;
};

// The civil fields of a Julian day (time rounded to whole milliseconds); none
// outside the valid range of years.
std::optional<Civil> civil_of(double julian_day);
// The civil date of a day count since 1970-01-01.
std::optional<Civil> civil_of_unix_day(std::int64_t day);
// The Julian milliseconds and day of civil fields.
JulianTime julian_of(const Civil& civil);

}  // namespace qv::datetime
