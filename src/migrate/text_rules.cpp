/*
 * Strips white space by measuring one character at a time at either end until neither end matches,
 * and lowers ASCII byte by byte.
 */
#include "migrate/text_rules.h"

#include "base/ascii.h"
#include "base/utf8.h"

namespace qv::migrate {

std::size_t unicode_space_at(std::string_view text) { return utf8::white_space_at(text); }

std::size_t unicode_space_before_end(std::string_view text) {
  // White-space characters take at most 3 bytes in UTF-8; one must fill the suffix exactly.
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
