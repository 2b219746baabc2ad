#pragma once
// The Unicode character classes and the lower-casing the retrieval index
// uses (from ICU's tables), over UTF-8 text.

#include <cstddef>
#include <string>
#include <string_view>

namespace qv::retrieval::unicode {

// The code point at byte i of valid UTF-8 text; i moves past it.
char32_t next(std::string_view text, std::size_t& i);

bool is_white_space(char32_t c);
// Alphabetic, or of general category Nd, Nl or No.
bool is_alphanumeric(char32_t c);
bool is_alphabetic(char32_t c);
bool is_ascii(std::string_view text);

// The full lower-case mapping of the whole text, a capital sigma at the end
// of a word becoming final sigma.
std::string to_lower(std::string_view text);

}  // namespace qv::retrieval::unicode
