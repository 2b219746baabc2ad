#pragma once
// json_group_array and json_group_object (and their jsonb forms).

#include <vector>

#include "base/result.h"
#include "scalar/json/json_value.h"
#include "scalar/json/node.h"

namespace qv::json {

// The elements (or keys and values) collected so far; what they point into
// lives in the state's arena.
struct GroupArrayState {
  Arena arena;
  std::vector<Node> elements;
};

struct GroupObjectState {
  Arena arena;
  std::vector<Node> members;  // key, value, key, value ...
};

// A failed step leaves the state as it was.
Result<void> group_array_step(GroupArrayState& state, const JsonValue& argument);
Result<JsonValue> group_array_final(const GroupArrayState& state, bool binary);
Result<void> group_object_step(GroupObjectState& state, const JsonValue& label, const JsonValue& value);
Result<JsonValue> group_object_final(const GroupObjectState& state, bool binary);

}  // namespace qv::json
