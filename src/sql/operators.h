#pragma once
// Operator codes of one- and two-operand expressions. The syntax tree, the
// bound tree and the evaluator all carry these same one-byte codes, so this
// header depends on nothing else of the SQL layer and may be included by the
// scalar library without linking the parser.

#include <cstdint>
#include <string_view>

namespace qv::sql {

enum class UnaryOp : std::uint8_t {
  Negate = 0,    // -
  Identity = 1,  // +
  BitNot = 2,    // ~
  Not = 3,       // NOT
};

enum class BinaryOp : std::uint8_t {
  Or = 0,
  And = 1,
  Equal = 2,         // = or ==
  NotEqual = 3,      // != or <>
  Less = 4,
  LessEqual = 5,
  Greater = 6,
  GreaterEqual = 7,
  Add = 8,
  Subtract = 9,
  Multiply = 10,
  Divide = 11,
  Modulo = 12,
  Concat = 13,       // ||
  BitAnd = 14,
  BitOr = 15,
  ShiftLeft = 16,
  ShiftRight = 17,
  Extract = 18,      // ->
  ExtractText = 19,  // ->>
  Match = 20,        // MATCH as a binary operator
  Regexp = 21,       // REGEXP as a binary operator
  L2Distance = 22,            // <->
  CosineDistance = 23,        // <=>
  NegativeInnerProduct = 24,  // <#>
  L1Distance = 25,            // <+>
  HammingDistance = 26,       // <~>
  JaccardDistance = 27,       // <%>
};

inline constexpr std::uint8_t kUnaryOpCount = 4;
inline constexpr std::uint8_t kBinaryOpCount = 28;

// The variant name of an operator code ("Negate", "CosineDistance"); empty for
// a value outside the enumeration.
constexpr std::string_view unary_op_name(UnaryOp op) {
  constexpr std::string_view kNames[kUnaryOpCount] = {"Negate", "Identity", "BitNot", "Not"};
  auto code = static_cast<std::uint8_t>(op);
  return code < kUnaryOpCount ? kNames[code] : std::string_view{};
}

constexpr std::string_view binary_op_name(BinaryOp op) {
  constexpr std::string_view kNames[kBinaryOpCount] = {
      "Or",        "And",         "Equal",      "NotEqual",       "Less",
      "LessEqual", "Greater",     "GreaterEqual", "Add",          "Subtract",
      "Multiply",  "Divide",      "Modulo",     "Concat",         "BitAnd",
      "BitOr",     "ShiftLeft",   "ShiftRight", "Extract",        "ExtractText",
      "Match",     "Regexp",      "L2Distance", "CosineDistance", "NegativeInnerProduct",
      "L1Distance", "HammingDistance", "JaccardDistance"};
  auto code = static_cast<std::uint8_t>(op);
  return code < kBinaryOpCount ? kNames[code] : std::string_view{};
}

}  // namespace qv::sql
