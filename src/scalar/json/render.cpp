/*
 * Turns a JSON tree into strict JSON text, compact or indented, and turns nodes into SQL values.
 * Compact output measures the tree, grows the string once and writes into that room, so both walks
 * must agree byte for byte on each kind. Pretty output recurses over non-empty containers and
 * hands the rest to the compact writer. The JSON5 converters feed append_scalar, which both
 * compact walks use for the kinds they cannot copy. sql_of builds on the same helpers: scalars are
 * parsed or unescaped, containers are rendered as text marked as JSON.
 */
#include "scalar/json/render.h"

#include <cmath>
#include <cstring>
#include <span>
#include <limits>

#include "base/json.h"
#include "scalar/json/utf8.h"
#include "value/encoding.h"
#include "value/numeric.h"

namespace qv::json {
namespace render {
namespace {

// The value 0 to 15 of a hexadecimal digit in either case, or -1, which callers use as the end of
// the digits or as a rejection.
int hex_value(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  // Setting bit 0x20 folds 'A' (0x41) to 'a' (0x61), so one range test covers both cases.
  c |= 0x20;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

void append_code_point(std::string& out, std::uint32_t cp) {
  ByteVec bytes;
  encoding::push_utf8(bytes, cp);
  out.append(bytes.begin(), bytes.end());
}

// Up to `max` hexadecimal digits from `i`; advances `i` past them.
std::uint32_t read_hex(std::string_view s, std::size_t& i, int max) {
  std::uint32_t v = 0;
  // May stop before `max` digits, or read none and give 0; a caller that needs an exact count must
  // compare `i` before and after.
  for (int k = 0; k < max && i < s.size(); ++k) {
    const int h = hex_value(static_cast<unsigned char>(s[i]));
    if (h < 0) break;
    v = v * 16 + static_cast<std::uint32_t>(h);
    ++i;
  }
  return v;
}

// Text and TextJ need no rewriting and are copied between the quotes; Text5 has its JSON5 escapes
// converted, and TextRaw is unescaped content that has to be escaped here.
void append_string(std::string& out, NodeKind kind, std::string_view text) {
  out.push_back('"');
  switch (kind) {
    case NodeKind::Text5:
      out.append(text5_to_json(text));
      break;
    case NodeKind::TextRaw:
      json::escape_into(out, text);
      break;
    default:
      out.append(text);
      break;
  }
  out.push_back('"');
}

void append_indent(std::string& out, std::string_view indent, std::size_t depth) {
  for (std::size_t i = 0; i < depth; ++i) out.append(indent);
}

// The caller has already written the indent for the first line, so only inner lines and the
// closing bracket are indented here. With a two-space indent, [1,2] becomes "[", "  1,", "  2" and
// "]" on four lines.
void append_pretty(std::string& out, const Node& node, std::string_view indent, std::size_t depth) {
  if (node.is_array() && !node.items().empty()) {
    out.append("[\n");
    for (std::size_t i = 0; i < node.items().size(); ++i) {
      if (i > 0) out.append(",\n");
      append_indent(out, indent, depth + 1);
      append_pretty(out, node.items()[i], indent, depth + 1);
    }
    out.push_back('\n');
    append_indent(out, indent, depth);
    out.push_back(']');
  } else if (node.is_object() && !node.items().empty()) {
    out.append("{\n");
    for (std::size_t i = 0; i < node.member_count(); ++i) {
      if (i > 0) out.append(",\n");
      append_indent(out, indent, depth + 1);
      append_text(out, node.key(i));
      out.append(": ");
      append_pretty(out, node.value(i), indent, depth + 1);
    }
    out.push_back('\n');
    append_indent(out, indent, depth);
    out.push_back('}');
  } else {
    // Scalars and empty containers end up here, so an empty array stays "[]" on one line.
    append_text(out, node);
  }
}

// Optional sign and decimal digits that fit in 64 bits.
std::optional<std::int64_t> decimal_value(std::string_view text, std::size_t i, bool negative) {
  if (i >= text.size()) return std::nullopt;
  std::uint64_t magnitude = 0;
  // The negative side reaches one further: 2^63 is a valid magnitude after a minus sign, but 2^63
  // - 1 is the largest without one.
  const std::uint64_t limit = negative ? std::uint64_t{1} << 63 : (std::uint64_t{1} << 63) - 1;
  for (; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t digit = c - '0';
    // Tests before multiplying, so the magnitude cannot wrap. For 9223372036854775808 without a
    // sign, the last step compares 922337203685477580 with (limit - 8) / 10 = 922337203685477579
    // and gives none; with a minus sign both are equal and it passes.
    if (magnitude > (limit - digit) / 10) return std::nullopt;
    magnitude = magnitude * 10 + digit;
  }
  // Negating while still unsigned lets a magnitude of 2^63 become the smallest 64-bit integer
  // without signed overflow.
  if (negative) return static_cast<std::int64_t>(0 - magnitude);
  return static_cast<std::int64_t>(magnitude);
}

// A strict or JSON5 number text as a REAL; a text that is no number is
// taken as an infinity of its sign.
double real_of(std::string_view text) {
  const numeric::AtofResult r = numeric::atof(text);
  if (r.complete) return r.value;
  const bool negative = !text.empty() && text[0] == '-';
  return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
}

// `json` marks the text as JSON rather than a plain string; sql_of sets it just for arrays and
// objects. A failure to build the text value is passed on to the caller.
Result<JsonValue> text_value(std::string_view bytes, bool json) {
  QV_TRY(Value v, Value::owned_text(bytes));
  return JsonValue(std::move(v), json);
}

}  // namespace

// Containers write nothing here, since their content is not in `text`; callers must handle them
// before.
void append_scalar(std::string& out, NodeKind kind, std::string_view text) {
  switch (kind) {
    case NodeKind::Null: out.append("null"); return;
    case NodeKind::True: out.append("true"); return;
    case NodeKind::False: out.append("false"); return;
    case NodeKind::Int:
    case NodeKind::Float: out.append(text); return;
    case NodeKind::Int5: out.append(integer5_to_json(text)); return;
    case NodeKind::Float5: out.append(float5_to_json(text)); return;
    case NodeKind::Text:
    case NodeKind::TextJ:
    case NodeKind::Text5:
    case NodeKind::TextRaw: append_string(out, kind, text); return;
    case NodeKind::Array:
    case NodeKind::Object: return;
  }
}

namespace {

// Compact text is written in two walks: the first adds up its exact size,
// the second writes it into room of that size. Strict JSON numbers and
// strings are copied as they stand; the others (rare) are rewritten in both
// walks.

bool copied_as_written(NodeKind kind) {
  // These kinds must be sized in compact_size as their bare text length, plus two for quoted ones,
  // because write_compact copies them unchanged.
  return kind == NodeKind::Int || kind == NodeKind::Float || kind == NodeKind::Text || kind == NodeKind::TextJ;
}

// Must count exactly the bytes that write_compact produces for the same node; a kind changed in
// one has to be changed in the other, or the write runs past its room or leaves bytes unset.
std::size_t compact_size(const Node& node) {
  switch (node.kind) {
    case NodeKind::Null:
    case NodeKind::True: return 4;
    case NodeKind::False: return 5;
    case NodeKind::Int:
    case NodeKind::Float: return node.text().size();
    case NodeKind::Text:
    case NodeKind::TextJ: return node.text().size() + 2;
    case NodeKind::Array:
    case NodeKind::Object: {
      const std::span<const Node> items = node.items();
      // The brackets, and a comma or colon between each two items.
      std::size_t size = items.empty() ? 2 : items.size() + 1;
      // An object's items are its keys and values in turn, so {"a":1} has two items: 3 for
      // brackets and colon, 3 for the quoted key and 1 for the number make 7.
      for (const Node& item : items) size += compact_size(item);
      return size;
    }
    default: {
      std::string rewritten;
      append_scalar(rewritten, node.kind, node.text());
      return rewritten.size();
    }
  }
}

// Most texts are short: up to 16 bytes they are copied in two overlapping
// fixed-size moves, without a call.
[[gnu::always_inline]] inline char* put(char* p, std::string_view text) {
  const std::size_t n = text.size();
  const char* s = text.data();
  if (n >= 8 && n <= 16) {
    // For n = 11 the first move fills bytes 0 to 7 and the second bytes 3 to 10; the overlap gets
    // the same content twice.
    std::memcpy(p, s, 8);
    std::memcpy(p + n - 8, s + n - 8, 8);
  } else if (n >= 4 && n < 8) {
    std::memcpy(p, s, 4);
    std::memcpy(p + n - 4, s + n - 4, 4);
  } else if (n < 4) {
    for (std::size_t i = 0; i < n; ++i) p[i] = s[i];
  } else {
    std::memcpy(p, s, n);
  }
  return p + n;
}

// Writes at `p` and returns the position after the last byte, which the recursion passes along.
// There is no bounds check: the room must come from compact_size of the same node.
char* write_compact(char* p, const Node& node) {
  if (copied_as_written(node.kind)) {
    const bool quoted = node.kind == NodeKind::Text || node.kind == NodeKind::TextJ;
    if (quoted) *p++ = '"';
    p = put(p, node.text());
    if (quoted) *p++ = '"';
    return p;
  }
  switch (node.kind) {
    case NodeKind::Null: return put(p, "null");
    case NodeKind::True: return put(p, "true");
    case NodeKind::False: return put(p, "false");
    case NodeKind::Array:
    case NodeKind::Object: {
      const std::span<const Node> items = node.items();
      const bool object = node.is_object();
      *p++ = object ? '{' : '[';
      for (std::size_t i = 0; i < items.size(); ++i) {
        // In an object odd positions hold values, so a colon precedes them and a comma precedes
        // each later key.
        if (i > 0) *p++ = object && i % 2 == 1 ? ':' : ',';
        p = write_compact(p, items[i]);
      }
      *p++ = object ? '}' : ']';
      return p;
    }
    default: {
      std::string rewritten;
      append_scalar(rewritten, node.kind, node.text());
      return put(p, rewritten);
    }
  }
}

}  // namespace

void append_text(std::string& out, const Node& node) {
  // Text already in `out` is kept and the node goes after it. The node's texts must not point into
  // `out`, since growing it may move its buffer.
  const std::size_t at = out.size();
  // The new length is given back as counted here: the size handed to the
  // callback is not relied on (some library versions pass the capacity).
  const std::size_t length = at + compact_size(node);
  out.resize_and_overwrite(length, [&](char* p, std::size_t) {
    write_compact(p + at, node);
    return length;
  });
}

std::string to_text(const Node& node) {
  std::string out;
  append_text(out, node);
  return out;
}

std::string to_pretty(const Node& node, std::string_view indent) {
  std::string out;
  append_pretty(out, node, indent, 0);
  return out;
}

// Converts the content between the quotes, without adding quotes. Escapes that strict JSON shares
// are kept, JSON5-only ones are replaced, and line continuations vanish.
std::string text5_to_json(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 8);
  char one[2] = {0, 0};
  for (std::size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '\\') {
      if (i + 1 >= s.size()) {
        // A lone backslash at the very end would end the string early.
        out.append("\\\\");
        break;
      }
      const unsigned char e = static_cast<unsigned char>(s[++i]);
      switch (e) {
        case '\n':
          continue;
        case '\r':
          // A carriage return with a line feed is one line end, so both are dropped with the
          // backslash.
          if (i + 1 < s.size() && s[i + 1] == '\n') ++i;
          continue;
        case '"': case '/': case '\\': case 'b': case 'f': case 'n': case 'r': case 't': case 'u':
          out.push_back('\\');
          out.push_back(static_cast<char>(e));
          continue;
        case '\'':
          out.push_back('\'');
          continue;
        case '0':
          out.append("\\u0000");
          continue;
        case 'v':
          out.append("\\u000b");
          continue;
        case 'x':
          if (i + 2 < s.size()) {
            out.append("\\u00");
            out.append(s.substr(i + 1, 2));
            i += 2;
            continue;
          }
          break;
        default:
          break;
      }
      // Any other escaped character stands for itself.
      c = e;
    }
    // A bare double quote can occur in a single-quoted JSON5 string and would end the strict one,
    // so it gains a backslash.
    if (c == '"') {
      out.append("\\\"");
    } else if (c < 0x20 || c == 0x7f) {
      one[0] = static_cast<char>(c);
      json::escape_into(out, std::string_view(one, 1));
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

// Drops a leading plus and supplies the digits strict JSON wants around the point: "+.5" gives
// "0.5", "5." gives "5.0" and "-5.e3" gives "-5.0e3".
std::string float5_to_json(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  std::size_t i = 0;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    if (s[0] == '-') out.push_back('-');
    i = 1;
  }
  if (i < s.size() && s[i] == '.') out.push_back('0');
  for (; i < s.size(); ++i) {
    out.push_back(s[i]);
    if (s[i] == '.' && (i + 1 == s.size() || s[i + 1] == 'e' || s[i + 1] == 'E')) out.push_back('0');
  }
  return out;
}

std::optional<HexInteger> hex_integer(std::string_view text) {
  std::size_t i = 0;
  HexInteger h;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    h.negative = text[i] == '-';
    ++i;
  }
  // At least one digit must follow the prefix, so "0x" alone gives none.
  if (i + 2 >= text.size() || text[i] != '0' || (text[i + 1] | 0x20) != 'x') return std::nullopt;
  for (i += 2; i < text.size(); ++i) {
    const int d = hex_value(static_cast<unsigned char>(text[i]));
    if (d < 0) return std::nullopt;
    // A set top nibble is about to be shifted out. Leading zeros never trigger this, while
    // 0x10000000000000000 does at its 17th digit; `magnitude` then holds just the low 64 bits and
    // must not be used.
    if (h.magnitude >> 60 != 0) h.too_large = true;
    h.magnitude = (h.magnitude << 4) | static_cast<std::uint64_t>(d);
  }
  return h;
}

std::optional<std::int64_t> integer5_value(std::string_view text) {
  if (const auto h = hex_integer(text)) {
    // Bit 63 must be clear under either sign, so the negation below cannot overflow;
    // -0x8000000000000000 gives none as well.
    if (h->too_large || h->magnitude >> 63 != 0) return std::nullopt;
    const auto v = static_cast<std::int64_t>(h->magnitude);
    return h->negative ? -v : v;
  }
  std::size_t i = 0;
  const bool negative = !text.empty() && text[0] == '-';
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) ++i;
  if (i + 1 < text.size() && text[i] == '0' && (text[i + 1] | 0x20) == 'x') return std::nullopt;
  return decimal_value(text, i, negative);
}

std::string integer5_to_json(std::string_view text) {
  // Hexadecimal digits give an unsigned value of up to 64 bits, written in
  // decimal after the sign; a larger one is written as the number that reads
  // back as infinity.
  if (const auto h = hex_integer(text)) {
    std::string out = h->negative ? "-" : "";
    if (h->too_large) return out + "9.0e999";
    return out + std::to_string(h->magnitude);
  }
  // A decimal that fits is rewritten from its value, so "+5" becomes "5"; one that does not fit
  // keeps its digits and loses the plus sign below.
  if (const auto v = integer5_value(text)) return numeric::integer_to_text(*v);
  std::size_t i = 0;
  while (i < text.size() && text[i] == '+') ++i;
  return std::string(text.substr(i));
}

// Decodes TextJ and Text5 escapes to bytes; Text and TextRaw hold none and are copied, and a node
// that is no string gives an empty result.
std::string unescape_bytes(const Node& node) {
  if (node.kind == NodeKind::Text || node.kind == NodeKind::TextRaw) return std::string(node.text());
  if (node.kind != NodeKind::TextJ && node.kind != NodeKind::Text5) return {};
  const std::string_view s = node.text();
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c != '\\') {
      out.push_back(c);
      continue;
    }
    // A final backslash has nothing to escape and is kept as a character.
    if (i + 1 >= s.size()) {
      out.push_back('\\');
      break;
    }
    const char e = s[++i];
    switch (e) {
      case '\n': break;
      case '\r':
        if (i + 1 < s.size() && s[i + 1] == '\n') ++i;
        break;
      case 'b': out.push_back('\x08'); break;
      case 'f': out.push_back('\x0c'); break;
      case 'n': out.push_back('\n'); break;
      case 'r': out.push_back('\r'); break;
      case 't': out.push_back('\t'); break;
      case 'v': out.push_back('\x0b'); break;
      case '0': out.push_back('\0'); break;
      case 'u': {
        std::size_t j = i + 1;
        std::uint32_t cp = read_hex(s, j, 4);
        if (cp >= 0xD800 && cp <= 0xDBFF && j + 1 < s.size() && s[j] == '\\' && s[j + 1] == 'u') {
          std::size_t k = j + 2;
          const std::uint32_t low = read_hex(s, k, 4);
          // Six characters must have been consumed, the backslash, the 'u' and four digits;
          // otherwise the second escape is left for the next round of the loop.
          if (k == j + 6 && low >= 0xDC00 && low <= 0xDFFF) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
            j = k;
          }
        }
        append_code_point(out, cp);
        // `j` is just past the digits, and the loop's own increment makes up for the one
        // subtracted.
        i = j - 1;
        break;
      }
      case 'x': {
        std::size_t j = i + 1;
        append_code_point(out, read_hex(s, j, 2));
        i = j - 1;
        break;
      }
      default: out.push_back(e); break;
    }
  }
  return out;
}

std::string unescape(const Node& node) {
  std::string bytes = unescape_bytes(node);
  if (utf8::is_valid(bytes)) return bytes;
  return utf8::repair(bytes);
}

}  // namespace render

Result<JsonValue> sql_of(const Node& node) {
  using render::integer5_value;
  switch (node.kind) {
    case NodeKind::Null: return JsonValue(Value::null());
    case NodeKind::True: return JsonValue(Value::integer(1));
    case NodeKind::False: return JsonValue(Value::integer(0));
    case NodeKind::Int: {
      const std::string_view t = node.text();
      const bool signed_text = !t.empty() && (t[0] == '-' || t[0] == '+');
      // Integers that fit stay exact; 9223372036854775808 does not and continues below as a REAL.
      if (const auto v = render::decimal_value(t, signed_text ? 1 : 0, !t.empty() && t[0] == '-')) {
        return JsonValue(Value::integer(*v));
      }
      const numeric::AtofResult r = numeric::atof(t);
      return JsonValue(Value::real(r.complete ? r.value : 0.0));
    }
    case NodeKind::Int5: {
      if (const auto v = integer5_value(node.text())) return JsonValue(Value::integer(*v));
      // A hexadecimal value beyond the integer range is a REAL of its sign
      // (infinity past 64 bits, as its text reads back).
      if (const auto h = render::hex_integer(node.text())) {
        const double magnitude = h->too_large ? std::numeric_limits<double>::infinity()
                                              : static_cast<double>(h->magnitude);
        return JsonValue(Value::real(h->negative ? -magnitude : magnitude));
      }
      return JsonValue(Value::real(0.0));
    }
    case NodeKind::Float: return JsonValue(Value::real(render::real_of(node.text())));
    // The text is first brought to strict form, so that forms such as ".5" reach the number reader
    // as "0.5".
    case NodeKind::Float5: return JsonValue(Value::real(render::real_of(render::float5_to_json(node.text()))));
    case NodeKind::Text:
    case NodeKind::TextRaw: return render::text_value(node.text(), false);
    case NodeKind::TextJ:
    // Uses the undecorated bytes of unescape_bytes, without the U+FFFD replacement that unescape
    // applies.
    case NodeKind::Text5: return render::text_value(render::unescape_bytes(node), false);
    case NodeKind::Array:
    case NodeKind::Object: return render::text_value(render::to_text(node), true);
  }
  return JsonValue(Value::null());
}

}  // namespace qv::json
