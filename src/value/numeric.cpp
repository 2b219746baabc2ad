/*
 * Reads a number from the front of UTF-8 or UTF-16 text, reports how well the text fits one, and
 * writes numbers back as text. UTF-16 input is first narrowed to one byte per unit, so one real
 * parser and one integer parser serve the three encodings. The real parser gathers a decimal
 * significand and exponent and leaves the rounding to fpdecode::scale_decimal. Its text ends at
 * the first NUL, while the integer parser takes a NUL as trailing text.
 */
#include "value/numeric.h"

#include <bit>
#include <charconv>
#include <cstring>
#include <limits>

#include "value/fpdecode.h"

namespace qv::numeric {
namespace {

// Stop taking significand digits here: (2^63 - 10) / 10.
constexpr std::uint64_t kSignificandLimit = 922337203685477579ULL;

bool is_space(std::uint8_t c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
bool is_digit(std::uint8_t c) { return c >= '0' && c <= '9'; }

// UTF-16 narrowed to one byte per code unit: the low byte for units up to
// U+00FF, and a byte that reads as none of the number's characters otherwise.
struct Narrowed {
  std::string text;
  bool high_byte = false;
};

Narrowed narrow(ByteSpan bytes, bool little_endian, bool stop_at_nul) {
  Narrowed out;
  // An odd last byte is left out.
  const std::size_t units = bytes.size() / 2;
  out.text.reserve(units);
  for (std::size_t u = 0; u < units; ++u) {
    const std::uint8_t lo = little_endian ? bytes[2 * u] : bytes[2 * u + 1];
    const std::uint8_t hi = little_endian ? bytes[2 * u + 1] : bytes[2 * u];
    if (stop_at_nul && lo == 0 && hi == 0) break;
    if (hi != 0) {
      // A unit beyond U+00FF is no digit, sign, point or space whatever its low byte.
      out.high_byte = true;
      out.text.push_back(static_cast<char>(0x80));
      continue;
    }
    out.text.push_back(static_cast<char>(lo));
  }
  return out;
}

AtofResult parse_real(const std::uint8_t* p, std::size_t n, bool high_byte) {
  AtofResult r;
  std::size_t i = 0;
  while (i < n && is_space(p[i])) ++i;
  if (i == n) return r;
  bool negative = false;
  if (p[i] == '+' || p[i] == '-') {
    negative = p[i] == '-';
    ++i;
  }
  std::uint64_t s = 0;
  std::int64_t digit_exponent = 0;
  while (i < n && is_digit(p[i])) {
    r.kind = kKindDigits;
    // s stays below 2^63: the largest s let through, 922337203685477578, becomes at most
    // 9223372036854775789. An integer digit dropped after that still counts as a factor of ten,
    // while a dropped fraction digit changes nothing.
    if (s < kSignificandLimit) {
      s = s * 10 + (p[i] - '0');
      ++r.digits;
    } else {
      ++digit_exponent;
    }
    ++i;
  }
  if (i < n && p[i] == '.') {
    r.had_point = true;
    r.kind = kKindPoint;
    ++i;
    while (i < n && is_digit(p[i])) {
      if (s < kSignificandLimit) {
        s = s * 10 + (p[i] - '0');
        --digit_exponent;
        ++r.digits;
      }
      ++i;
    }
  }
  std::int64_t exponent = 0;
  bool exponent_negative = false;
  if (i < n && (p[i] == 'e' || p[i] == 'E')) {
    r.kind = kKindExponent;
    r.exponent_valid = false;
    ++i;
    if (i < n && (p[i] == '+' || p[i] == '-')) {
      exponent_negative = p[i] == '-';
      ++i;
    }
    while (i < n && is_digit(p[i])) {
      r.exponent_valid = true;
      // A long run of exponent digits saturates instead of overflowing.
      exponent = exponent <= 9999 ? exponent * 10 + (p[i] - '0') : 10000;
      ++i;
    }
    if (exponent > 10000) exponent = 10000;
  }
  while (i < n && is_space(p[i])) ++i;
  r.complete = i == n && r.digits > 0 && r.exponent_valid && !high_byte;

  // Returning here keeps the sign of zero and skips the trimming loop below, whose s % 10 test
  // would hold for s = 0 until w climbed to 0.
  if (s == 0) {
    r.value = negative ? -0.0 : 0.0;
    return r;
  }
  // "12.50e1" has s = 1250 and digit_exponent -2, so w is -1; trimming then leaves 125 with w = 0.
  std::int64_t w = digit_exponent + (exponent_negative ? -exponent : exponent);
  constexpr std::int64_t kMin = std::numeric_limits<std::int32_t>::min();
  constexpr std::int64_t kMax = std::numeric_limits<std::int32_t>::max();
  w = w < kMin ? kMin : (w > kMax ? kMax : w);
  // Trailing zeros of the significand only make the exponent more negative.
  while (w < 0 && s % 10 == 0) {
    s /= 10;
    ++w;
  }
  const double magnitude = fpdecode::scale_decimal(s, static_cast<int>(w));
  r.value = negative ? -magnitude : magnitude;
  return r;
}

AtoiResult parse_integer(const std::uint8_t* p, std::size_t n, bool high_byte) {
  std::size_t i = 0;
  while (i < n && is_space(p[i])) ++i;
  bool negative = false;
  if (i < n && (p[i] == '+' || p[i] == '-')) {
    negative = p[i] == '-';
    ++i;
  }
  bool any_digit = false;
  // Leading zeros are skipped so that the count of significant digits can decide on overflow.
  while (i < n && p[i] == '0') {
    any_digit = true;
    ++i;
  }
  const std::size_t start = i;
  std::uint64_t u = 0;
  while (i < n && is_digit(p[i])) {
    u = u * 10 + (p[i] - '0');
    ++i;
  }
  const std::size_t significant = i - start;
  if (!any_digit && significant == 0) return AtoiResult{0, kAtoiNoDigits};
  std::size_t rest = i;
  while (rest < n && is_space(p[rest])) ++rest;
  const std::uint8_t code = (high_byte || rest < n) ? kAtoiTrailing : kAtoiExact;
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  const AtoiResult saturated{negative ? kMin : kMax, kAtoiOverflow};
  // With more than 19 digits u may have wrapped, but it is not used then; 19 digits fit in 64
  // unsigned bits. At equal lengths, comparing the bytes compares the numbers. A magnitude of 2^63
  // fits only when negative.
  if (significant > 19) return saturated;
  if (significant == 19) {
    const int cmp = std::memcmp(p + start, "9223372036854775808", 19);
    if (cmp > 0) return saturated;
    if (cmp == 0) return negative ? AtoiResult{kMin, code} : AtoiResult{kMax, kAtoiMinMagnitude};
  }
  const auto magnitude = static_cast<std::int64_t>(u);
  return AtoiResult{negative ? -magnitude : magnitude, code};
}

}  // namespace

int AtofResult::classification() const {
  // "12" gives t = 1, "1.5" and "1e5" give 2, "1.5e3" gives 3. Among incomplete texts "1.5x" and
  // "1.5e" return -1, while "12x" returns 0, as does "1e", whose exponent has no digits.
  const int t = 1 + (had_point ? 1 : 0) + (kind == kKindExponent ? 1 : 0);
  if (kind == kKindNone || digits == 0) return 0;
  if (complete) return t;
  if (t == 3 || (t == 2 && exponent_valid)) return -1;
  return 0;
}

AtofResult atof(ByteSpan text, TextEncoding encoding) {
  if (encoding == TextEncoding::Utf8) {
    // An empty span may hold a null pointer, which memchr must not be given.
    const void* nul = text.empty() ? nullptr : std::memchr(text.data(), 0, text.size());
    const std::size_t n = nul ? static_cast<std::size_t>(static_cast<const std::uint8_t*>(nul) - text.data()) : text.size();
    return parse_real(text.data(), n, false);
  }
  const Narrowed narrowed = narrow(text, encoding == TextEncoding::Utf16Le, true);
  return parse_real(reinterpret_cast<const std::uint8_t*>(narrowed.text.data()), narrowed.text.size(), narrowed.high_byte);
}

bool looks_numeric(ByteSpan text, TextEncoding encoding) {
  const AtofResult r = atof(text, encoding);
  return r.kind != kKindNone && r.complete;
}

AtoiResult atoi64(ByteSpan text, TextEncoding encoding) {
  if (encoding == TextEncoding::Utf8) return parse_integer(text.data(), text.size(), false);
  const Narrowed narrowed = narrow(text, encoding == TextEncoding::Utf16Le, false);
  return parse_integer(reinterpret_cast<const std::uint8_t*>(narrowed.text.data()), narrowed.text.size(), narrowed.high_byte);
}

std::string integer_to_text(std::int64_t value) {
  char buf[24];
  const auto res = std::to_chars(buf, buf + sizeof buf, value);
  return std::string(buf, res.ptr);
}

std::string real_to_text(double value) {
  fpdecode::FloatFormat format;
  // A precision of 17 makes decode look for a shorter form that reads back equal. alternate2
  // raises the digit cap from 16 to 20, so the 17 is not cut, and keeps the ".0" of whole numbers.
  format.precision_given = true;
  format.precision = 17;
  format.alternate2 = true;
  format.conversion = fpdecode::Conversion::General;
  return fpdecode::render(format, value);
}

bool real_same_as_int(std::int64_t i, double r) {
  if (r == 0.0) return true;
  // Integers in this range convert to double exactly, so equal bits mean equal numbers.
  constexpr std::int64_t kBound = std::int64_t{1} << 51;
  return i >= -kBound && i < kBound && std::bit_cast<std::uint64_t>(r) == std::bit_cast<std::uint64_t>(static_cast<double>(i));
}

std::size_t character_count(ByteSpan text, TextEncoding encoding) {
  // The converted bytes belong to this local, which has to outlive the span read from it.
  const encoding::CowBytes utf8 = encoding::to_utf8(text, encoding);
  return encoding::utf8_character_count(utf8.span());
}

}  // namespace qv::numeric
