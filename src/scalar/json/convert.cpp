/*
 * Moves values between SQL and JSON: arguments become documents or single nodes, and nodes become
 * text or blob results. The document functions read an argument that is a document itself, while
 * value_of reads one to be placed inside another. Text is checked for UTF-8 before it is parsed,
 * and a parse failure becomes the one malformed JSON error. Nodes point into an arena, so a
 * function either fills the caller's arena or hands over its own inside the Document.
 */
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
Result<Document> parse_text(std::string_view text) {
  if (!utf8::is_valid(text)) return fail(malformed());
  auto parsed = parse::parse(text);
  if (!parsed) return fail(malformed());
  return Document(std::move(*parsed));
}

// A document of one value that is no container.
Document single(Node (*make)(Arena&, const Value&), const Value& v) {
  Document doc;
  doc.root = make(doc.arena, v);
  return doc;
}

Node integer_node(Arena& arena, const Value& v) {
  return Node::copied(arena, NodeKind::Int, numeric::integer_to_text(v.as_integer()));
}

}  // namespace

DbError malformed() { return DbError::with_text(code::kError, "malformed JSON"); }

DbError blob_refused() { return DbError::with_text(code::kError, "JSON cannot hold BLOB values"); }

// Returns a copy because the converted bytes may belong to the local object and end with it.
std::string text_of(const Value& text) {
  const encoding::CowBytes bytes = text.as_text().utf8_bytes();
  return std::string(chars(bytes.span()));
}

// JSON has no NaN or infinity. NaN becomes null, and infinity becomes a literal beyond the range
// of a double, which a reader that rounds to double turns back into infinity. These literals are
// static, so unlike other numbers they need no copy in the arena.
Node real_node(Arena& arena, double value, bool long_infinity) {
  if (std::isnan(value)) return Node::null();
  if (std::isinf(value)) {
    if (value > 0) return Node(NodeKind::Float, long_infinity ? "9.0e+999" : "9e999");
    return Node(NodeKind::Float, long_infinity ? "-9.0e+999" : "-9e999");
  }
  return Node::copied(arena, NodeKind::Float, numeric::real_to_text(value));
}

Result<std::optional<Document>> document(const Value& argument) {
  switch (argument.storage_class()) {
    // SQL NULL is a success without a document, which callers can tell apart from malformed input.
    case StorageClass::Null: return std::optional<Document>();
    case StorageClass::Integer: return std::optional<Document>(single(integer_node, argument));
    case StorageClass::Real:
      return std::optional<Document>(
          single([](Arena& arena, const Value& v) { return real_node(arena, v.as_real(), false); }, argument));
    case StorageClass::Text: {
      const encoding::CowBytes bytes = argument.as_text().utf8_bytes();
      QV_TRY(Document doc, parse_text(chars(bytes.span())));
      return std::optional<Document>(std::move(doc));
    }
    case StorageClass::Blob: {
      // A blob is tried as binary JSON first and then as JSON text stored in a blob; if both fail,
      // the error comes from the text attempt.
      if (auto doc = binary::from_blob(argument.span())) return std::optional<Document>(std::move(*doc));
      QV_TRY(Document doc, parse_text(chars(argument.span())));
      return std::optional<Document>(std::move(doc));
    }
  }
  return std::optional<Document>();
}

Result<std::optional<Document>> document_along(const Value& argument, const Value& path_argument) {
  if (argument.storage_class() != StorageClass::Text || !path_argument.is_text()) return document(argument);
  Result<JsonPath> path = path_of(path_argument);
  // A path that does not parse is not reported here; the document is simply read whole.
  if (!path) return document(argument);
  return document_along(argument, *path);
}

Result<std::optional<Document>> document_along(const Value& argument, const JsonPath& path) {
  if (argument.storage_class() != StorageClass::Text) return document(argument);
  const encoding::CowBytes bytes = argument.as_text().utf8_bytes();
  const std::string_view text = chars(bytes.span());
  if (!utf8::is_valid(text)) return fail(malformed());
  auto parsed = parse::parse_pruned(text, path);
  if (!parsed) return fail(malformed());
  return std::optional<Document>(Document(std::move(*parsed)));
}

// Reads the argument as text without checking its storage class, so the caller must pass a TEXT
// value.
Result<JsonValue> compact_text(const Value& text_argument) {
  const encoding::CowBytes bytes = text_argument.as_text().utf8_bytes();
  const std::string_view text = chars(bytes.span());
  if (!utf8::is_valid(text)) return fail(malformed());
  auto compact = parse::rewrite(text);
  if (!compact) return fail(malformed());
  QV_TRY(Value v, Value::owned_text(*compact));
  return JsonValue(std::move(v), true);
}

Result<Node> value_of(const JsonValue& argument, ValueMode mode, Arena& arena) {
  const Value& v = argument.value;
  // A document read on the way gives its nodes to the arena.
  auto adopted = [&arena](Document doc) {
    // Adopting takes over the blocks without moving their bytes, so the root's pointers stay valid
    // after the document is gone.
    arena.adopt(std::move(doc.arena));
    return doc.root;
  };
  switch (v.storage_class()) {
    case StorageClass::Null: return Node::null();
    case StorageClass::Integer: return integer_node(arena, v);
    case StorageClass::Real: return real_node(arena, v.as_real(), mode == ValueMode::A);
    case StorageClass::Text: {
      const encoding::CowBytes bytes = v.as_text().utf8_bytes();
      const std::string_view text = chars(bytes.span());
      if (!utf8::is_valid(text)) return fail(malformed());
      // The flag decides what text means: [1] becomes an array of one number when marked as JSON,
      // and otherwise a string of three characters.
      if (argument.json) {
        QV_TRY(Document doc, parse_text(text));
        return adopted(std::move(doc));
      }
      return mode == ValueMode::A ? Node::text_escaped(arena, text) : Node::text_raw(arena, text);
    }
    case StorageClass::Blob: {
      // A plain blob whose header does not look like binary JSON gets the BLOB error. One that
      // passes this look but fails the full decoding, or one marked as JSON, gets malformed JSON
      // instead.
      if (!argument.json && !binary::might_be_binary(v.span())) return fail(blob_refused());
      QV_TRY(Document doc, binary::from_blob(v.span()));
      return adopted(std::move(doc));
    }
  }
  return Node::null();
}

// Arguments that are not text fail with their own value in the message, so the integer 5 is
// reported as the path 5.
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
  // A path that leads nowhere gives SQL NULL; only an error from the lookup itself is passed on as
  // a failure.
  if (found == nullptr) return JsonValue(Value::null());
  // Only containers are returned as blobs. A scalar becomes a plain SQL value even when binary is
  // asked for.
  if (binary && found->is_container()) return document_result(*found, true);
  return sql_of(*found);
}

}  // namespace qv::json
