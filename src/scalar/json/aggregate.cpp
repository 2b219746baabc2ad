/*
 * Collects one value or key/value pair per step and joins them into a single JSON array or object
 * at the end, as text or binary. The steps turn arguments into nodes whose texts live in the
 * state's arena, so the state must outlive every use of its nodes. The final functions only read
 * the state, and a group with no steps gives an empty container.
 */
#include "scalar/json/aggregate.h"

#include "scalar/json/binary.h"
#include "scalar/json/convert.h"
#include "scalar/json/render.h"
#include "scalar/json/utf8.h"
#include "value/numeric.h"

namespace qv::json {

Result<void> group_array_step(GroupArrayState& state, const JsonValue& argument) {
  QV_TRY(Node node, value_of(argument, ValueMode::A, state.arena));
  state.elements.push_back(node);
  return {};
}

Result<JsonValue> group_array_final(const GroupArrayState& state, bool binary) {
  // Rendered straight from the collected elements, without copying them into a tree.
  if (binary) {
    // The header holds the payload's size, so the elements are encoded first and the header
    // written once their total is known.
    ByteVec payload;
    for (const Node& element : state.elements) binary::encode(element, payload);
    ByteVec blob;
    binary::write_header(blob, static_cast<std::uint8_t>(NodeKind::Array), payload.size());
    blob.insert(blob.end(), payload.begin(), payload.end());
    QV_TRY(Value v, Value::owned_blob(blob));
    return JsonValue(std::move(v), true);
  }
  std::string text = "[";
  for (std::size_t i = 0; i < state.elements.size(); ++i) {
    if (i > 0) text.push_back(',');
    render::append_text(text, state.elements[i]);
  }
  text.push_back(']');
  QV_TRY(Value v, Value::owned_text(text));
  return JsonValue(std::move(v), true);
}

Result<void> group_object_step(GroupObjectState& state, const JsonValue& label, const JsonValue& value) {
  const Value& l = label.value;
  std::string text;
  switch (l.storage_class()) {
    // A NULL label drops the whole pair and still succeeds; the value is not even converted.
    case StorageClass::Null: return {};
    case StorageClass::Integer: text = numeric::integer_to_text(l.as_integer()); break;
    case StorageClass::Real: text = numeric::real_to_text(l.as_real()); break;
    case StorageClass::Text: text = text_of(l); break;
    case StorageClass::Blob: text.assign(reinterpret_cast<const char*>(l.span().data()), l.span().size()); break;
  }
  // The key ends at its first NUL, so the bytes a, NUL, b give the key a. Cutting before the UTF-8
  // check means bytes after the NUL cannot fail the step.
  if (const std::size_t nul = text.find('\0'); nul != std::string::npos) text.resize(nul);
  if (!utf8::is_valid(text)) return fail(malformed());
  QV_TRY(Node node, value_of(value, ValueMode::A, state.arena));
  // Key and value are pushed only after the value has converted, so a failure never leaves a key
  // without its value. Repeated keys are all kept.
  state.members.push_back(Node::text_escaped(state.arena, text));
  state.members.push_back(node);
  return {};
}

Result<JsonValue> group_object_final(const GroupObjectState& state, bool binary) {
  // The object's children are the collected members, read in place.
  const Node object = Node::object(std::span<Node>(const_cast<Node*>(state.members.data()), state.members.size()));
  return document_result(object, binary);
}

}  // namespace qv::json
