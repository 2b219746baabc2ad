#include "cli/text.h"

#include "base/ascii.h"

#include <unicode/uchar.h>

#include "base/utf8.h"

namespace qv::cli::text {

Decoded decode_at(std::string_view text, std::size_t at) {
  // An ill-formed sequence counts one byte at a time.
  const utf8::Decoded c = utf8::decode_at(text, at);
  if (!c.valid) return {utf8::kReplacement, 1, false};
  return {c.code_point, c.length, true};
}

void append_utf8(std::string& out, std::uint32_t c) { utf8::append(out, c); }

bool is_white_space(std::uint32_t c) {
  return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f || c == 0x3000;
}

std::size_t white_space_at(std::string_view text, std::size_t at) {
  const unsigned char lead = static_cast<unsigned char>(text[at]);
  if (lead < 0x80) return (lead >= 0x09 && lead <= 0x0d) || lead == 0x20 ? 1 : 0;
  if (lead != 0xc2 && lead != 0xe1 && lead != 0xe2 && lead != 0xe3) return 0;
  const Decoded c = decode_at(text, at);
  return c.valid && is_white_space(c.code_point) ? c.length : 0;
}

std::size_t char_count(std::string_view text) {
  std::size_t count = 0;
  for (std::size_t at = 0; at < text.size(); ++count) {
    const unsigned char lead = static_cast<unsigned char>(text[at]);
    at += lead < 0x80 ? 1 : decode_at(text, at).length;
  }
  return count;
}

bool is_valid(std::string_view text) { return utf8::well_formed(text); }

std::string lossy(std::string_view text) {
  if (is_valid(text)) return std::string(text);
  std::string out;
  out.reserve(text.size());
  for (std::size_t at = 0; at < text.size();) {
    const Decoded c = decode_at(text, at);
    if (c.valid) out.append(text.substr(at, c.length));
    else append_utf8(out, 0xfffd);
    at += c.length;
  }
  return out;
}

std::string_view trim_end(std::string_view text) {
  std::size_t end = text.size();
  while (end > 0) {
    std::size_t start = end - 1;
    while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xc0) == 0x80 && end - start < 4) --start;
    const std::size_t length = white_space_at(text, start);
    if (length == 0 || start + length != end) break;
    end = start;
  }
  return text.substr(0, end);
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ascii::lower(c);
  return out;
}

std::string_view trim_start(std::string_view text) {
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t length = white_space_at(text, start);
    if (length == 0) break;
    start += length;
  }
  return text.substr(start);
}

std::string_view trim(std::string_view text) {
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t length = white_space_at(text, start);
    if (length == 0) break;
    start += length;
  }
  return trim_end(text.substr(start));
}

std::string_view first_chars(std::string_view text, std::size_t count) {
  std::size_t at = 0;
  for (std::size_t n = 0; n < count && at < text.size(); ++n) at += decode_at(text, at).length;
  return text.substr(0, at);
}

std::string lower(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t at = 0; at < text.size();) {
    const Decoded c = decode_at(text, at);
    append_utf8(out, static_cast<std::uint32_t>(u_tolower(static_cast<UChar32>(c.code_point))));
    at += c.length;
  }
  return out;
}

namespace {

std::string quoted(std::string_view text, char quote) {
  std::string out;
  out.reserve(text.size() + 2);
  out += quote;
  for (const char c : text) {
    out += c;
    if (c == quote) out += quote;
  }
  out += quote;
  return out;
}

}  // namespace

std::string string_literal(std::string_view text) { return quoted(text, '\''); }
std::string identifier(std::string_view text) { return quoted(text, '"'); }

std::string hex_lower(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const char c : bytes) {
    const auto b = static_cast<unsigned char>(c);
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

std::optional<std::uint64_t> unsigned_decimal(std::string_view word) {
  if (word.starts_with('+')) word.remove_prefix(1);
  if (word.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : word) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

std::optional<std::int64_t> decimal(std::string_view digits) {
  std::string_view body = digits;
  bool negative = false;
  if (!body.empty() && (body.front() == '+' || body.front() == '-')) {
    negative = body.front() == '-';
    body.remove_prefix(1);
  }
  if (body.empty()) return std::nullopt;
  std::uint64_t magnitude = 0;
  for (const char c : body) {
    if (c < '0' || c > '9') return std::nullopt;
    if (magnitude > (UINT64_MAX - 9) / 10) return std::nullopt;
    magnitude = magnitude * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (negative) {
    if (magnitude > 9223372036854775808ull) return std::nullopt;
    return magnitude == 9223372036854775808ull ? INT64_MIN : -static_cast<std::int64_t>(magnitude);
  }
  if (magnitude > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
  return static_cast<std::int64_t>(magnitude);
}

}  // namespace qv::cli::text
