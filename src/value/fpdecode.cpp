/*
 * Turns a double into decimal digits with wide integer arithmetic and lays them out as %f, %e or
 * %g text. render_into derives a rounding position from the precision, decode multiplies the
 * binary mantissa by a power of ten and rounds the resulting digits, and the layout code reads
 * them back through digit_at. The powers come from tables built once, on first use, with two
 * factors combined per request. When 17 digits are wanted, shorter digit strings are tried and
 * kept only if scale_decimal reads them back as the same double.
 */
#include "value/fpdecode.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <vector>

namespace qv::fpdecode {
namespace {

using u128 = unsigned __int128;

// A power of ten as a normalized mantissa (top bit set) and the binary
// exponent of its leading bit: value = mantissa x 2^(exponent - width + 1).
struct Pow64 {
  std::uint64_t mantissa;
  int exponent;
};
struct Pow96 {
  std::uint64_t hi;
  std::uint32_t lo;
  int exponent;
};

// Little-endian 32-bit limbs; just enough to build the power tables once.
using Big = std::vector<std::uint32_t>;

// The product plus carry cannot overflow, as (2^32 - 1)^2 + 2^32 - 1 is below 2^64. A limb is
// appended only for a nonzero carry, so the top limb stays nonzero, which big_bit_length relies
// on.
void big_mul_small(Big& b, std::uint32_t f) {
  std::uint64_t carry = 0;
  for (auto& limb : b) {
    const std::uint64_t t = static_cast<std::uint64_t>(limb) * f + carry;
    limb = static_cast<std::uint32_t>(t);
    carry = t >> 32;
  }
  if (carry) b.push_back(static_cast<std::uint32_t>(carry));
}

int big_bit_length(const Big& b) {
  return static_cast<int>(32 * (b.size() - 1)) + (32 - std::countl_zero(b.back()));
}

bool big_bit(const Big& b, int i) { return (b[static_cast<std::size_t>(i / 32)] >> (i % 32)) & 1; }

void big_shl1(Big& b) {
  std::uint32_t carry = 0;
  for (auto& limb : b) {
    const std::uint32_t next = limb >> 31;
    limb = (limb << 1) | carry;
    carry = next;
  }
  if (carry) b.push_back(carry);
}

// Zero top limbs are skipped first, because big_sub leaves them behind and comparing sizes alone
// would then misorder the numbers.
bool big_ge(const Big& a, const Big& b) {
  std::size_t na = a.size(), nb = b.size();
  while (na > 1 && a[na - 1] == 0) --na;
  while (nb > 1 && b[nb - 1] == 0) --nb;
  if (na != nb) return na > nb;
  for (std::size_t i = na; i-- > 0;) {
    if (a[i] != b[i]) return a[i] > b[i];
  }
  return true;
}

void big_sub(Big& a, const Big& b) {
  std::int64_t borrow = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    std::int64_t t = static_cast<std::int64_t>(a[i]) - (i < b.size() ? b[i] : 0) - borrow;
    borrow = t < 0;
    if (t < 0) t += (std::int64_t{1} << 32);
    a[i] = static_cast<std::uint32_t>(t);
  }
}

Pow96 from_top_bits(u128 top96, int exponent) {
  return Pow96{static_cast<std::uint64_t>(top96 >> 32), static_cast<std::uint32_t>(top96), exponent};
}

struct Tables {
  Pow64 small[27];  // 10^j, j = 0..26
  Pow96 big[26];    // 10^(27k), k = -13..12
};

Tables build_tables() {
  Tables t{};
  std::uint64_t five = 1;
  for (int j = 0; j < 27; ++j) {
    // 10^j is 5^j x 2^j, so only the power of five needs a mantissa. For j = 1, lz is 61, giving 5
    // << 61 and exponent 3: 10 = 1.25 x 2^3.
    const int lz = std::countl_zero(five);
    t.small[j] = Pow64{five << lz, j + 63 - lz};
    five *= 5;
  }
  for (int k = -13; k <= 12; ++k) {
    const int n = 27 * (k < 0 ? -k : k);
    Big p{1};
    for (int i = 0; i < n; ++i) big_mul_small(p, 5);
    const int length = big_bit_length(p);
    if (k >= 0) {
      // Top 96 bits of 5^n, truncated.
      u128 top = 0;
      for (int i = length - 1; i >= std::max(0, length - 96); --i) top = (top << 1) | big_bit(p, i);
      if (length < 96) top <<= (96 - length);
      t.big[k + 13] = from_top_bits(top, n + length - 1);
    } else {
      // floor(2^(length + 95) / 5^n): the top 96 bits of 1 / 5^n.
      Big r{1};
      u128 q = 0;
      // Long division, one quotient bit per round. The remainder starts below p and is brought
      // below it again each round, so one subtraction after doubling is enough. 5^n lies between
      // 2^(length - 1) and 2^length, hence the quotient has exactly 96 bits.
      for (int i = 0; i < length + 95; ++i) {
        big_shl1(r);
        q <<= 1;
        if (big_ge(r, p)) {
          big_sub(r, p);
          q |= 1;
        }
      }
      t.big[k + 13] = from_top_bits(q, -length - n);
    }
  }
  return t;
}

const Tables& tables() {
  static const Tables t = build_tables();
  return t;
}

// 10^z as a 96-bit mantissa: 10^(27k) x 10^j, truncated after renormalizing.
Pow96 power_of_ten(int z) {
  // 0.1 is 1.6 x 2^-4, written out directly. The zero low word does not matter to decode, which
  // reads only hi.
  if (z == -1) return Pow96{0xCCCCCCCCCCCCCCCCULL, 0, -4};
  const Tables& t = tables();
  // Rounds down for negative z too, so that j stays within 0..26: z = -28 gives k = -2 and j = 26.
  // The tables cover z from -351 to 350.
  int k = z >= 0 ? z / 27 : -((-z + 26) / 27);
  const int j = z - 27 * k;
  const Pow96& b = t.big[k + 13];
  const Pow64& s = t.small[j];
  // (hi:lo) x s is a 160-bit product; keep its top 96 bits.
  const u128 ph = static_cast<u128>(b.hi) * s.mantissa;  // bits 32..159
  const u128 pl = static_cast<u128>(b.lo) * s.mantissa;  // bits 0..95
  // Bits 32..159 of the product; ph <= (2^64 - 1)^2 leaves room for the low part's carry.
  const u128 upper = ph + (pl >> 32);
  int exponent = b.exponent + s.exponent;
  u128 top96;
  if (upper >> 127) {
    top96 = upper >> 32;
    exponent += 1;
  } else {
    top96 = upper >> 31;
  }
  return from_top_bits(top96, exponent);
}

int digit_count(std::uint64_t v) {
  int n = 1;
  while (v >= 10) {
    v /= 10;
    ++n;
  }
  return n;
}

void prepend(DecodedFloat& d, char c) {
  std::memmove(d.digits + 1, d.digits, static_cast<std::size_t>(d.n));
  d.digits[0] = c;
  d.n += 1;
  d.idp += 1;
}

std::uint64_t prefix_value(const DecodedFloat& d, int j) {
  std::uint64_t v = 0;
  for (int i = 0; i < j; ++i) v = v * 10 + static_cast<std::uint64_t>(d.digits[i] - '0');
  return v;
}

// Positions past n may still hold digits cut off by rounding, so they have to read as '0' instead
// of coming from the buffer.
char digit_at(const DecodedFloat& d, int i) { return i < d.n ? d.digits[i] : '0'; }

// The shortest of 15 to 17 digits that still reads back as r.
int shortest_round(const DecodedFloat& d, double r, int i_round) {
  // A run of nines through the 16th digit hints at a shorter number just above. For 0.3 the digits
  // are 2999..., j stops at 1 and 3 x 10^-1 reads back equal, so 2 is returned: decode keeps 29,
  // sees another 9 and carries up to 3.
  if (d.n >= 16 && d.digits[14] == '9' && d.digits[15] == '9') {
    int j = 14;
    while (j > 0 && d.digits[j - 1] == '9') --j;
    const std::uint64_t candidate = j == 0 ? 1 : prefix_value(d, j) + 1;
    if (scale_decimal(candidate, d.idp - j) == r) return j + 1;
  } else if (d.idp >= d.n || (digit_at(d, 13) == '0' && digit_at(d, 14) == '0' && digit_at(d, 15) == '0')) {
    // The digits end in zeros or the value is whole, so cutting is tried. For 0.1, j is 1 and 1 /
    // 10 equals r; the one zero kept by j + 1 is trimmed in decode.
    int j = 0;
    for (int i = 0; i <= 12 && i < d.n; ++i) {
      if (d.digits[i] != '0') j = i + 1;
    }
    if (scale_decimal(prefix_value(d, j), d.idp - j) == r) return j + 1;
  }
  return i_round;
}

}  // namespace

double scale_decimal(std::uint64_t d, int q) {
  static constexpr double kExact[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                      1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
  if (d == 0) return 0.0;
  if (q == 0) return static_cast<double>(d);
  // d and each power up to 10^22 are exact doubles, so the single multiplication or division is
  // the only rounding.
  if (d <= (std::uint64_t{1} << 53)) {
    if (q > 0 && q <= 22) return static_cast<double>(d) * kExact[q];
    if (q < 0 && q >= -22) return static_cast<double>(d) / kExact[-q];
  }
  char text[48];
  auto end = std::to_chars(text, text + 24, d).ptr;
  *end++ = 'e';
  end = std::to_chars(end, text + sizeof text, q).ptr;
  double value = 0.0;
  const auto res = std::from_chars(text, end, value);
  // from_chars leaves value unchanged here and does not tell overflow from underflow, so the
  // decimal magnitude decides. The sum is widened because q may be close to the limits of int.
  if (res.ec == std::errc::result_out_of_range) {
    return static_cast<long long>(digit_count(d)) + q > 0 ? HUGE_VAL : 0.0;
  }
  return value;
}

DecodedFloat decode(double r, int i_round, int mx_round) {
  DecodedFloat d;
  const std::uint64_t bits = std::bit_cast<std::uint64_t>(r);
  d.negative = (bits >> 63) != 0;
  const int biased = static_cast<int>((bits >> 52) & 0x7FF);
  const std::uint64_t fraction = bits & ((std::uint64_t{1} << 52) - 1);
  if (biased == 0x7FF) {
    d.special = fraction ? Special::NaN : Special::Infinity;
    return d;
  }
  if (biased == 0 && fraction == 0) {
    d.negative = false;
    d.digits[0] = '0';
    d.n = 1;
    d.idp = 1;
    return d;
  }
  const double ar = std::fabs(r);

  // |r| = m x 2^e with the top bit of m set.
  std::uint64_t m;
  int e;
  if (biased == 0) {
    const int shift = std::countl_zero(fraction);
    m = fraction << shift;
    e = -1074 - shift;
  } else {
    m = (fraction | (std::uint64_t{1} << 52)) << 11;
    e = biased - 1086;
  }
  // One digit more than requested is produced, which gives the rounding step below a digit to look
  // at.
  const int p = (i_round >= 1 && i_round <= 17) ? i_round + 1 : 18;
  // 78913 / 2^18 is close to log10(2), so this estimates the power that brings |r| to about p
  // digits. For 1.0 with p = 18, e is -63, the shifted term is -1 and z is 17; the significand is
  // 10^17 and idp is 18 - 17 = 1.
  const int z = static_cast<int>((static_cast<std::int64_t>(e) * -78913 - 4971520) >> 18) + p;
  const Pow96 pw = power_of_ten(z);
  // The power's top 64 bits times m; its low 32 bits only steadied the product of powers.
  const std::uint64_t h = static_cast<std::uint64_t>((static_cast<u128>(m) * pw.hi) >> 64);
  // h x 2^(e + exponent + 1) approximates |r| x 10^z.
  const int shift = -(e + pw.exponent + 1);
  std::uint64_t significand;
  if (p == 18) {
    const int s1 = shift - 1;
    const std::uint64_t v = s1 <= 0 ? h : (s1 >= 64 ? 0 : h >> s1);
    significand = (v >> 1) + (v & 1);
  } else {
    significand = shift <= 0 ? h : (shift >= 64 ? 0 : h >> shift);
  }
  if (significand == 0) {
    d.negative = false;
    d.digits[0] = '0';
    d.n = 1;
    d.idp = 1;
    return d;
  }
  auto res = std::to_chars(d.digits + 1, d.digits + sizeof d.digits, significand);
  d.n = static_cast<int>(res.ptr - (d.digits + 1));
  std::memmove(d.digits, d.digits + 1, static_cast<std::size_t>(d.n));
  d.idp = d.n - z;

  // A request for decimals becomes a count of significant digits: 123.456 with -2 gives 3 + 2 = 5.
  // At a count of 0 the first digit lies just past the last kept place, so a '0' is put in front
  // to round into: 0.6 becomes 06 and then 1.
  if (i_round <= 0) {
    i_round = d.idp - i_round;
    if (i_round == 0 && d.digits[0] >= '5') {
      prepend(d, '0');
      i_round = 1;
    }
  }
  if (i_round > 0 && (i_round < d.n || d.n > mx_round)) {
    if (i_round > mx_round) i_round = mx_round;
    if (i_round == 17) i_round = shortest_round(d, ar, i_round);
    d.n = i_round;
    // Lowering n left the old digit in place, so it can still be read here. If the carry runs off
    // the front, 9.99 cut to two digits becomes 100 with idp 2, which is 10.
    if (d.digits[i_round] >= '5') {
      int i = d.n - 1;
      while (i >= 0 && d.digits[i] == '9') d.digits[i--] = '0';
      if (i < 0) {
        prepend(d, '1');
      } else {
        d.digits[i] += 1;
      }
    }
  }
  while (d.n > 1 && d.digits[d.n - 1] == '0') --d.n;
  return d;
}

namespace {

// The search begins at start, so that a point in text already in the output is not taken for this
// number's.
void strip_trailing_zeros(std::string& out, std::size_t start, bool keep_point_zero) {
  const std::size_t point = out.find('.', start);
  if (point == std::string::npos) return;
  std::size_t end = out.size();
  while (end > point + 1 && out[end - 1] == '0') --end;
  out.resize(end);
  if (end == point + 1) {
    if (keep_point_zero) {
      out.push_back('0');
    } else {
      out.pop_back();
    }
  }
}

}  // namespace

std::string render(const FloatFormat& f, double r) {
  std::string out;
  render_into(f, r, out);
  return out;
}

void render_into(const FloatFormat& f, double r, std::string& out) {
  std::uint64_t precision = f.precision_given ? f.precision : 6;
  precision = std::min<std::uint64_t>(precision, 100000000);
  const auto prec_int = static_cast<int>(precision);
  int i_round;
  switch (f.conversion) {
    case Conversion::Fixed: i_round = -prec_int; break;
    case Conversion::Exponential: i_round = prec_int + 1; break;
    default: i_round = precision == 0 ? 1 : prec_int; break;
  }
  const int mx_round = f.alternate2 ? 20 : 16;
  DecodedFloat d = decode(r, i_round, mx_round);
  if (d.special == Special::NaN) {
    out.append(f.zero_pad ? "null" : "NaN");
    return;
  }
  if (d.special == Special::Infinity) {
    if (!f.zero_pad) {
      if (d.negative) {
        out.append("-Inf");
      } else {
        if (f.plus_sign) out.push_back(static_cast<char>(f.plus_char));
        out.append("Inf");
      }
      return;
    }
    d.digits[0] = '9';
    d.n = 1;
    d.idp = 1000;
  }

  if (d.negative) {
    // When idp is at most -precision, the first nonzero digit lies past the last printed decimal:
    // 0.004 with two decimals has idp -2 and shows as 0.00.
    const bool prints_as_zero = f.conversion == Conversion::Fixed && f.alternate && !f.plus_sign && d.idp <= i_round;
    if (!prints_as_zero) out.push_back('-');
  } else if (f.plus_sign) {
    out.push_back(static_cast<char>(f.plus_char));
  }
  const std::size_t body = out.size();

  bool exponential = f.conversion == Conversion::Exponential;
  std::int64_t decimals = prec_int;
  bool remove_zeros = f.alternate2;
  if (f.conversion == Conversion::General) {
    const int exp = d.idp - 1;
    decimals = (precision == 0 ? 1 : prec_int) - 1;
    remove_zeros = !f.alternate;
    // In fixed form the exponent is taken off the decimals to keep the count of significant
    // digits: 123.456 with precision 4 has exp 2 and 3 - 2 = 1 decimal, giving 123.5.
    if (exp < -4 || exp > decimals) {
      exponential = true;
    } else {
      decimals -= exp;
    }
  }
  const bool point = decimals > 0 || f.alternate || f.alternate2;
  // The text is written into room sized for it: the integer digits (with
  // grouping commas), the point, the decimals and an exponent.
  const auto whole = static_cast<std::size_t>(exponential ? 1 : std::max(d.idp, 1));
  out.resize(body + whole + whole / 3 + static_cast<std::size_t>(std::max<std::int64_t>(decimals, 0)) + 8);
  char* w = out.data() + body;
  auto done = [&] { out.resize(static_cast<std::size_t>(w - out.data())); };

  if (exponential) {
    *w++ = d.digits[0];
    if (point) *w++ = '.';
    for (std::int64_t k = 1; k <= decimals; ++k) *w++ = digit_at(d, static_cast<int>(k));
    done();
    // Zeros have to go before the exponent is appended, or the final zero of e+10 would be removed
    // instead.
    if (remove_zeros) strip_trailing_zeros(out, body, f.alternate2);
    int exp = d.idp - 1;
    char tail[6];
    std::size_t t = 0;
    tail[t++] = f.upper_exponent ? 'E' : 'e';
    tail[t++] = exp < 0 ? '-' : '+';
    if (exp < 0) exp = -exp;
    if (exp >= 100) {
      tail[t++] = static_cast<char>('0' + exp / 100);
      exp %= 100;
    }
    tail[t++] = static_cast<char>('0' + exp / 10);
    tail[t++] = static_cast<char>('0' + exp % 10);
    out.append(tail, t);
    return;
  }

  if (d.idp <= 0) {
    *w++ = '0';
  } else {
    for (int i = 0; i < d.idp; ++i) {
      // A comma goes where a multiple of three integer digits remains: with idp 7, before i = 1
      // and i = 4, as in 1,234,567.
      if (f.thousands && i > 0 && (d.idp - i) % 3 == 0) *w++ = ',';
      *w++ = digit_at(d, i);
    }
  }
  if (point) *w++ = '.';
  for (std::int64_t k = 0; k < decimals; ++k) {
    const std::int64_t idx = d.idp + k;
    *w++ = idx < 0 ? '0' : digit_at(d, static_cast<int>(idx));
  }
  done();
  if (remove_zeros) strip_trailing_zeros(out, body, f.alternate2);
}

}  // namespace qv::fpdecode
