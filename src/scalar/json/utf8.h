#pragma once
// Strict UTF-8 checks for the JSON functions: texts, labels and paths must be
// well formed, and some results replace ill-formed bytes by U+FFFD. The rules
// are base/utf8.h's.

#include <string>
#include <string_view>

#include "base/utf8.h"

namespace qv::json::utf8 {

// True when the bytes are well-formed UTF-8 (no overlong forms, no
// surrogates, nothing above U+10FFFF).
inline bool is_valid(std::string_view bytes) { return qv::utf8::well_formed(bytes); }
// The length of the longest well-formed prefix.
inline std::size_t valid_prefix(std::string_view bytes) { return qv::utf8::valid_prefix(bytes); }
// The bytes with every ill-formed subsequence replaced by one U+FFFD.
inline std::string repair(std::string_view bytes) { return qv::utf8::repair(bytes); }

}  // namespace qv::json::utf8
