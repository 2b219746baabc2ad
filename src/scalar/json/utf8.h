#pragma once
// Strict UTF-8 checks for the JSON functions: texts, labels and paths must be
// well formed, and some results replace ill-formed bytes by U+FFFD.

#include <string>
#include <string_view>

namespace qv::json::utf8 {

// True when the bytes are well-formed UTF-8 (no overlong forms, no
// surrogates, nothing above U+10FFFF).
bool is_valid(std::string_view bytes);
// The length of the longest well-formed prefix.
std::size_t valid_prefix(std::string_view bytes);
// The bytes with every ill-formed subsequence replaced by one U+FFFD.
std::string repair(std::string_view bytes);

}  // namespace qv::json::utf8
