/*
 * Turns text into the body of a JSON string, and decodes single escapes for a reader that has
 * already found the backslash. escape_into looks up each byte with escape_of and copies the
 * stretches between escapes in one append. The decoding functions keep no state and signal a bad
 * letter or digit with an empty optional.
 */
#include "base/json.h"

namespace qv::json {
namespace {

// The escape for one byte, or empty when it is copied as it is.
std::string_view escape_of(unsigned char c, char (&buf)[6]) {
  switch (c) {
    case '\b': return "\\b";
    case '\t': return "\\t";
    case '\n': return "\\n";
    case '\f': return "\\f";
    case '\r': return "\\r";
    case '"': return "\\\"";
    case '\\': return "\\\\";
    default: break;
  }
  // Bytes from 0x80 up pass through here, so the bytes of a multi-byte UTF-8 character are never
  // split or escaped.
  if (c >= 0x20 && c != 0x7f) return {};
  static constexpr char kHex[] = "0123456789abcdef";
  buf[0] = '\\';
  buf[1] = 'u';
  buf[2] = '0';
  buf[3] = '0';
  buf[4] = kHex[c >> 4];
  buf[5] = kHex[c & 0xf];
  return {buf, 6};
}

}  // namespace

void escape_into(std::string& out, std::string_view input) {
  out.reserve(out.size() + input.size());
  std::size_t run = 0;  // start of the pending run of unescaped bytes
  char buf[6];
  for (std::size_t i = 0; i < input.size(); ++i) {
    const std::string_view esc = escape_of(static_cast<unsigned char>(input[i]), buf);
    if (esc.empty()) continue;
    // For a"b the quote at index 1 appends a, then the escape, and the next run starts at 2.
    out.append(input.substr(run, i - run));
    out.append(esc);
    run = i + 1;
  }
  out.append(input.substr(run));
}

std::string escape(std::string_view input) {
  std::string out;
  escape_into(out, input);
  return out;
}

std::optional<char> unescape_letter(char letter) {
  switch (letter) {
    case '"': return '"';
    case '\\': return '\\';
    case '/': return '/';
    case 'b': return '\b';
    case 'f': return '\f';
    case 'n': return '\n';
    case 'r': return '\r';
    case 't': return '\t';
    default: return std::nullopt;
  }
}

std::optional<std::uint32_t> escape_unit(std::string_view digits) {
  if (digits.size() != 4) return std::nullopt;
  std::uint32_t unit = 0;
  for (const char c : digits) {
    std::uint32_t digit = 0;
    if (c >= '0' && c <= '9') digit = c - '0';
    else if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') digit = c - 'A' + 10;
    else return std::nullopt;
    // The digits 00e9 take unit through 0, 0, 14 and 233.
    unit = unit * 16 + digit;
  }
  return unit;
}

}  // namespace qv::json
