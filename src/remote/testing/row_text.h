/*
 * Flattens values into strings so that rows can be compared as text; the class prefix keeps
 * integer 1 (I:1) apart from text 1 (T:1).
 */
#pragma once
// Rows as comparable text for the remote tests: each value's class and content.

#include <cmath>
#include <cstdio>
#include <span>
#include <string>

#include "base/hash.h"
#include "value/value.h"

namespace qv::remote::testing {

inline std::string show(const Value& value) {
  if (value.is_null()) return "NULL";
  if (value.is_integer()) return "I:" + std::to_string(value.as_integer());
  if (value.is_real()) {
    if (std::isnan(value.as_real())) return "R:nan";
    char text[64];
    // Seventeen significant digits tell any two doubles apart: 0.1 gives R:0.10000000000000001.
    std::snprintf(text, sizeof text, "R:%.17g", value.as_real());
    return text;
  }
  if (value.is_text()) return "T:" + std::string(value.as_text().bytes().view());
  return "B:" + hash::to_hex(value.as_blob().span());
}

inline std::string show_row(std::span<const Value> row) {
  std::string out;
  // The separator also follows the last value: I:1 | NULL | .
  for (const auto& value : row) out += show(value) + " | ";
  return out;
}

}  // namespace qv::remote::testing
