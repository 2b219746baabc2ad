#pragma once
// The in-memory JSON document. Its thirteen variants are exactly the element
// types of binary JSON; numbers and strings keep the text they were written
// with, tagged with how that text must be read.
//
// A node is a small handle: a string or number points at its text, a
// container at its children, laid out side by side. Both live in the
// document's arena (or in static storage), so a node is valid as long as its
// arena; copying a node copies the handle, not the children.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "scalar/json/arena.h"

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

// One JSON value. An object keeps its members as key, value, key, value ...
// in `items()`, in input order, duplicates kept.
struct Node {
  NodeKind kind : 8 = NodeKind::Null;

  Node() = default;
  explicit Node(NodeKind k) : kind(k) {}
  // A number or string over text that outlives the node: the arena's, or static.
  Node(NodeKind k, std::string_view t) : kind(k), size_(t.size()), chars_(t.data()) {}

  // A container over children the arena holds.
  static Node container(NodeKind k, std::span<Node> children) {
    Node n(k);
    n.size_ = children.size();
    n.children_ = children.data();
    return n;
  }
  static Node null() { return Node(NodeKind::Null); }
  static Node array(std::span<Node> children = {}) { return container(NodeKind::Array, children); }
  static Node object(std::span<Node> children = {}) { return container(NodeKind::Object, children); }
  // A number or string over a copy of the text in the arena.
  static Node copied(Arena& arena, NodeKind k, std::string_view t) { return Node(k, arena.copy(t)); }
  // A TextJ node holding the escaped text when it holds a control character,
  // '"', '\' or DEL; otherwise a Text node holding it unchanged.
  static Node text_escaped(Arena& arena, std::string_view text);
  // A TextRaw node holding the text unchanged.
  static Node text_raw(Arena& arena, std::string_view text) { return copied(arena, NodeKind::TextRaw, text); }

  bool is_array() const { return kind == NodeKind::Array; }
  bool is_object() const { return kind == NodeKind::Object; }
  bool is_container() const { return is_array() || is_object(); }
  bool is_string() const { return kind >= NodeKind::Text && kind <= NodeKind::TextRaw; }

  // The text of a number or string; empty for anything else.
  std::string_view text() const {
    if (is_container() || size_ == 0) return {};
    return {chars_, static_cast<std::size_t>(size_)};
  }
  // The children of a container; none for anything else.
  std::span<const Node> items() const {
    if (!is_container()) return {};
    return {children_, static_cast<std::size_t>(size_)};
  }
  std::span<Node> items() {
    if (!is_container()) return {};
    return {children_, static_cast<std::size_t>(size_)};
  }

  std::size_t member_count() const { return items().size() / 2; }
  const Node& key(std::size_t i) const { return children_[2 * i]; }
  const Node& value(std::size_t i) const { return children_[2 * i + 1]; }
  Node& value(std::size_t i) { return children_[2 * i + 1]; }
  // The index of the first member whose key equals `name`, or member_count().
  std::size_t find_member(std::string_view name) const;

  // Edits of a container. Growing moves the children to new room in the
  // arena; removing closes the gap in place.
  void add_member(Arena& arena, Node k, Node v);
  void insert_item(Arena& arena, std::size_t at, Node item);
  void push_item(Arena& arena, Node item) { insert_item(arena, items().size(), item); }
  void remove_items(std::size_t at, std::size_t count);
  void remove_member(std::size_t i) { remove_items(2 * i, 2); }

  // The same value: kinds, texts and children alike.
  friend bool operator==(const Node& a, const Node& b);

 private:
  std::uint64_t size_ : 56 = 0;  // text bytes, or children
  union {
    const char* chars_ = nullptr;
    Node* children_;
  };
};

// A node with the arena that holds what it points into.
struct Document {
  Node root;
  Arena arena;
};

// Whether a key node names `name`: Text and TextRaw keys by their bytes,
// TextJ and Text5 keys by their unescaped bytes with ill-formed UTF-8 repaired.
bool key_equals(const Node& key, std::string_view name);

namespace node {
// The escaped form of a text, as inside a JSON string.
std::string escape(std::string_view text);
}  // namespace node

}  // namespace qv::json
