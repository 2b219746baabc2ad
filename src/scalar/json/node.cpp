#include "scalar/json/node.h"

#include "base/json.h"
#include "scalar/json/render.h"

namespace qv::json {

Node Node::text_escaped(std::string_view text) {
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == '"' || c == '\\' || c == 0x7f) return Node(NodeKind::TextJ, json::escape(text));
  }
  return Node(NodeKind::Text, std::string(text));
}

Node Node::text_raw(std::string_view text) { return Node(NodeKind::TextRaw, std::string(text)); }

std::size_t Node::find_member(std::string_view name) const {
  const std::size_t n = member_count();
  for (std::size_t i = 0; i < n; ++i) {
    if (key_equals(key(i), name)) return i;
  }
  return n;
}

bool key_equals(const Node& key, std::string_view name) {
  switch (key.kind) {
    case NodeKind::Text:
    case NodeKind::TextRaw:
      return key.text == name;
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
