#pragma once
// The in-memory JSON document. Its thirteen variants are exactly the element
// types of binary JSON; numbers and strings keep the text they were written
// with, tagged with how that text must be read.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qv::json {

// The variant codes double as the binary JSON element types.
enum class NodeKind : std::uint8_t {
  Null = 0,
  True = 1,
  False = 2,
  Int = 3,      // strict JSON integer, as written
  Int5 = 4,     // hexadecimal or a leading '+'
  Float = 5,    // strict JSON number with a fraction or exponent
  Float5 = 6,   // leading '+', leading or trailing '.'
  Text = 7,     // string without escapes, nothing to escape
  TextJ = 8,    // string holding strict JSON escapes, kept escaped
  Text5 = 9,    // string with JSON5 escapes or raw forbidden characters
  TextRaw = 10, // raw characters that may need escaping on output
  Array = 11,
  Object = 12,
};

inline constexpr std::uint8_t kLastNodeKind = 12;

// One JSON value; it owns everything below it. An object keeps its members
// as key, value, key, value ... in `items`, in input order, duplicates kept.
struct Node {
  NodeKind kind = NodeKind::Null;
  std::string text;         // numbers and strings
  std::vector<Node> items;  // array elements, or object keys and values

  Node() = default;
  explicit Node(NodeKind k) : kind(k) {}
  Node(NodeKind k, std::string t) : kind(k), text(std::move(t)) {}

  static Node null() { return Node(NodeKind::Null); }
  static Node array() { return Node(NodeKind::Array); }
  static Node object() { return Node(NodeKind::Object); }
  // A TextJ node holding the escaped text when it holds a control character,
  // '"', '\' or DEL; otherwise a Text node holding it unchanged.
  static Node text_escaped(std::string_view text);
  // A TextRaw node holding the text unchanged.
  static Node text_raw(std::string_view text);

  bool is_array() const { return kind == NodeKind::Array; }
  bool is_object() const { return kind == NodeKind::Object; }
  bool is_container() const { return is_array() || is_object(); }
  bool is_string() const { return kind >= NodeKind::Text && kind <= NodeKind::TextRaw; }

  std::size_t member_count() const { return items.size() / 2; }
  const Node& key(std::size_t i) const { return items[2 * i]; }
  const Node& value(std::size_t i) const { return items[2 * i + 1]; }
  Node& value(std::size_t i) { return items[2 * i + 1]; }
  void add_member(Node k, Node v) {
    items.push_back(std::move(k));
    items.push_back(std::move(v));
  }
  void remove_member(std::size_t i) {
    items.erase(items.begin() + static_cast<std::ptrdiff_t>(2 * i),
                items.begin() + static_cast<std::ptrdiff_t>(2 * i + 2));
  }
  // The index of the first member whose key equals `name`, or member_count().
  std::size_t find_member(std::string_view name) const;

  friend bool operator==(const Node&, const Node&) = default;
};

// Whether a key node names `name`: Text and TextRaw keys by their bytes,
// TextJ and Text5 keys by their unescaped bytes with ill-formed UTF-8 repaired.
bool key_equals(const Node& key, std::string_view name);

namespace node {
// The escaped form of a text, as inside a JSON string.
std::string escape(std::string_view text);
}  // namespace node

}  // namespace qv::json
