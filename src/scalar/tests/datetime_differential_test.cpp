// The date and time functions against SQLite: every function over a table of
// time values, each alone and under every modifier, chosen modifier chains,
// strftime with every specifier, and timediff over pairs of times. Both sides
// run with the same pinned 'now' and the same local time zone (one with
// daylight saving), so no result depends on the real clock.

#include <gtest/gtest.h>

#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <random>
#include <regex>
#include <span>
#include <string>
#include <vector>

#include "scalar/datetime_functions.h"
#include "scalar/tests/printf_datetime_oracle.h"

namespace qv {
namespace {

using oracle::Cell;
using oracle::Oracle;
using sql::DateTimeFunction;

// 'now' on both sides: 2024-03-10 06:59:59.250 UTC, just before the zone
// below moves its clocks forward.
constexpr std::int64_t kNowMs = 212576813999250;
// The same moment as a Julian day, the form the engine takes: milliseconds divided by the 86400000
// of a day, about 2460379.79. Julian days begin at noon, so 0.79 of a day after noon is shortly
// before 07:00.
constexpr double kNow = static_cast<double>(kNowMs) / 86400000.0;

// A function under both of its names: the SQL name goes into the text SQLite evaluates, and the
// code selects the engine's function.
struct Function {
  const char* name;
  DateTimeFunction code;
};
// The tests below pick entries by index (1 time, 2 datetime, 3 julianday, 4 unixepoch, 5 strftime,
// 6 timediff), so the order must stay, and new entries belong at the end.
constexpr Function kFunctions[] = {
    {"date", DateTimeFunction::Date},           {"time", DateTimeFunction::Time},
    {"datetime", DateTimeFunction::DateTime},   {"julianday", DateTimeFunction::JulianDay},
    {"unixepoch", DateTimeFunction::UnixEpoch}, {"strftime", DateTimeFunction::StrfTime},
    {"timediff", DateTimeFunction::TimeDiff},
};

// One call as the difference rules see it: the function, the argument texts
// and their values (for strftime the format first).
struct Call {
  DateTimeFunction code;
  // Neither this reference nor the span below owns anything. A Call is built as a temporary inside
  // check(), whose vectors outlive it.
  const std::vector<std::string>& args;
  std::span<const Value> values;

  // Drops strftime's format, so that for the functions taking one time its value is at index 0 and
  // modifiers start at 1. The empty test comes first because subspan(1) of an empty span is
  // undefined.
  std::span<const Value> time_and_modifiers() const {
    return code == DateTimeFunction::StrfTime && !values.empty() ? values.subspan(1) : values;
  }
  // The time value at index 0 is skipped, so a word there does not count as a modifier. The whole
  // text must match apart from case: 'UTC' counts as utc, but a trailing space makes it a
  // different word.
  bool has_modifier(std::string_view name) const {
    const std::span<const Value> t = time_and_modifiers();
    for (std::size_t i = 1; i < t.size(); ++i) {
      if (t[i].is_text() && equals_folded(t[i].bytes().view(), name)) return true;
    }
    return false;
  }
  // Empty for the other functions and for a format that is neither text nor blob, so rules that
  // search the format find nothing there.
  std::string_view format() const {
    return code == DateTimeFunction::StrfTime && !values.empty() && values[0].has_bytes() ? values[0].bytes().view()
                                                                                          : std::string_view();
  }
  // Folds the case of the first text alone, so the second must be given in lower case.
  static bool equals_folded(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
      // tolower() is undefined for negative values other than EOF, and a plain char above 7F can
      // be negative, hence the cast.
      if (std::tolower(static_cast<unsigned char>(a[i])) != b[i]) return false;
    }
    return true;
  }
};

// Where the engine deliberately differs from SQLite 3.53.2.
struct DifferenceRule {
  // A non-null reason is what marks a difference as known, so each rule needs one.
  const char* reason;
  bool (*applies)(const Call& call);
};
// A rule that applies excuses whatever difference the call shows, not just the one it describes,
// so conditions should stay as narrow as these. The order decides merely which reason is returned
// when several apply.
constexpr DifferenceRule kDifferenceRules[] = {
    {"a time value that is invalid on its own stays invalid under 'localtime' and 'utc'; SQLite prints a "
     "made-up time",
     [](const Call& c) {
       // Whether the time is invalid on its own is asked of the engine: julianday of the first
       // argument, without modifiers, must be NULL. The emptiness test has to precede first(1).
       // timediff is left out because its second argument is a time, not a modifier.
       const std::span<const Value> t = c.time_and_modifiers();
       return c.code != DateTimeFunction::TimeDiff && !t.empty() && (c.has_modifier("localtime") || c.has_modifier("utc")) &&
              datetime::call(DateTimeFunction::JulianDay, t.first(1), kNow).is_null();
     }},
    {"a time written with a zone offset is UTC already, and 'utc' leaves it as it is; SQLite converts it "
     "again as if it were local",
     [](const Call& c) {
       // Matches hh:mm with optional seconds and fraction, optional blanks, then a signed hh:mm.
       // '2024-01-01 12:00 -04:30 ' qualifies, while a time ending in Z does not. Being static,
       // the pattern is compiled once and not for each mismatch.
       static const std::regex zoned(R"(\d\d:\d\d(:\d\d(\.\d*)?)?\s*[-+]\d\d:\d\d)");
       const std::span<const Value> t = c.time_and_modifiers();
       return !t.empty() && t[0].is_text() && c.has_modifier("utc") &&
              std::regex_search(std::string(t[0].bytes().view()), zoned);
     }},
    {"before local time, a day beyond its month outside 1970-2037 is carried into the next month; SQLite "
     "prints the impossible day",
     [](const Call& c) {
       // The rule names the two dates the chains use. 2100 and 2200 are divisible by 100 but not
       // by 400, so they have no February 29. Another such date in the tables would need its own
       // prefix here.
       const std::span<const Value> t = c.time_and_modifiers();
       return !t.empty() && t[0].is_text() && c.has_modifier("localtime") &&
              (t[0].bytes().view().starts_with("2200-02-29") || t[0].bytes().view().starts_with("2100-02-29"));
     }},
    {"strftime copies a '%' that ends the format; SQLite gives NULL",
     [](const Call& c) {
       const std::string_view f = c.format();
       // Counts the '%' characters at the end of the format.
       std::size_t run = 0;
       while (run < f.size() && f[f.size() - 1 - run] == '%') ++run;
       // Pairs of '%' are escapes, so an odd run leaves one unpaired: "abc%" has a run of 1 and
       // qualifies, "%%" has 2 and does not.
       return run % 2 == 1;
     }},
    {"strftime copies the bytes after a NUL in its format; SQLite stops there",
     [](const Call& c) { return c.format().find('\0') != std::string_view::npos; }},
    {"strftime's format must be TEXT or BLOB; SQLite reads a number as its text",
     [](const Call& c) {
       // A NULL format is not excused, so both sides still have to agree on it.
       return c.code == DateTimeFunction::StrfTime && !c.values.empty() && !c.values[0].has_bytes() &&
              !c.values[0].is_null();
     }},
    {"%g is the ISO year modulo 100 taken non-negative; SQLite prints a negative remainder",
     [](const Call& c) {
       // The remainder differs in sign alone: for the ISO year -1 the engine prints 99 and not a
       // negative number. A format without %g cannot show this and ends the rule early.
       if (c.format().find("%g") == std::string_view::npos) return false;
       // Runs strftime again with %G over the same time and modifiers to learn the ISO year they
       // lead to, since modifiers can move it away from the year written in the argument.
       std::vector<Value> iso = {Value::borrowed_text("%G")};
       for (const Value& v : c.time_and_modifiers()) iso.push_back(v);
       const Value year = datetime::call(DateTimeFunction::StrfTime, iso, kNow);
       // An invalid time gives NULL, which has no bytes to look at, so the type is tested first.
       return year.is_text() && year.bytes().view().starts_with("-");
     }},
};

// Returns the reason of the first rule that applies, or nullptr when the difference is not a known
// one and must fail the test.
const char* known_difference(const Call& call) {
  for (const auto& rule : kDifferenceRules) {
    if (rule.applies(call)) return rule.reason;
  }
  return nullptr;
}

// check() is the heart of the fixture: it runs one call on both sides and compares type and value
// as cells. The tests differ just in the argument lists they feed it.
class DateTimeDifferential : public ::testing::Test {
 protected:
  // The zone must be in place before either side converts a local time, so it is set once ahead of
  // all tests of the suite. tzset() makes the C library read the new value.
  static void SetUpTestSuite() {
    ::setenv("TZ", "America/New_York", 1);
    ::tzset();
  }

  // GoogleTest builds a new fixture object for each test, so every test starts with its own Oracle
  // and a count of zero.
  Oracle sqlite{kNowMs};
  int compared = 0;

  // The arguments are SQL source texts, quotes included. They go unchanged into the SQLite call
  // and also become the engine's values through the Oracle, so both sides start from the same
  // literals.
  void check(const Function& f, const std::vector<std::string>& args) {
    const std::string call = std::string(f.name) + "(" + oracle::joined(args) + ")";
    // Kept in a local because the Call below refers to these values by span.
    const std::vector<Value> values = sqlite.values(args);
    const oracle::Outcome theirs = sqlite.evaluate(call);
    ++compared;
    // An error from SQLite fails the test and is not compared: invalid times are expected to come
    // back as values such as NULL, so an error points to a malformed call.
    if (!theirs.error.empty()) {
      ADD_FAILURE() << call << ": SQLite failed with " << theirs.error;
      return;
    }
    // The engine takes the pinned time as an argument, while the Oracle got it when it was
    // constructed.
    const Cell ours = oracle::cell_of(datetime::call(f.code, values, kNow));
    // The rules are consulted after a mismatch only, which matters for speed because some of them
    // call the engine again or search with a regular expression.
    if (ours == theirs.cell || known_difference(Call{f.code, args, values}) != nullptr) return;
    ADD_FAILURE() << call << "\n  ours:   " << oracle::show(ours) << "\n  SQLite: " << oracle::show(theirs.cell);
  }

  // Passes one argument list to all functions that take a single time with modifiers. timediff
  // needs two times and has its own tests.
  void check_all(const std::vector<std::string>& args) {
    for (const Function& f : kFunctions) {
      if (f.code == DateTimeFunction::TimeDiff) continue;
      if (f.code == DateTimeFunction::StrfTime) {
        // The format goes in front, and it holds many specifiers at once, so a single strftime
        // call per argument list compares them all.
        std::vector<std::string> with_format = {kEveryField};
        with_format.insert(with_format.end(), args.begin(), args.end());
        check(f, with_format);
      } else {
        check(f, args);
      }
    }
  }

  // The inner quotes make this an SQL literal, and the bars show which field differs. It ends in
  // "%%", an even run, so the rule about a trailing '%' does not excuse these calls.
  static constexpr const char* kEveryField =
      "'%d|%e|%f|%F|%G|%g|%H|%I|%j|%J|%k|%l|%m|%M|%p|%P|%R|%s|%S|%T|%u|%U|%V|%w|%W|%Y|%%'";
};

// The entries are SQL literals: quoted ones are TEXT, bare numbers INTEGER or REAL, and x'...' a
// BLOB. The quotes matter, because 1700000000 and '1700000000' reach the functions as different
// types.
const std::vector<std::string>& time_values() {
  // Many entries are near misses of their neighbours, with one blank, digit or letter changed, so
  // that acceptance and refusal are both compared. Others sit on either side of a range end, such
  // as 5373484.5 and 5373485.
  static const std::vector<std::string> v = {
      "'2024-01-01'", "'2024-01-01 12:00'", "'2024-01-01T12:00:00Z'", "'2024-01-01  T12:00:00.5'",
      "' 2024-01-01'", "'2024-13-01'", "'2024-00-10'", "'2024-02-30'", "'2023-02-31'", "'2024-04-31'",
      "'2024-02-29 23:59:59.999'", "'12:30'", "'24:00'", "'24:59:59'", "'25:00'", "'12:30+14:00'",
      "'12:30+15:00'", "'12:30:15-03:30'", "'2000-01-01 00:00+05:30'", "'2000-01-01 00:00+00:00'",
      "'2024-01-01 12:00 Z'", "'2024-01-01 12:00 -04:30 '", "'2024-01-01 12:00:60'", "'2024-01-01 12:60'",
      "'2024-01-01 12:30:45.123456'", "'2024-01-01 12:30:45.'", "'12:30.5'", "'2024-01-0112:00'",
      "'2024-01-01TT 12:00'", "'2024-01-01t12:00'", "'2024-1-01'", "'12:00:00.9999'", "'2024-01-01 '",
      "'2024-01-01\t\n'", "'-0001-01-01'", "'-0001-03-01 06:00'", "'0000-02-29'", "'0100-03-01'",
      "'-0100-03-01'", "'-0401-03-01'", "'1582-10-10'", "'9999-12-31 23:59:59.999'", "'-4713-11-24 12:00'",
      "'-4713-11-24 11:59'", "'-4714-01-01'", "'1969-12-31 23:59:59'", "'2038-01-19 03:14:08'",
      "'2024-03-10 02:30'", "'2024-11-03 01:30'", "'1950-07-01 12:00'", "'2100-07-01 12:00'",
      "2460000.5", "1700000000", "'1700000000'", "'  2460000.5  '", "'2460000.5x'", "'1e3'", "0", "-1",
      "5373484", "5373484.5", "5373485", "2451545.0", "2451545", "0.5", "1e308", "-1e308", "1.5e9",
      "-210866760000", "253402300799", "253402300800", "NULL", "x'323032342d30312d3031'", "x'00'",
      "'now'", "'NOW'", "'Now'", "'now '", "' now'", "'subsec'", "'SubSecond'", "'subsecond '", "''", "'x'",
      "'2024-01-01 12:00:00.5Z'", "'2024-06-15 08:45:30.250-07:00'", "'2024-01-01 12:00:00 +01:00'",
  };
  return v;
}

// Valid and malformed spellings stand side by side, for example '+12:30' and the same with a
// trailing blank. Large amounts such as '+5373484 days' and '+5373485 days' push results to the
// ends of the date range.
const std::vector<std::string>& modifiers() {
  static const std::vector<std::string> v = {
      "'+1 day'", "'-1 day'", "'+1.5 days'", "'+36 hours'", "'+90 minutes'", "'-30 seconds'",
      "'+0.0005 seconds'", "'+1 month'", "'-1 month'", "'+13 months'", "'-25 months'", "'+1 year'",
      "'-1.5 years'", "'+1.5 months'", "'1 day'", "'1day'", "'+ 1 day'", "'1e1 days'", "'.5 days'",
      "'+5373485 days'", "'+5373484 days'", "'-5373484 days'", "'+176545 months'", "'+14713 years'",
      "'+14712 years'", "'+1 fortnight'", "'+1 days '", "'+1 DAYS'", "'+1  days'", "'+1\tday'", "'+1 dayss'",
      "'+12:30'", "'-01:15:30.5'", "'12:00'", "'+24:00'", "'+1:30'", "'+12:30 '", "'+12:30Z'",
      "'-0001-00-00'", "'+0000-12-00'", "'+0001-02-03'", "'+0001-01-01 12:00'", "'-0000-00-01 01:00:00.5'",
      "'+14712-00-00'", "'+14713-00-00'", "'+0001-11-30'", "'+0001-00-31'", "'+0001-00-00 25:00'",
      "'+0001-00-00T12:00'", "'+001-00-00'", "'ceiling'", "'floor'", "'start of day'", "'start of month'",
      "'start of year'", "'START OF MONTH'", "'start of week'", "'start of  day'", "'weekday 0'",
      "'weekday 3'", "'weekday 6'", "'weekday 7'", "'weekday 1.5'", "'weekday 2.0'", "'weekday -1'",
      "'weekday  4'", "'weekday'", "'unixepoch'", "'julianday'", "'auto'", "'localtime'", "'utc'", "'subsec'",
      "'subsecond'", "'SUBSEC'", "'bogus'", "''", "5", "NULL", "x'2b312064617973'",
  };
  return v;
}

// Covers the full product of both tables. For every time value that is six calls alone and six
// more for each modifier.
TEST_F(DateTimeDifferential, EveryFunctionOverTimeValuesAloneAndUnderEachModifier) {
  for (const auto& t : time_values()) {
    check_all({t});
    for (const auto& m : modifiers()) check_all({t, m});
  }
  // No arguments at all, except that strftime still gets its format.
  check_all({});
  // Guards against tables that shrink or a loop that stops running, in which case the test would
  // pass with little compared.
  EXPECT_GT(compared, 40000);
}

// Modifiers apply from left to right, so several chains appear with the same steps in another
// order, such as 'localtime' before and after 'utc'.
TEST_F(DateTimeDifferential, ModifierChains) {
  // One month after January 31 is no real day, and a following 'floor' decides whether it falls
  // back to the end of February or runs into March. In the chosen zone 02:30 on 2024-03-10 does
  // not exist and 01:30 on 2024-11-03 happens twice. '+1 day' and then '-1 day' from 9999-12-31
  // shows what remains once a chain has left the valid range.
  const std::vector<std::vector<std::string>> chains = {
      {"'2024-01-31'", "'+1 month'", "'floor'"},
      {"'2024-01-31'", "'+1 month'", "'ceiling'"},
      {"'2023-01-31'", "'+1 month'", "'floor'"},
      {"'2024-03-31'", "'+1 month'", "'floor'"},
      {"'2024-02-29'", "'+1 year'", "'floor'"},
      {"'2024-02-29'", "'-1 year'", "'ceiling'"},
      {"'2024-01-31'", "'+0000-01-00'", "'floor'"},
      {"'2024-01-31'", "'+1 day'", "'floor'"},
      {"'1700000000'", "'unixepoch'", "'localtime'"},
      {"1700000000.5", "'unixepoch'", "'subsec'"},
      {"1700000000", "'auto'", "'start of day'"},
      {"2460000.5", "'auto'", "'+1 day'"},
      {"1e12", "'auto'"},
      {"1700000000", "'+1 day'", "'unixepoch'"},
      {"'2024-01-01'", "'+1 day'", "'auto'"},
      {"2460000.5", "'+1 day'", "'julianday'"},
      {"'2024-01-01'", "'julianday'"},
      {"'2024-01-01'", "'unixepoch'"},
      {"1700000000", "'start of month'"},
      {"1700000000", "'localtime'"},
      {"2460000.5", "'start of month'"},
      {"'2024-05-17 13:00'", "'start of month'"},
      {"'2024-07-04 12:00'", "'localtime'", "'utc'"},
      {"'2024-07-04 12:00'", "'utc'", "'localtime'"},
      {"'2024-07-04 12:00'", "'localtime'", "'localtime'"},
      {"'2024-07-04 12:00'", "'utc'", "'utc'"},
      {"'2024-03-10 02:30'", "'utc'"},
      {"'2024-11-03 01:30'", "'utc'"},
      {"'1850-07-04 12:00'", "'utc'"},
      {"'2150-07-04 12:00'", "'localtime'"},
      {"'-0500-07-04 12:00'", "'localtime'"},
      {"'9999-12-31 23:00'", "'localtime'"},
      {"'0000-01-01 00:00'", "'utc'"},
      {"'now'", "'localtime'", "'start of day'", "'utc'"},
      {"'now'", "'utc'"},
      {"'now'", "'subsec'"},
      {"'12:00:00.5'", "'subsec'", "'utc'"},
      {"'12:00:00.5'", "'utc'", "'subsec'"},
      {"'2024-01-01 12:00:00.123'", "'subsec'", "'localtime'"},
      {"'2024-01-01 12:00'", "'subsec'", "'+0.5 seconds'"},
      {"'2024-01-01'", "'weekday 0'", "'weekday 0'"},
      {"'2024-01-07'", "'weekday 0'"},
      {"'2024-01-01'", "'start of year'", "'+6 months'", "'weekday 1'", "'-7 days'"},
      {"'2024-01-01 12:00+02:00'", "'start of day'"},
      {"'2024-01-01'", "'+1 month'", "'-1 month'", "'floor'"},
      {"'2024-12-31'", "'+1 month'", "'+1 month'"},
      {"'2024-01-01 23:30'", "'+01:00'", "'start of day'"},
      {"'2024-01-01'", "'-1 days'", "'-1 months'", "'-1 years'"},
      {"'2024-01-01'", "'ceiling'", "'floor'"},
      {"'9999-12-31'", "'+1 day'"},
      {"'9999-12-31'", "'+1 day'", "'-1 day'"},
      {"'-4713-11-24 12:00'", "'-1 second'"},
      {"'-4713-11-24 12:00'", "'-1 second'", "'+1 second'"},
      {"'2000-02-31'", "'subsec'"},
      {"'2000-02-31'", "'localtime'"},
      {"'2200-02-29 12:00'", "'localtime'"},
      {"'2023-02-31 12:00'", "'localtime'"},
      {"'2100-02-29 23:00'", "'utc'"},
  };
  for (const auto& chain : chains) check_all(chain);
}

TEST_F(DateTimeDifferential, StrftimeSpecifiersAndFormats) {
  // These are SQL expressions too. The one joined with char(0) puts a NUL inside the format, which
  // the NUL rule above is about, and 5 and NULL are formats that are not text.
  const std::vector<std::string> formats = {
      "'%q'", "'abc%'", "'%'", "'%%s'", "'%%'", "''", "'%Ya'", "'%E'", "'%s %%s'", "'%J'", "'%f'",
      "'%j %U %W %V %G %g'", "'%u %w'", "'%I %l %p %P %k'", "5", "NULL", "x'25592d256d'", "'%Y' || char(0) || '%m'",
      "'%c'", "'%x'", "'%D'", "'%h'", "'%n'", "'%t'", "'%Z'", "'%z'", "'%a'", "'%C'",
  };
  // Each entry is a whole argument list after the format, and the empty one leaves the time out.
  // Several dates lie where the ISO year differs from the calendar year: 2021-01-01 belongs to
  // week 53 of 2020, and 2024-12-31 to week 1 of 2025.
  const std::vector<std::vector<std::string>> times = {
      {},
      {"'2024-01-07'"},
      {"'2021-01-01'"},
      {"'2024-12-31'"},
      {"'2024-01-01 00:05'"},
      {"'2024-01-01 13:05'"},
      {"'2024-01-01 12:00'"},
      {"'-0001-01-01'"},
      {"'0000-01-01'"},
      {"'-4713-11-24 12:00'"},
      {"'9999-12-31 23:59:59.999'"},
      {"0", "'unixepoch'", "'subsec'"},
      {"-1.25", "'unixepoch'", "'subsec'"},
      {"'2000-01-01 12:00'"},
      {"2460000.5"},
      {"0.5"},
      {"'2020-12-28'"},
      {"'2027-01-01'"},
      {"'2026-12-31'"},
      {"'2015-01-01'"},
      {"'2010-01-03'"},
      {"'now'", "'subsec'"},
  };
  Function strftime = kFunctions[5];
  for (const auto& t : times) {
    // The full format runs once per time, before the short formats, which test one oddity at a
    // time.
    std::vector<std::string> every = {kEveryField};
    every.insert(every.end(), t.begin(), t.end());
    check(strftime, every);
    for (const auto& f : formats) {
      std::vector<std::string> args = {f};
      args.insert(args.end(), t.begin(), t.end());
      check(strftime, args);
    }
  }
  // Within these years the calendar repeats after 28 years, so the 36 years include each weekday
  // as January 1 in both common and leap years, and with it each way weeks can fall at the turn of
  // a year.
  for (int year = 1995; year <= 2030; ++year) {
    // By the ISO rules January 4 is always in week 1 and December 28 always in the last week,
    // while January 1 and December 31 can belong to the neighbouring year.
    for (const char* day : {"-01-01", "-01-04", "-12-28", "-12-31", "-06-30"}) {
      check(strftime, {"'%j %U %W %V %G %g %u %w'", "'" + std::to_string(year) + day + "'"});
    }
  }
  // Without even a format.
  check(strftime, {});
}

// Random Julian days over the whole valid range, given as REALs with all
// their digits, through %J (and julianday, which keeps the milliseconds).
TEST_F(DateTimeDifferential, JulianDaysPrintAlike) {
  // A fixed seed repeats the same sequence in each run, so a failing day can be found again.
  const std::uint32_t seed = 20240620;
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> day(0.0, 5373484.5);
  const Function strftime = kFunctions[5];
  const Function julianday = kFunctions[3];
  for (int i = 0; i < 2000; ++i) {
    char text[40];
    // 17 significant digits are enough to read back the same double, so SQLite and the engine
    // start from one value. Every fourth day is a whole number plus 0.5, which is midnight,
    // because Julian days begin at noon.
    std::snprintf(text, sizeof text, "%.17g", i % 4 == 0 ? std::floor(day(rng)) + 0.5 : day(rng));
    // Adds the seed to the message of any failure in this round.
    SCOPED_TRACE("seed " + std::to_string(seed));
    check(strftime, {"'%J'", text});
    check(julianday, {text});
  }
  // printf's %g form turns to an exponent below 0.0001, so 0.00001 and 0.0001 fall on either side
  // of that switch. 0 and 5373484.5 are the ends of the range drawn from above.
  for (const char* edge : {"2174636.6625728724", "0", "0.00001", "0.0001", "5373484.5", "2460000.5"}) {
    check(strftime, {"'%J'", edge});
  }
}

// The seconds with milliseconds (%f, 'subsec', timediff's last field and
// 'subsec' %s): rounding of seconds read with more digits, whole-millisecond
// seconds on either side of a digit, negative years and Unix times, the ends
// of the Julian range.
TEST_F(DateTimeDifferential, SecondsWithMillisecondsWriteAlike) {
  // Neighbouring entries sit on either side of a rounding step: to milliseconds 59.9996 would
  // reach 60.000, while 59.9994 stays at 59.999. 09.9995 is the same question where the seconds
  // gain a digit.
  const std::vector<std::string> times = {
      "'2000-01-01 12:34:56.7896'", "'2000-01-01 12:34:56.0625'", "'2000-01-01 12:34:59.9996'",
      "'2000-01-01 12:34:59.9994'", "'2000-01-01 00:00:00.0005'", "'2000-01-01 00:00:09.9995'",
      "'2000-01-01 00:00:00.001'",  "'2000-01-01 00:00:09.999'",  "'2000-01-01 00:00:10'",
      "'12:00:00.123456789'",       "'-0001-06-15 01:02:03.456'", "'-4713-11-24 12:00:00.001'",
      "'9999-12-31 23:59:59.999'",  "0.00001",                    "5373484.4999999",
      "2460000.123456789",          "'1969-12-31 23:59:59.999'",  "'1970-01-01 00:00:00.001'",
  };
  const Function strftime = kFunctions[5];
  const Function time = kFunctions[1];
  // Not called datetime, since that name would hide the namespace the engine's functions live in.
  const Function datetime_of = kFunctions[2];
  for (const auto& t : times) {
    check(strftime, {"'%f|%S|%s'", t});
    // The same time once more with 'subsec', which changes what %s prints; the line before covers
    // it without.
    check(strftime, {"'%f|%s'", t, "'subsec'"});
    check(time, {t, "'subsec'"});
    check(datetime_of, {t, "'subsec'"});
    check(kFunctions[4], {t, "'subsec'"});
  }
  // 'unixepoch' makes these numbers count as seconds since 1970. -62135596800.5 is half a second
  // before year 1, and 253402300799.999 is the last millisecond of year 9999.
  for (const char* unix_time : {"-1.0005", "-0.001", "-62135596800.5", "253402300799.999", "1e-4"}) {
    check(strftime, {"'%s %f'", unix_time, "'unixepoch'", "'subsec'"});
  }
  const Function timediff = kFunctions[6];
  // The pairs make the difference itself need rounding, span the whole range of dates, or borrow
  // across a year.
  for (const auto& [a, b] : std::vector<std::pair<std::string, std::string>>{
           {"'2000-01-01 00:00:00.0005'", "'2000-01-01'"},
           {"'9999-12-31 23:59:59.999'", "'-4713-11-24 12:00'"},
           {"'2000-01-01 00:00:09.9996'", "'1999-12-31 23:59:59.9994'"},
           {"5373484.4999999", "0"}}) {
    check(timediff, {a, b});
    // The reverse order is checked on its own, because months have unequal lengths and the result
    // need not be the same difference with the other sign.
    check(timediff, {b, a});
  }
}

TEST_F(DateTimeDifferential, TimeDifferenceOverPairs) {
  // Ends of months of different lengths, including February 29, make the borrowing of days matter.
  // NULL and 'bogus' test a missing or invalid time on either side.
  const std::vector<std::string> times = {
      "'2024-03-01'", "'2024-02-01'", "'2024-03-31'", "'2024-02-29'", "'2024-01-31'", "'2023-01-31 12:00'",
      "'2024-01-15 06:30:15.250'", "'2025-03-10 23:59:59.999'", "'2000-02-29'", "'1999-12-31 23:59'",
      "'-0001-06-15'", "'9999-12-31'", "'2024-05-31'", "'2024-06-30 18:00'", "'2024-12-31 23:59:59.999'",
      "'2025-01-01'", "2460000.5", "'now'", "NULL", "'bogus'", "'12:00'",
  };
  const Function timediff = kFunctions[6];
  for (const auto& a : times) {
    // Full square of the list, 21 by 21, so it includes each time against itself and every pair in
    // both orders.
    for (const auto& b : times) check(timediff, {a, b});
  }
}

}  // namespace
}  // namespace qv
