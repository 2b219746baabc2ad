#pragma once
// ASCII case folding: A to Z become a to z, no other byte changes.

#include <cstddef>
#include <string_view>

namespace qv::ascii {

constexpr char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Whether text, folded, equals lower (which the caller writes in lower case).
constexpr bool equals_folded(std::string_view text, std::string_view lower_text) {
  if (text.size() != lower_text.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (lower(text[i]) != lower_text[i]) return false;
  }
  return true;
}

}  // namespace qv::ascii
