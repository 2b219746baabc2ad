/*
 * Searches, compares and edits nodes whose children lie in one arena array. Growing copies the
 * children to new room and repoints this handle, while removing shifts them within the old room.
 * Other copies of the handle keep their old size and pointer, so edits must go through the node
 * held in the tree.
 */
#include "scalar/json/node.h"

#include <algorithm>
#include <cstring>

#include "base/json.h"
#include "scalar/json/render.h"

namespace qv::json {

Node Node::text_escaped(Arena& arena, std::string_view text) {
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == '"' || c == '\\' || c == 0x7f) return copied(arena, NodeKind::TextJ, json::escape(text));
  }
  return copied(arena, NodeKind::Text, text);
}

std::size_t Node::find_member(std::string_view name) const {
  const std::size_t n = member_count();
  for (std::size_t i = 0; i < n; ++i) {
    if (key_equals(key(i), name)) return i;
  }
  return n;
}

void Node::add_member(Arena& arena, Node k, Node v) {
  const std::size_t n = items().size();
  Node* room = arena.make<Node>(n + 2);
  std::copy_n(children_, n, room);
  room[n] = k;
  room[n + 1] = v;
  children_ = room;
  size_ = n + 2;
}

void Node::insert_item(Arena& arena, std::size_t at, Node item) {
  const std::size_t n = items().size();
  Node* room = arena.make<Node>(n + 1);
  std::copy_n(children_, at, room);
  room[at] = item;
  std::copy_n(children_ + at, n - at, room + at + 1);
  children_ = room;
  size_ = n + 1;
}

void Node::remove_items(std::size_t at, std::size_t count) {
  const std::size_t n = items().size();
  // Copying forwards is right for this overlap, as the target lies before the source.
  std::copy(children_ + at + count, children_ + n, children_ + at);
  size_ = n - count;
}

bool operator==(const Node& a, const Node& b) {
  if (a.kind != b.kind) return false;
  if (!a.is_container()) return a.text() == b.text();
  // Children are compared recursively and in order, so {"a":1,"b":2} differs from {"b":2,"a":1}.
  return std::ranges::equal(a.items(), b.items());
}

bool key_equals(const Node& key, std::string_view name) {
  switch (key.kind) {
    case NodeKind::Text:
    case NodeKind::TextRaw:
      return key.text() == name;
    case NodeKind::TextJ:
    case NodeKind::Text5:
      return render::unescape(key) == name;
    default:
      return false;
  }
}

namespace node {
std::string escape(std::string_view text) { return json::escape(text); }
}  // namespace node

}  // namespace qv::json
