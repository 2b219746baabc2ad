#pragma once
// The JSON SQL functions, dispatched by their one-byte code.

#include <span>

#include "base/result.h"
#include "scalar/json/json_value.h"
#include "sql/functions/json_function.h"

namespace qv::json {

// Evaluates one call. Each argument carries its JSON flag; so does the
// result. Keeps no state between calls.
Result<JsonValue> call(sql::JsonFunction code, std::span<const JsonValue> arguments);

}  // namespace qv::json
