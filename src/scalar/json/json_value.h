#pragma once
// An SQL value travelling with the JSON flag: set when a JSON function made
// it, so that an enclosing JSON function embeds it as JSON, not as a string.

#include <utility>

#include "value/value.h"

namespace qv::json {

struct JsonValue {
  Value value;
  bool json = false;

  JsonValue() = default;
  JsonValue(Value v, bool is_json = false) : value(std::move(v)), json(is_json) {}
};

}  // namespace qv::json
