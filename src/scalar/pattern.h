#pragma once
// The wildcard matcher behind LIKE and GLOB. Byte-oriented over UTF-8, with
// one backtracking point: its work is bounded by pattern bytes times text
// bytes, it never allocates and it never fails. Both operands end at their
// first NUL byte. Callers refuse patterns longer than kMaxPatternBytes.

#include <cstddef>
#include <optional>

#include "base/bytes.h"

namespace qv::pattern {

// The longest pattern the callers let through ("LIKE or GLOB pattern too complex" beyond).
inline constexpr std::size_t kMaxPatternBytes = 50000;

// LIKE: '%' any run, '_' one character, an optional escape (the bytes of one
// character); ASCII letters match in either case when `fold` is set.
bool like_folding(ByteSpan pattern, ByteSpan text, std::optional<ByteSpan> escape, bool fold);
// LIKE with folding on.
bool like(ByteSpan pattern, ByteSpan text, std::optional<ByteSpan> escape);
// GLOB: '*' any run, '?' one character, '[...]' a class of one character (its
// members and the ends of its ranges are whole UTF-8 characters, ranges compare
// code points); case-sensitive.
bool glob(ByteSpan pattern, ByteSpan text);

}  // namespace qv::pattern
