// printf formatting where SQLite is no oracle: the engine's own choices, the
// widest-request scan, the conversion parser, and the helpers other modules use.

#include "scalar/printf.h"

#include <gtest/gtest.h>

#include <limits>
#include <new>
#include <optional>
#include <string>
#include <vector>

namespace qv::printf {
namespace {

// The callers pass string literals, whose static storage outlives the Values made here, so the
// view keeps pointing at live bytes.
Value text(std::string_view s) { return Value::borrowed_text(s); }

// Maps an SQL NULL result to nullopt, so refused formats fit in the same table as rendered ones.
// The bytes are copied into a string before v goes out of scope.
std::optional<std::string> formatted(std::vector<Value> args) {
  const Value v = format(args);
  if (v.is_null()) return std::nullopt;
  EXPECT_TRUE(v.is_text());
  return std::string(v.bytes().view());
}

// In %-05d left justification wins over zero fill, so 42 gives "42   ". With %#08x the zeros stand
// ahead of the prefix, so 31 gives 00000x1f. In %*5d the argument 3 is the width and the digit
// after the star changes nothing. A conversion that ends early, as in "%d %5", turns the whole
// result into NULL, even after %d was complete.
TEST(Printf, ChoicesOfTheEngine) {
  const struct {
    std::vector<Value> args;
    std::optional<std::string> expected;
  } cases[] = {
      {{text("%u|%+u"), Value::integer(-5), Value::integer(5)}, "-5|+5"},
      {{text("%-05d|%-#08x|"), Value::integer(42), Value::integer(31)}, "42   |0x1f    |"},
      {{text("%#08x|%#08o"), Value::integer(31), Value::integer(8)}, "00000x1f|00000010"},
      {{text("%p|%05p"), Value::integer(255), Value::integer(255)}, "ff|   ff"},
      {{text("%r %r %.3r %,r %05r"), Value::integer(-1), Value::integer(-12), Value::integer(2), Value::integer(1234561),
        Value::integer(1)},
       "-1th -12th 002nd 1,234,561st   1st"},
      {{text("%.2q|%.2Q|%.2w"), Value::null(), Value::null(), Value::null()}, "(NULL)|NULL|(NULL)"},
      {{text("%*5d|"), Value::integer(3), Value::integer(5)}, "  5|"},
      {{text("%c"), text("")}, std::string(1, '\0')},
      {{text("%.0c|%3.3c|"), text("q"), text("\xE2\x82\xAC")}, "q|\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC|"},
      {{text("%5"), Value::integer(1)}, std::nullopt},
      {{text("%d %5"), Value::integer(1)}, std::nullopt},
      {{Value::null(), Value::integer(1)}, std::nullopt},
      {{}, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(formatted(c.args), c.expected) << (c.args.empty() ? "no args" : std::string(c.args[0].bytes().view()));
  }
}

// The largest request wins, not the sum: %20d%5s gives 20. A precision counts only where it can
// lengthen the output, so %.30d gives 30 and %.30s nothing. Earlier conversions must consume their
// arguments for a later star to read the right one: in %d%*d the star reads 12, while %% and %n
// take no argument. A star argument keeps its low 32 bits, so 4294967296 + 7 counts as 7.
TEST(Printf, WidestRequestCountsWidthsAndGrowingPrecisions) {
  const struct {
    std::vector<Value> args;
    std::optional<std::uint64_t> expected;
  } cases[] = {
      {{text("%d")}, std::nullopt},
      {{text("abc")}, std::nullopt},
      {{Value::null()}, std::nullopt},
      {{}, std::nullopt},
      {{text("%20d%5s")}, 20},
      {{text("%.30d")}, 30},
      {{text("%.30f|%.30c|%.30x")}, 30},
      {{text("%.30s%.30q%.30Q%.30w%.30z%.30n%.30%")}, std::nullopt},
      {{text("%*d"), Value::integer(-40)}, 40},
      {{text("%*d"), Value::integer(-2147483648LL)}, std::nullopt},
      {{text("%*d"), Value::integer(4294967296LL + 7)}, 7},
      {{text("%.*f"), Value::integer(-9)}, 9},
      {{text("%.*f"), Value::integer(-2147483648LL)}, 2147483648ULL},
      {{text("%.*s"), Value::integer(500)}, std::nullopt},
      {{text("%d%*d"), Value::integer(1), Value::integer(12)}, 12},
      {{text("%%%*d"), Value::integer(12)}, 12},
      {{text("%n%*d"), Value::integer(12)}, 12},
      {{text("%99999999999999999999999d")}, std::numeric_limits<std::uint64_t>::max()},
      {{text("%.4294967297d")}, 1},
      // A malformed conversion ends the scan; what came before still counts.
      {{text("%50d%k%900d")}, 50},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(widest_request(c.args), c.expected) << (c.args.empty() ? "no args" : std::string(c.args[0].bytes().view()));
  }
}

TEST(Printf, ParseConversion) {
  // The 1 is the index just after '%', so the resulting end counts from the start of the whole
  // string.
  const auto parse = [](std::string_view s) {
    return parse_conversion(ByteSpan(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()), 1);
  };
  const std::optional<ConversionSpec> all = parse("%-+ 0#,!12.5lld|");
  ASSERT_TRUE(all);
  EXPECT_TRUE(all->left_justify && all->plus_sign && all->space_sign && all->zero_fill && all->alternate &&
              all->thousands && all->bang);
  EXPECT_EQ(all->width, 12u);
  EXPECT_EQ(all->precision, 5u);
  EXPECT_EQ(all->conversion, 'd');
  // '%' is at 0, the flags at 1 to 7, "12.5" at 8 to 11 and "lld" at 12 to 14, so end is the index
  // of the '|'.
  EXPECT_EQ(all->end, 15u);

  const std::optional<ConversionSpec> star = parse("%*.*f");
  ASSERT_TRUE(star);
  EXPECT_TRUE(star->width_from_argument && star->precision_from_argument);
  EXPECT_FALSE(star->precision.has_value());

  // A dot without digits means precision zero, while no dot leaves the precision unset.
  EXPECT_EQ(parse("%.f")->precision, 0u);
  EXPECT_FALSE(parse("%f")->precision.has_value());
  EXPECT_EQ(parse("%.2147483648d")->precision, 0u);  // wraps in 32 bits, then keeps 31
  EXPECT_EQ(parse("%.4294967295d")->precision, 0x7FFFFFFFu);
  // Input that ends before its letter, a third 'l', other length modifiers and positional
  // arguments are refused. Digits after a star are refused in a precision, though the width in
  // %*5d accepts them.
  for (const char* bad : {"%", "%5", "%-", "%.", "%lllld", "%hd", "%Lf", "%1$d", "%k", "%.*5d"}) {
    EXPECT_FALSE(parse(bad).has_value()) << bad;
  }
}

TEST(Printf, GeneralAndRenderedText) {
  EXPECT_EQ(general(100000.0), "100000");
  EXPECT_EQ(general(1000000.0), "1e+06");
  EXPECT_EQ(general(0.0001), "0.0001");
  EXPECT_EQ(general(-2.5e-5), "-2.5e-05");
  EXPECT_EQ(general(1.0 / 3.0), "0.333333");

  // Takes a pointer so that nullptr can stand for an absent argument; b stays alive while its
  // bytes are copied.
  const auto shown = [](const Value* v) {
    const encoding::CowBytes b = rendered_text(v);
    return std::string(reinterpret_cast<const char*>(b.span().data()), b.size());
  };
  const Value utf16 = *Value::owned_text(ByteSpan(reinterpret_cast<const std::uint8_t*>("h\0i\0"), 4));
  const Value utf16le = Value::text_bytes(utf16.bytes(), TextEncoding::Utf16Le);
  const std::uint8_t blob_bytes[] = {'a', 'b', 0, 'c'};
  const Value blob = Value::borrowed_blob(blob_bytes);
  const Value nul_text = Value::borrowed_text(std::string_view("x\0y", 3));
  const Value integer = Value::integer(-7);
  const Value real = Value::real(2.0);
  const Value null = Value::null();
  EXPECT_EQ(shown(nullptr), "");
  EXPECT_EQ(shown(&null), "");
  EXPECT_EQ(shown(&integer), "-7");
  EXPECT_EQ(shown(&real), "2.0");
  // Conversion to UTF-8 has to come before the cut at the first NUL; the raw bytes would otherwise
  // end after 'h'.
  EXPECT_EQ(shown(&utf16le), "hi");
  EXPECT_EQ(shown(&blob), "ab");
  EXPECT_EQ(shown(&nul_text), "x");
}

TEST(Printf, HugeWidthIsAnAllocationFailureNotAnotherException) {
  // The caller refuses such requests first; if one gets through anyway it
  // surfaces as out of memory.
  const std::vector<Value> args = {text("%99999999999999999999d"), Value::integer(1)};
  // The width exceeds 64 bits. A std::length_error from the string would fail this check, as it
  // doesn't derive from std::bad_alloc.
  EXPECT_THROW(format(args), std::bad_alloc);
}

}  // namespace
}  // namespace qv::printf
