#include "exec/expr/vector_functions.h"

#include <array>
#include <cstddef>
#include <cstdint>

#include "base/bytes.h"
#include "exec/expr/tree.h"
#include "scalar/text.h"
#include "value/encoding.h"
#include "value/value.h"

namespace qv::exec::expr::vector_functions {
namespace {

using sql::ScalarFunction;

// A number's value through the function body of the row-by-row call.
Datum through_body(ScalarFunction function, const Datum& x) {
  const std::array<Value, 1> args{value_of(x)};
  const Value v = function == ScalarFunction::Length ? text::length(args) : text::octet_length(args);
  return v.is_integer() ? Datum::integer(v.as_integer()) : Datum::null();
}

// Whether eight bytes are all in 1..0x7F: none sets its high bit, and none
// borrows (only a zero does) or sets the high bit when one is taken off it.
bool plain_word(const std::uint8_t* p) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  constexpr std::uint64_t kHighs = 0x8080808080808080ULL;
  const std::uint64_t w = bytes::load_le64(p);
  return ((w | ((w - kOnes) & ~w)) & kHighs) == 0;
}

// Whether every byte is ASCII other than NUL, each of them one character
// then: eight bytes at a time, the last eight overlapping the word before.
bool plain_ascii(ByteSpan bytes) {
  const std::uint8_t* p = bytes.data();
  const std::size_t n = bytes.size();
  if (n >= 8) {
    for (std::size_t i = 0; i + 8 < n; i += 8)
      if (!plain_word(p + i)) return false;
    return plain_word(p + n - 8);
  }
  bool plain = true;
  for (std::size_t i = 0; i < n; ++i) plain &= static_cast<std::uint8_t>(p[i] - 1) < 0x7F;
  return plain;
}

// length(): the characters of a UTF-8 text before its first NUL, a blob's bytes.
Datum length_of(const Datum& x) {
  switch (x.kind()) {
    case DatumKind::Null: return Datum::null();
    case DatumKind::Text: {
      const ByteSpan bytes = x.bytes();
      const std::size_t characters = plain_ascii(bytes) ? bytes.size() : encoding::utf8_character_count_to_nul(bytes);
      return Datum::integer(static_cast<std::int64_t>(characters));
    }
    case DatumKind::Blob: return Datum::integer(static_cast<std::int64_t>(x.bytes().size()));
    case DatumKind::Integer:
    case DatumKind::Real: break;
  }
  return through_body(ScalarFunction::Length, x);
}

// octet_length(): a text's or blob's bytes, all of them.
Datum octet_length_of(const Datum& x) {
  if (x.is_null()) return Datum::null();
  if (x.has_bytes()) return Datum::integer(static_cast<std::int64_t>(x.bytes().size()));
  return through_body(ScalarFunction::OctetLength, x);
}

}  // namespace

bool has_kernel(ScalarFunction function) {
  return function == ScalarFunction::Length || function == ScalarFunction::OctetLength;
}

Datum one(ScalarFunction function, const Datum& x) {
  return function == ScalarFunction::Length ? length_of(x) : octet_length_of(x);
}

void apply(ScalarFunction function, const vector_arith::Lane& in, vector_arith::Lane& out) {
  Datum* to = out.extend(in.values.size());
  if (function == ScalarFunction::Length) {
    for (std::size_t i = 0; i < in.values.size(); ++i) to[i] = length_of(in.values[i]);
    return;
  }
  for (std::size_t i = 0; i < in.values.size(); ++i) to[i] = octet_length_of(in.values[i]);
}

}  // namespace qv::exec::expr::vector_functions
