/*
 * Turns SQL date and time arguments into one TimeValue: the first argument is read as text, number
 * or the current time, and each later one is applied as a modifier, in order. A TimeValue can hold
 * the instant as julian_ms, as calendar fields, or as both, and the has_ flags tell which form is
 * current. The compute_ functions derive a missing form on demand, so code that edits one form
 * must clear the flag of the other. Errors travel in is_error, which has to be tested after each
 * derivation.
 */
#include "scalar/datetime.h"

#include <cmath>
#include <string_view>

#include "base/ascii.h"
#include "scalar/eval.h"
#include "value/numeric.h"
#include "vfs/zone.h"

namespace qv::datetime {
namespace {

// julian_ms of 2038-01-18 00:00:00, the end of the span local time is asked for directly.
constexpr std::int64_t kLocalSpanEnd = 213014145600000;

// The range from tab to carriage return also takes in line feed, vertical tab and form feed.
bool is_space(std::uint8_t c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
bool is_digit(std::uint8_t c) { return c >= '0' && c <= '9'; }

std::string_view as_view(ByteSpan bytes) {
  return std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

using ascii::equals_folded;

void set_error(TimeValue& v) {
  // The whole value is reset, so nothing of the old date can be read after an error.
  v = TimeValue{};
  v.is_error = true;
}

// The date, time and zone parts fall away: the value lives in julian_ms.
void clear_fields(TimeValue& v) {
  // julian_ms must be current before this is called, otherwise the date is lost.
  v.has_date = false;
  v.has_time = false;
  v.tz_minutes = 0;
}

void compute_date(TimeValue& v) {
  if (v.has_date) return;
  // A value with neither form, such as a bare time of day, is placed on 2000-01-01, the same
  // default compute_julian uses.
  if (!v.has_julian) {
    v.year = 2000;
    v.month = 1;
    v.day = 1;
  } else if (v.julian_ms < 0 || v.julian_ms > kMaxJulianMs) {
    set_error(v);
    return;
  } else {
    date_of_julian_ms(v.julian_ms, v.year, v.month, v.day);
  }
  v.has_date = true;
}

void compute_time(TimeValue& v) {
  if (v.has_time) return;
  compute_julian(v);
  // Julian days begin at noon, so half a day is added to count from midnight: julian_ms 0 gives
  // 43200000, which is 12:00.
  const std::int64_t t = floor_mod(v.julian_ms + kMsPerDay / 2, kMsPerDay);
  // Seconds keep their milliseconds: t = 45296789 gives second 56.789, minute 754 % 60 = 34 and
  // hour 12.
  v.second = static_cast<double>(t % 60000) / 1000.0;
  v.minute = (t / 60000) % 60;
  v.hour = t / 3600000;
  v.raw_number = false;
  v.has_time = true;
}

// Reads exactly `n` digits at `p` as a number within [low, high].
bool read_digits(std::string_view s, std::size_t& p, std::size_t n, std::int64_t low, std::int64_t high,
                 std::int64_t& out) {
  // The subtraction cannot wrap, because p never passes the end of s. p and out change only on
  // success.
  if (s.size() - p < n) return false;
  std::int64_t v = 0;
  for (std::size_t k = 0; k < n; ++k) {
    const auto c = static_cast<std::uint8_t>(s[p + k]);
    if (!is_digit(c)) return false;
    v = v * 10 + (c - '0');
  }
  if (v < low || v > high) return false;
  p += n;
  out = v;
  return true;
}

// A time of day: HH:MM[:SS[.fraction]], optional white space and zone, then
// only white space to the end. Sets the time fields and tz_minutes.
bool parse_time_of_day(std::string_view s, TimeValue& v, bool& zoned) {
  std::size_t p = 0;
  std::int64_t h = 0, m = 0, sec = 0;
  // Hour 24 is accepted and simply adds a whole day later, so 24:00 becomes midnight of the next
  // day.
  if (!read_digits(s, p, 2, 0, 24, h)) return false;
  if (p >= s.size() || s[p] != ':') return false;
  ++p;
  if (!read_digits(s, p, 2, 0, 59, m)) return false;
  double fraction = 0.0;
  if (p < s.size() && s[p] == ':') {
    ++p;
    if (!read_digits(s, p, 2, 0, 59, sec)) return false;
    // A point without a digit after it is not consumed, so "12:00:00." fails at the test for the
    // end of the text.
    if (p < s.size() && s[p] == '.' && p + 1 < s.size() && is_digit(static_cast<std::uint8_t>(s[p + 1]))) {
      ++p;
      double scale = 1.0;
      while (p < s.size() && is_digit(static_cast<std::uint8_t>(s[p]))) {
        scale *= 10.0;
        fraction = fraction * 10.0 + (s[p] - '0');
        ++p;
      }
      // For ".25" fraction has grown to 25 and scale to 100, which gives 0.25.
      fraction /= scale;
      // Without this cap 59.9996 seconds would round to 60000 ms and move the value into the next
      // minute.
      if (fraction > 0.999) fraction = 0.999;
    }
  }
  while (p < s.size() && is_space(static_cast<std::uint8_t>(s[p]))) ++p;
  std::int64_t tz = 0;
  zoned = false;
  if (p < s.size()) {
    const char c = s[p];
    if (c == 'Z' || c == 'z') {
      ++p;
      zoned = true;
    } else if (c == '+' || c == '-') {
      ++p;
      std::int64_t zh = 0, zm = 0;
      if (!read_digits(s, p, 2, 0, 14, zh)) return false;
      if (p >= s.size() || s[p] != ':') return false;
      ++p;
      if (!read_digits(s, p, 2, 0, 59, zm)) return false;
      // "+05:30" gives 330 and "-05:30" gives -330. compute_julian later subtracts this to reach
      // UTC.
      tz = zh * 60 + zm;
      if (c == '-') tz = -tz;
      zoned = true;
    }
  }
  while (p < s.size() && is_space(static_cast<std::uint8_t>(s[p]))) ++p;
  if (p != s.size()) return false;
  // The output is written only after the whole text has matched, so a failed attempt leaves v
  // untouched.
  v.hour = h;
  v.minute = m;
  v.second = static_cast<double>(sec) + fraction;
  v.tz_minutes = tz;
  v.has_time = true;
  return true;
}

// Marks a value read from text as UTC when it named a zone, folding a
// non-zero offset into julian_ms at once.
void settle_zone(TimeValue& v, bool zoned) {
  // Z and +00:00 need no arithmetic, so their fields stay as read and only is_utc is set.
  if (v.tz_minutes != 0) compute_julian(v);
  if (zoned) v.is_utc = true;
}

// [-]YYYY-MM-DD, then the end or white space / 'T' and a time of day.
bool parse_date_text(std::string_view s, TimeValue& v) {
  std::size_t p = 0;
  bool negative = false;
  if (p < s.size() && s[p] == '-') {
    negative = true;
    ++p;
  }
  std::int64_t y = 0, m = 0, d = 0;
  if (!read_digits(s, p, 4, 0, 9999, y)) return false;
  if (p >= s.size() || s[p] != '-') return false;
  ++p;
  if (!read_digits(s, p, 2, 1, 12, m)) return false;
  if (p >= s.size() || s[p] != '-') return false;
  ++p;
  // Day 31 passes for every month. A date such as 2023-02-31 is kept as written, and compute_floor
  // records how far it overshoots.
  if (!read_digits(s, p, 2, 1, 31, d)) return false;
  // Built apart from v, because read_time_text goes on to try other forms when this one fails.
  TimeValue out;
  bool zoned = false;
  if (p == s.size()) {
    // A date alone means midnight, so its time counts as known.
    out.has_time = true;
  } else {
    while (p < s.size() && (is_space(static_cast<std::uint8_t>(s[p])) || s[p] == 'T')) ++p;
    if (!parse_time_of_day(s.substr(p), out, zoned)) return false;
  }
  out.year = negative ? -y : y;
  out.month = m;
  out.day = d;
  out.has_date = true;
  compute_floor(out);
  // The date has to be in place before this, since a non-zero offset makes compute_julian run at
  // once.
  settle_zone(out, zoned);
  v = out;
  return true;
}

bool set_now(TimeValue& v, double now) {
  // `now` is a Julian day number with a fraction. The negated test below also rejects NaN, and the
  // upper bound keeps the cast within 64 bits.
  const double ms = std::round(now * static_cast<double>(kMsPerDay));
  if (!(ms >= 1.0) || ms > 9.2e18) return false;
  v = TimeValue{};
  v.julian_ms = static_cast<std::int64_t>(ms);
  v.has_julian = true;
  v.is_utc = true;
  return true;
}

void set_number(TimeValue& v, double r, bool julian) {
  v = TimeValue{};
  // The number is parked in `second`, so that a first modifier such as 'unixepoch' can still read
  // it in another way. raw_number marks that state.
  v.second = r;
  v.raw_number = true;
  if (julian) {
    v.julian_ms = static_cast<std::int64_t>(r * static_cast<double>(kMsPerDay) + 0.5);
    v.has_julian = true;
  }
}

// 5373484.5 days is 464269060800000 ms, the same upper bound apply_unixepoch has. NaN fails both
// comparisons and is left without a Julian day.
void set_real(TimeValue& v, double r) { set_number(v, r, r >= 0.0 && r < 5373484.5); }

bool read_time_text(ByteSpan bytes, TimeValue& v, double now) {
  const std::string_view original = as_view(bytes);
  std::string_view s = original;
  while (!s.empty() && is_space(static_cast<std::uint8_t>(s.back()))) s.remove_suffix(1);
  if (parse_date_text(s, v)) return true;
  {
    TimeValue t;
    bool zoned = false;
    if (parse_time_of_day(s, t, zoned)) {
      // A bare time keeps its offset pending until julian_ms is computed.
      t.is_utc = zoned;
      v = t;
      return true;
    }
  }
  // Compared with the untrimmed text, so white space after a date or time is accepted but "now "
  // is not the word.
  if (original.size() == 3 && equals_folded(original, "now")) return set_now(v, now);
  if (numeric::looks_numeric(bytes, TextEncoding::Utf8)) {
    set_real(v, numeric::atof(bytes, TextEncoding::Utf8).value);
    return true;
  }
  if ((original.size() == 6 && equals_folded(original, "subsec")) ||
      (original.size() == 9 && equals_folded(original, "subsecond"))) {
    if (!set_now(v, now)) return false;
    // Must follow set_now, which resets the whole value.
    v.use_subsec = true;
    return true;
  }
  return false;
}

bool read_time_value(const Value& arg, TimeValue& v, double now) {
  switch (arg.storage_class()) {
    case StorageClass::Integer: {
      const std::int64_t n = arg.as_integer();
      set_number(v, static_cast<double>(n), n >= 0 && n <= 5373484);
      // Replaces the product taken in floating point by an exact one; n is at most 5373484 here,
      // so it cannot overflow.
      if (v.has_julian) v.julian_ms = n * kMsPerDay;
      return true;
    }
    case StorageClass::Real: set_real(v, arg.as_real()); return true;
    case StorageClass::Text:
    case StorageClass::Blob: {
      const encoding::CowBytes text = eval::text_bytes(arg);
      return read_time_text(text.span(), v, now);
    }
    default: return false;
  }
}

void carry_months(TimeValue& v) {
  // Division truncates towards zero, so the two signs need different formulas: month 14 carries 1
  // and becomes 2, while month 0 carries -1 and becomes 12 of the year before.
  const std::int64_t carry = v.month > 0 ? (v.month - 1) / 12 : (v.month - 12) / 12;
  v.year += carry;
  v.month -= 12 * carry;
}

// The time of day of a modifier text as milliseconds into the day.
bool time_of_day_ms(std::string_view s, std::int64_t& ms) {
  TimeValue t;
  bool zoned = false;
  if (!parse_time_of_day(s, t, zoned)) return false;
  compute_julian(t);
  // Midnight lies half a day off a whole Julian day, so taking away half a day leaves the time. A
  // zone wraps around: "01:00+02:00" gives 23:00, or 82800000 ms.
  ms = floor_mod(t.julian_ms - kMsPerDay / 2, kMsPerDay);
  return true;
}

// One row of the unit table. The amount's size must stay below `limit`. For month and year,
// `seconds` counts 30 and 365 days and is used only for the fraction of the amount.
struct Unit {
  std::string_view name;
  double limit;
  double seconds;
};
// Names are lower case and singular, because apply_modifier lowers the text and apply_numeric
// drops one final 's'.
constexpr Unit kUnits[] = {
    {"day", 5373485.0, 86400.0},        {"hour", 128970000000.0, 3600.0},
    {"minute", 7737900000000.0, 60.0},  {"second", 464270000000000.0, 1.0},
    {"month", 176546.0, 2592000.0},     {"year", 14713.0, 31536000.0},
};

bool add_units(TimeValue& v, double n, const Unit& unit) {
  compute_julian(v);
  if (v.is_error) return false;
  v.floor_days = 0;
  // The cast below truncates, so half a millisecond is added away from zero to round to the
  // nearest one.
  const double rounder = n < 0 ? -0.5 : 0.5;
  if (!(std::fabs(n) < unit.limit)) return false;
  // Whole months and years move the calendar fields, and only the fraction is added as time. For
  // 2024-01-31 plus 1.5 months, the fields become 2024-02-31, which is March 2, and the remaining
  // 0.5 adds 15 days, giving March 17.
  if (unit.name == "month" || unit.name == "year") {
    compute_fields(v);
    if (v.is_error) return false;
    const double whole = std::trunc(n);
    if (unit.name == "month") {
      v.month += static_cast<std::int64_t>(whole);
      carry_months(v);
    } else {
      v.year += static_cast<std::int64_t>(whole);
    }
    compute_floor(v);
    // Forces compute_julian below to work from the edited fields instead of keeping the old
    // instant.
    v.has_julian = false;
    n -= whole;
  }
  compute_julian(v);
  if (v.is_error) return false;
  // Each step stays within its limit, but a long chain of them could leave
  // the 64-bit range; such a value is invalid rather than wrapped.
  if (__builtin_add_overflow(v.julian_ms, static_cast<std::int64_t>(n * 1000.0 * unit.seconds + rounder), &v.julian_ms)) {
    return false;
  }
  clear_fields(v);
  return true;
}

// +YYYY-MM-DD[ time]: years, months and days (and a time) added or subtracted.
bool add_date_shift(TimeValue& v, std::string_view s) {
  // s must begin with a sign and the year's digits, which apply_numeric has checked.
  const std::int64_t sign = s[0] == '-' ? -1 : 1;
  std::size_t p = 1;
  std::size_t year_digits = 0;
  while (p + year_digits < s.size() && is_digit(static_cast<std::uint8_t>(s[p + year_digits]))) ++year_digits;
  std::int64_t y = 0, m = 0, d = 0;
  if (year_digits == 4) {
    if (!read_digits(s, p, 4, 0, 9999, y)) return false;
  } else if (year_digits == 5) {
    if (!read_digits(s, p, 5, 0, 14712, y)) return false;
  } else {
    return false;
  }
  if (p >= s.size() || s[p] != '-') return false;
  ++p;
  // Months and days are amounts here, not calendar positions, so they start at 0 and end at 11 and
  // 30.
  if (!read_digits(s, p, 2, 0, 11, m)) return false;
  if (p >= s.size() || s[p] != '-') return false;
  ++p;
  if (!read_digits(s, p, 2, 0, 30, d)) return false;
  std::int64_t time_ms = 0;
  if (p < s.size()) {
    if (!is_space(static_cast<std::uint8_t>(s[p]))) return false;
    if (!time_of_day_ms(s.substr(p + 1), time_ms)) return false;
  }
  // A date outside the calendar's years cannot be shifted back into it.
  if (v.has_date && (v.year < -4713 || v.year > 9999)) return false;
  compute_fields(v);
  if (v.is_error) return false;
  v.year += sign * y;
  v.month += sign * m;
  // Years and months are settled before days are added: 2024-01-31 shifted by +0000-01-01 goes to
  // 2024-02-31, which is March 2, and then to March 3.
  carry_months(v);
  v.has_julian = false;
  compute_floor(v);
  compute_julian(v);
  if (v.is_error) return false;
  clear_fields(v);
  v.julian_ms += sign * (d * kMsPerDay + time_ms);
  return true;
}

bool apply_local(TimeValue& v) {
  // A second 'localtime' must not shift the value again.
  if (v.is_local) return true;
  if (!to_localtime(v)) return false;
  v.is_utc = false;
  v.is_local = true;
  return true;
}

bool apply_utc(TimeValue& v) {
  if (v.is_utc) return true;
  compute_julian(v);
  if (v.is_error) return false;
  const std::int64_t target = v.julian_ms;
  std::int64_t guess = target;
  // Searches for the instant whose local time is `target`. With a zone two hours ahead and a
  // target of 12:00, the first guess gives 14:00, so the guess drops to 10:00, which gives 12:00
  // and ends the loop. A local time that a clock change skips has no exact answer, hence the stop
  // after three corrections.
  for (int corrections = 0;; ++corrections) {
    TimeValue local;
    local.julian_ms = guess;
    local.has_julian = true;
    if (!to_localtime(local)) return false;
    compute_julian(local);
    if (local.is_error) return false;
    if (local.julian_ms == target || corrections == 3) break;
    guess -= local.julian_ms - target;
  }
  v = TimeValue{};
  v.julian_ms = guess;
  v.has_julian = true;
  v.is_utc = true;
  return true;
}

bool apply_unixepoch(TimeValue& v) {
  // `second` still holds the raw number, read here as seconds since 1970.
  const double ms = v.second * 1000.0 + static_cast<double>(kUnixEpochJulianMs);
  if (!(ms >= 0.0 && ms < 464269060800000.0)) return false;
  v.julian_ms = static_cast<std::int64_t>(ms + 0.5);
  v.has_julian = true;
  v.raw_number = false;
  clear_fields(v);
  return true;
}

bool apply_weekday(TimeValue& v, std::string_view number) {
  const ByteSpan bytes = numeric::utf8_span(number);
  if (!numeric::looks_numeric(bytes, TextEncoding::Utf8)) return false;
  const double r = numeric::atof(bytes, TextEncoding::Utf8).value;
  // The day must be a whole number from 0 to 6; 7 and NaN are refused.
  if (!(r >= 0.0 && r < 7.0) || r != std::floor(r)) return false;
  const auto n = static_cast<std::int64_t>(r);
  compute_fields(v);
  if (v.is_error) return false;
  v.tz_minutes = 0;
  v.has_julian = false;
  compute_julian(v);
  if (v.is_error) return false;
  // 129600000 ms is a day and a half: half a day for the noon start, and a day to make Sunday 0.
  // 2000-01-01 is day 2451544.5, so 2451546 modulo 7 gives 6, a Saturday.
  const std::int64_t w = floor_mod(floor_div(v.julian_ms + 129600000, kMsPerDay), 7);
  std::int64_t days = n - w;
  // Moves forward only: from Saturday to Sunday is 0 - 6 + 7 = 1 day, and a value already on the
  // wanted weekday stays.
  if (w > n) days += 7;
  v.julian_ms += days * kMsPerDay;
  clear_fields(v);
  return true;
}

bool apply_start_of(TimeValue& v, std::string_view what) {
  if (what != "day" && what != "month" && what != "year") return false;
  // A raw number that is no Julian day has none of these flags; without this test compute_date
  // would give it 2000-01-01.
  if (!v.has_julian && !v.has_date && !v.has_time) return false;
  compute_date(v);
  if (v.is_error) return false;
  v.hour = 0;
  v.minute = 0;
  v.second = 0.0;
  v.has_time = true;
  v.raw_number = false;
  // The fields are now the current form, and julian_ms would still hold the old time of day.
  v.has_julian = false;
  v.tz_minutes = 0;
  if (what != "day") v.day = 1;
  if (what == "year") v.month = 1;
  return true;
}

// A number and a unit, or a time of day, with an optional sign.
bool apply_numeric(TimeValue& v, std::string_view s) {
  // Reading s[0] relies on apply_modifier having refused empty text.
  if (s[0] != '+' && s[0] != '-' && !is_digit(static_cast<std::uint8_t>(s[0]))) return false;
  if ((s[0] == '+' || s[0] == '-') && s.size() > 5) {
    std::size_t digits = 0;
    while (1 + digits < s.size() && is_digit(static_cast<std::uint8_t>(s[1 + digits]))) ++digits;
    // Four or five digits and a hyphen after the sign mark a date shift, which has to be caught
    // before the text is tried as a number and a unit.
    if ((digits == 4 || digits == 5) && 1 + digits < s.size() && s[1 + digits] == '-') return add_date_shift(v, s);
  }
  std::size_t end = 1;
  while (end < s.size() && s[end] != ':' && !is_space(static_cast<std::uint8_t>(s[end]))) ++end;
  const std::string_view number = s.substr(0, end);
  if (!numeric::looks_numeric(numeric::utf8_span(number), TextEncoding::Utf8)) return false;
  if (end < s.size() && s[end] == ':') {
    const bool sign = s[0] == '+' || s[0] == '-';
    std::int64_t ms = 0;
    // The sign is cut off because parse_time_of_day expects a digit first. "-01:30" then subtracts
    // 5400000 ms.
    if (!time_of_day_ms(s.substr(sign ? 1 : 0), ms)) return false;
    compute_julian(v);
    if (v.is_error) return false;
    clear_fields(v);
    v.julian_ms += s[0] == '-' ? -ms : ms;
    return true;
  }
  const double n = numeric::atof(numeric::utf8_span(number), TextEncoding::Utf8).value;
  std::size_t p = end;
  while (p < s.size() && is_space(static_cast<std::uint8_t>(s[p]))) ++p;
  std::string_view unit = s.substr(p);
  if (unit.size() < 3 || unit.size() > 10) return false;
  if (unit.back() == 's') unit.remove_suffix(1);
  for (const Unit& u : kUnits) {
    if (u.name == unit) return add_units(v, n, u);
  }
  return false;
}

// `index` counts modifiers from 0. 'unixepoch', 'julianday' and 'auto' are accepted only at 0,
// since they decide how the raw number itself is read.
bool apply_modifier(TimeValue& v, const Value& arg, std::size_t index) {
  if (!arg.is_text() && !arg.is_blob()) return false;
  const encoding::CowBytes bytes = eval::text_bytes(arg);
  std::string lowered(as_view(bytes.span()));
  for (char& c : lowered) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  const std::string_view s = lowered;
  if (s.empty()) return false;
  if (s == "localtime") return apply_local(v);
  if (s == "utc") return apply_utc(v);
  if (s == "subsec" || s == "subsecond") {
    v.use_subsec = true;
    return true;
  }
  if (s == "ceiling") {
    compute_julian(v);
    // Dropping the fields turns a date such as 2023-02-31 into the March 3 that julian_ms already
    // stands for.
    clear_fields(v);
    v.floor_days = 0;
    return !v.is_error;
  }
  if (s == "floor") {
    compute_julian(v);
    if (v.is_error) return false;
    // For 2023-02-31 floor_days is 3, so March 3 goes back to February 28.
    v.julian_ms -= v.floor_days * kMsPerDay;
    clear_fields(v);
    return true;
  }
  if (s == "unixepoch") return index == 0 && v.raw_number && apply_unixepoch(v);
  if (s == "julianday") {
    if (index != 0 || !v.raw_number || !v.has_julian) return false;
    v.raw_number = false;
    return true;
  }
  if (s == "auto") {
    if (index != 0) return false;
    if (v.raw_number && !v.has_julian) {
      // Outside these bounds the number stays raw, and the next compute_julian turns it into an
      // error.
      if (v.second >= -210866760000.0 && v.second <= 253402300799.0) return apply_unixepoch(v);
    } else {
      v.raw_number = false;
    }
    return true;
  }
  constexpr std::string_view kStartOf = "start of ";
  if (s.starts_with(kStartOf)) return apply_start_of(v, s.substr(kStartOf.size()));
  constexpr std::string_view kWeekday = "weekday ";
  if (s.starts_with(kWeekday)) return apply_weekday(v, s.substr(kWeekday.size()));
  return apply_numeric(v, s);
}

}  // namespace

std::int64_t julian_ms_of_date(std::int64_t year, std::int64_t month, std::int64_t day) {
  std::int64_t y = year;
  std::int64_t m = month;
  // January and February count as months 13 and 14 of the year before, which puts the leap day at
  // the end of the counted year.
  if (m <= 2) {
    y -= 1;
    m += 12;
  }
  // For 2000-01-01, y is 1999 and m is 13: 2452653 + 428 + 1 + 2 + 4 - 19 - 1524 = 2451545. The
  // day is simply added, so one past the end of its month runs on into the next.
  const std::int64_t days = floor_div(36525 * (y + 4716), 100) + floor_div(306001 * (m + 1), 10000) + day + 2 +
                            floor_div(y, 400) - floor_div(y, 100) - 1524;
  // The Julian day begins at noon: midnight is half a day earlier.
  return days * kMsPerDay - kMsPerDay / 2;
}

void date_of_julian_ms(std::int64_t julian_ms, std::int64_t& year, std::int64_t& month, std::int64_t& day) {
  // The inverse of julian_ms_of_date. For z = 2451545, a is 67, b is 2453082, c is 6715, d is
  // 2452653 and e is 14, which gives day 429 - 428 = 1, month 1 and year 2000.
  const std::int64_t z = floor_div(julian_ms + kMsPerDay / 2, kMsPerDay);
  const auto a = static_cast<std::int64_t>((static_cast<double>(z) + 32044.75) / 36524.25);
  const std::int64_t b = z + a - floor_div(a + 48, 4) + 1498;
  const auto c = static_cast<std::int64_t>((static_cast<double>(b) - 122.1) / 365.25);
  const std::int64_t d = floor_div(36525 * floor_mod(c, 32768), 100);
  const auto e = static_cast<std::int64_t>(static_cast<double>(b - d) / 30.6001);
  day = b - d - static_cast<std::int64_t>(30.6001 * static_cast<double>(e));
  month = e < 14 ? e - 1 : e - 13;
  year = month <= 2 ? c - 4715 : c - 4716;
}

void compute_julian(TimeValue& v) {
  if (v.has_julian) return;
  const std::int64_t year = v.has_date ? v.year : 2000;
  const std::int64_t month = v.has_date ? v.month : 1;
  const std::int64_t day = v.has_date ? v.day : 1;
  // A number still marked raw has no calendar date, so it becomes an error instead of falling back
  // to 2000-01-01.
  if (year < -4713 || year > 9999 || v.raw_number) {
    set_error(v);
    return;
  }
  v.julian_ms = julian_ms_of_date(year, month, day);
  v.has_julian = true;
  if (v.has_time) {
    v.julian_ms += v.hour * 3600000 + v.minute * 60000 + static_cast<std::int64_t>(v.second * 1000.0 + 0.5);
    if (v.tz_minutes != 0) {
      v.julian_ms -= v.tz_minutes * 60000;
      // The fields still show the clock of the named zone, so they are dropped: 12:00+02:00 is now
      // 10:00 UTC and has to be derived anew.
      v.has_date = false;
      v.has_time = false;
      v.tz_minutes = 0;
      v.is_utc = true;
      v.is_local = false;
    }
  }
}

void compute_fields(TimeValue& v) {
  compute_date(v);
  if (v.is_error) return;
  compute_time(v);
}

void compute_floor(TimeValue& v) {
  const std::int64_t m = v.month;
  const std::int64_t d = v.day;
  // Reads only the fields, so month must already lie between 1 and 12; carry_months sees to that
  // after a shift.
  if (d <= 28 || m == 1 || m == 3 || m == 5 || m == 7 || m == 8 || m == 10 || m == 12) {
    v.floor_days = 0;
  } else if (m == 2) {
    const std::int64_t y = v.year;
    const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
    // February 30 gives 1 in 2024 and 2 in 2023.
    v.floor_days = d - (leap ? 29 : 28);
  } else {
    v.floor_days = d == 31 ? 1 : 0;
  }
}

bool to_localtime(TimeValue& v) {
  compute_julian(v);
  if (v.is_error) return false;
  TimeValue shifted = v;
  std::int64_t year_shift = 0;
  if (v.julian_ms < kUnixEpochJulianMs || v.julian_ms > kLocalSpanEnd) {
    // Outside the span the system converts reliably, ask for a year in the
    // same place of the leap cycle and shift the answer back. The fields come
    // from julian_ms, so that a day beyond its month (2200-02-29) is first
    // carried into the next month.
    shifted.has_date = false;
    shifted.has_time = false;
    compute_fields(shifted);
    if (shifted.is_error) return false;
    // 2101 is asked for as 2001, with a year_shift of 100 to add back at the end.
    const std::int64_t replacement = 2000 + shifted.year % 4;
    year_shift = shifted.year - replacement;
    shifted.year = replacement;
    shifted.has_julian = false;
    shifted.tz_minutes = 0;
    compute_julian(shifted);
    if (shifted.is_error) return false;
  }
  // Rounds down, so an instant before 1970 with a fraction of a second falls into the right
  // second.
  const std::int64_t t = floor_div(shifted.julian_ms, 1000) - kUnixEpochJulianMs / 1000;
  const std::optional<std::int64_t> offset = zone::local_offset_seconds(t);
  if (!offset) return false;
  const std::int64_t local = t + *offset;
  std::int64_t year = 0, month = 0, day = 0;
  date_of_julian_ms(local * 1000 + kUnixEpochJulianMs, year, month, day);
  const std::int64_t second_of_day = floor_mod(local, 86400);
  v.year = year + year_shift;
  v.month = month;
  v.day = day;
  v.hour = second_of_day / 3600;
  v.minute = (second_of_day / 60) % 60;
  // The offset is in whole seconds, so the milliseconds are carried over from the instant before
  // conversion.
  v.second = static_cast<double>(floor_mod(local, 60)) + static_cast<double>(floor_mod(shifted.julian_ms, 1000)) / 1000.0;
  v.has_date = true;
  v.has_time = true;
  // The fields now hold local time, and julian_ms has to be worked out from them.
  v.has_julian = false;
  v.raw_number = false;
  v.tz_minutes = 0;
  v.is_error = false;
  return true;
}

std::optional<TimeValue> evaluate_time(std::span<const Value> args, double now) {
  TimeValue v;
  if (args.empty()) {
    if (!set_now(v, now)) return std::nullopt;
  } else if (!read_time_value(args[0], v, now)) {
    return std::nullopt;
  }
  for (std::size_t i = 1; i < args.size(); ++i) {
    // The first modifier gets index 0.
    if (!apply_modifier(v, args[i], i - 1) || v.is_error) return std::nullopt;
  }
  compute_julian(v);
  // Modifiers may pass through values outside the calendar; only the final one must lie within it.
  if (v.is_error || v.julian_ms < 0 || v.julian_ms > kMaxJulianMs) return std::nullopt;
  // Without modifiers the fields may still read 2023-02-31. Dropping the date has it derived again
  // from julian_ms, as March 3.
  if (args.size() <= 1 && v.has_date && v.day > 28) v.has_date = false;
  return v;
}

}  // namespace qv::datetime
