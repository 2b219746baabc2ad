#include "sql/refusal_phrases.h"

#include "sql/debug_print.h"

namespace qv::sql {

std::string unhandled_shape_message(std::string_view phrase) {
  std::string message = "the new engine's physical pass does not handle ";
  message += phrase;
  message += " yet";
  return message;
}

std::string pattern_operator_phrase(PatternOp op) { return "the " + debug_string(op) + " operator"; }

std::string comparison_phrase(BinaryOp op) { return "the comparison " + debug_string(op); }

std::string operator_phrase(BinaryOp op) { return "the operator " + debug_string(op); }

std::string window_aggregate_phrase(AggregateFunction function) {
  return "the aggregate " + debug_string(function) + " over a window";
}

std::string expression_phrase(const BoundExpr& expr) {
  // The whole rendering would be cut to its first word, which is the variant
  // name; the name is taken directly instead.
  return "a " + std::string(name_of(expr.kind())) + " expression";
}

}  // namespace qv::sql
