#pragma once
// Turning SQL arguments into JSON: a document to work on, a value to embed, a
// path to follow; and extraction from an already parsed document.

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "scalar/json/json_value.h"
#include "scalar/json/node.h"
#include "scalar/json/path.h"

namespace qv::json {

// How a value argument is embedded: mode A (json_array, json_object and the
// aggregates) makes strings of plain text and writes an infinity as
// 9.0e+999; mode B (the insert, replace and set family, json_array_insert)
// keeps plain text raw and writes an infinity as 9e999.
enum class ValueMode : std::uint8_t { A = 0, B = 1 };

// "malformed JSON", primary code ERROR.
DbError malformed();
// "JSON cannot hold BLOB values", primary code ERROR.
DbError blob_refused();

// A REAL as a number node, its text in the arena; `long_infinity` picks
// 9.0e+999 over 9e999.
Node real_node(Arena& arena, double value, bool long_infinity);

// The argument as a document: none for NULL.
Result<std::optional<Document>> document(const Value& argument);
// The same document for a reader of one path: a JSON text argument with a
// valid path text keeps only what the path reaches (the same checks, so the
// same errors); anything else is read whole.
Result<std::optional<Document>> document_along(const Value& argument, const Value& path_argument);
Result<std::optional<Document>> document_along(const Value& argument, const JsonPath& path);
// A TEXT argument read as JSON and written back as compact JSON text (what
// json() returns for it), without building the tree.
Result<JsonValue> compact_text(const Value& text_argument);
// The argument as a value to embed, built in the arena.
Result<Node> value_of(const JsonValue& argument, ValueMode mode, Arena& arena);
// A path argument: text is parsed, anything else is a bad path naming it.
Result<JsonPath> path_of(const Value& argument);

// json_extract (or, with `binary`, jsonb_extract) of one path on a parsed document.
Result<JsonValue> extract_parsed(const Node& document, const std::vector<PathStep>& steps, bool binary);

// A finished document as the result of a JSON function: compact JSON text or
// JSONB, with the JSON flag set.
Result<JsonValue> document_result(const Node& node, bool binary);

// The text bytes of a TEXT value as UTF-8 (converted from UTF-16 when stored so).
std::string text_of(const Value& text);

}  // namespace qv::json
