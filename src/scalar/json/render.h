#pragma once
// Rendering a JSON tree: compact and pretty strict-JSON text (JSON5 numbers and
// strings rewritten on the way), string unescaping, and the SQL value of a node.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "scalar/json/json_value.h"
#include "scalar/json/node.h"

namespace qv::json {

namespace render {

std::string to_text(const Node& node);
void append_text(std::string& out, const Node& node);
// A value that is no container, from its kind and text, as append_text writes its node.
void append_scalar(std::string& out, NodeKind kind, std::string_view text);
std::string to_pretty(const Node& node, std::string_view indent);

// The decoded bytes of a string node (may be ill-formed UTF-8).
std::string unescape_bytes(const Node& node);
// The same with ill-formed UTF-8 replaced by U+FFFD.
std::string unescape(const Node& node);

std::string text5_to_json(std::string_view content);
std::string float5_to_json(std::string_view text);
std::string integer5_to_json(std::string_view text);
// An Int or Int5 text as a 64-bit integer; none when it is not one or its value
// leaves the integer range (a hexadecimal magnitude of 2^63 or more included).
std::optional<std::int64_t> integer5_value(std::string_view text);

// A hexadecimal Int5 text ([+-]0x digits): its sign and unsigned magnitude;
// `too_large` when the digits make 2^64 or more. None for any other text.
struct HexInteger {
  bool negative = false;
  std::uint64_t magnitude = 0;
  bool too_large = false;
};
std::optional<HexInteger> hex_integer(std::string_view text);

}  // namespace render

// The SQL value of a node: what json_extract and ->> return.
Result<JsonValue> sql_of(const Node& node);

}  // namespace qv::json
