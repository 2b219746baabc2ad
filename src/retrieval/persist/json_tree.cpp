/*
 * Turns JSON text into a JsonNode tree from parser events. Finished scalars go straight to put();
 * containers wait on a stack from open() until close() hands them to put() as well, which adds the
 * value to the innermost open container or makes it the root. A callback that returns false stops
 * the parse, and parse_json() then reports the first stored error.
 */
#include "retrieval/persist/json_tree.h"

#include <nlohmann/json.hpp>

#include "retrieval/error.h"

namespace qv::retrieval::persist {

namespace {

class TreeBuilder {
 public:
  using json = nlohmann::json;

  bool null() { return put(JsonNode{}); }
  bool boolean(bool v) {
    JsonNode n;
    n.kind = JsonNode::Kind::Bool;
    n.boolean = v;
    return put(std::move(n));
  }
  bool number_integer(json::number_integer_t v) {
    JsonNode n;
    n.kind = JsonNode::Kind::Integer;
    n.integer_value = v;
    return put(std::move(n));
  }
  // The parser sends whole numbers without a minus sign here and those with one to
  // number_integer(); a number too large for 64 bits arrives as a float.
  bool number_unsigned(json::number_unsigned_t v) {
    JsonNode n;
    n.kind = JsonNode::Kind::Unsigned;
    n.unsigned_value = v;
    return put(std::move(n));
  }
  bool number_float(json::number_float_t v, const json::string_t& s) {
    JsonNode n;
    n.kind = JsonNode::Kind::Float;
    n.float_value = v;
    n.text = s;
    return put(std::move(n));
  }
  bool string(json::string_t& s) {
    JsonNode n;
    n.kind = JsonNode::Kind::String;
    n.text = std::move(s);
    return put(std::move(n));
  }
  bool binary(json::binary_t&) { return fail_with("binary values are not JSON text"); }
  bool start_object(std::size_t) { return open(JsonNode::Kind::Object); }
  bool key(json::string_t& k) {
    pending_key_ = std::move(k);
    return true;
  }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(JsonNode::Kind::Array); }
  bool end_array() { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
    return fail_with(e.what());
  }

  std::optional<JsonNode> root;
  std::optional<std::string> error;

 private:
  bool fail_with(std::string message) {
    // The first message wins, so a later report cannot hide the original cause.
    if (!error) error = std::move(message);
    return false;
  }
  // Adds a complete value to the open container, or makes it the root.
  bool put(JsonNode n) {
    if (stack_.empty()) {
      root = std::move(n);
      return true;
    }
    JsonNode& top = stack_.back();
    // Keys and items grow together, so keys[i] always belongs to items[i]; in an array the pending
    // key is ignored.
    if (top.kind == JsonNode::Kind::Object) top.keys.push_back(std::move(pending_key_));
    top.items.push_back(std::move(n));
    return true;
  }
  bool open(JsonNode::Kind kind) {
    // Counts open containers: the 128th is accepted and the 129th refused.
    if (stack_.size() >= kMaxJsonDepth) return fail_with("recursion limit exceeded");
    JsonNode n;
    n.kind = kind;
    // Saves the key this container has in its parent, because keys inside it overwrite
    // pending_key_. In {"a":{"b":1}}, "a" waits here while "b" is used, and close() restores it
    // before the inner object is put.
    keys_.push_back(std::move(pending_key_));
    stack_.push_back(std::move(n));
    return true;
  }
  bool close() {
    JsonNode n = std::move(stack_.back());
    stack_.pop_back();
    pending_key_ = std::move(keys_.back());
    keys_.pop_back();
    return put(std::move(n));
  }

  std::vector<JsonNode> stack_;
  std::vector<std::string> keys_;
  std::string pending_key_;
};

}  // namespace

std::string JsonNode::describe() const {
  switch (kind) {
    case Kind::Null: return "null";
    case Kind::Bool: return std::string("boolean `") + (boolean ? "true" : "false") + "`";
    case Kind::Unsigned: return "integer `" + std::to_string(unsigned_value) + "`";
    case Kind::Integer: return "integer `" + std::to_string(integer_value) + "`";
    case Kind::Float: return "floating point `" + text + "`";
    case Kind::String: return "string \"" + text + "\"";
    case Kind::Array: return "sequence";
    case Kind::Object: return "map";
  }
  return "value";
}

Result<JsonNode> parse_json(std::string_view text) {
  TreeBuilder builder;
  // The two flags make the parser refuse trailing content and comments. Trailing content is found
  // after root is set, so a root alone does not prove success.
  const bool ok = nlohmann::json::sax_parse(text.begin(), text.end(), &builder, nlohmann::json::input_format_t::json,
                                            true, false);
  if (!ok || !builder.root) return fail(error(builder.error.value_or("invalid JSON")));
  return std::move(*builder.root);
}

}  // namespace qv::retrieval::persist
