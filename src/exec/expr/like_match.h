#pragma once
// The byte-level answer to the common LIKE shapes without an escape: exact,
// prefix ('ab%'), suffix ('%ab') and contains ('%ab%'). Anything else (a '_'
// or an inner '%', a NUL byte) is left to the general matcher.

#include <cstdint>

#include "base/bytes.h"

namespace qv::exec::expr::nodes {

enum class LikeAnswer : std::uint8_t { Match, NoMatch, Undecided };

// Folding, when on, makes ASCII letters equal to their other case; nothing else folds.
LikeAnswer like_match(ByteSpan pattern, ByteSpan text, bool fold);

// Whether the needle occurs in the text, under the same byte equality.
bool find_text(ByteSpan text, ByteSpan needle, bool fold);

}  // namespace qv::exec::expr::nodes
