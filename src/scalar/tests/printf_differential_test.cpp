// printf() against SQLite: every conversion under combinations of flags,
// widths and precisions over a table of argument values, '*' widths and
// precisions, malformed conversions, and the widths the length limit refuses.

#include <gtest/gtest.h>

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "scalar/printf.h"
#include "value/cast.h"
#include "scalar/tests/printf_datetime_oracle.h"

namespace qv {
namespace {

using oracle::Cell;
using oracle::Oracle;

// The length limit both sides run under.
constexpr std::int64_t kLengthLimit = 100000;

// Where the engine deliberately differs from SQLite 3.53.2. A rule applies
// to one conversion of a call (with the argument it consumes, null when
// absent); whole calls are listed by their text.
struct DifferenceRule {
  // Text for the reader; the checker only asks whether a reason was returned.
  const char* reason;
  // A plain function pointer, so the lambdas in the table must capture nothing.
  bool (*applies)(const printf::ConversionSpec& spec, const Value* arg);
};

// A missing argument counts as not negative, and the null test must come before the dereference.
bool negative(const Value* arg) { return arg != nullptr && cast::real_value(*arg) < 0; }
bool one_of(char c, std::string_view set) { return set.find(c) != std::string_view::npos; }

// A matching rule excuses the whole call, even when both outputs agree, so each condition should
// stay as narrow as the difference it describes. Order decides only which reason is reported.
constexpr DifferenceRule kDifferenceRules[] = {
    {"%u is signed like %d: a negative value keeps its '-', and '+' and ' ' apply",
     [](const printf::ConversionSpec& s, const Value* arg) {
       // "%u" of 42 without '+' or ' ' matches nothing here and is still compared.
       return s.conversion == 'u' && (negative(arg) || s.plus_sign || s.space_sign);
     }},
    {"'-' wins over '0': a left-justified number is padded with spaces, never zeros",
     [](const printf::ConversionSpec& s, const Value*) {
       // Real conversions are not in the set, so "%-010f" is still compared with SQLite.
       return s.left_justify && s.zero_fill && one_of(s.conversion, "diuxXo");
     }},
    {"%p is %x: lowercase digits, no zero fill",
     [](const printf::ConversionSpec& s, const Value*) { return s.conversion == 'p'; }},
    {"%r renders like %d (precision, thousands, no zero fill) and a negative value takes 'th'",
     [](const printf::ConversionSpec& s, const Value* arg) {
       // Plain "%r" of a non-negative value is still compared, including the 11th and 112th cases.
       return s.conversion == 'r' && (s.precision || s.zero_fill || s.thousands || negative(arg));
     }},
    {"%q, %Q and %w print a NULL as the whole \"(NULL)\" or \"NULL\", whatever the precision",
     [](const printf::ConversionSpec& s, const Value* arg) {
       return one_of(s.conversion, "qQw") && s.precision && (arg == nullptr || arg->is_null());
     }},
    {"with '#' and '0' the zeros go in front of the 0x or 0 prefix",
     [](const printf::ConversionSpec& s, const Value*) {
       return s.alternate && s.zero_fill && one_of(s.conversion, "xXo");
     }},
};

struct KnownCall {
  // Matched against the exact text the checker builds, so an entry needs the same SQL quoting and
  // ", " between arguments.
  const char* call;
  const char* reason;
};
constexpr KnownCall kKnownCalls[] = {
    {"printf('%*5d|', 3, 5)", "digits after a '*' width are skipped; SQLite finds the conversion malformed"},
    {"printf('%.*f', -2147483648, 1.25)",
     "the widest request counts a '*' precision of -2147483648 by its magnitude and the call is refused"},
    {"printf('%100000d', 1)", "a result exactly as long as the limit passes; SQLite's buffer needs one byte more"},
    {"printf('%.*f', 99990, 1.0)", "no float buffer margin: the request is checked, and the result's real length"},
};

// The rule (or listed call) that explains a difference, if any.
const char* known_difference(const std::string& call, std::span<const Value> args) {
  for (const auto& k : kKnownCalls) {
    if (call == k.call) return k.reason;
  }
  // A format without bytes, such as NULL or the number 5, has no conversions to examine, so no
  // rule can excuse it.
  if (args.empty() || !args[0].has_bytes()) return nullptr;
  // Kept in a local because the span below points into it for the whole scan.
  const encoding::CowBytes pattern = printf::rendered_text(&args[0]);
  const ByteSpan p = pattern.span();
  // Argument 0 is the format itself.
  std::size_t cursor = 1;
  // Past the last argument this yields null, which the rules read as a missing argument.
  auto take = [&]() -> const Value* { return cursor < args.size() ? &args[cursor++] : (++cursor, nullptr); };
  for (std::size_t i = 0; i + 1 < p.size(); ++i) {
    if (p[i] != '%') continue;
    const std::optional<printf::ConversionSpec> spec = printf::parse_conversion(p, i + 1);
    // Rules cannot explain a malformed conversion, so unless an earlier conversion matched, the
    // call is compared in full.
    if (!spec) return nullptr;
    // Width, precision, then value is the order in which a conversion consumes arguments. For
    // '%*.*f' with 10, 3, 3.14159 the value is the third; taking them otherwise would test the
    // rules against the wrong argument.
    if (spec->width_from_argument) take();
    if (spec->precision_from_argument) take();
    // %n and %% consume no value, though a '*' in them still does: in '%*n|%d' with 4 and 9, the
    // width takes 4 and %d gets 9.
    const Value* arg = one_of(spec->conversion, "n%") ? nullptr : take();
    for (const auto& rule : kDifferenceRules) {
      if (rule.applies(*spec, arg)) return rule.reason;
    }
    // The loop's increment then lands on end. Without the jump, the second '%' of "%%" would be
    // taken for the start of another conversion.
    i = spec->end - 1;
  }
  return nullptr;
}

// Holds one SQLite connection for a whole test and runs each call through both implementations.
// Mismatches are recorded as non-fatal failures, so one bad call does not hide the ones after it.
struct Checker {
  Oracle sqlite;
  // Counts calls run, including those a known difference later excuses.
  int compared = 0;

  // SQLite's default limit is far higher, so without this it would build the result of '%100001d'
  // while the engine side refuses it.
  Checker() { sqlite.set_limit(oracle::Limit::Length, static_cast<int>(kLengthLimit)); }

  // The same call in both; the engine's refusal is the executor's length
  // check on the widest request and on the result.
  void check(const std::vector<std::string>& args) {
    const std::string call = "printf(" + oracle::joined(args) + ")";
    // SQLite turns the argument expressions into values, so differences in parsing literals cannot
    // pass for printf differences.
    const std::vector<Value> values = sqlite.values(args);
    const oracle::Outcome theirs = sqlite.evaluate(call);
    ++compared;
    const std::optional<std::uint64_t> widest = printf::widest_request(values);
    std::string ours_error;
    Cell ours;
    // Tested before formatting, so that '%2000000000d' is refused without building two billion
    // bytes.
    if (widest && *widest > static_cast<std::uint64_t>(kLengthLimit)) {
      ours_error = "string or blob too big";
    } else {
      const Value v = printf::format(values);
      ours = oracle::cell_of(v);
      // Several conversions or long arguments can exceed the limit together though no single
      // request does. The comparison is strict: exactly 100000 bytes pass.
      if (v.has_bytes() && v.bytes().size() > static_cast<std::size_t>(kLengthLimit)) {
        ours_error = "string or blob too big";
      }
    }
    // Looked up only after both sides have run, so excused calls still exercise the formatter.
    if (known_difference(call, values) != nullptr) return;
    // If just one side refuses, its message meets an empty string and the check fails. The cells
    // are not compared once there is an error.
    if (!ours_error.empty() || !theirs.error.empty()) {
      EXPECT_EQ(ours_error, theirs.error) << call;
      return;
    }
    if (!(ours == theirs.cell)) {
      ADD_FAILURE() << call << "\n  ours:   " << oracle::show(ours) << "\n  SQLite: " << oracle::show(theirs.cell);
    }
  }
};

// Makes an SQL string literal by doubling each quote: it's becomes 'it''s'.
std::string quoted(const std::string& format) {
  std::string out = "'";
  for (char c : format) {
    out.push_back(c);
    if (c == '\'') out.push_back('\'');
  }
  return out + "'";
}

TEST(PrintfDifferential, EveryConversionUnderFlagsWidthsAndPrecisions) {
  Checker checker;
  // Entries are SQL expressions, not C++ values. 11, 112 and -13 probe the ordinal suffixes of %r,
  // and the text, blob and fractional entries probe conversion to an integer.
  const std::vector<std::string> integers = {"0", "1", "-1", "42", "-42", "7", "1234567", "9223372036854775807",
                                             "-9223372036854775807 - 1", "255", "3.99", "-3.99", "'12abc'",
                                             "NULL", "11", "112", "-13", "x'3132'", "10", "100", "-99999999999"};
  // 1e999 overflows to infinity, 5e-324 is the smallest subnormal, and 9.9999999 carries into a
  // new digit when rounded to three places.
  const std::vector<std::string> reals = {"0.0",        "-0.0",        "1.5",   "-2.5",     "1e100", "1e-5",
                                          "123456.789", "0.1",         "9.9999999", "1e15", "1e16",  "1e17",
                                          "-1e-300",    "2.0",         "0.5",   "1e999",    "-1e999", "5e-324",
                                          "1234567.125", "NULL",       "'3.25x'", "100000.0", "1000000.0", "0.00001234"};
  // These include two-byte and three-byte characters, embedded quotes, and a blob with a NUL in
  // the middle.
  const std::vector<std::string> texts = {"''",    "'abc'",  "'h' || char(233) || 'llo'", "'it''s'", "'a\"b'",
                                          "NULL",  "123",    "4.5",    "x'41420043'", "char(8364, 66)", "'ab''''cd'"};
  // The pairs test which flag wins or how two combine, such as '-' with '0'.
  const std::vector<std::string> flag_sets = {"", "-", "+", " ", "0", "#", ",", "!", "-0", "+0", "#0", ",0", "!0",
                                              " 0", "+#", "-+", "!#", ",+"};
  const std::vector<std::string> widths = {"", "1", "8", "25"};
  const std::vector<std::string> precisions = {"", ".", ".0", ".3", ".12", ".25"};
  // Each conversion except n and % meets 18 flag sets, 4 widths and 6 precisions, or 432 formats;
  // with 21 integers that is 9072 calls for %d alone.
  for (const char conversion : std::string("diuxXopcsrzqQwfeEgGn%")) {
    const std::string_view kind = std::string_view("diuxXopr").find(conversion) != std::string_view::npos ? "int"
                                  : std::string_view("feEgG").find(conversion) != std::string_view::npos ? "real"
                                                                                                         : "text";
    const auto& arguments = kind == "int" ? integers : kind == "real" ? reals : texts;
    for (const auto& flags : flag_sets) {
      for (const auto& width : widths) {
        for (const auto& precision : precisions) {
          // The brackets make leading and trailing padding visible. "-0", "8" and ".3" with d give
          // "[%-08.3d]".
          const std::string format = "[%" + flags + width + precision + conversion + "]";
          for (const auto& argument : arguments) checker.check({quoted(format), argument});
          // Leaves only the precision loop, so n and % run with the empty precision under every
          // flag set and width.
          if (conversion == 'n' || conversion == '%') break;
        }
      }
    }
  }
  // Guards against a table or loop that silently stops producing calls; one integer conversion
  // alone would not reach this count.
  EXPECT_GT(checker.compared, 10000);
}

TEST(PrintfDifferential, StarArgumentsMissingArgumentsAndMalformedConversions) {
  Checker checker;
  // The first entry of each call is the format as an SQL expression, which lets it be NULL, a
  // number or a blob. 4294967301 is 2^32 + 5, so a width cut to 32 bits would read as 5. The
  // widths 99999, 100000 and 100001 straddle the length limit, and 0.0/0 is NULL in SQLite, not
  // NaN.
  const std::vector<std::vector<std::string>> calls = {
      {"'%*d'", "-4", "7"},
      {"'%-*d|'", "-4", "7"},
      {"'%*d'", "4"},
      {"'%*d'"},
      {"'%.*f'", "2", "3.14159"},
      {"'%.*f'", "-2", "3.14159"},
      {"'%.*f'"},
      {"'%*.*f|'", "10", "3", "3.14159"},
      {"'%*.*s|'", "-8", "2", "'abcdef'"},
      {"'%*d'", "-2147483648", "5"},
      {"'%.*f'", "-2147483648", "1.25"},
      {"'%.*s'", "-2147483648", "'abc'"},
      {"'%*d'", "4294967301", "5"},
      {"'%*d'", "'3x'", "5"},
      {"'%*d'", "2.9", "5"},
      {"'%*5d|'", "3", "5"},
      {"'%n%d'", "9"},
      {"'%5n|%d'", "9"},
      {"'%*n|%d'", "4", "9"},
      {"'%d%%'", "5"},
      {"'%5%|'"},
      {"'%-5%|'"},
      {"'%*%|'", "6"},
      {"'abc%'"},
      {"'%'"},
      {"'%5'"},
      {"'%-'"},
      {"'%.'"},
      {"'%k'", "1"},
      {"'%hd'", "1"},
      {"'%Ld'", "1"},
      {"'%1$d'", "1"},
      {"'%ld %lld'", "1", "2"},
      {"'%llld'", "1"},
      {"'%lf'", "1.5"},
      {"'%.-3d'", "1"},
      {"'a%db%sc'", "1"},
      {"'%d %d %d'", "1"},
      {"'%s %s'", "'x'"},
      {"'%q|%Q|%w|%s|%z'"},
      {"'%c|%5c|%-3c|'"},
      {"NULL", "1"},
      {"5", "1"},
      {"1.5"},
      {"x'256400'", "3"},
      {"'a' || char(0) || '%d'", "3"},
      {"'%s'", "'a' || char(0) || 'b'"},
      {"'%5.3s|%-5d|%05d'", "'abcdef'", "42", "-42"},
      {"'%.3s'", "'h' || char(233) || 'llo'"},
      {"'%!.3s'", "'h' || char(233) || 'llo'"},
      {"'%!5s|%5s'", "char(233)", "char(233)"},
      {"'%!.2q|%!.2Q|%!.2w'", "char(233, 39, 34)", "char(233, 39, 34)", "char(233, 39, 34)"},
      {"'%.2q|%.2Q|%.2w'", "char(233, 39, 34)", "char(233, 39, 34)", "char(233, 39, 34)"},
      {"'%#08x|%#o|%x|%u'", "31", "8", "-1", "-5"},
      {"'%#.3o|%#.5x|%.0x|%#x'", "8", "255", "0", "0"},
      {"'%p|%#p|%10p'", "255", "255", "-1"},
      {"'%,d|%,010d|%,-10d|%,+010d|%,.8d'", "1234567", "1234", "1234", "1234", "1234"},
      {"'%r %r %r %r %r %r %r'", "1", "2", "3", "11", "112", "-1", "1013"},
      {"'%05r|%-5r|%+r|%,r'", "1", "2", "3", "1234561"},
      {"'%5.2c|%c|%.0c|%3.3c|'", "'xyz'", "''", "'q'", "char(8364)"},
      {"'%c'", "x'E282AC41'"},
      {"'%c|%c'", "x'C0'", "x'80'"},
      {"'%.2000c'", "'z'"},
      {"'%q'", "'it''s'"},
      {"'%Q|%Q|%Q'", "NULL", "12", "'o''k'"},
      {"'%w'", "'a' || char(34) || 'b'"},
      {"'%g|%g|%#g|%!.1f|%G'", "100000.0", "1000000.0", "1.5", "2.0", "1e-10"},
      {"'%.20f|%!.20f'", "0.1", "0.1"},
      {"'%.20e|%!.20e|%!.20g'", "1.0/3", "1.0/3", "1.0/3"},
      {"'%010f|%010e|%010g|%-010f|%+010f'", "1e999", "-1e999", "1e999", "1e999", "1e999"},
      {"'%f|%e|%g|%010f|%010g'", "0.0/0", "0.0/0", "0.0/0", "0.0/0", "0.0/0"},
      {"'%,.2f|%,f|%,g|%,e'", "1234567.891", "-1234567.891", "1234567.891", "1234567.891"},
      {"'%.100f'", "1e-50"},
      {"'%f'", "1e300"},
      {"'%#.0f|%#.0e|%.0f|%.0e|%!.0f|%!.0e'", "2.5", "2.5", "2.5", "2.5", "2.5", "2.5"},
      {"'%#.3f|%#+.3f|%# .3f'", "-0.0001", "-0.0001", "-0.0001"},
      {"'%d|%f|%s'", "9e18", "12", "1e20"},
      {"'%d'", "'  42'"},
      {"'%f'", "'1e5xyz'"},
      {"'%s|%d|%f'", "x'00'", "x'00'", "x'00'"},
      {"'%99999d'", "1"},
      {"'%100000d'", "1"},
      {"'%100001d'", "1"},
      {"'%2000000000d'", "1"},
      {"'%99999999999999999999d'", "1"},
      {"'%.2000000000d'", "1"},
      {"'%.99999s|'", "'abc'"},
      {"'%.3000000000s|'", "'abc'"},
      {"'%.4294967297d'", "1"},
      {"'%*d'", "200000", "1"},
      {"'%*d'", "-200000", "1"},
      {"'%.*d'", "200000", "1"},
      {"'%.*s|'", "200000", "'ab'"},
      {"'%.*f'", "99990", "1.0"},
      {"'%.*c'", "200000", "'a'"},
      {"'%1$s'", "'a'"},
  };
  for (const auto& call : calls) checker.check(call);
}

}  // namespace
}  // namespace qv
