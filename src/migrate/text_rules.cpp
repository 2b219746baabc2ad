#include "migrate/text_rules.h"

#include "base/ascii.h"

namespace qv::migrate {

std::size_t unicode_space_at(std::string_view s) {
  if (s.empty()) return 0;
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char c = byte(0);
  if (c == ' ' || (c >= 0x09 && c <= 0x0d)) return 1;
  if (c == 0xc2 && s.size() >= 2 && (byte(1) == 0x85 || byte(1) == 0xa0)) return 2;  // U+0085, U+00A0
  if (s.size() < 3) return 0;
  const unsigned b1 = byte(1), b2 = byte(2);
  if (c == 0xe1 && b1 == 0x9a && b2 == 0x80) return 3;  // U+1680
  if (c == 0xe2 && b1 == 0x80 && ((b2 >= 0x80 && b2 <= 0x8a) || b2 == 0xa8 || b2 == 0xa9 || b2 == 0xaf))
    return 3;                                            // U+2000–200A, 2028, 2029, 202F
  if (c == 0xe2 && b1 == 0x81 && b2 == 0x9f) return 3;  // U+205F
  if (c == 0xe3 && b1 == 0x80 && b2 == 0x80) return 3;  // U+3000
  return 0;
}

std::size_t unicode_space_before_end(std::string_view text) {
  for (std::size_t width = 1; width <= 3 && width <= text.size(); ++width) {
    if (unicode_space_at(text.substr(text.size() - width)) == width) return width;
  }
  return 0;
}

std::string_view trim_unicode_space(std::string_view text) {
  while (std::size_t n = unicode_space_at(text)) text.remove_prefix(n);
  while (std::size_t n = unicode_space_before_end(text)) text.remove_suffix(n);
  return text;
}

std::string lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ascii::lower(c);
  return out;
}

}  // namespace qv::migrate
