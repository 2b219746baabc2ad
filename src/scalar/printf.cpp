/*
 * Formats values by a printf-style pattern and measures how much width such a pattern asks for.
 * walk splits the pattern into literal runs and conversions, has parse_conversion_into read each
 * conversion, resolves '*' from the arguments and calls back. format uses those callbacks to build
 * text, while widest_request and total_request only add up sizes through each_request, so both
 * sides consume arguments identically. The render functions produce the bare text of a conversion,
 * and append_filled then applies the width. format builds its text in a per-thread buffer, which
 * must not be in use by another format call on that thread.
 */
#include "scalar/printf.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <new>
#include <string_view>
#include <utility>

#include "scalar/eval.h"
#include "value/cast.h"
#include "value/fpdecode.h"
#include "value/numeric.h"

namespace qv::printf {
namespace {

// The letters the parser accepts. A letter added here also needs a case in render_conversion, or
// it consumes an argument and renders as empty text.
constexpr std::string_view kConversions = "diuxXopcsrzqQwfeEgGn%";

// Whether a byte is one of the conversion letters, by table.
constexpr auto kIsConversion = [] {
  std::array<bool, 256> table{};
  for (char c : kConversions) table[static_cast<unsigned char>(c)] = true;
  return table;
}();

bool is_digit(std::uint8_t c) { return c >= '0' && c <= '9'; }
bool is_continuation(std::uint8_t c) { return c >= 0x80 && c <= 0xBF; }

// Room for n more bytes, or std::bad_alloc: a width beyond what a string can
// hold is an allocation failure, never a length error.
void reserve_more(const std::string& s, std::uint64_t n) {
  // Only checks, despite the name: nothing is reserved. Subtracting from max_size() cannot wrap,
  // whereas adding a huge n to the size could.
  if (n > s.max_size() - s.size()) throw std::bad_alloc();
}

void append_repeated(std::string& out, std::uint64_t n, char c) {
  reserve_more(out, n);
  out.append(static_cast<std::size_t>(n), c);
}

void prepend_zeros(std::string& digits, std::uint64_t n) {
  reserve_more(digits, n);
  digits.insert(0, static_cast<std::size_t>(n), '0');
}

// A 32-bit count taken from an argument (its low 32 bits, signed).
std::int32_t low_32(const Value& v) {
  // 4294967301 becomes 5, and 4294967295 becomes -1.
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(static_cast<std::uint64_t>(cast::integer_value(v))));
}

std::uint32_t magnitude_32(std::int32_t v) {
  // Negating in unsigned arithmetic is defined for the minimum too, giving 2147483648.
  return v < 0 ? static_cast<std::uint32_t>(0) - static_cast<std::uint32_t>(v) : static_cast<std::uint32_t>(v);
}

std::uint64_t magnitude_64(std::int64_t v) {
  return v < 0 ? std::uint64_t{0} - static_cast<std::uint64_t>(v) : static_cast<std::uint64_t>(v);
}

// Length as the fill counts it: characters (bytes that do not continue a
// UTF-8 sequence) or bytes.
std::uint64_t fill_length(std::string_view text, bool characters) {
  if (!characters) return text.size();
  std::uint64_t n = 0;
  for (unsigned char c : text) n += is_continuation(c) ? 0 : 1;
  return n;
}

// Conversions outside this list, such as 's', 'r' and 'p', are padded with spaces even under the
// '0' flag.
bool zero_fills(char conversion) { return std::string_view("diuxXoeEfgG").find(conversion) != std::string_view::npos; }

// The width is a minimum, so longer text goes out uncut. '-' wins over '0'. Zeros go between the
// sign and the digits: "%05d" of -42 has k = 2 and gives -0042.
void append_filled(std::string& out, const ConversionSpec& spec, std::string_view text) {
  if (spec.width == 0) {
    out.append(text);
    return;
  }
  // 'c' counts characters even without '!', so a two-byte character under "%3c" gets two spaces,
  // not one.
  const std::uint64_t length = fill_length(text, spec.bang || spec.conversion == 'c');
  if (spec.width <= length) {
    out.append(text);
    return;
  }
  const std::uint64_t k = spec.width - length;
  reserve_more(out, k);
  if (spec.left_justify) {
    out.append(text);
    append_repeated(out, k, ' ');
  } else if (spec.zero_fill && zero_fills(spec.conversion)) {
    if (!text.empty() && (text[0] == ' ' || text[0] == '+' || text[0] == '-')) {
      out.push_back(text[0]);
      text.remove_prefix(1);
    }
    append_repeated(out, k, '0');
    out.append(text);
  } else {
    append_repeated(out, k, ' ');
    out.append(text);
  }
}

// The text cut to the precision: characters with '!', else bytes.
std::string_view cut_to_precision(std::string_view text, const ConversionSpec& spec) {
  if (!spec.precision) return text;
  const std::uint64_t limit = *spec.precision;
  if (!spec.bang) return text.substr(0, static_cast<std::size_t>(std::min<std::uint64_t>(limit, text.size())));
  std::uint64_t starts = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (is_continuation(static_cast<unsigned char>(text[i]))) continue;
    // Cutting at the start of the first character past the limit keeps all continuation bytes of
    // the last one kept. With limit 1 and a two-byte character before 'a', the cut falls at byte
    // 2.
    if (starts == limit) return text.substr(0, i);
    ++starts;
  }
  return text;
}

std::string doubled(std::string_view text, char quote) {
  std::string out;
  out.reserve(text.size() + 2);
  for (char c : text) {
    out.push_back(c);
    if (c == quote) out.push_back(c);
  }
  return out;
}

const char* ordinal_suffix(std::int64_t v) {
  // The teens are tested on the last two digits before the last digit is looked at: 111 gives "th"
  // although it ends in 1, while 121 gives "st".
  const std::int64_t hundred = v % 100;
  if (hundred >= 10 && hundred <= 19) return "th";
  switch (v % 10) {
    case 1: return "st";
    case 2: return "nd";
    case 3: return "rd";
    default: return "th";
  }
}

std::string_view as_view(ByteSpan bytes) {
  return std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// A decimal with its sign and no precision or grouping, written into the
// end of `room` two digits at a time, from the last (its length is not
// counted first).
std::string_view plain_decimal(const ConversionSpec& spec, std::int64_t value, char (&room)[24]) {
  // Entry n starts at offset 2 * n, so 42 is read from offset 84.
  static constexpr char kPairs[] =
      "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
      "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
      "8081828384858687888990919293949596979899";
  // Filled from the back. 12345 stores "45", then "23", then the single "1". The longest case is
  // 19 digits and a sign, which fits in 24. The returned view points into room, so the caller's
  // array must outlive it.
  char* const end = room + sizeof room;
  char* start = end;
  std::uint64_t m = magnitude_64(value);
  while (m >= 100) {
    const std::size_t pair = static_cast<std::size_t>(m % 100) * 2;
    m /= 100;
    start -= 2;
    std::memcpy(start, kPairs + pair, 2);
  }
  if (m >= 10) {
    start -= 2;
    std::memcpy(start, kPairs + m * 2, 2);
  } else {
    *--start = static_cast<char>('0' + m);
  }
  // The same sign choice as in render_decimal; the two must agree, because format picks between
  // them by precision and grouping alone.
  const char sign = value < 0 ? '-' : spec.plus_sign ? '+' : spec.space_sign ? ' ' : 0;
  if (sign) *--start = sign;
  return std::string_view(start, static_cast<std::size_t>(end - start));
}

// The text of one conversion that consumes an argument (`arg` null when absent).
std::string render_conversion(const ConversionSpec& spec, const Value* arg) {
  switch (spec.conversion) {
    case 'd':
    case 'i':
    case 'u': return render_decimal(spec, arg ? cast::integer_value(*arg) : 0);
    case 'r': {
      const std::int64_t v = arg ? cast::integer_value(*arg) : 0;
      std::string out = render_decimal(spec, v);
      out += ordinal_suffix(v);
      return out;
    }
    case 'x':
    case 'X':
    case 'o':
    case 'p': return render_radix(spec, arg ? static_cast<std::uint64_t>(cast::integer_value(*arg)) : 0);
    case 'f':
    case 'e':
    case 'E':
    case 'g':
    case 'G': return render_float(spec, arg ? cast::real_value(*arg) : 0.0);
    case 'c': {
      const encoding::CowBytes text = rendered_text(arg);
      const std::string_view all = as_view(text.span());
      std::string one;
      // Empty, NULL and absent arguments produce one NUL byte, not empty text.
      if (all.empty()) {
        one.push_back('\0');
      } else {
        std::size_t n = 1;
        if (static_cast<unsigned char>(all[0]) >= 0xC0) {
          while (n < all.size() && n < 4 && is_continuation(static_cast<unsigned char>(all[n]))) ++n;
        }
        one.assign(all.substr(0, n));
      }
      // The precision is a repeat count here: "%.3c" of 'x' gives xxx, and a precision of 0 counts
      // as 1.
      const std::uint64_t repeats = spec.precision ? std::max<std::uint64_t>(*spec.precision, 1) : 1;
      if (repeats == 1) return one;
      std::string out;
      reserve_more(out, repeats * one.size());
      out.reserve(static_cast<std::size_t>(repeats * one.size()));
      for (std::uint64_t i = 0; i < repeats; ++i) out += one;
      return out;
    }
    case 's':
    case 'z': {
      const encoding::CowBytes text = rendered_text(arg);
      return std::string(cut_to_precision(as_view(text.span()), spec));
    }
    case 'q':
    case 'Q':
    case 'w': {
      const bool missing = arg == nullptr || arg->is_null();
      // NULL ignores the precision. 'Q' writes a bare NULL without quotes, so it reads as the SQL
      // keyword and not as a string.
      if (missing) return spec.conversion == 'Q' ? "NULL" : "(NULL)";
      const encoding::CowBytes text = rendered_text(arg);
      // Cutting comes before doubling, so the precision counts source text and a doubled quote is
      // never split: "%.3q" of it's gives it''.
      const std::string_view cut = cut_to_precision(as_view(text.span()), spec);
      if (spec.conversion == 'w') return doubled(cut, '"');
      if (spec.conversion == 'q') return doubled(cut, '\'');
      return "'" + doubled(cut, '\'') + "'";
    }
    // 'n' and '%' are dealt with in format before it calls this function.
    default: return std::string();
  }
}

// Walks the pattern's conversions as both formatting and the width scan do,
// consuming arguments for '*' and for conversions. `visit` gets each parsed
// conversion with the width and precision resolved and the argument it
// consumes (null when absent), and the literal runs; returns false when a
// conversion is malformed.
struct Resolved {
  ConversionSpec spec;
  // The width/precision magnitudes as the width scan counts them.
  std::uint64_t width_request = 0;
  // Kept apart from spec.precision, because an argument of -2147483648 resets the precision while
  // its magnitude still counts as a request.
  std::uint64_t precision_request = 0;
  // Points into the caller's argument span. It is also null for 'n' and '%', which take no value.
  const Value* argument = nullptr;
};

// Stops at the first malformed conversion, after the callbacks have already run for all that came
// before it, so a caller must be ready to discard that output.
template <class Literal, class Conversion>
bool walk(ByteSpan pattern, std::span<const Value> args, Literal&& literal, Conversion&& conversion) {
  // Argument 0 is the pattern itself.
  std::size_t cursor = 1;
  auto take = [&]() -> const Value* {
    // Once the arguments run out, further requests yield null and the conversions fall back to
    // zero or empty text.
    const Value* v = cursor < args.size() ? &args[cursor] : nullptr;
    ++cursor;
    return v;
  };
  std::size_t i = 0;
  while (i < pattern.size()) {
    const auto* start = pattern.data() + i;
    const auto* percent = static_cast<const std::uint8_t*>(std::memchr(start, '%', pattern.size() - i));
    const std::size_t run = percent ? static_cast<std::size_t>(percent - start) : pattern.size() - i;
    if (run > 0) literal(as_view(pattern.subspan(i, run)));
    i += run;
    if (i >= pattern.size()) break;
    // A lone '%' at the very end is literal, so "50%" comes out unchanged.
    if (i + 1 == pattern.size()) {
      literal("%");
      break;
    }
    // Parsed in place: a copy read back in wide words right after the
    // parser's byte-wide stores would wait on them.
    Resolved r;
    if (!parse_conversion_into(pattern, i + 1, r.spec)) return false;
    ConversionSpec& spec = r.spec;
    // The order of the takes fixes the argument order: "%*.*f" reads the width, then the
    // precision, then the number.
    if (spec.width_from_argument) {
      const Value* v = take();
      spec.width = 0;
      if (v) {
        const std::int32_t w = low_32(*v);
        // Tested before the sign, so this one negative value means no width and does not justify
        // left. Other negative widths do: -8 is width 8, left-justified.
        if (w == std::numeric_limits<std::int32_t>::min()) {
          spec.width = 0;
        } else {
          if (w < 0) spec.left_justify = true;
          spec.width = magnitude_32(w);
        }
      }
    }
    r.width_request = spec.width;
    if (spec.precision_from_argument) {
      const Value* v = take();
      if (!v) {
        // A '*' precision without an argument is an explicit 0, which differs from no precision:
        // "%.*s" then prints nothing.
        spec.precision = 0;
      } else {
        const std::int32_t p = low_32(*v);
        r.precision_request = magnitude_32(p);
        if (p == std::numeric_limits<std::int32_t>::min()) {
          spec.precision.reset();
        } else {
          // A negative precision is used by its magnitude, so -2 acts as 2.
          spec.precision = magnitude_32(p);
        }
      }
    } else if (spec.precision) {
      r.precision_request = *spec.precision;
    }
    if (spec.conversion != 'n' && spec.conversion != '%') r.argument = take();
    conversion(r);
    // The end lies past the conversion letter, so each round moves forward.
    i = spec.end;
  }
  return true;
}

}  // namespace

std::optional<ConversionSpec> parse_conversion(ByteSpan pattern, std::size_t position) {
  std::optional<ConversionSpec> out(std::in_place);
  if (!parse_conversion_into(pattern, position, *out)) out.reset();
  return out;
}

// Reads flags, width, precision, length letters and the conversion letter, in that order, starting
// just after the '%'. On false, spec holds whatever was read so far and its end is not set, so it
// must not be used.
bool parse_conversion_into(ByteSpan pattern, std::size_t position, ConversionSpec& spec) {
  spec = ConversionSpec{};
  std::size_t p = position;
  const std::size_t n = pattern.size();
  for (bool more = true; more && p < n; ) {
    switch (pattern[p]) {
      case ' ': spec.space_sign = true; break;
      case '!': spec.bang = true; break;
      case '#': spec.alternate = true; break;
      case '+': spec.plus_sign = true; break;
      case ',': spec.thousands = true; break;
      case '-': spec.left_justify = true; break;
      case '0': spec.zero_fill = true; break;
      // The continue skips the ++p below, so the byte that ended the flags is still there to be
      // read as the width. Leading zeros are taken as flags: "%007d" has the zero flag and width
      // 7.
      default: more = false; continue;
    }
    ++p;
  }
  // Digits after the '*' are passed over, so "%*5d" still takes its width from the argument.
  if (p < n && pattern[p] == '*') {
    spec.width_from_argument = true;
    ++p;
    while (p < n && is_digit(pattern[p])) ++p;
  } else {
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    while (p < n && is_digit(pattern[p])) {
      const std::uint64_t d = pattern[p] - '0';
      // Saturates instead of wrapping, so an absurd width stays huge and is later refused as an
      // allocation failure or seen by the request scans.
      spec.width = spec.width > (kMax - d) / 10 ? kMax : spec.width * 10 + d;
      ++p;
    }
  }
  if (p < n && pattern[p] == '.') {
    ++p;
    if (p < n && pattern[p] == '*') {
      spec.precision_from_argument = true;
      ++p;
    } else {
      std::uint32_t acc = 0;
      while (p < n && is_digit(pattern[p])) {
        // Unlike the width, this wraps modulo 2^32 and is then masked to 31 bits: 4294967299
        // becomes 3. A '.' without digits leaves 0.
        acc = acc * 10u + static_cast<std::uint32_t>(pattern[p] - '0');
        ++p;
      }
      spec.precision = acc & 0x7FFFFFFFu;
    }
  }
  // Up to two 'l' letters are accepted and have no effect; a third fails the conversion check
  // below.
  for (int l = 0; l < 2 && p < n && pattern[p] == 'l'; ++l) ++p;
  if (p >= n || !kIsConversion[pattern[p]]) {
    return false;
  }
  spec.conversion = static_cast<char>(pattern[p]);
  spec.end = p + 1;
  return true;
}

// The text ends at its first NUL byte. The result may borrow the value's bytes, so the value must
// outlive it.
encoding::CowBytes rendered_text(const Value* value) {
  if (value == nullptr || value->is_null()) return encoding::CowBytes::borrowed(ByteSpan());
  if (value->is_text() && value->text_encoding() == TextEncoding::Utf8) {
    // UTF-8 text is its own rendering: only the NUL cut.
    const ByteSpan span = value->span();
    // An empty span may hold a null pointer, which memchr must not be given.
    if (span.empty()) return encoding::CowBytes::borrowed(span);
    const auto* nul = static_cast<const std::uint8_t*>(std::memchr(span.data(), 0, span.size()));
    return encoding::CowBytes::borrowed(nul == nullptr ? span : span.first(static_cast<std::size_t>(nul - span.data())));
  }
  encoding::CowBytes text = eval::text_bytes(*value);
  // Rendered numbers contain no NUL, so they skip the search.
  if (!value->is_text() && !value->is_blob()) return text;
  const ByteSpan span = text.span();
  const auto* nul = static_cast<const std::uint8_t*>(std::memchr(span.data(), 0, span.size()));
  if (nul == nullptr) return text;
  const auto keep = static_cast<std::size_t>(nul - span.data());
  if (text.is_borrowed()) return encoding::CowBytes::borrowed(span.first(keep));
  // The bytes belong to this local object, so a borrowed view of them would dangle on return. The
  // vector is moved out and shortened instead; keep was computed before the move because span
  // refers to the moved object.
  ByteVec owned = std::move(text).into_vec();
  owned.resize(keep);
  return encoding::CowBytes::owned(std::move(owned));
}

std::string render_decimal(const ConversionSpec& spec, std::int64_t value) {
  std::string digits = std::to_string(magnitude_64(value));
  // The precision is a minimum digit count that leaves out the sign: "%.5d" of -42 gives -00042.
  if (spec.precision && digits.size() < *spec.precision) prepend_zeros(digits, *spec.precision - digits.size());
  const char sign = value < 0 ? '-' : spec.plus_sign ? '+' : spec.space_sign ? ' ' : 0;
  if (spec.thousands) {
    // Zeros are added before grouping so that they get commas too. The width then counts digits,
    // not commas: "%0,8d" of 1234 pads to 00001234 and becomes 00,001,234, which append_filled
    // leaves alone as already wide enough.
    if (spec.zero_fill && !spec.left_justify) {
      const std::uint64_t sign_length = sign ? 1 : 0;
      if (spec.width > sign_length && digits.size() < spec.width - sign_length) {
        prepend_zeros(digits, spec.width - sign_length - digits.size());
      }
    }
    std::string grouped;
    reserve_more(grouped, digits.size() + digits.size() / 3);
    grouped.reserve(digits.size() + digits.size() / 3);
    for (std::size_t i = 0; i < digits.size(); ++i) {
      // A comma goes in wherever the digits still to come are a multiple of three: 1234567 gets
      // one before the 2 and one before the 5.
      if (i > 0 && (digits.size() - i) % 3 == 0) grouped.push_back(',');
      grouped.push_back(digits[i]);
    }
    digits = std::move(grouped);
  }
  if (sign) digits.insert(digits.begin(), sign);
  return digits;
}

std::string render_radix(const ConversionSpec& spec, std::uint64_t value) {
  const bool octal = spec.conversion == 'o';
  const char* alphabet = spec.conversion == 'X' ? "0123456789ABCDEF" : "0123456789abcdef";
  std::string digits;
  std::uint64_t v = value;
  // Runs at least once, so 0 gives "0". Digits come out lowest first and are reversed afterwards:
  // 26 in hex yields 'a', '1', then 1a.
  do {
    digits.push_back(alphabet[octal ? (v & 7) : (v & 15)]);
    v = octal ? v >> 3 : v >> 4;
  } while (v != 0);
  std::reverse(digits.begin(), digits.end());
  if (spec.precision && digits.size() < *spec.precision) prepend_zeros(digits, *spec.precision - digits.size());
  // Zero gets no prefix. The precision does not count the prefix: "%#.4x" of 26 gives 0x001a.
  if (spec.alternate && value != 0) {
    digits.insert(0, octal ? "0" : spec.conversion == 'X' ? "0X" : "0x");
  }
  return digits;
}

std::string render_float(const ConversionSpec& spec, double value) {
  std::string out;
  render_float_into(spec, value, out);
  return out;
}

// Translates the flags for fpdecode and adds the number to the end of out. The width is not passed
// on; a caller with a width goes through render_float and append_filled.
void render_float_into(const ConversionSpec& spec, double value, std::string& out) {
  fpdecode::FloatFormat f;
  f.precision_given = spec.precision.has_value();
  f.precision = spec.precision.value_or(0);
  f.plus_sign = spec.plus_sign || spec.space_sign;
  // '+' wins when both '+' and ' ' are given.
  f.plus_char = spec.plus_sign ? '+' : ' ';
  f.alternate = spec.alternate;
  f.alternate2 = spec.bang;
  f.zero_pad = spec.zero_fill;
  f.thousands = spec.thousands;
  f.upper_exponent = spec.conversion == 'E' || spec.conversion == 'G';
  switch (spec.conversion) {
    case 'f': f.conversion = fpdecode::Conversion::Fixed; break;
    case 'e':
    case 'E': f.conversion = fpdecode::Conversion::Exponential; break;
    default: f.conversion = fpdecode::Conversion::General; break;
  }
  fpdecode::render_into(f, value, out);
}

// No precision is set, so the result is that of a plain "%g".
std::string general(double value) {
  ConversionSpec spec;
  spec.conversion = 'g';
  return render_float(spec, value);
}

Value format(std::span<const Value> args) {
  if (args.empty() || args[0].is_null()) return Value::null();
  const encoding::CowBytes pattern = rendered_text(&args[0]);
  // The text is built in this thread's reused buffer and copied once into
  // the result; a buffer grown past 64 KiB is given back afterwards.
  thread_local std::string buffer;
  std::string& out = buffer;
  // Drops what an earlier call left behind but keeps the capacity for reuse.
  out.clear();
  // A destructor covers each way out, exceptions included. On a normal return it runs after
  // make_text has read the buffer.
  struct Trim {
    std::string& b;
    ~Trim() {
      // Swapping with an empty string releases the memory; clear() would keep it.
      if (b.capacity() > 65536) std::string().swap(b);
    }
  } trim{out};
  const bool ok = walk(
      pattern.span(), args, [&](std::string_view run) { out.append(run); },
      [&](const Resolved& r) {
        switch (r.spec.conversion) {
          // Writes nothing, though a '*' in the conversion has already consumed its argument.
          case 'n': return;
          case '%': append_filled(out, r.spec, "%"); return;
          case 'd':
          case 'i':
          case 'u':
            // Plain digits (no precision, no grouping) are written from the stack.
            if (!r.spec.precision && !r.spec.thousands) {
              // The view into this array is copied out by append_filled before the array goes
              // away.
              char digits[24];
              append_filled(out, r.spec, plain_decimal(r.spec, r.argument ? cast::integer_value(*r.argument) : 0, digits));
              return;
            }
            break;
          case 'f':
          case 'e':
          case 'E':
          case 'g':
          case 'G':
            // Without a width the number is written straight into the text.
            if (r.spec.width == 0) {
              render_float_into(r.spec, r.argument ? cast::real_value(*r.argument) : 0.0, out);
              return;
            }
            break;
          case 's':
          case 'z':
            if (r.spec.width == 0) {
              const encoding::CowBytes text = rendered_text(r.argument);
              out.append(cut_to_precision(as_view(text.span()), r.spec));
              return;
            }
            break;
          default: break;
        }
        // Everything not handled above is rendered to its own string first, because the padding
        // depends on the finished length.
        append_filled(out, r.spec, render_conversion(r.spec, r.argument));
      });
  // One malformed conversion makes the whole result NULL, discarding the text built so far.
  if (!ok) return Value::null();
  return eval::make_text(out);
}

namespace {

// The width or growing precision each conversion of the format asks for, in order.
template <typename Each>
bool each_request(std::span<const Value> args, const Each& each) {
  // Nothing is visited for a missing or NULL format, so the callers' sums stay 0 and become
  // nullopt; they need not look at the returned flag.
  if (args.empty() || args[0].is_null()) return false;
  const encoding::CowBytes pattern = rendered_text(&args[0]);
  // A malformed conversion ends the scan; what was found before it counts.
  walk(
      pattern.span(), args, [](std::string_view) {},
      [&](const Resolved& r) {
        std::uint64_t asked = r.width_request;
        // For these letters a precision can lengthen the output; for the text conversions left out
        // it only cuts. "%5.10d" therefore asks for 10, while "%5.10s" asks for 5.
        if (std::string_view("diuxXopcreEfgG").find(r.spec.conversion) != std::string_view::npos) {
          asked = std::max(asked, r.precision_request);
        }
        each(asked);
      });
  return true;
}

}  // namespace

// Takes the largest single request: "%5d%10.20f" gives 20, where total_request gives 25. No width
// or precision at all gives nullopt.
std::optional<std::uint64_t> widest_request(std::span<const Value> args) {
  std::uint64_t widest = 0;
  each_request(args, [&](std::uint64_t asked) { widest = std::max(widest, asked); });
  if (widest == 0) return std::nullopt;
  return widest;
}

std::optional<std::uint64_t> total_request(std::span<const Value> args) {
  std::uint64_t total = 0;
  each_request(args, [&](std::uint64_t asked) {
    // Compares with the room left before adding, so the sum stops at the maximum instead of
    // wrapping to a small number.
    total = asked > UINT64_MAX - total ? UINT64_MAX : total + asked;
  });
  if (total == 0) return std::nullopt;
  return total;
}

}  // namespace qv::printf
