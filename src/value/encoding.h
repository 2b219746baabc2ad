#pragma once
// Text encodings: conversion between UTF-8 and UTF-16 and lenient UTF-8 reading.
// Every conversion is total: ill-formed input is carried through or replaced
// by U+FFFD by fixed rules, never refused.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "base/bytes.h"

namespace qv {

// The one-byte text encoding code; the numbers are passed between layers.
enum class TextEncoding : std::uint8_t { Utf8 = 0, Utf16Le = 1, Utf16Be = 2 };

namespace encoding {

inline constexpr std::uint32_t kReplacement = 0xFFFD;

// Bytes that are either borrowed from the input or a new owned buffer.
class CowBytes {
 public:
  static CowBytes borrowed(ByteSpan bytes) { return CowBytes(bytes); }
  static CowBytes owned(ByteVec bytes) { return CowBytes(std::move(bytes)); }

  bool is_borrowed() const { return !owned_.has_value(); }
  ByteSpan span() const { return owned_ ? ByteSpan(*owned_) : borrowed_; }
  std::size_t size() const { return span().size(); }
  // The bytes as an owned vector (a copy when they are borrowed).
  ByteVec into_vec() && { return owned_ ? std::move(*owned_) : ByteVec(borrowed_.begin(), borrowed_.end()); }

 private:
  explicit CowBytes(ByteSpan bytes) : borrowed_(bytes) {}
  explicit CowBytes(ByteVec bytes) : owned_(std::move(bytes)) {}

  ByteSpan borrowed_;
  std::optional<ByteVec> owned_;
};

// A decoded code point and the number of bytes it took.
struct CodePoint {
  std::uint32_t value;
  std::size_t length;
  friend bool operator==(const CodePoint&, const CodePoint&) = default;
};

// The bytes unchanged (borrowed) for equal encodings, else through UTF-8.
CowBytes convert(ByteSpan bytes, TextEncoding from, TextEncoding to);
// UTF-16 read as units; a valid surrogate pair is one code point, every other
// unit (unpaired surrogates too) its own. UTF-8 input is borrowed.
CowBytes to_utf8(ByteSpan bytes, TextEncoding from);
// UTF-8 decoded leniently and written as UTF-16 in the requested byte order.
CowBytes from_utf8(ByteSpan bytes, TextEncoding to);
// Appends the code point's UTF-8 form; surrogates become 3-byte sequences.
void push_utf8(ByteVec& out, std::uint32_t code_point);
// The code point at a position by the lenient rules of from_utf8, none at the end.
std::optional<CodePoint> next_utf8(ByteSpan bytes, std::size_t position);
// The first code point by SQLite's lenient rule (a lead byte takes every
// continuation byte that follows it), none for empty input.
std::optional<CodePoint> read_utf8_sqlite(ByteSpan bytes);
// Characters: each byte from 0xC0 takes all directly following continuation bytes.
std::size_t utf8_character_count(ByteSpan bytes);
std::size_t utf8_character_count_to_nul(ByteSpan bytes);

}  // namespace encoding
}  // namespace qv
