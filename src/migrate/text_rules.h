#pragma once
// The two text rules the SQLite-file migration reads declarations and names
// with: Unicode white space in UTF-8, and ASCII lower case.

#include <cstddef>
#include <string>
#include <string_view>

namespace qv::migrate {

// The byte length of the Unicode white-space character the text begins
// with (as UTF-8), or 0.
std::size_t unicode_space_at(std::string_view text);
// The same of the character the text ends with.
std::size_t unicode_space_before_end(std::string_view text);
// The text without Unicode white space at either end.
std::string_view trim_unicode_space(std::string_view text);

std::string lower_ascii(std::string_view text);

}  // namespace qv::migrate
