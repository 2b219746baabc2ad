/*
 * Renders text as a double-quoted, escaped string, decoding one UTF-8 character at a time.
 * quoted_text repairs the text first, while append_quoted takes it as it comes.
 */
#include "base/quoted_text.h"

#include <charconv>

#include "base/utf8.h"

namespace qv {

void append_quoted(std::string& out, std::string_view text) {
  out += '"';
  std::size_t at = 0;
  while (at < text.size()) {
    const utf8::Decoded c = utf8::decode_at(text, at);
    // An ill-formed sequence advances by a single byte, so the loop makes progress and decoding
    // resumes at the very next byte.
    const std::size_t length = c.valid ? c.length : 1;
    switch (c.code_point) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      case 0: out += "\\0"; break;
      default:
        if (c.code_point < 0x20 || (c.code_point >= 0x7f && c.code_point < 0xa0)) {
          char buffer[16];
          const auto written = std::to_chars(buffer, buffer + sizeof buffer, c.code_point, 16);
          out += "\\u{";
          out.append(buffer, static_cast<std::size_t>(written.ptr - buffer));
          out += '}';
        } else {
          out.append(text, at, length);
        }
    }
    at += length;
  }
  out += '"';
}

std::string quoted_text(std::string_view text) {
  std::string out;
  append_quoted(out, utf8::repair(text));
  return out;
}

}  // namespace qv
