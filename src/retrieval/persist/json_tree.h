#pragma once
// A JSON document read into a small tree that keeps object members in the
// order and number they were written (so duplicates can be refused), through
// nlohmann-json's SAX interface, nesting limited to 128 levels.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"

namespace qv::retrieval::persist {

struct JsonNode {
  enum class Kind : std::uint8_t { Null, Bool, Unsigned, Integer, Float, String, Array, Object };
  Kind kind = Kind::Null;
  bool boolean = false;
  std::uint64_t unsigned_value = 0;
  std::int64_t integer_value = 0;
  double float_value = 0;
  std::string text;  // a string's value, or a float's text as written
  std::vector<JsonNode> items;      // an array's values, or an object's member values
  std::vector<std::string> keys;    // an object's keys, one per item, in written order

  // How an error message names the value ("integer `-1`", "null", ...).
  std::string describe() const;
};

inline constexpr std::size_t kMaxJsonDepth = 128;

// The one JSON value of the text; only spaces, tabs, line feeds and carriage
// returns may follow it.
Result<JsonNode> parse_json(std::string_view text);

}  // namespace qv::retrieval::persist
