#include "scalar/datetime_functions.h"

#include <chrono>
#include <cmath>
#include <cstring>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>

#include "scalar/eval.h"
#include "value/fpdecode.h"
#include "value/numeric.h"

namespace qv::datetime {
namespace {

using sql::DateTimeFunction;

constexpr double kUnixEpochJulianDay = 2440587.5;

// The decimal digits of a magnitude, least significant first; their count.
int reversed_digits(std::uint64_t m, char (&digits)[20]) {
  int n = 0;
  do {
    digits[n++] = static_cast<char>('0' + m % 10);
    m /= 10;
  } while (m != 0);
  return n;
}

// Right-aligned in `width` characters with `fill` before the digits and a
// '-' counting in the width: zeros go after the sign, spaces before it.
// Written at `at` (room for 48 characters: widths are at most a few); the count.
std::size_t write_padded(char* at, std::int64_t v, int width, char fill) {
  char digits[20];
  const std::uint64_t m = v < 0 ? std::uint64_t{0} - static_cast<std::uint64_t>(v) : static_cast<std::uint64_t>(v);
  int n = reversed_digits(m, digits);
  const int pad = width - n - (v < 0 ? 1 : 0);
  std::size_t len = 0;
  for (int k = 0; fill == ' ' && k < pad; ++k) at[len++] = ' ';
  if (v < 0) at[len++] = '-';
  for (int k = 0; fill == '0' && k < pad; ++k) at[len++] = '0';
  while (n > 0) at[len++] = digits[--n];
  return len;
}

void put_padded(std::string& out, std::int64_t v, int width, char fill) {
  if (fill == '0' && width == 2 && v >= 0 && v < 100) {  // most date fields
    const char two[2] = {static_cast<char>('0' + v / 10), static_cast<char>('0' + v % 10)};
    out.append(two, 2);
    return;
  }
  char text[48];
  out.append(text, write_padded(text, v, width, fill));
}

// Zero-padded to `width` characters, a '-' counting in the width.
void put_number(std::string& out, std::int64_t v, int width) { put_padded(out, v, width, '0'); }

void put_spaced(std::string& out, std::int64_t v) { put_padded(out, v, 2, ' '); }

void put_year(std::string& out, std::int64_t year, FormatMode mode) {
  if (mode == FormatMode::Fixed && year < 0) {
    out.push_back('-');
    put_number(out, -year, 4);
  } else {
    put_number(out, year, 4);
  }
}

// A millisecond count (at least 0) as seconds: at least `width` digits
// before the point and exactly three after it.
std::size_t write_millis_as_seconds(char* at, std::int64_t ms, int width) {
  std::size_t len = write_padded(at, ms / 1000, width, '0');
  at[len++] = '.';
  return len + write_padded(at + len, ms % 1000, 3, '0');
}

// The seconds as printf's "%06.3f" writes them. A second that is the
// double nearest to a whole number of milliseconds (every second computed
// from a Julian day) is written from that count; any other (more digits read
// from a time text) is rounded as printf rounds its decimal digits.
void put_seconds_with_millis(std::string& out, double second) {
  if (second >= 0.0 && !std::signbit(second) && second < 1e12) {
    const std::int64_t ms = std::llround(second * 1000.0);
    if (static_cast<double>(ms) / 1000.0 == second) {
      char text[32];
      out.append(text, write_millis_as_seconds(text, ms, 2));
      return;
    }
  }
  fpdecode::FloatFormat f;
  f.conversion = fpdecode::Conversion::Fixed;
  f.precision_given = true;
  f.precision = 3;
  const std::size_t start = out.size();
  fpdecode::render_into(f, second, out);
  // Zeros after the sign up to six characters.
  const std::size_t digits_at = start + (out[start] == '-' ? 1 : 0);
  const std::size_t written = out.size() - start;
  if (written < 6) out.insert(digits_at, 6 - written, '0');
}

// The Julian day of a millisecond count, rounded once to 16 significant
// digits with trailing zeros dropped (printf's %.16g).
void put_julian_day(std::string& out, std::int64_t julian_ms) {
  fpdecode::FloatFormat f;
  f.conversion = fpdecode::Conversion::General;
  f.precision_given = true;
  f.precision = 16;
  fpdecode::render_into(f, static_cast<double>(julian_ms) / static_cast<double>(kMsPerDay), out);
}

std::int64_t day_of_year(std::int64_t year, std::int64_t month, std::int64_t day) {
  return (julian_ms_of_date(year, month, day) - julian_ms_of_date(year, 1, 1)) / kMsPerDay + 1;
}

// The day of the year of a value: its distance from January 1 at the same
// time of day, so that a time of 24:00 still counts on the day it was written on.
std::int64_t day_of_year(const TimeValue& v) {
  const std::int64_t since_jan_1 = v.julian_ms - (julian_ms_of_date(v.year, 1, 1) + v.hour * 3600000 + v.minute * 60000 +
                                                  static_cast<std::int64_t>(v.second * 1000.0 + 0.5));
  return floor_div(since_jan_1 + kMsPerDay / 2, kMsPerDay) + 1;
}

std::int64_t twelve_hour(std::int64_t hour) {
  const std::int64_t h = hour % 12;
  return h == 0 ? 12 : h;
}

// Seconds since the Unix epoch with exactly three decimals, written at `at`
// (room for 32 characters); their count.
std::size_t write_unix_seconds_with_millis(char* at, std::int64_t julian_ms) {
  const std::int64_t ms = julian_ms - kUnixEpochJulianMs;
  std::size_t len = 0;
  if (ms < 0) at[len++] = '-';
  return len + write_millis_as_seconds(at + len, ms < 0 ? -ms : ms, 1);
}

// Every "%s" of the format replaced by the seconds with milliseconds; "%%" is kept.
ByteVec with_subsecond_seconds(ByteSpan format, std::int64_t julian_ms) {
  char text[32];
  const std::string_view seconds(text, write_unix_seconds_with_millis(text, julian_ms));
  ByteVec out;
  out.reserve(format.size() + 16);
  for (std::size_t i = 0; i < format.size(); ++i) {
    if (format[i] == '%' && i + 1 < format.size()) {
      if (format[i + 1] == 's') {
        out.insert(out.end(), seconds.begin(), seconds.end());
        ++i;
        continue;
      }
      if (format[i + 1] == '%') {
        out.push_back('%');
        out.push_back('%');
        ++i;
        continue;
      }
    }
    out.push_back(format[i]);
  }
  return out;
}

// The text is formatted into one buffer per thread, kept between calls (unless
// a long format grew it), and copied once into the result; NULL for an
// unknown conversion.
Value formatted(ByteSpan format, const TimeValue& v, FormatMode mode) {
  constexpr std::size_t kKeptCapacity = 4096;
  thread_local std::string scratch;
  scratch.clear();
  const bool known = strftime_into(format, v, mode, scratch);
  Value out = known ? eval::make_text(scratch) : Value::null();
  if (scratch.capacity() > kKeptCapacity) std::string().swap(scratch);
  return out;
}

Value format_value(TimeValue& v, std::string_view format, FormatMode mode) {
  return formatted(numeric::utf8_span(format), v, mode);
}

Value time_difference(TimeValue a, TimeValue b) {
  const bool forward = a.julian_ms >= b.julian_ms;
  TimeValue lo = forward ? b : a;
  TimeValue hi = forward ? a : b;
  compute_fields(lo);
  compute_fields(hi);
  if (lo.is_error || hi.is_error) return Value::null();
  std::int64_t years = hi.year - lo.year - (hi.month < lo.month ? 1 : 0);
  std::int64_t months = floor_mod(hi.month - lo.month, 12);
  // The candidate takes the year and month of one end and the day and time
  // of the other; it is stepped a month at a time until it lies on the right side.
  const TimeValue& date_of = forward ? hi : lo;
  const TimeValue& time_of = forward ? lo : hi;
  std::int64_t year = date_of.year;
  std::int64_t month = date_of.month;
  auto candidate_ms = [&] {
    return julian_ms_of_date(year, month, time_of.day) + time_of.hour * 3600000 + time_of.minute * 60000 +
           static_cast<std::int64_t>(time_of.second * 1000.0 + 0.5);
  };
  auto one_month_less = [&] {
    if (--months < 0) {
      months = 11;
      --years;
    }
  };
  std::int64_t candidate = candidate_ms();
  for (int steps = 0; steps < 24; ++steps) {
    if (forward ? candidate <= hi.julian_ms : candidate >= lo.julian_ms) break;
    if (forward) {
      if (--month < 1) {
        month = 12;
        --year;
      }
    } else if (++month > 12) {
      month = 1;
      ++year;
    }
    one_month_less();
    candidate = candidate_ms();
  }
  const std::int64_t remainder = forward ? hi.julian_ms - candidate : candidate - lo.julian_ms;
  const std::int64_t days = floor_div(remainder, kMsPerDay);
  std::int64_t rest = remainder - days * kMsPerDay;
  const std::int64_t hours = rest / 3600000;
  rest %= 3600000;
  const std::int64_t minutes = rest / 60000;
  rest %= 60000;
  char text[96];
  std::size_t len = 0;
  text[len++] = forward ? '+' : '-';
  len += write_padded(text + len, years, 4, '0');
  text[len++] = '-';
  len += write_padded(text + len, months, 2, '0');
  text[len++] = '-';
  len += write_padded(text + len, days, 2, '0');
  text[len++] = ' ';
  len += write_padded(text + len, hours, 2, '0');
  text[len++] = ':';
  len += write_padded(text + len, minutes, 2, '0');
  text[len++] = ':';
  len += write_millis_as_seconds(text + len, rest, 2);
  return eval::make_text(std::string_view(text, len));
}

}  // namespace

std::optional<std::string> strftime(ByteSpan format, const TimeValue& v, FormatMode mode) {
  std::string out;
  if (!strftime_into(format, v, mode, out)) return std::nullopt;
  return out;
}

bool strftime_into(ByteSpan format, const TimeValue& v, FormatMode mode, std::string& out) {
  const double jd = static_cast<double>(v.julian_ms) / static_cast<double>(kMsPerDay);
  const std::int64_t weekday = floor_mod(static_cast<std::int64_t>(std::floor(jd + 1.5)), 7);
  const std::int64_t since_monday = (weekday + 6) % 7;
  out.reserve(out.size() + format.size() + 16);
  for (std::size_t i = 0; i < format.size(); ++i) {
    if (format[i] != '%') {
      // The run of plain characters up to the next conversion, appended at once.
      const auto* start = format.data() + i;
      const auto* found = static_cast<const std::uint8_t*>(std::memchr(start, '%', format.size() - i));
      const std::size_t run = found == nullptr ? format.size() - i : static_cast<std::size_t>(found - start);
      out.append(reinterpret_cast<const char*>(start), run);
      i += run - 1;
      continue;
    }
    if (i + 1 == format.size()) {
      out.push_back('%');
      break;
    }
    const std::uint8_t spec = format[++i];
    switch (spec) {
      case 'd': put_number(out, v.day, 2); break;
      case 'e': put_spaced(out, v.day); break;
      case 'f': put_seconds_with_millis(out, v.second); break;
      case 'F':
        put_year(out, v.year, mode);
        out.push_back('-');
        put_number(out, v.month, 2);
        out.push_back('-');
        put_number(out, v.day, 2);
        break;
      case 'G':
      case 'g':
      case 'V': {
        // The ISO week belongs to the year of its Thursday.
        const std::int64_t thursday = julian_ms_of_date(v.year, v.month, v.day) + (3 - since_monday) * kMsPerDay;
        std::int64_t iso_year = 0, iso_month = 0, iso_day = 0;
        date_of_julian_ms(thursday, iso_year, iso_month, iso_day);
        if (spec == 'G') {
          put_number(out, iso_year, 4);
        } else if (spec == 'g') {
          put_number(out, floor_mod(iso_year, 100), 2);
        } else {
          put_number(out, (day_of_year(iso_year, iso_month, iso_day) - 1) / 7 + 1, 2);
        }
        break;
      }
      case 'H': put_number(out, v.hour, 2); break;
      case 'I': put_number(out, twelve_hour(v.hour), 2); break;
      case 'j': put_number(out, day_of_year(v), 3); break;
      case 'J': put_julian_day(out, v.julian_ms); break;
      case 'k': put_spaced(out, v.hour); break;
      case 'l': put_spaced(out, twelve_hour(v.hour)); break;
      case 'm': put_number(out, v.month, 2); break;
      case 'M': put_number(out, v.minute, 2); break;
      case 'p': out += v.hour < 12 ? "AM" : "PM"; break;
      case 'P': out += v.hour < 12 ? "am" : "pm"; break;
      case 'R':
        put_number(out, v.hour, 2);
        out.push_back(':');
        put_number(out, v.minute, 2);
        break;
      case 's': {
        const double ms = std::round((jd - kUnixEpochJulianDay) * static_cast<double>(kMsPerDay));
        put_number(out, floor_div(static_cast<std::int64_t>(ms), 1000), 1);
        break;
      }
      case 'S': put_number(out, static_cast<std::int64_t>(v.second), 2); break;
      case 'T':
        put_number(out, v.hour, 2);
        out.push_back(':');
        put_number(out, v.minute, 2);
        out.push_back(':');
        put_number(out, static_cast<std::int64_t>(v.second), 2);
        break;
      case 'u': put_number(out, weekday == 0 ? 7 : weekday, 1); break;
      case 'U': put_number(out, (day_of_year(v) - 1 + 7 - weekday) / 7, 2); break;
      case 'w': put_number(out, weekday, 1); break;
      case 'W': put_number(out, (day_of_year(v) - 1 + 7 - since_monday) / 7, 2); break;
      case 'Y': put_year(out, v.year, mode); break;
      case '%': out.push_back('%'); break;
      default: return false;
    }
  }
  return true;
}

Value call(DateTimeFunction function, std::span<const Value> args, double now) {
  if (function == DateTimeFunction::TimeDiff) {
    if (args.size() < 2) return Value::null();
    const std::optional<TimeValue> a = evaluate_time(args.subspan(0, 1), now);
    const std::optional<TimeValue> b = evaluate_time(args.subspan(1, 1), now);
    if (!a || !b) return Value::null();
    return time_difference(*a, *b);
  }
  std::optional<encoding::CowBytes> format;
  if (function == DateTimeFunction::StrfTime) {
    if (args.empty() || (!args[0].is_text() && !args[0].is_blob())) return Value::null();
    format = eval::text_bytes(args[0]);
    args = args.subspan(1);
  }
  std::optional<TimeValue> evaluated = evaluate_time(args, now);
  if (!evaluated) return Value::null();
  TimeValue& v = *evaluated;
  compute_fields(v);
  if (v.is_error) return Value::null();
  switch (function) {
    case DateTimeFunction::Date: return format_value(v, "%Y-%m-%d", FormatMode::Fixed);
    case DateTimeFunction::Time: return format_value(v, v.use_subsec ? "%H:%M:%f" : "%H:%M:%S", FormatMode::Fixed);
    case DateTimeFunction::DateTime:
      return format_value(v, v.use_subsec ? "%Y-%m-%d %H:%M:%f" : "%Y-%m-%d %H:%M:%S", FormatMode::Fixed);
    case DateTimeFunction::JulianDay:
      return Value::real(static_cast<double>(v.julian_ms) / static_cast<double>(kMsPerDay));
    case DateTimeFunction::UnixEpoch:
      if (v.use_subsec) return Value::real(static_cast<double>(v.julian_ms - kUnixEpochJulianMs) / 1000.0);
      return Value::integer(floor_div(v.julian_ms, 1000) - kUnixEpochJulianMs / 1000);
    case DateTimeFunction::StrfTime: {
      if (!v.use_subsec) return formatted(format->span(), v, FormatMode::StrfTime);
      const ByteVec rewritten = with_subsecond_seconds(format->span(), v.julian_ms);
      return formatted(rewritten, v, FormatMode::StrfTime);
    }
    default: return Value::null();
  }
}

namespace {

// The argument as lower-case text, when it is a TEXT or a BLOB.
std::optional<std::string> lowered_text(const Value& v) {
  if (!v.is_text() && !v.is_blob()) return std::nullopt;
  const encoding::CowBytes bytes = eval::text_bytes(v);
  std::string out(reinterpret_cast<const char*>(bytes.span().data()), bytes.span().size());
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool names_now(const Value& v) {
  const std::optional<std::string> text = lowered_text(v);
  return text && (*text == "now" || *text == "subsec" || *text == "subsecond");
}

bool names_zone(const Value& v) {
  const std::optional<std::string> text = lowered_text(v);
  return text && (*text == "localtime" || *text == "utc");
}

}  // namespace

bool reads_clock(DateTimeFunction function, std::span<const Value> args) {
  if (function == DateTimeFunction::TimeDiff) {
    for (std::size_t i = 0; i < args.size() && i < 2; ++i)
      if (names_now(args[i])) return true;
    return false;
  }
  if (function == DateTimeFunction::StrfTime) {
    if (args.empty()) return false;
    args = args.subspan(1);
  }
  if (args.empty() || names_now(args[0])) return true;
  for (const Value& modifier : args.subspan(1))
    if (names_zone(modifier)) return true;
  return false;
}

std::string impure_use_message(DateTimeFunction function, std::string_view use) {
  static constexpr std::string_view kNames[] = {"date",      "time",     "datetime", "julianday",
                                                "unixepoch", "strftime", "timediff"};
  const auto code = static_cast<std::size_t>(function);
  const std::string_view name = code < std::size(kNames) ? kNames[code] : "datetime";
  return "non-deterministic use of " + std::string(name) + "() in " + std::string(use);
}

double julian_now() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
  const double seconds = ns < 0 ? 0.0 : static_cast<double>(ns / 1000000000) + static_cast<double>(ns % 1000000000) / 1e9;
  return seconds / 86400.0 + kUnixEpochJulianDay;
}

std::optional<Civil> civil_of(double julian_day) {
  const double ms = std::round(julian_day * static_cast<double>(kMsPerDay));
  if (!(ms >= 0.0 && ms <= static_cast<double>(kMaxJulianMs))) return std::nullopt;
  TimeValue v;
  v.julian_ms = static_cast<std::int64_t>(ms);
  v.has_julian = true;
  compute_fields(v);
  if (v.is_error) return std::nullopt;
  return Civil{v.year, v.month, v.day, v.hour, v.minute, v.second};
}

std::optional<Civil> civil_of_unix_day(std::int64_t day) {
  return civil_of(static_cast<double>(day) + kUnixEpochJulianDay);
}

JulianTime julian_of(const Civil& civil) {
  // A minute of 60 is carried into the hour by the millisecond sum.
  const std::int64_t ms = julian_ms_of_date(civil.year, civil.month, civil.day) + civil.hour * 3600000 +
                          civil.minute * 60000 + static_cast<std::int64_t>(std::round(civil.second * 1000.0));
  return JulianTime{ms, static_cast<double>(ms) / static_cast<double>(kMsPerDay)};
}

}  // namespace qv::datetime
