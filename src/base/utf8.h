#pragma once
// Well-formed UTF-8 by the Unicode rules: no overlong forms, no surrogates,
// nothing above U+10FFFF. The checks every layer makes of text, the decoding
// of one character and the replacement of ill-formed bytes by U+FFFD, one
// U+FFFD for each maximal ill-formed subsequence (the bytes that begin a
// sequence and could still have continued it).

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace qv::utf8 {

inline constexpr std::uint32_t kReplacement = 0xFFFD;

// The bytes the sequence at `at` (< bytes.size()) spans: a well-formed
// sequence whole, with `valid` set, else its maximal ill-formed subsequence
// (at least one byte), with `valid` cleared.
std::size_t sequence_at(std::string_view bytes, std::size_t at, bool& valid);

struct Decoded {
  std::uint32_t code_point;  // kReplacement for an ill-formed sequence
  std::size_t length;        // as sequence_at gives it, at least 1
  bool valid;
};

// The character at `at` (< bytes.size()).
Decoded decode_at(std::string_view bytes, std::size_t at);

// The length of the longest well-formed prefix.
std::size_t valid_prefix(std::string_view bytes);
// Whether all of the bytes are well formed.
bool well_formed(std::string_view bytes);

// The bytes with every maximal ill-formed subsequence replaced by one U+FFFD.
std::string repair(std::string_view bytes);

// The byte length of the Unicode white-space character the bytes begin
// with, or 0.
std::size_t white_space_at(std::string_view bytes);

// Appends the code point's UTF-8 form (a surrogate as its three bytes).
void append(std::string& out, std::uint32_t code_point);

}  // namespace qv::utf8
