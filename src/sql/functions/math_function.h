#pragma once
// The one-byte codes of the math functions (acos ... trunc), evaluated by the
// scalar library's mathfn::call. Header-only, like the other function codes.

#include <cstdint>
#include <string_view>

namespace qv::sql {

enum class MathFunction : std::uint8_t {
  Acos = 0,
  Acosh = 1,
  Asin = 2,
  Asinh = 3,
  Atan = 4,
  Atan2 = 5,
  Atanh = 6,
  Ceil = 7,
  Cos = 8,
  Cosh = 9,
  Degrees = 10,
  Exp = 11,
  Floor = 12,
  Ln = 13,
  Log = 14,
  Log10 = 15,
  Log2 = 16,
  Mod = 17,
  Pi = 18,
  Pow = 19,
  Radians = 20,
  Sin = 21,
  Sinh = 22,
  Sqrt = 23,
  Tan = 24,
  Tanh = 25,
  Trunc = 26,
};

// The number of math codes; this value itself means "no math function".
inline constexpr std::uint8_t kMathFunctionCount = 27;
inline constexpr std::uint8_t kNoMathFunction = kMathFunctionCount;

// The variant name of a code ("Acos", "Trunc"); empty outside the enumeration.
constexpr std::string_view math_function_name(MathFunction function) {
  constexpr std::string_view kNames[kMathFunctionCount] = {
      "Acos",  "Acosh", "Asin",  "Asinh", "Atan",    "Atan2", "Atanh", "Ceil", "Cos",
      "Cosh",  "Degrees", "Exp", "Floor", "Ln",      "Log",   "Log10", "Log2", "Mod",
      "Pi",    "Pow",   "Radians", "Sin", "Sinh",    "Sqrt",  "Tan",   "Tanh", "Trunc",
  };
  const auto code = static_cast<std::uint8_t>(function);
  return code < kMathFunctionCount ? kNames[code] : std::string_view{};
}

}  // namespace qv::sql
