// Date and time where SQLite is no oracle: the engine's own choices, the
// statement's fixed 'now', local time through the zone offsets, and the
// calendar conversions other modules use.

#include "scalar/datetime_functions.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

namespace qv::datetime {
namespace {

using sql::DateTimeFunction;

// 2024-03-10 06:59:59.250 UTC as a Julian day.
constexpr double kNow = 212576813999250.0 / 86400000.0;

// The value borrows the characters instead of copying them, so it must not outlive them. The tests
// pass string literals, which last for the whole run.
Value text(std::string_view s) { return Value::borrowed_text(s); }

// SQL NULL becomes nullopt, which keeps it apart from an empty string in the expected results. A
// result that is neither NULL nor text is reported as a failure.
std::optional<std::string> text_of(const Value& v) {
  if (v.is_null()) return std::nullopt;
  EXPECT_TRUE(v.is_text());
  return std::string(v.bytes().view());
}

// Every call takes kNow unless a test passes its own now, so expected texts can be written out in
// full whatever the clock says.
std::optional<std::string> run(DateTimeFunction f, std::vector<Value> args, double now = kNow) {
  return text_of(call(f, args, now));
}

// TZ belongs to the whole process, so a zone set for one test has to be put back when the scope
// ends, also when an ASSERT returns early. Each change is followed by tzset, which makes the C
// library read TZ again.
class ZoneScope {
 public:
  explicit ZoneScope(const char* zone) {
    const char* old = std::getenv("TZ");
    // The old zone is copied before setenv runs, because setenv may invalidate the pointer that
    // getenv returned.
    if (old) saved_ = old;
    had_ = old != nullptr;
    ::setenv("TZ", zone, 1);
    ::tzset();
  }
  ~ZoneScope() {
    // An empty TZ and an unset one mean different things to the C library, so a variable that was
    // not there is removed rather than set to "".
    if (had_) {
      ::setenv("TZ", saved_.c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

 private:
  std::string saved_;
  bool had_ = false;
};

TEST(DateTime, ChoicesOfTheEngine) {
  // New York is five hours behind UTC in January, so a needless conversion would show: 12:00+02:00
  // is 10:00 UTC, and treating that as local time would give 15:00. With 'localtime' it becomes
  // 05:00.
  ZoneScope zone("America/New_York");
  // A time without a date falls on 2000-01-01, so 12:30+14:00 lands on the evening before. The
  // format with a NUL needs explicit lengths, 5 in and 7 out, and its expected literal is split
  // because "\001" would read as one octal escape. Day -0001-01-01 is a Friday and belongs to ISO
  // year -2, hence "-002" for %G and 98 for %g.
  const struct {
    DateTimeFunction function;
    std::vector<Value> args;
    std::optional<std::string> expected;
  } cases[] = {
      // An invalid value stays invalid whatever follows.
      {DateTimeFunction::DateTime, {Value::integer(1700000000), text("localtime")}, std::nullopt},
      {DateTimeFunction::DateTime, {text("-4714-01-01"), text("utc")}, std::nullopt},
      // A time with an offset is UTC already.
      {DateTimeFunction::DateTime, {text("2024-01-01 12:00+02:00"), text("utc")}, "2024-01-01 10:00:00"},
      {DateTimeFunction::DateTime, {text("12:30+14:00"), text("utc")}, "1999-12-31 22:30:00"},
      {DateTimeFunction::DateTime, {text("2024-01-01 12:00+02:00"), text("localtime")}, "2024-01-01 05:00:00"},
      // strftime: a trailing '%' is literal, the whole format is used, the format must be text.
      {DateTimeFunction::StrfTime, {text("abc%"), text("2024-01-01")}, "abc%"},
      {DateTimeFunction::StrfTime, {text(std::string_view("%Y\0%m", 5)), text("2024-01-01")},
       std::string("2024\0" "01", 7)},
      {DateTimeFunction::StrfTime, {Value::integer(5), text("now")}, std::nullopt},
      {DateTimeFunction::StrfTime, {Value::borrowed_blob(ByteSpan(reinterpret_cast<const std::uint8_t*>("%Y"), 2))},
       "2024"},
      {DateTimeFunction::StrfTime, {text("%G %g"), text("-0001-01-01")}, "-002 98"},
      {DateTimeFunction::StrfTime, {text("%q"), text("now")}, std::nullopt},
  };
  for (const auto& c : cases) {
    // The message shows the first argument only when it has bytes; an integer case adds an empty
    // string.
    EXPECT_EQ(run(c.function, c.args), c.expected) << std::string(c.args[0].has_bytes() ? c.args[0].bytes().view() : "");
  }
}

TEST(DateTime, NowIsTheStatementsNow) {
  const std::optional<std::string> first = run(DateTimeFunction::DateTime, {text("now"), text("subsec")});
  EXPECT_EQ(first, "2024-03-10 06:59:59.250");
  for (int row = 0; row < 3; ++row) {
    EXPECT_EQ(run(DateTimeFunction::DateTime, {text("now"), text("subsec")}), first);
    // No arguments at all means 'now'. The quarter second is cut off unless 'subsec' asks for it.
    EXPECT_EQ(run(DateTimeFunction::DateTime, {}), "2024-03-10 06:59:59");
    EXPECT_EQ(run(DateTimeFunction::Date, {}), "2024-03-10");
  }
  EXPECT_EQ(run(DateTimeFunction::DateTime, {text("now")}, 0.0), std::nullopt);
  // This is 0.4 of a millisecond expressed in days. It is above zero, yet it gives NULL just as a
  // now of 0.0 does.
  EXPECT_EQ(run(DateTimeFunction::DateTime, {text("now")}, 0.4 / 86400000.0), std::nullopt);

  // julian_now reads the real clock, so it is held between two readings of time(). Julian day
  // 2440587.5 is 1970-01-01 00:00 UTC. As time() drops the fraction, the upper bound gets one more
  // second: at 10.7 s it returns 10, and 11 is still a valid limit.
  const double before = static_cast<double>(std::time(nullptr)) / 86400.0 + 2440587.5;
  const double now = julian_now();
  const double after = static_cast<double>(std::time(nullptr) + 1) / 86400.0 + 2440587.5;
  EXPECT_GE(now, before);
  EXPECT_LE(now, after);
}

TEST(DateTime, LocalTimeFollowsTheZone) {
  {
    ZoneScope zone("UTC");
    EXPECT_EQ(run(DateTimeFunction::DateTime, {text("2024-07-04 12:00"), text("localtime")}), "2024-07-04 12:00:00");
    EXPECT_EQ(run(DateTimeFunction::DateTime, {text("2024-07-04 12:00"), text("utc")}), "2024-07-04 12:00:00");
  }
  {
    // The offset of +05:30 also tests the minutes: noon UTC is 17:30 local, and noon local is
    // 06:30 UTC. The year 2200 is no leap year, so its February 29 is taken as March 1 before the
    // offset is added.
    ZoneScope zone("Asia/Kolkata");
    EXPECT_EQ(run(DateTimeFunction::DateTime, {text("2024-07-04 12:00:00.5"), text("localtime"), text("subsec")}),
              "2024-07-04 17:30:00.500");
    EXPECT_EQ(run(DateTimeFunction::DateTime, {text("2024-07-04 12:00"), text("utc")}), "2024-07-04 06:30:00");
    // Outside 1970-2037 the offset of a year at the same place of the leap cycle is used.
    EXPECT_EQ(run(DateTimeFunction::DateTime, {text("2200-02-29 12:00"), text("localtime")}), "2200-03-01 17:30:00");
    // Local time would be 01:30 on the first day of year 10000, past the last year that can be
    // shown.
    EXPECT_EQ(run(DateTimeFunction::DateTime, {text("9999-12-31 20:00"), text("localtime")}), std::nullopt);
  }
}

TEST(DateTime, EvaluatedValues) {
  const std::vector<Value> zoned = {text("2024-01-01T12:00:00Z")};
  const std::optional<TimeValue> utc = evaluate_time(zoned, kNow);
  ASSERT_TRUE(utc);
  EXPECT_TRUE(utc->is_utc);
  // Julian days start at noon, so this moment is exactly day 2460311, and 2460311 * 86400000 ms
  // gives the number here.
  EXPECT_EQ(utc->julian_ms, 212570870400000);

  const std::vector<Value> julian = {Value::real(2460000.5)};
  const std::optional<TimeValue> day = evaluate_time(julian, kNow);
  ASSERT_TRUE(day);
  EXPECT_EQ(day->julian_ms, 212544043200000);

  // In turn: a number too large for a Julian day, NULL, a modifier that is a bare number, and
  // 'unixepoch' placed after another modifier.
  for (const auto& bad : {std::vector<Value>{Value::integer(1700000000)}, std::vector<Value>{Value::null()},
                          std::vector<Value>{text("2024-01-01"), Value::integer(1)},
                          std::vector<Value>{text("2024-01-01"), text("+1 day"), text("unixepoch")}}) {
    EXPECT_FALSE(evaluate_time(bad, kNow).has_value());
  }

  // Steps within their limits that together would leave the 64-bit range.
  std::vector<Value> far = {text("2000-01-01")};
  // One step is about 4.64e17 ms. Nineteen add up to 8.82e18 and still fit in 64 bits; the
  // twentieth would pass 9.22e18, so the sum itself needs an overflow check.
  for (int i = 0; i < 30; ++i) far.push_back(text("+464269999999999 seconds"));
  EXPECT_FALSE(evaluate_time(far, kNow).has_value());
  // Out of range in between is fine when the end is in range.
  EXPECT_EQ(run(DateTimeFunction::Date, {text("9999-12-31"), text("+1 day"), text("-1 day")}), "9999-12-31");

  // floor_days is how far the day lies past the end of its month: 31 - 29 = 2 in February 2024, 31
  // - 28 = 3 in 1900, 31 - 30 = 1 in April. The same object is used three times, so each call must
  // replace the old count and not add to it.
  TimeValue feb;
  feb.year = 2024;
  feb.month = 2;
  feb.day = 31;
  compute_floor(feb);
  EXPECT_EQ(feb.floor_days, 2);
  feb.year = 1900;
  compute_floor(feb);
  EXPECT_EQ(feb.floor_days, 3);
  feb.month = 4;
  compute_floor(feb);
  EXPECT_EQ(feb.floor_days, 1);
}

TEST(DateTime, CalendarConversions) {
  EXPECT_EQ(civil_of_unix_day(0), (Civil{1970, 1, 1, 0, 0, 0.0}));
  // 54 years of 365 days plus 13 leap days make 19723.
  EXPECT_EQ(civil_of_unix_day(19723), (Civil{2024, 1, 1, 0, 0, 0.0}));
  EXPECT_EQ(civil_of_unix_day(-719528), (Civil{0, 1, 1, 0, 0, 0.0}));
  EXPECT_FALSE(civil_of_unix_day(100000000).has_value());
  EXPECT_EQ(civil_of(2451545.0), (Civil{2000, 1, 1, 12, 0, 0.0}));
  // 59.9999 s rounds to 60.000 s at millisecond precision, and the carry has to reach the minute
  // so that no second of 60 comes out.
  EXPECT_EQ(civil_of(2451545.0 + 59.9999 / 86400.0), (Civil{2000, 1, 1, 12, 1, 0.0}));
  EXPECT_FALSE(civil_of(-1.0).has_value());

  // Minute 60 is accepted and carried, so 11:60 is noon, the start of Julian day 2451545.
  const JulianTime j = julian_of(Civil{2000, 1, 1, 11, 60, 0.0});
  EXPECT_EQ(j.julian_ms, 211813488000000);
  EXPECT_EQ(j.julian_day, 2451545.0);
  // The round trip covers the end of a leap day, the moment of Julian day 0 and the last day of
  // year 9999.
  for (const Civil c : {Civil{2024, 2, 29, 23, 59, 59.999}, Civil{-4713, 11, 24, 12, 0, 0.0}, Civil{9999, 12, 31, 0, 0, 1.5}}) {
    const std::optional<Civil> back = civil_of(julian_of(c).julian_day);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->year, c.year);
    EXPECT_EQ(back->month, c.month);
    EXPECT_EQ(back->day, c.day);
    EXPECT_EQ(back->hour, c.hour);
    EXPECT_EQ(back->minute, c.minute);
    // A double near day 2460000 resolves only about 40 microseconds, so a match within 1e-9 needs
    // the way back to settle on whole milliseconds.
    EXPECT_NEAR(back->second, c.second, 1e-9);
  }
}

}  // namespace
}  // namespace qv::datetime
