/*
 * Decides simple LIKE patterns by comparing bytes. like_match strips one leading and one trailing
 * percent sign, then hands the middle to find_text or same_bytes according to which signs were
 * there. The shapes share one folding rule, and a pattern that needs real wildcard matching comes
 * back as Undecided.
 */
#include "exec/expr/like_match.h"

#include <algorithm>
#include <cstring>

namespace qv::exec::expr::nodes {
namespace {

std::uint8_t lower_ascii(std::uint8_t b) { return b >= 'A' && b <= 'Z' ? static_cast<std::uint8_t>(b + 32) : b; }

bool is_letter(std::uint8_t b) { return lower_ascii(b) >= 'a' && lower_ascii(b) <= 'z'; }

bool same_byte(std::uint8_t a, std::uint8_t b, bool fold) {
  return a == b || (fold && is_letter(a) && lower_ascii(a) == lower_ascii(b));
}

bool same_bytes(ByteSpan a, ByteSpan b, bool fold) {
  if (a.size() != b.size()) return false;
  // The empty test keeps a null data pointer away from memcmp.
  if (!fold) return a.empty() || std::memcmp(a.data(), b.data(), a.size()) == 0;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (!same_byte(a[i], b[i], true)) return false;
  return true;
}

bool has_nul(ByteSpan bytes) { return !bytes.empty() && std::memchr(bytes.data(), 0, bytes.size()) != nullptr; }

}  // namespace

bool find_text(ByteSpan text, ByteSpan needle, bool fold) {
  if (needle.empty()) return true;
  if (needle.size() > text.size()) return false;
  const std::uint8_t first = needle[0];
  // Flipping bit 0x20 gives a letter's other case, 'a' (0x61) and 'A' (0x41). A non-letter must
  // keep its one form, or '@' would also match '`'.
  const std::uint8_t other = fold && is_letter(first) ? static_cast<std::uint8_t>(first ^ 0x20) : first;
  const ByteSpan rest = needle.subspan(1);
  for (std::size_t at = 0; at + needle.size() <= text.size(); ++at) {
    if (text[at] != first && text[at] != other) continue;
    if (same_bytes(text.subspan(at + 1, rest.size()), rest, fold)) return true;
  }
  return false;
}

LikeAnswer like_match(ByteSpan pattern, ByteSpan text, bool fold) {
  auto answer = [](bool matched) { return matched ? LikeAnswer::Match : LikeAnswer::NoMatch; };
  if (has_nul(pattern) || has_nul(text)) return LikeAnswer::Undecided;
  if (pattern.empty()) return answer(text.empty());
  // Taking '%' and '%%' here means the middle below holds at least one byte.
  if (std::all_of(pattern.begin(), pattern.end(), [](std::uint8_t b) { return b == '%'; }))
    return LikeAnswer::Match;
  const bool lead = pattern.front() == '%';
  const bool trail = pattern.size() > 1 && pattern.back() == '%';
  const ByteSpan middle = pattern.subspan(lead ? 1 : 0, pattern.size() - (lead ? 1 : 0) - (trail ? 1 : 0));
  if (std::any_of(middle.begin(), middle.end(), [](std::uint8_t b) { return b == '%' || b == '_'; }))
    return LikeAnswer::Undecided;
  if (lead && trail) return answer(find_text(text, middle, fold));
  // This must come before last and first, which need that many bytes: for '%abc' against 'bc' the
  // middle has 3 bytes and the text 2, so nothing can match.
  if (text.size() < middle.size()) return LikeAnswer::NoMatch;
  if (lead) return answer(same_bytes(text.last(middle.size()), middle, fold));
  if (trail) return answer(same_bytes(text.first(middle.size()), middle, fold));
  return answer(same_bytes(text, middle, fold));
}

}  // namespace qv::exec::expr::nodes
