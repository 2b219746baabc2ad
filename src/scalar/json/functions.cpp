/*
 * Carries out one call of a JSON SQL function: call() picks a routine by function code, and the
 * routine turns its arguments into a document, paths and values to embed, then answers with NULL,
 * a number, text or a rendered JSON result. Failures come back through QV_TRY as soon as they
 * arise, so the order of those lines decides which error or NULL wins when several arguments are
 * bad. Nodes are handles into an arena, so an Arena or Document must stay alive until
 * document_result() has rendered the tree. The editing routines change one parsed tree argument by
 * argument, so a later path is followed in what the earlier ones left.
 */
#include "scalar/json/functions.h"

#include <cmath>
#include <cstdint>
#include <optional>
#include <string>

#include "scalar/json/binary.h"
#include "scalar/json/convert.h"
#include "scalar/json/parse.h"
#include "scalar/json/path.h"
#include "scalar/json/render.h"
#include "scalar/json/utf8.h"
#include "value/cast.h"
#include "value/encoding.h"
#include "value/numeric.h"

namespace qv::json {
namespace {

using sql::JsonFunction;
using Args = std::span<const JsonValue>;

JsonValue null_value() { return JsonValue(Value::null()); }
JsonValue integer_value(std::int64_t v) { return JsonValue(Value::integer(v)); }

Result<JsonValue> text_value(std::string_view text, bool json) {
  QV_TRY(Value v, Value::owned_text(text));
  return JsonValue(std::move(v), json);
}

DbError error_text(std::string message) { return DbError::with_text(code::kError, std::move(message)); }

// A code missing from this list gets text output, because the default answers false; the two forms
// of a function otherwise share one routine.
bool is_binary_form(JsonFunction f) {
  switch (f) {
    case JsonFunction::Jsonb:
    case JsonFunction::ArrayB:
    case JsonFunction::ExtractB:
    case JsonFunction::InsertB:
    case JsonFunction::ObjectB:
    case JsonFunction::PatchB:
    case JsonFunction::RemoveB:
    case JsonFunction::ReplaceB:
    case JsonFunction::SetB:
    case JsonFunction::ArrayInsertB:
      return true;
    default:
      return false;
  }
}

// How a value was spelled does not show: 0x1F (Int5) is an integer and .5 (Float5) a real, and the
// four string kinds share the default.
std::string_view type_name(const Node& node) {
  switch (node.kind) {
    case NodeKind::Null: return "null";
    case NodeKind::True: return "true";
    case NodeKind::False: return "false";
    case NodeKind::Int:
    case NodeKind::Int5: return "integer";
    case NodeKind::Float:
    case NodeKind::Float5: return "real";
    case NodeKind::Array: return "array";
    case NodeKind::Object: return "object";
    default: return "text";
  }
}

// The node a path argument leads to (none when missing), for the functions
// whose NULL path gives NULL before this is asked.
Result<const Node*> node_at(const Node& doc, const Value& path_argument) {
  QV_TRY(JsonPath path, path_of(path_argument));
  return path::lookup(doc, path.steps);
}

Result<JsonValue> json_array(Args args, bool binary) {
  Arena arena;
  // The slots are made at once and filled in place, so the children lie side by side as a
  // container node needs them. No arguments give an empty array.
  Node* items = arena.make<Node>(args.size());
  for (std::size_t i = 0; i < args.size(); ++i) {
    QV_TRY(items[i], value_of(args[i], ValueMode::A, arena));
  }
  return document_result(Node::array(std::span<Node>(items, args.size())), binary);
}

Result<JsonValue> json_object(Args args, bool binary) {
  // Labels and values come in pairs, and the loop below reads items i and i + 1 without a further
  // bounds check.
  if (args.size() % 2 != 0) return fail(error_text("json_object() requires an even number of arguments"));
  Arena arena;
  Node* items = arena.make<Node>(args.size());
  for (std::size_t i = 0; i < args.size(); i += 2) {
    const Value& label = args[i].value;
    if (!label.is_text()) return fail(error_text("json_object() labels must be TEXT"));
    const std::string text = text_of(label);
    if (!utf8::is_valid(text)) return fail(malformed());
    // The node gets its own copy in the arena, since `text` dies at the end of this round. Labels
    // are not compared with earlier ones, so a repeated label gives a repeated member.
    items[i] = Node::text_escaped(arena, text);
    QV_TRY(items[i + 1], value_of(args[i + 1], ValueMode::A, arena));
  }
  return document_result(Node::object(std::span<Node>(items, args.size())), binary);
}

// X with an optional path: the answer for the node the path leads to (the
// root without one); NULL for a NULL X, a NULL path or a missing node.
template <class Answer>
Result<JsonValue> at_optional_path(Args args, Answer answer) {
  // The document is read before a NULL path is looked at, so a malformed X is an error even when
  // the path is NULL.
  QV_TRY(auto doc, args.size() >= 2 ? document_along(args[0].value, args[1].value) : document(args[0].value));
  if (!doc) return null_value();
  const Node* node = &doc->root;
  if (args.size() >= 2) {
    if (args[1].value.is_null()) return null_value();
    // A pruned document still starts at the root and keeps placeholders for the elements before
    // the target, so the full path is followed again from there.
    QV_TRY(node, node_at(doc->root, args[1].value));
    if (node == nullptr) return null_value();
  }
  return answer(*node);
}

Result<JsonValue> array_length(Args args) {
  return at_optional_path(args, [](const Node& node) -> Result<JsonValue> {
    // Counts direct elements: [1,[2,3]] gives 2, and {"a":1} gives 0 because it is no array.
    return integer_value(node.is_array() ? static_cast<std::int64_t>(node.items().size()) : 0);
  });
}

Result<JsonValue> error_position(const Value& x) {
  if (x.is_null()) return null_value();
  if (!x.is_text()) return integer_value(0);
  const std::string text = text_of(x);
  // The reader is given well-formed UTF-8; other text is reported at position 1, wherever the bad
  // byte stands.
  if (!utf8::is_valid(text)) return integer_value(1);
  const auto checked = parse::check(text);
  // `checked` is tested for success, not for the JSON5 flag it holds, so strict JSON (flag false)
  // also gives 0. Positions count bytes from 1: '[1,x]' stops at offset 3 and gives 4.
  return integer_value(checked ? 0 : static_cast<std::int64_t>(checked.error().position));
}

Result<JsonValue> extract(Args args, bool binary) {
  if (args.size() < 2) return null_value();
  // Pruning fits a single path; with several, the whole tree is kept so that each can be followed.
  QV_TRY(auto doc, args.size() == 2 ? document_along(args[0].value, args[1].value) : document(args[0].value));
  if (!doc) return null_value();
  if (args.size() == 2) {
    if (args[1].value.is_null()) return null_value();
    QV_TRY(JsonPath path, path_of(args[1].value));
    return extract_parsed(doc->root, path.steps, binary);
  }
  // The list is made in the document's arena, and the nodes put in it are copied handles that
  // share their children with the document. For {"a":1}, the paths $.a and $.b give [1,null].
  Node* list = doc->arena.make<Node>(args.size() - 1);
  for (std::size_t i = 1; i < args.size(); ++i) {
    QV_TRY(const Node* found, node_at(doc->root, args[i].value));
    list[i - 1] = found ? *found : Node::null();
  }
  return document_result(Node::array(std::span<Node>(list, args.size() - 1)), binary);
}

// The right operand of -> and ->>: an integer is an array index, a text a
// path or a single member name; none for NULL.
Result<std::optional<JsonPath>> arrow_path(const Value& right) {
  switch (right.storage_class()) {
    case StorageClass::Null: return std::optional<JsonPath>();
    case StorageClass::Integer: {
      const std::int64_t n = right.as_integer();
      JsonPath path;
      // The magnitude is taken in unsigned arithmetic, because negating INT64_MIN as a signed
      // number would overflow. For -2 this gives from_end(2).
      path.steps.push_back(n >= 0 ? PathStep::index(static_cast<std::uint64_t>(n))
                                  : PathStep::from_end(0 - static_cast<std::uint64_t>(n)));
      return std::optional<JsonPath>(std::move(path));
    }
    case StorageClass::Text: {
      std::string text = text_of(right);
      if (!utf8::is_valid(text)) return fail(malformed());
      if (text.empty()) return fail(path::bad_path(""));
      if (text[0] == '$') {
        QV_TRY(JsonPath path, path::parse(text));
        return std::optional<JsonPath>(std::move(path));
      }
      JsonPath path;
      // Text without a leading '$' becomes one key step, so 'a.b' is not split at the dot.
      path.steps.push_back(PathStep::key(path::label_text(text)));
      return std::optional<JsonPath>(std::move(path));
    }
    default:
      return fail(path::bad_path("?"));
  }
}

Result<JsonValue> arrow(Args args, bool sql_value) {
  if (args.size() < 2) return null_value();
  // The path is read first so that a text document keeps only what it
  // reaches; the document's own errors still come first.
  Result<std::optional<JsonPath>> early = arrow_path(args[1].value);
  // `early` is tested for success and `*early` for a non-NULL operand. When either is missing
  // there is no path to prune by, so the document is read whole.
  QV_TRY(auto doc, early && *early ? document_along(args[0].value, **early) : document(args[0].value));
  if (!doc) return null_value();
  // A bad path surfaces here and no sooner: a malformed document has already failed and a NULL
  // document has already given NULL.
  QV_TRY(auto path, std::move(early));
  if (!path) return null_value();
  QV_TRY(const Node* found, path::lookup(doc->root, path->steps));
  if (found == nullptr) return null_value();
  // ->> unwraps the node to an SQL value, while -> keeps it as JSON text.
  if (sql_value) return sql_of(*found);
  return document_result(*found, false);
}

Result<JsonValue> edit(Args args, EditMode mode, bool binary) {
  // One document and its path and value pairs make an odd count. The message uses the json_ name
  // for the binary form too.
  if (args.size() % 2 == 0) {
    const char* name = mode == EditMode::Insert ? "insert" : mode == EditMode::Replace ? "replace" : "set";
    return fail(error_text(std::string("json_") + name + "() needs an odd number of arguments"));
  }
  QV_TRY(auto doc, document(args[0].value));
  if (!doc) return null_value();
  for (std::size_t i = 1; i + 1 < args.size(); i += 2) {
    // A NULL path skips its pair before the value is converted, so a value that could not be
    // embedded raises no error here.
    if (args[i].value.is_null()) continue;
    QV_TRY(JsonPath path, path_of(args[i].value));
    // The value is built in the document's own arena because the tree may point to it until the
    // result is rendered.
    QV_TRY(Node value, value_of(args[i + 1], ValueMode::B, doc->arena));
    QV_TRY_VOID(path::apply(doc->arena, doc->root, path.steps, value, mode));
  }
  return document_result(doc->root, binary);
}

Result<JsonValue> patch(Args args, bool binary) {
  if (args.size() < 2) return null_value();
  QV_TRY(auto target, document(args[0].value));
  // Both documents are read before either is tested for NULL, so a malformed patch is an error
  // even with a NULL target.
  QV_TRY(auto patch_doc, document(args[1].value));
  if (!target || !patch_doc) return null_value();
  // The merged tree can hold nodes of the patch, so the target's arena takes over their storage
  // first. The patch's root is a handle kept outside the arena and stays usable after the move.
  target->arena.adopt(std::move(patch_doc->arena));
  path::patch(target->arena, target->root, patch_doc->root);
  return document_result(target->root, binary);
}

Result<JsonValue> pretty(Args args) {
  QV_TRY(auto doc, document(args[0].value));
  if (!doc) return null_value();
  std::string indent = "    ";
  if (args.size() >= 2 && args[1].value.is_text()) {
    std::string given = text_of(args[1].value);
    // An indent that is not text or not well-formed UTF-8 is no error: the four spaces stay.
    if (utf8::is_valid(given)) indent = std::move(given);
  }
  return text_value(render::to_pretty(doc->root, indent), true);
}

Result<JsonValue> remove(Args args, bool binary) {
  QV_TRY(auto doc, document(args[0].value));
  if (!doc) return null_value();
  for (std::size_t i = 1; i < args.size(); ++i) {
    // Unlike in edit(), a NULL path makes the whole result NULL and drops the removals already
    // done.
    if (args[i].value.is_null()) return null_value();
    QV_TRY(JsonPath path, path_of(args[i].value));
    // A path without steps names the root; removing that leaves no document, hence NULL.
    if (path.steps.empty()) return null_value();
    QV_TRY_VOID(path::remove(doc->root, path.steps));
  }
  return document_result(doc->root, binary);
}

Result<JsonValue> type(Args args) {
  // The name is plain text without the JSON flag, so an enclosing JSON function embeds it as a
  // string.
  return at_optional_path(args, [](const Node& node) { return text_value(type_name(node), false); });
}

// This set serves the flags text of json_valid. The JSON reader has its own, which accepts U+FEFF
// and not U+0085.
bool unicode_space(std::uint32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
         cp == 0x3000;
}

// The flags of json_valid read from text: leading white space, a sign and
// decimal digits; 0 when there are no digits or they overflow.
std::int64_t flags_from_text(ByteSpan bytes) {
  std::size_t i = 0;
  while (auto cp = encoding::next_utf8(bytes, i)) {
    if (!unicode_space(cp->value)) break;
    i += cp->length;
  }
  bool negative = false;
  if (i < bytes.size() && (bytes[i] == '+' || bytes[i] == '-')) negative = bytes[i++] == '-';
  const std::size_t start = i;
  std::uint64_t v = 0;
  for (; i < bytes.size() && bytes[i] >= '0' && bytes[i] <= '9'; ++i) {
    const std::uint64_t d = bytes[i] - '0';
    // Tests v * 10 + d against 2^63 without overflowing. The bound is 2^63, not INT64_MAX, so that
    // the magnitude of INT64_MIN passes: after 922337203685477580 a digit 8 is taken and a 9 gives
    // 0.
    if (v > ((std::uint64_t{1} << 63) - d) / 10) return 0;
    v = v * 10 + d;
  }
  // No digits give 0, which valid() then refuses as out of range. Bytes after the digits are
  // ignored, so '6abc' gives 6.
  if (i == start) return 0;
  if (!negative && v > static_cast<std::uint64_t>(INT64_MAX)) return 0;
  return negative ? static_cast<std::int64_t>(0 - v) : static_cast<std::int64_t>(v);
}

// JSON text (or JSON5 when flag 2 allows it) within the bytes.
bool text_check(std::string_view text, std::int64_t flags) {
  if (!utf8::is_valid(text)) return false;
  const auto checked = parse::check(text);
  if (!checked) return false;
  // Here `*checked` is the JSON5 flag. {a:1} needs flag 2, while {"a":1} passes with flag 1 or 2;
  // with neither bit set the answer is false.
  if (*checked) return (flags & 2) != 0;
  return (flags & 3) != 0;
}

Result<JsonValue> valid(Args args) {
  std::int64_t flags = 1;
  if (args.size() >= 2) {
    const Value& f = args[1].value;
    switch (f.storage_class()) {
      case StorageClass::Null: return null_value();
      case StorageClass::Integer: flags = f.as_integer(); break;
      case StorageClass::Real: flags = cast::integer_value(f); break;
      case StorageClass::Text: {
        const encoding::CowBytes bytes = f.as_text().utf8_bytes();
        flags = flags_from_text(bytes.span());
        break;
      }
      case StorageClass::Blob: flags = flags_from_text(f.span()); break;
    }
    // The flags are judged before X is looked at, so bad flags are an error even for a NULL X.
    if (flags < 1 || flags > 15) return fail(error_text("FLAGS parameter to json_valid() must be between 1 and 15"));
  }
  const Value& x = args[0].value;
  switch (x.storage_class()) {
    case StorageClass::Null: return null_value();
    case StorageClass::Real:
      // An infinity is not valid JSON under any flags; a finite REAL is judged like an integer.
      if (std::isinf(x.as_real())) return integer_value(0);
      [[fallthrough]];
    case StorageClass::Integer: return integer_value((flags & 3) != 0 ? 1 : 0);
    case StorageClass::Text: return integer_value(text_check(text_of(x), flags) ? 1 : 0);
    case StorageClass::Blob: {
      const ByteSpan bytes = x.span();
      const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
      const bool strict = (flags & 8) != 0, loose = (flags & 4) != 0;
      bool ok = false;
      if (loose) {
        // Flag 4 is content with a readable header at offset 0. With flag 8 also set, passing
        // either test is enough.
        ok = binary::read_header(bytes, 0).has_value() || (strict && binary::is_valid(bytes));
      } else if (strict) {
        ok = binary::is_valid(bytes);
      }
      // A blob that is not accepted as JSONB gets a second chance as text, which can succeed when
      // flag 1 or 2 is set.
      if (!ok) ok = text_check(text, flags);
      return integer_value(ok ? 1 : 0);
    }
  }
  return null_value();
}

Result<JsonValue> quote(const JsonValue& v) {
  // A flagged value is already JSON and is written back as such, without quotes around it:
  // json_quote(json_array(1)) gives [1], whereas json_quote('[1]') gives the string "[1]".
  if (v.json) {
    QV_TRY(auto doc, document(v.value));
    if (!doc) return null_value();
    return document_result(doc->root, false);
  }
  Arena arena;
  switch (v.value.storage_class()) {
    case StorageClass::Null: return text_value("null", true);
    case StorageClass::Integer: return text_value(numeric::integer_to_text(v.value.as_integer()), true);
    case StorageClass::Real: return document_result(real_node(arena, v.value.as_real(), true), false);
    case StorageClass::Text: {
      const std::string text = text_of(v.value);
      if (!utf8::is_valid(text)) return fail(malformed());
      return document_result(Node::text_escaped(arena, text), false);
    }
    case StorageClass::Blob: {
      // Whether a blob can be embedded is left to value_of(), whose error is passed on.
      QV_TRY(Node node, value_of(v, ValueMode::A, arena));
      return document_result(node, false);
    }
  }
  return null_value();
}

Result<JsonValue> array_insert(Args args, bool binary) {
  if (args.size() % 2 == 0) return fail(error_text("json_array_insert() needs an odd number of arguments"));
  QV_TRY(auto doc, document(args[0].value));
  if (!doc) return null_value();
  for (std::size_t i = 1; i + 1 < args.size(); i += 2) {
    QV_TRY(JsonPath path, path_of(args[i].value));
    QV_TRY(Node value, value_of(args[i + 1], ValueMode::B, doc->arena));
    // path_of() has already refused a path that is not text, so text_of() gets a TEXT value here.
    const std::string path_text = utf8::repair(text_of(args[i].value));
    QV_TRY_VOID(path::insert_into_array(doc->arena, doc->root, path.steps, value, path_text));
  }
  return document_result(doc->root, binary);
}

}  // namespace

Result<JsonValue> call(JsonFunction code, Args args) {
  const bool binary = is_binary_form(code);
  // The routines read args[0] without a check of their own and rely on this test. The array and
  // object forms are let through, as they never index an empty list and give [] and {}.
  if (args.empty() && code != JsonFunction::Array && code != JsonFunction::ArrayB &&
      code != JsonFunction::Object && code != JsonFunction::ObjectB) {
    return null_value();
  }
  switch (code) {
    case JsonFunction::Json:
    case JsonFunction::Jsonb: {
      // JSON text going to JSON text needs no tree; a binary result or an argument that is not
      // text takes the longer way through a document.
      if (!binary && args[0].value.is_text()) return compact_text(args[0].value);
      QV_TRY(auto doc, document(args[0].value));
      if (!doc) return null_value();
      return document_result(doc->root, binary);
    }
    case JsonFunction::Array:
    case JsonFunction::ArrayB: return json_array(args, binary);
    case JsonFunction::ArrayLength: return array_length(args);
    case JsonFunction::ErrorPosition: return error_position(args[0].value);
    case JsonFunction::Extract:
    case JsonFunction::ExtractB: return extract(args, binary);
    case JsonFunction::Arrow: return arrow(args, false);
    case JsonFunction::ArrowShift: return arrow(args, true);
    case JsonFunction::Insert:
    case JsonFunction::InsertB: return edit(args, EditMode::Insert, binary);
    case JsonFunction::Replace:
    case JsonFunction::ReplaceB: return edit(args, EditMode::Replace, binary);
    case JsonFunction::Set:
    case JsonFunction::SetB: return edit(args, EditMode::Set, binary);
    case JsonFunction::Object:
    case JsonFunction::ObjectB: return json_object(args, binary);
    case JsonFunction::Patch:
    case JsonFunction::PatchB: return patch(args, binary);
    case JsonFunction::Pretty: return pretty(args);
    case JsonFunction::Remove:
    case JsonFunction::RemoveB: return remove(args, binary);
    case JsonFunction::Type: return type(args);
    case JsonFunction::Valid: return valid(args);
    case JsonFunction::Quote: return quote(args[0]);
    case JsonFunction::ArrayInsert:
    case JsonFunction::ArrayInsertB: return array_insert(args, binary);
    case JsonFunction::None: break;
  }
  return null_value();
}

}  // namespace qv::json
