#include "scalar/json/convert.h"

#include <cmath>

#include "scalar/json/binary.h"
#include "scalar/json/parse.h"
#include "scalar/json/render.h"
#include "scalar/json/utf8.h"
#include "value/numeric.h"

namespace qv::json {
namespace {

std::string_view chars(ByteSpan bytes) {
  return std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// A whole JSON text as a document.
Result<Node> parse_text(std::string_view text) {
  if (!utf8::is_valid(text)) return fail(malformed());
  auto parsed = parse::parse(text);
  if (!parsed) return fail(malformed());
  return std::move(parsed->root);
}

}  // namespace

DbError malformed() { return DbError::with_text(code::kError, "malformed JSON"); }

DbError blob_refused() { return DbError::with_text(code::kError, "JSON cannot hold BLOB values"); }

std::string text_of(const Value& text) {
  const encoding::CowBytes bytes = text.as_text().utf8_bytes();
  return std::string(chars(bytes.span()));
}

Node real_node(double value, bool long_infinity) {
  if (std::isnan(value)) return Node::null();
  if (std::isinf(value)) {
    if (value > 0) return Node(NodeKind::Float, long_infinity ? "9.0e+999" : "9e999");
    return Node(NodeKind::Float, long_infinity ? "-9.0e+999" : "-9e999");
  }
  return Node(NodeKind::Float, numeric::real_to_text(value));
}

Result<std::optional<Node>> document(const Value& argument) {
  switch (argument.storage_class()) {
    case StorageClass::Null: return std::optional<Node>();
    case StorageClass::Integer: return Node(NodeKind::Int, numeric::integer_to_text(argument.as_integer()));
    case StorageClass::Real: return real_node(argument.as_real(), false);
    case StorageClass::Text: {
      const encoding::CowBytes bytes = argument.as_text().utf8_bytes();
      QV_TRY(Node node, parse_text(chars(bytes.span())));
      return std::optional<Node>(std::move(node));
    }
    case StorageClass::Blob: {
      if (auto node = binary::from_blob(argument.span())) return std::optional<Node>(std::move(*node));
      QV_TRY(Node node, parse_text(chars(argument.span())));
      return std::optional<Node>(std::move(node));
    }
  }
  return std::optional<Node>();
}

Result<std::optional<Node>> document_along(const Value& argument, const Value& path_argument) {
  if (argument.storage_class() != StorageClass::Text || !path_argument.is_text()) return document(argument);
  Result<JsonPath> path = path_of(path_argument);
  if (!path) return document(argument);
  return document_along(argument, *path);
}

Result<std::optional<Node>> document_along(const Value& argument, const JsonPath& path) {
  if (argument.storage_class() != StorageClass::Text) return document(argument);
  const encoding::CowBytes bytes = argument.as_text().utf8_bytes();
  const std::string_view text = chars(bytes.span());
  if (!utf8::is_valid(text)) return fail(malformed());
  auto parsed = parse::parse_pruned(text, path);
  if (!parsed) return fail(malformed());
  return std::optional<Node>(std::move(parsed->root));
}

Result<JsonValue> compact_text(const Value& text_argument) {
  const encoding::CowBytes bytes = text_argument.as_text().utf8_bytes();
  const std::string_view text = chars(bytes.span());
  if (!utf8::is_valid(text)) return fail(malformed());
  auto compact = parse::rewrite(text);
  if (!compact) return fail(malformed());
  QV_TRY(Value v, Value::owned_text(*compact));
  return JsonValue(std::move(v), true);
}

Result<Node> value_of(const JsonValue& argument, ValueMode mode) {
  const Value& v = argument.value;
  switch (v.storage_class()) {
    case StorageClass::Null: return Node::null();
    case StorageClass::Integer: return Node(NodeKind::Int, numeric::integer_to_text(v.as_integer()));
    case StorageClass::Real: return real_node(v.as_real(), mode == ValueMode::A);
    case StorageClass::Text: {
      const std::string text = text_of(v);
      if (!utf8::is_valid(text)) return fail(malformed());
      if (argument.json) return parse_text(text);
      return mode == ValueMode::A ? Node::text_escaped(text) : Node::text_raw(text);
    }
    case StorageClass::Blob: {
      if (!argument.json && !binary::might_be_binary(v.span())) return fail(blob_refused());
      return binary::from_blob(v.span());
    }
  }
  return Node::null();
}

Result<JsonPath> path_of(const Value& argument) {
  switch (argument.storage_class()) {
    case StorageClass::Text: {
      const std::string text = text_of(argument);
      if (!utf8::is_valid(text)) return fail(malformed());
      return path::parse(text);
    }
    case StorageClass::Null: return fail(path::bad_path("NULL"));
    case StorageClass::Integer: return fail(path::bad_path(numeric::integer_to_text(argument.as_integer())));
    case StorageClass::Real: return fail(path::bad_path(numeric::real_to_text(argument.as_real())));
    case StorageClass::Blob: return fail(path::bad_path("?"));
  }
  return fail(path::bad_path("?"));
}

Result<JsonValue> document_result(const Node& node, bool binary) {
  if (binary) {
    const ByteVec blob = binary::to_blob(node);
    QV_TRY(Value v, Value::owned_blob(blob));
    return JsonValue(std::move(v), true);
  }
  QV_TRY(Value v, Value::owned_text(render::to_text(node)));
  return JsonValue(std::move(v), true);
}

Result<JsonValue> extract_parsed(const Node& document, const std::vector<PathStep>& steps, bool binary) {
  QV_TRY(const Node* found, path::lookup(document, steps));
  if (found == nullptr) return JsonValue(Value::null());
  if (binary && found->is_container()) return document_result(*found, true);
  return sql_of(*found);
}

}  // namespace qv::json
