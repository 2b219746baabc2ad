/*
 * Implements scalar SQL functions over a span of arguments, where an argument that was not passed
 * reads as a null pointer. The bodies pick their arguments, branch on storage class and return a
 * Value, keeping no state between calls. round hands decimal places to round_to_places, iif asks
 * is_true about its conditions, and rtree_node formats coordinates through the printf module. Type
 * checks that fail give NULL, or 0 in subtype, instead of an error.
 */
#include "scalar/numeric_fns.h"

#include <algorithm>
#include <bit>
#include <limits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "base/compile_options.h"
#include "scalar/eval.h"
#include "scalar/printf.h"
#include "value/cast.h"
#include "value/compare.h"
#include "value/numeric.h"

namespace qv::numeric_fns {
namespace {


const std::string kSourceId = std::string("2025-08-13 12:00:00 ") + std::string(64, '0');
const std::string kFts5SourceId = std::string("fts5: 2026-09-08 00:00:00 quorvandel") + std::string(54, '0');

// The largest double below 0.5.
constexpr double kJustBelowHalf = 0.49999999999999994;


}  // namespace

// The view points into a string with static storage, so callers may keep it without copying.
// Static initialisers in other source files must not call this, because that string may not be
// built yet.
std::string_view source_id() { return kSourceId; }
std::string_view fts5_source_id() { return kFts5SourceId; }

Value abs(Args args) {
  const Value* x = eval::argument(args, 0);
  if (eval::absent_or_null(x)) return Value::null();
  if (x->is_integer()) {
    const std::int64_t i = x->as_integer();
    // -2^63 has no positive counterpart in 64 bits and negating it would overflow, so the answer
    // becomes the real 2^63.
    if (i == std::numeric_limits<std::int64_t>::min()) return Value::real(9223372036854775808.0);
    return Value::integer(i < 0 ? -i : i);
  }
  if (x->is_real()) return Value::real(std::fabs(x->as_real()));
  // Text and blobs end up here, so their result is real even when the text spells an integer.
  return Value::real(std::fabs(cast::real_value(*x)));
}

Value sign(Args args) {
  const Value* x = eval::argument(args, 0);
  if (eval::absent_or_null(x) || x->is_blob()) return Value::null();
  if (x->is_text() && !numeric::looks_numeric(x->span(), x->text_encoding())) return Value::null();
  const Value n = cast::numerify(*x);
  if (n.is_integer()) return Value::integer(n.as_integer() > 0 ? 1 : (n.as_integer() < 0 ? -1 : 0));
  // NaN would fail both comparisons below and be reported as 0, so it is turned into NULL first.
  if (!n.is_real() || std::isnan(n.as_real())) return Value::null();
  const double r = n.as_real();
  return Value::integer(r > 0 ? 1 : (r < 0 ? -1 : 0));
}

// Works on printed digits, since scaling by a power of ten would add a rounding error of its own.
// 2.675 to 2 places prints as 2.67499..., so the kept digits are 267, the next digit is 4 and the
// result is 2.67. The sign is set aside first, so halves move away from zero.
double round_to_places(double x, int places) {
  // Room for up to 309 integer digits, the sign, the point, places + 30 decimals and the NUL.
  std::vector<char> buf(static_cast<std::size_t>(places) + 30 + 340);
  std::snprintf(buf.data(), buf.size(), "%.*f", places + 30, x);
  std::string text(buf.data());
  bool negative = false;
  if (!text.empty() && text[0] == '-') {
    negative = true;
    text.erase(0, 1);
  }
  const std::size_t point = text.find('.');
  if (point == std::string::npos) return x;
  std::string digits = text.substr(0, point) + text.substr(point + 1, static_cast<std::size_t>(places));
  const char next = text[point + 1 + static_cast<std::size_t>(places)];
  if (next >= '5') {
    std::size_t i = digits.size();
    while (i > 0) {
      --i;
      if (digits[i] == '9') {
        digits[i] = '0';
        continue;
      }
      ++digits[i];
      break;
    }
    // A carry out of the top digit leaves a 0 in front: 9.96 to 1 place has digits 99 and next
    // digit 6, becomes 00, then 100, and is split as 10.0. Testing for '0' excludes a first digit
    // that was merely incremented.
    if (i == 0 && digits[0] == '0') digits.insert(digits.begin(), '1');
  }
  const std::size_t split = digits.size() - static_cast<std::size_t>(places);
  std::string rounded = negative ? "-" : "";
  rounded += digits.substr(0, split);
  rounded += '.';
  rounded += digits.substr(split);
  char* end = nullptr;
  const double out = std::strtod(rounded.c_str(), &end);
  if (end == rounded.c_str() || *end != '\0') return x;
  return out;
}

Value round(Args args) {
  const Value* x = eval::argument(args, 0);
  const Value* n = eval::argument(args, 1);
  if (eval::absent_or_null(x) || (n != nullptr && n->is_null())) return Value::null();
  const double r = cast::real_value(*x);
  const std::int64_t places = n != nullptr ? cast::integer_value(*n) : 0;
  if (std::isinf(r) || std::isnan(r)) return Value::real(r);
  if (r == 0.0) return Value::real(0.0);
  // Capped before narrowing to int, so a huge count cannot wrap. Zero and negative counts fall
  // through to whole-number rounding.
  if (places >= 1) return Value::real(round_to_places(r, static_cast<int>(std::min<std::int64_t>(places, 30))));
  // Adding 0.5 would lift 0.49999999999999994 to 1; this constant does not, yet 0.5 still reaches
  // 1 through the rounding of the sum. The final + 0.0 turns a -0.0, as from -0.3, into 0.0.
  return Value::real(std::trunc(r + std::copysign(kJustBelowHalf, r)) + 0.0);
}

Value random(std::uint64_t seed) { return Value::integer(static_cast<std::int64_t>(mix(seed + kGoldenGamma))); }

Value type_of(Args args) {
  static constexpr std::string_view kNames[] = {"null", "integer", "real", "text", "blob"};
  const Value* x = eval::argument(args, 0);
  // The storage class indexes kNames, so the names must stay in the order of the enumerators.
  const auto cls = x == nullptr ? StorageClass::Null : x->storage_class();
  return eval::make_text(kNames[static_cast<std::size_t>(cls)]);
}

Value first_not_null(Args args) {
  for (const Value& v : args) {
    if (!v.is_null()) return v;
  }
  return Value::null();
}

Value null_if(Args args, Collation collation) {
  const Value* x = eval::argument(args, 0);
  if (x == nullptr) return Value::null();
  if (args.size() == 1) return *x;
  if (x->is_null()) return Value::null();
  if (args[1].is_null()) return *x;
  if (compare::compare_values(*x, args[1], collation) == 0) return Value::null();
  return *x;
}

bool is_true(const Value& value) {
  switch (value.storage_class()) {
    case StorageClass::Null: return false;
    case StorageClass::Integer: return value.as_integer() != 0;
    case StorageClass::Real: return value.as_real() != 0.0;
    default: return cast::real_value(value) != 0.0;
  }
}

Value iif(Args args) {
  std::size_t i = 0;
  // Walks condition and result pairs; an argument left over is the else value. With five arguments
  // the pairs are (0, 1) and (2, 3), and argument 4 is the fallback.
  for (; i + 1 < args.size(); i += 2) {
    if (is_true(args[i])) return args[i + 1];
  }
  if (i < args.size()) return args[i];
  return Value::null();
}

Value likelihood(Args args) { return args.empty() ? Value::null() : args[0]; }

Value min_max(Args args, Collation collation, bool max) {
  if (args.empty() || args[0].is_null()) return Value::null();
  std::size_t best = 0;
  for (std::size_t i = 1; i < args.size(); ++i) {
    if (args[i].is_null()) return Value::null();
    const std::weak_ordering order = compare::compare_values(args[i], args[best], collation);
    // On a tie max keeps the earlier argument and min takes the later one. Under a collation that
    // equates 'a' and 'A', max('a', 'A') is 'a' and min('a', 'A') is 'A'.
    if (max ? order > 0 : order <= 0) best = i;
  }
  return args[best];
}

Value compile_option_used(Args args) {
  const Value* x = eval::argument(args, 0);
  if (x == nullptr || !x->is_text()) return Value::null();
  // The options are ASCII, so bytes that are not valid UTF-8 can never match,
  // whether or not they are first replaced by U+FFFD.
  const encoding::CowBytes bytes = eval::text_bytes(*x);
  const std::string_view name(reinterpret_cast<const char*>(bytes.span().data()), bytes.size());
  // The qv:: is needed: the function of the same name in this namespace hides the outer one.
  return Value::integer(qv::compile_option_used(name) ? 1 : 0);
}

Value compile_option_get(Args args) {
  const Value* x = eval::argument(args, 0);
  if (x == nullptr || !x->is_integer()) return Value::null();
  const std::span<const std::string_view> options = compile_options();
  const std::int64_t n = x->as_integer();
  if (n < 0 || static_cast<std::uint64_t>(n) >= options.size()) return Value::null();
  return eval::make_text(options[static_cast<std::size_t>(n)]);
}

Value subtype(Args args) {
  const Value* x = eval::argument(args, 0);
  if (x == nullptr || !x->is_text()) return Value::integer(0);
  const encoding::CowBytes bytes = eval::text_bytes(*x);
  // Only the first byte that is not whitespace decides; the rest of the text is not parsed.
  for (std::uint8_t b : bytes.span()) {
    if (b == '\t' || b == '\n' || b == '\f' || b == '\r' || b == ' ') continue;
    return Value::integer((b == '[' || b == '{') ? 74 : 0);
  }
  return Value::integer(0);
}

Value rtree_depth(Args args) {
  const Value* x = eval::argument(args, 0);
  if (x == nullptr || !x->is_blob() || x->span().size() < 2) return Value::null();
  return Value::integer((x->span()[0] << 8) | x->span()[1]);
}

Value rtree_node(Args args) {
  const Value* d = eval::argument(args, 0);
  const Value* x = eval::argument(args, 1);
  if (d == nullptr || x == nullptr || !x->is_blob()) return Value::null();
  const std::int64_t dims = cast::integer_value(*d);
  const ByteSpan node = x->span();
  if (dims < 1 || dims > 5 || node.size() <= 3) return Value::null();
  const std::size_t entry = 8 + 8 * static_cast<std::size_t>(dims);
  const std::size_t count = (static_cast<std::size_t>(node[2]) << 8) | node[3];
  // An entry is an 8-byte id and two 4-byte floats per dimension, after a 4-byte header. Two
  // dimensions make 24 bytes, so a count of 3 needs at least 76 bytes; this check keeps the reads
  // below in bounds, and extra bytes are ignored.
  if (node.size() < 4 + count * entry) return Value::null();
  std::string out;
  for (std::size_t k = 0; k < count; ++k) {
    const std::uint8_t* at = node.data() + 4 + k * entry;
    if (k > 0) out += ' ';
    out += '{';
    out += numeric::integer_to_text(static_cast<std::int64_t>(bytes::load_be(at, 8)));
    for (std::size_t c = 0; c < 2 * static_cast<std::size_t>(dims); ++c) {
      const auto bits = static_cast<std::uint32_t>(bytes::load_be(at + 8 + 4 * c, 4));
      out += ' ';
      out += printf::general(static_cast<double>(std::bit_cast<float>(bits)));
    }
    out += '}';
  }
  return eval::make_text(out);
}

}  // namespace qv::numeric_fns
