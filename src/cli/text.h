#pragma once
// UTF-8 text as the command layer measures and trims it: characters are
// Unicode scalar values, white space is the Unicode White_Space set, and an
// invalid byte counts as one replacement character.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qv::cli::text {

struct Decoded {
  std::uint32_t code_point;  // U+FFFD for an invalid sequence
  std::size_t length;        // bytes taken, at least 1
  bool valid;
};

// The character at byte `at` (< text.size()).
Decoded decode_at(std::string_view text, std::size_t at);
void append_utf8(std::string& out, std::uint32_t code_point);
bool is_white_space(std::uint32_t code_point);
// Bytes of the white-space character at `at`, or 0.
std::size_t white_space_at(std::string_view text, std::size_t at);
std::size_t char_count(std::string_view text);
// The text with every invalid sequence replaced by U+FFFD.
std::string lossy(std::string_view text);
bool is_valid(std::string_view text);
std::string_view trim_end(std::string_view text);
std::string_view trim_start(std::string_view text);
std::string_view trim(std::string_view text);
// The first `count` characters.
std::string_view first_chars(std::string_view text, std::size_t count);
// Full lower-casing, character by character.
std::string lower(std::string_view text);
// A to Z lower-cased, every other byte as it is.
std::string ascii_lower(std::string_view text);
// The text between single quotes, each single quote doubled.
std::string string_literal(std::string_view text);
// The identifier between double quotes, each double quote doubled.
std::string identifier(std::string_view text);
// Two lower-case hexadecimal digits per byte.
std::string hex_lower(std::string_view bytes);

// Digits after an optional "+"; none for anything else or past 64 bits.
std::optional<std::uint64_t> unsigned_decimal(std::string_view word);
// A decimal integer with an optional sign; none for anything else or on overflow.
std::optional<std::int64_t> decimal(std::string_view digits);

}  // namespace qv::cli::text
