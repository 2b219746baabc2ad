/*
 * Writes node trees as length-prefixed binary elements and reads such bytes back. Writing recurses
 * through encode into one growing buffer. Reading goes through one recursive Decoder, which checks
 * sizes, number syntax, UTF-8 and nesting while it optionally builds nodes: is_valid runs it
 * without nodes, from_blob over a copy held by the document, and decode at a given position. They
 * all rely on read_header, whose result is guaranteed to fit the span it was given.
 */
#include "scalar/json/binary.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "scalar/json/convert.h"
#include "scalar/json/parse.h"
#include "scalar/json/utf8.h"

namespace qv::json::binary {
namespace {

std::string_view as_text(ByteSpan bytes, std::size_t pos, std::size_t size) {
  return std::string_view(reinterpret_cast<const char*>(bytes.data()) + pos, size);
}

// Payloads up to 11 bytes fit their size in the header's high nibble; codes 12 to 15 are left to
// announce 1, 2, 4 or 8 size bytes. A payload of 11 thus takes a 1-byte header and one of 12 takes
// 2.
std::size_t header_size_for(std::uint64_t payload) {
  if (payload <= 11) return 1;
  if (payload <= 0xFF) return 2;
  if (payload <= 0xFFFF) return 3;
  if (payload <= 0xFFFFFFFFu) return 5;
  return 9;
}

// For type 11, a payload of 5 gives the single byte 0x5B, and a payload of 300 gives 0xDB 0x01
// 0x2C. The caller must provide room for up to 9 bytes.
void put_header(std::uint8_t* p, std::uint8_t type, std::uint64_t payload) {
  switch (header_size_for(payload)) {
    case 1: p[0] = static_cast<std::uint8_t>(type | (payload << 4)); return;
    case 2: p[0] = type | 0xC0; break;
    case 3: p[0] = type | 0xD0; break;
    case 5: p[0] = type | 0xE0; break;
    default: p[0] = type | 0xF0; break;
  }
  bytes::store_be(p + 1, header_size_for(payload) - 1, payload);
}

// A number payload must be one number as the text reader reads it: INT and
// FLOAT in strict JSON (FLOAT with a fraction or an exponent), INT5 and FLOAT5
// in JSON5, whose forms include the strict ones of their class.
bool is_number_of_kind(std::string_view text, NodeKind kind) {
  const parse::NumberScan scan = parse::scan_number(text, 0);
  // The scan must reach the end of the payload, so a valid number followed by other bytes is
  // refused.
  if (!scan.kind || scan.end != text.size()) return false;
  switch (kind) {
    case NodeKind::Int5: return *scan.kind == NodeKind::Int || *scan.kind == NodeKind::Int5;
    case NodeKind::Float5: return *scan.kind == NodeKind::Float || *scan.kind == NodeKind::Float5;
    default: return *scan.kind == kind;
  }
}

// Which element checks what, while decoding every element of a blob. With
// an arena, the nodes go there; their texts are views of `bytes`, or copies
// in the arena with `copy_texts`.
struct Decoder {
  ByteSpan bytes;
  Arena* arena = nullptr;
  bool copy_texts = false;
  std::vector<Node> pending;  // children of the open containers, innermost last

  Node text_node(NodeKind kind, std::string_view text) {
    return Node(kind, copy_texts ? arena->copy(text) : text);
  }
  // The children collected since `mark`, side by side in the arena.
  std::span<Node> take(std::size_t mark) {
    // An inner container's children lie above the outer one's in pending, so cutting back to the
    // mark leaves exactly what the outer container had collected.
    const std::span<Node> children = arena->copy_of(std::span<const Node>(pending.data() + mark, pending.size() - mark));
    pending.resize(mark);
    return children;
  }

  // Decodes one element that must end at or before `limit`.
  bool element(std::size_t pos, std::size_t limit, int depth, Node* out, std::size_t& end) {
    // The root passed at depth 0 may have elements down to depth 1000 below it; the limit also
    // bounds this function's recursion.
    if (depth > kMaxDepth || pos >= limit) return false;
    // Cutting the span at limit makes read_header measure the payload against the parent's end
    // rather than the blob's, so a child cannot reach past its container.
    auto header = read_header(bytes.first(limit), pos);
    if (!header) return false;
    const std::uint8_t type = header->type;
    const std::size_t start = pos + header->header_size;
    const std::size_t size = static_cast<std::size_t>(header->payload_size);
    end = start + size;
    switch (type) {
      case 0: case 1: case 2:
        if (size != 0) return false;
        if (out) *out = Node(static_cast<NodeKind>(type));
        return true;
      case 3: case 4: case 5: case 6: {
        const std::string_view text = as_text(bytes, start, size);
        if (!is_number_of_kind(text, static_cast<NodeKind>(type))) return false;
        if (out) *out = text_node(static_cast<NodeKind>(type), text);
        return true;
      }
      case 7: case 8: case 9: case 10: {
        const std::string_view text = as_text(bytes, start, size);
        if (!utf8::is_valid(text)) return false;
        if (out) *out = text_node(static_cast<NodeKind>(type), text);
        return true;
      }
      case 11: {
        const std::size_t mark = pending.size();
        std::size_t at = start;
        // Each child takes at least its header byte and ends no later than end, so the loop always
        // advances and stops exactly at end.
        while (at < end) {
          std::size_t child_end = 0;
          Node child;
          if (!element(at, end, depth + 1, out ? &child : nullptr, child_end)) return false;
          if (out) pending.push_back(child);
          at = child_end;
        }
        if (out) *out = Node::array(take(mark));
        return true;
      }
      case 12: {
        const std::size_t mark = pending.size();
        std::size_t at = start;
        while (at < end) {
          std::size_t key_end = 0, value_end = 0;
          Node key, value;
          const std::uint8_t key_type = bytes[at] & 0x0F;
          // The key's type is checked before decoding: keys must be one of the four text kinds, 7
          // to 10. Reading the byte is in bounds because at is below end.
          if (key_type < 7 || key_type > 10) return false;
          // A key that ends where the object ends has no value, which makes the object malformed.
          if (!element(at, end, depth + 1, out ? &key : nullptr, key_end) || key_end >= end) return false;
          if (!element(key_end, end, depth + 1, out ? &value : nullptr, value_end)) return false;
          if (out) {
            pending.push_back(key);
            pending.push_back(value);
          }
          at = value_end;
        }
        if (out) *out = Node::object(take(mark));
        return true;
      }
      default:
        return false;
    }
  }
};

}  // namespace

void write_header(ByteVec& out, std::uint8_t type, std::uint64_t payload_size) {
  std::uint8_t buf[9];
  put_header(buf, type, payload_size);
  out.insert(out.end(), buf, buf + header_size_for(payload_size));
}

void encode(const Node& node, ByteVec& out) {
  const auto type = static_cast<std::uint8_t>(node.kind);
  if (!node.is_container()) {
    if (node.kind <= NodeKind::False) {
      out.push_back(type);
      return;
    }
    const std::string_view text = node.text();
    write_header(out, type, text.size());
    out.insert(out.end(), text.begin(), text.end());
    return;
  }
  // Children are written after room for the largest header; the payload then
  // moves down to sit right after the header it actually needs.
  const std::size_t at = out.size();
  out.resize(at + 9);
  for (const Node& child : node.items()) encode(child, out);
  const std::size_t payload = out.size() - at - 9;
  const std::size_t header = header_size_for(payload);
  put_header(out.data() + at, type, payload);
  if (header != 9) {
    // Source and destination may overlap, hence memmove. With a 5-byte payload the header takes 1
    // byte, the payload moves from at + 9 to at + 1, and the buffer shrinks to at + 6.
    std::memmove(out.data() + at + header, out.data() + at + 9, payload);
    out.resize(at + header + payload);
  }
}

ByteVec to_blob(const Node& node) {
  ByteVec out;
  encode(node, out);
  return out;
}

Result<Header> read_header(ByteSpan bytes, std::size_t position) {
  if (position >= bytes.size()) return fail(malformed());
  const std::uint8_t first = bytes[position];
  Header h;
  h.type = first & 0x0F;
  const std::uint8_t code = first >> 4;
  std::size_t extra = 0;
  // A size field longer than needed is accepted: 0xC0 0x00 reads as type 0 with an empty payload
  // and a 2-byte header.
  if (code <= 11) {
    h.payload_size = code;
  } else {
    extra = code == 12 ? 1 : code == 13 ? 2 : code == 14 ? 4 : 8;
    if (bytes.size() - position - 1 < extra) return fail(malformed());
    h.payload_size = bytes::load_be(bytes.data() + position + 1, extra);
    if (extra == 8 && h.payload_size >= (std::uint64_t{1} << 32)) return fail(malformed());
  }
  h.header_size = 1 + extra;
  // Compared by subtraction so that a huge size cannot overflow a sum; the checks above ensure
  // that the right side does not wrap below zero.
  if (h.payload_size > bytes.size() - position - h.header_size) return fail(malformed());
  return h;
}

bool might_be_binary(ByteSpan bytes) {
  if (bytes.empty() || (bytes[0] & 0x0F) > kLastNodeKind) return false;
  auto h = read_header(bytes, 0);
  if (!h || h->header_size + h->payload_size != bytes.size()) return false;
  // Types 0 to 2 must have an empty payload. Nothing inside the payload is looked at, so a blob
  // that passes here can still fail in from_blob.
  return h->payload_size == 0 || h->type > 2;
}

bool is_valid(ByteSpan bytes) {
  Decoder d{bytes, nullptr, false, {}};
  std::size_t end = 0;
  // Bytes left over after the root element make the blob invalid.
  return d.element(0, bytes.size(), 0, nullptr, end) && end == bytes.size();
}

Result<Document> from_blob(ByteSpan bytes) {
  // The nodes' texts are views of the arena's one copy of the blob.
  Document doc;
  // An empty blob gives an empty view, which the decoder refuses because position 0 is already at
  // the limit.
  const std::string_view own = doc.arena.copy(as_text(bytes, 0, bytes.size()));
  Decoder d{ByteSpan(reinterpret_cast<const std::uint8_t*>(own.data()), own.size()), &doc.arena, false, {}};
  std::size_t end = 0;
  if (!d.element(0, own.size(), 0, &doc.root, end) || end != own.size()) return fail(malformed());
  return doc;
}

Result<Decoded> decode(Arena& arena, ByteSpan bytes, std::size_t position, int depth) {
  // Texts are copied so that the node does not depend on the caller's bytes. Bytes after the
  // element are allowed here, and the caller goes on from the returned end.
  Decoder d{bytes, &arena, true, {}};
  Decoded out;
  if (!d.element(position, bytes.size(), depth, &out.node, out.end)) return fail(malformed());
  return out;
}

}  // namespace qv::json::binary
