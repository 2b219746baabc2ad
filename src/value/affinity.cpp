/*
 * Derives a column's affinity from its declared type and converts values to suit an affinity.
 * apply_affinity is the dispatcher: text under a numeric affinity is parsed, reals with an exact
 * integer value become integers, and numbers under Text are rendered as strings. A value that
 * doesn't convert comes back unchanged; only the paths that build text can fail.
 */
#include "value/affinity.h"

#include <cmath>
#include <limits>
#include <string>

#include "value/numeric.h"

namespace qv::affinity {
namespace {

// Packs the first letter into the highest byte, the order in which for_column shifts characters
// in, so "char" is 0x63686172.
constexpr std::uint32_t four(const char (&s)[5]) {
  return (static_cast<std::uint32_t>(s[0]) << 24) | (static_cast<std::uint32_t>(s[1]) << 16) |
         (static_cast<std::uint32_t>(s[2]) << 8) | static_cast<std::uint32_t>(s[3]);
}

// 2^63 - 1024, the largest double below 2^63.
constexpr double kLargestBelow2To63 = 9223372036854774784.0;

Result<Value> owned_text_in(std::string_view utf8, TextEncoding encoding) {
  const ByteSpan bytes(reinterpret_cast<const std::uint8_t*>(utf8.data()), utf8.size());
  const encoding::CowBytes converted = encoding::from_utf8(bytes, encoding);
  QV_TRY(Bytes owned, Bytes::owned(converted.span()));
  return Value::text_bytes(std::move(owned), encoding);
}

}  // namespace

// Slides a four-byte window over the lowercased name, so keywords match anywhere inside it. Text
// replaces any earlier match, Blob replaces Numeric or Real, and Real replaces only Numeric: "BLOB
// REAL" stays Blob.
Affinity for_column(ByteSpan declared_type) {
  if (declared_type.empty()) return Affinity::Blob;
  Affinity result = Affinity::Numeric;
  std::uint32_t last = 0;
  for (std::uint8_t c : declared_type) {
    if (c >= 'A' && c <= 'Z') c = static_cast<std::uint8_t>(c - 'A' + 'a');
    last = (last << 8) | c;
    if (last == four("char") || last == four("clob") || last == four("text")) {
      result = Affinity::Text;
    } else if (last == four("blob")) {
      if (result == Affinity::Numeric || result == Affinity::Real) result = Affinity::Blob;
    } else if (last == four("real") || last == four("floa") || last == four("doub")) {
      // The mask leaves three letters, so "int" matches after any character. It ends the scan and
      // beats earlier matches: "FLOATING POINT" is Real until its last letters make it Integer.
      if (result == Affinity::Numeric) result = Affinity::Real;
    } else if ((last & 0xFFFFFF) == (four("xint") & 0xFFFFFF)) {
      return Affinity::Integer;
    }
  }
  return result;
}

// Truncates toward zero and saturates at the limits, because casting an out-of-range double or a
// NaN is undefined behaviour.
std::int64_t real_to_integer(double r) {
  if (std::isnan(r)) return 0;
  if (r < -kLargestBelow2To63) return std::numeric_limits<std::int64_t>::min();
  if (r > kLargestBelow2To63) return std::numeric_limits<std::int64_t>::max();
  return static_cast<std::int64_t>(r);
}

Value integer_affinity(Value value) {
  if (!value.is_real()) return value;
  const double r = value.as_real();
  const std::int64_t i = real_to_integer(r);
  // The round trip rejects fractions: 3.0 becomes 3, while 3.5, NaN and saturated values stay
  // real.
  if (std::fabs(r) <= kLargestBelow2To63 && r == static_cast<double>(i) &&
      i != std::numeric_limits<std::int64_t>::min() && i != std::numeric_limits<std::int64_t>::max()) {
    return Value::integer(i);
  }
  return value;
}

Value realify(Value value) {
  // Integers beyond 2^53 may round here: 2^53 + 1 becomes 2^53.
  if (!value.is_integer()) return value;
  return Value::real(static_cast<double>(value.as_integer()));
}

Value apply_numeric_affinity(Value value, bool prefer_integer) {
  if (!value.is_text()) return value;
  const numeric::AtofResult real = numeric::atof(value.span(), value.text_encoding());
  // Text that is only partly a number stays text.
  if (real.kind == numeric::kKindNone || !real.complete) return value;
  if (real.kind == numeric::kKindDigits) {
    const numeric::AtoiResult integer = numeric::atoi64(value.span(), value.text_encoding());
    // Digits that don't fit 64 bits exactly fall through to the double already parsed.
    if (integer.code == numeric::kAtoiExact) return Value::integer(integer.value);
  }
  if (prefer_integer) {
    const std::int64_t i = real_to_integer(real.value);
    if (real.value == 0.0 || numeric::real_same_as_int(i, real.value)) return Value::integer(i);
  }
  return Value::real(real.value);
}

Result<Value> stringify(Value value, TextEncoding encoding) {
  switch (value.storage_class()) {
    case StorageClass::Integer: return owned_text_in(numeric::integer_to_text(value.as_integer()), encoding);
    case StorageClass::Real: return owned_text_in(numeric::real_to_text(value.as_real()), encoding);
    case StorageClass::Text:
    // Text keeps the encoding it has; the parameter applies only to rendered numbers.
    case StorageClass::Blob: return std::move(value).into_owned();
    default: return value;
  }
}

Result<Value> apply_affinity(Value value, Affinity affinity, TextEncoding encoding) {
  switch (affinity) {
    case Affinity::Numeric:
    case Affinity::Integer:
    case Affinity::Real:
    case Affinity::FlexNum:
      // Real is treated like Numeric, so 3.0 leaves as integer 3 and needs realify to become real
      // again.
      if (value.is_real()) return affinity == Affinity::FlexNum ? value : integer_affinity(std::move(value));
      return apply_numeric_affinity(std::move(value), true);
    case Affinity::Text:
      if (value.is_integer() || value.is_real()) return stringify(std::move(value), encoding);
      return value;
    default: return value;
  }
}

}  // namespace qv::affinity
