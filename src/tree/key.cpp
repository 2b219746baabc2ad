#include "tree/key.h"

#include <bit>
#include <cmath>
#include <cstring>
#include <string>

#include "base/error.h"
#include "tree/errors.h"

namespace qv::tree {
namespace {

constexpr std::uint8_t kKeyNull = 0x00;
constexpr std::uint8_t kKeyNumber = 0x01;
constexpr std::uint8_t kKeyText = 0x02;
constexpr std::uint8_t kKeyBlob = 0x03;
constexpr double kTwo63 = 9223372036854775808.0;
constexpr std::uint64_t kSignBit = std::uint64_t{1} << 63;

void put_be(ByteVec& out, std::uint64_t v) {
  const std::size_t at = out.size();
  out.resize(at + 8);
  bytes::store_be(out.data() + at, 8, v);
}

// 00 becomes 00 FF; the content is closed by 00 00.
void put_escaped(ByteVec& out, ByteSpan content) {
  const std::uint8_t* p = content.data();
  std::size_t left = content.size();
  while (left != 0) {
    const void* z = std::memchr(p, 0, left);
    const std::size_t run = z ? static_cast<std::size_t>(static_cast<const std::uint8_t*>(z) - p) : left;
    out.insert(out.end(), p, p + run);
    if (!z) break;
    out.push_back(0x00);
    out.push_back(0xFF);
    p += run + 1;
    left -= run + 1;
  }
  out.push_back(0x00);
  out.push_back(0x00);
}

// put_escaped written to `out`, which has room for every byte escaped and
// the close; gives the bytes written.
std::size_t write_escaped(ByteSpan content, std::uint8_t* out) {
  std::uint8_t* at = out;
  const std::uint8_t* p = content.data();
  std::size_t left = content.size();
  while (left != 0) {
    const void* z = std::memchr(p, 0, left);
    const std::size_t run = z ? static_cast<std::size_t>(static_cast<const std::uint8_t*>(z) - p) : left;
    if (run != 0) std::memcpy(at, p, run);
    at += run;
    if (!z) break;
    *at++ = 0x00;
    *at++ = 0xFF;
    p += run + 1;
    left -= run + 1;
  }
  *at++ = 0x00;
  *at++ = 0x00;
  return static_cast<std::size_t>(at - out);
}

// The number tag, the value as an order-preserving double, then a byte and
// eight bytes that order integers the double cannot tell apart; written to
// the kNumberBytes bytes at `out`.
void write_number(std::uint8_t* out, bool is_integer, std::int64_t i, double x) {
  double as_double = is_integer ? static_cast<double>(i) : x;
  if (as_double == 0.0) as_double = 0.0;  // -0.0 orders as +0.0
  std::uint64_t bits = std::bit_cast<std::uint64_t>(as_double);
  bits = (bits & kSignBit) ? ~bits : (bits | kSignBit);
  std::uint8_t class_byte = 0x01;
  std::uint64_t exact = 0;
  if (is_integer) {
    exact = static_cast<std::uint64_t>(i) ^ kSignBit;
  } else if (x >= kTwo63) {
    class_byte = 0x02;
    exact = ~std::uint64_t{0};
  } else if (x < -kTwo63) {
    class_byte = 0x00;
  } else {
    exact = static_cast<std::uint64_t>(static_cast<std::int64_t>(x)) ^ kSignBit;
  }
  out[0] = kKeyNumber;
  bytes::store_be64(out + 1, bits);
  out[9] = class_byte;
  bytes::store_be64(out + 10, exact);
}

// The number's tagged form appended in one piece.
void put_number(ByteVec& out, bool is_integer, std::int64_t i, double x) {
  const std::size_t at = out.size();
  out.resize(at + key::kNumberBytes);
  write_number(out.data() + at, is_integer, i, x);
}

bool is_digit(std::uint8_t c) { return c >= '0' && c <= '9'; }

// A count in order-preserving, self-delimiting bytes: one byte below 255, else FF and eight bytes.
void put_count(ByteVec& out, std::uint64_t n) {
  if (n < 0xFF) {
    out.push_back(static_cast<std::uint8_t>(n));
  } else {
    out.push_back(0xFF);
    put_be(out, n);
  }
}

// DECIMAL: the number read from the start of the text (leading blanks, a
// sign, digits, and a fraction when a digit may follow the point; the rest is
// ignored) as a sign byte, then the significant digits' count and the digits,
// all inverted and closed by FF for a negative number. Texts the collation
// holds equal get the same bytes.
void put_decimal_content(ByteSpan s, ByteVec& out) {
  std::size_t i = 0;
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\f' || s[i] == '\r')) ++i;
  bool negative = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
  std::size_t start = i;
  while (i < s.size() && is_digit(s[i])) ++i;
  std::size_t end = i;
  while (start < end && s[start] == '0') ++start;
  const ByteSpan integer = s.subspan(start, end - start);
  ByteSpan fraction;
  if (i + 1 < s.size() && s[i] == '.') {
    start = ++i;
    while (i < s.size() && is_digit(s[i])) ++i;
    end = i;
    while (end > start && s[end - 1] == '0') --end;
    fraction = s.subspan(start, end - start);
  }
  if (integer.empty() && fraction.empty()) {
    out.push_back(0x02);
    return;
  }
  out.push_back(negative ? 0x01 : 0x03);
  const std::size_t from = out.size();
  put_count(out, integer.size());
  out.insert(out.end(), integer.begin(), integer.end());
  out.insert(out.end(), fraction.begin(), fraction.end());
  if (negative) {
    for (std::size_t k = from; k < out.size(); ++k) out[k] = static_cast<std::uint8_t>(~out[k]);
    out.push_back(0xFF);
  }
}

// UINT: every run of digits as the byte '0', the count of its digits without
// leading zeros, and those digits; every other byte as it is. A run then
// orders against another byte as its first digit would.
void put_uint_content(ByteSpan s, ByteVec& out) {
  std::size_t i = 0;
  while (i < s.size()) {
    if (!is_digit(s[i])) {
      out.push_back(s[i++]);
      continue;
    }
    while (i < s.size() && s[i] == '0') ++i;
    const std::size_t start = i;
    while (i < s.size() && is_digit(s[i])) ++i;
    out.push_back('0');
    put_count(out, i - start);
    out.insert(out.end(), s.begin() + static_cast<std::ptrdiff_t>(start), s.begin() + static_cast<std::ptrdiff_t>(i));
  }
}

void put_text(ByteVec& out, ByteSpan text, const Collation& collation) {
  out.push_back(kKeyText);
  switch (collation.tag()) {
    case Collation::NoCase: {
      ByteVec folded;
      folded.reserve(text.size() + 9);
      collation::nocase_key_bytes(text, folded);
      put_escaped(out, folded);
      return;
    }
    case Collation::RTrim: {
      std::size_t n = text.size();
      while (n > 0 && text[n - 1] == ' ') --n;
      put_escaped(out, text.first(n));
      return;
    }
    case Collation::Decimal: {
      ByteVec content;
      put_decimal_content(text, content);
      put_escaped(out, content);
      return;
    }
    case Collation::Uint: {
      ByteVec content;
      content.reserve(text.size() + 8);
      put_uint_content(text, content);
      put_escaped(out, content);
      return;
    }
    case Collation::Binary:
    case Collation::Custom: break;
  }
  put_escaped(out, text);
}

}  // namespace

bool Key::numeric_is_exact() const {
  constexpr std::int64_t kLimit = std::int64_t{1} << 53;
  for (const Datum& d : datums) {
    if (d.is_integer() && (d.as_integer() > kLimit || d.as_integer() < -kLimit)) return false;
  }
  return true;
}

namespace key {

void write_integer(std::int64_t value, std::uint8_t* out) { write_number(out, true, value, 0); }

std::size_t write_bytes(const Datum& datum, std::uint8_t* out) {
  out[0] = datum.kind() == DatumKind::Blob ? kKeyBlob : kKeyText;
  return 1 + write_escaped(datum.bytes(), out + 1);
}

void encode_into_with(const Datum& d, const Collation& collation, ByteVec& out) {
  switch (d.kind()) {
    case DatumKind::Null: out.push_back(kKeyNull); return;
    case DatumKind::Integer: put_number(out, true, d.as_integer(), 0); return;
    case DatumKind::Real:
      if (std::isnan(d.as_real())) {
        out.push_back(kKeyNull);  // a NaN orders as NULL
      } else {
        put_number(out, false, 0, d.as_real());
      }
      return;
    case DatumKind::Text: put_text(out, d.bytes(), collation); return;
    case DatumKind::Blob:
      out.push_back(kKeyBlob);
      put_escaped(out, d.bytes());
      return;
  }
}

void encode_into(const Datum& d, ByteVec& out) { encode_into_with(d, Collation(), out); }

ByteVec encode(std::span<const Datum> datums) {
  ByteVec out;
  out.reserve(9 * datums.size());
  for (const Datum& d : datums) encode_into(d, out);
  return out;
}

ByteVec encode_with(std::span<const Datum> datums, std::span<const Collation> collations) {
  ByteVec out;
  out.reserve(9 * datums.size());
  for (std::size_t i = 0; i < datums.size(); ++i)
    encode_into_with(datums[i], i < collations.size() ? collations[i] : Collation(), out);
  return out;
}

bool has_key_bytes(const Collation& collation) { return collation.tag() != Collation::Custom; }

Result<void> check_key_collation(std::size_t column, const Collation& collation) {
  if (has_key_bytes(collation)) return {};
  const std::string sentence = err::text("key column ", column, " uses the collation ", collation.display_name(),
                                         ", whose order key bytes cannot keep; index it under a built-in collation");
  DbError e = DbError::with_text(code::kError, sentence);
  e.context_mut().detail = sentence;
  return fail(std::move(e));
}

}  // namespace key
}  // namespace qv::tree
