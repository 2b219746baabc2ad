// Arbitrary bytes as numeric text in every encoding: conversion never faults,
// its reports agree with each other, a complete number's REAL survives its
// shown form, and every CAST of the text succeeds.
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "value/cast.h"
#include "value/numeric.h"

namespace {

using namespace qv;

void check(bool ok) {
  if (!ok) std::abort();
}

void check_text(ByteSpan text, TextEncoding enc) {
  const numeric::AtofResult real = numeric::atof(text, enc);
  const numeric::AtoiResult integer = numeric::atoi64(text, enc);
  check(real.kind <= numeric::kKindExponent && integer.code <= numeric::kAtoiMinMagnitude);
  const int c = real.classification();
  check(c >= -1 && c <= 3);
  if (real.complete) check(real.digits > 0 && real.exponent_valid && real.kind != numeric::kKindNone);
  if (c == 1) check(real.kind == numeric::kKindDigits && !real.had_point);
  // An exact integer (no NUL in it) is also a complete pure-digit REAL.
  if (integer.code == numeric::kAtoiExact && enc == TextEncoding::Utf8) check(c == 1);
  if (real.kind == numeric::kKindNone) check(real.value == 0.0);
  if (std::isfinite(real.value)) {
    const std::string shown = numeric::real_to_text(real.value);
    const numeric::AtofResult back = numeric::atof(shown);
    check(back.complete);
    check(std::bit_cast<std::uint64_t>(back.value) == std::bit_cast<std::uint64_t>(real.value == 0 ? 0.0 : real.value));
  }
  const Value value = Value::borrowed_text(text, enc);
  for (Affinity a : {Affinity::Blob, Affinity::Text, Affinity::Numeric, Affinity::Integer, Affinity::Real, Affinity::FlexNum}) {
    auto cast = cast::cast_value(value, a, TextEncoding::Utf8);
    check(cast.has_value());
    auto stored = affinity::apply_affinity(value, a, enc);
    check(stored.has_value());
    if (stored->is_integer() || stored->is_real()) check(a != Affinity::Blob && a != Affinity::Text);
  }
  const Value n = cast::numerify(value);
  check(n.is_integer() || n.is_real());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const ByteSpan input(data, size);
  check_text(input, TextEncoding::Utf8);
  check_text(input, TextEncoding::Utf16Le);
  check_text(input, TextEncoding::Utf16Be);
  return 0;
}
