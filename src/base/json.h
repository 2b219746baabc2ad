#pragma once
// The body of a JSON string (no surrounding quotes): escaping text into one,
// and the escapes a reader decodes out of one. Readers keep their own
// grammar and messages; these are only the escapes' meanings.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qv::json {

// Appends `input` to `out` as a JSON string body: the short escapes for
// backspace, tab, line feed, form feed, carriage return, quotation mark and
// backslash; other control characters and DEL as \u00XX in lower-case hex;
// everything else, non-ASCII UTF-8 included, copied unchanged.
void escape_into(std::string& out, std::string_view input);

// A new text holding escape_into of `input`.
std::string escape(std::string_view input);

// The character a one-letter escape stands for, by the letter after the
// backslash (" \\ / b f n r t); none for any other letter, 'u' included.
std::optional<char> unescape_letter(char letter);

// The UTF-16 unit the four hexadecimal digits of a \u escape name (either
// case); none unless `digits` is exactly four of them.
std::optional<std::uint32_t> escape_unit(std::string_view digits);

// The code point of a surrogate pair, a high unit (D800 to DBFF) and a low one
// (DC00 to DFFF).
inline std::uint32_t surrogate_pair(std::uint32_t high, std::uint32_t low) {
  return 0x10000 + ((high - 0xD800) << 10) + (low - 0xDC00);
}

}  // namespace qv::json
