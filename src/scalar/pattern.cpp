#include "scalar/pattern.h"

#include <algorithm>
#include <cstring>

namespace qv::pattern {
namespace {

ByteSpan cut_at_nul(ByteSpan bytes) {
  if (bytes.empty()) return bytes;  // an empty span may carry no pointer at all
  const auto* nul = static_cast<const std::uint8_t*>(std::memchr(bytes.data(), 0, bytes.size()));
  return nul == nullptr ? bytes : bytes.first(static_cast<std::size_t>(nul - bytes.data()));
}

// The text ends at its last byte or at a NUL byte.
inline bool ended(ByteSpan text, std::size_t at) { return at >= text.size() || text[at] == 0; }

// The position after the UTF-8 character at t (its length from the lead
// byte), never past the end or a NUL byte.
std::size_t next_character(ByteSpan text, std::size_t t) {
  const std::uint8_t lead = text[t];
  std::size_t n = 1;
  if (lead >= 0xF0) {
    n = 4;
  } else if (lead >= 0xE0) {
    n = 3;
  } else if (lead >= 0xC0) {
    n = 2;
  }
  std::size_t k = 1;
  while (k < n && t + k < text.size() && text[t + k] != 0) ++k;
  return t + k;
}

std::uint8_t ascii_lower(std::uint8_t c) { return (c >= 'A' && c <= 'Z') ? static_cast<std::uint8_t>(c + 32) : c; }

struct Mode {
  bool glob = false;
  bool fold = false;
  std::uint8_t many = '%';
  std::uint8_t one = '_';
  ByteSpan escape;  // empty: none
};

// The code point of the UTF-8 character in bytes [from, to): the lead byte's
// payload bits, then six bits of every byte after it. A single byte (ASCII,
// or a byte that cannot lead) stands for itself.
std::uint32_t code_point(ByteSpan bytes, std::size_t from, std::size_t to) {
  std::uint32_t value = bytes[from];
  if (to - from == 1) return value;
  value &= to - from == 2 ? 0x1F : to - from == 3 ? 0x0F : 0x07;
  for (std::size_t i = from + 1; i < to; ++i) value = value << 6 | (bytes[i] & 0x3F);
  return value;
}

// The end of the pattern character at p: its lead byte and the continuation
// bytes that follow it, as many as the lead byte announces.
std::size_t pattern_character_end(ByteSpan pat, std::size_t p) {
  const std::size_t full = next_character(pat, p);
  std::size_t end = p + 1;
  while (end < full && (pat[end] & 0xC0) == 0x80) ++end;
  return end;
}

// A GLOB class at pattern[p] (just after '['). Returns whether it matches the
// character `c` (a code point), and sets `end` to the position after its ']';
// an unterminated or bare-negation class reports false with end = 0. Members
// and the ends of ranges are whole UTF-8 characters, ranges by code point.
bool class_matches(ByteSpan pat, std::size_t p, std::uint32_t c, std::size_t& end) {
  end = 0;
  const std::size_t n = pat.size();
  bool negated = false;
  if (p < n && pat[p] == '^') {
    negated = true;
    ++p;
  }
  if (p >= n) return false;
  bool found = false;
  bool first = true;
  while (p < n) {
    if (pat[p] == ']' && !first) {
      end = p + 1;
      return found != negated;
    }
    // A leading ']' is a member of its own, never the start of a range.
    const bool may_start_range = !(first && pat[p] == ']');
    first = false;
    const std::size_t member_end = pattern_character_end(pat, p);
    const std::uint32_t member = code_point(pat, p, member_end);
    if (may_start_range && member_end + 1 < n && pat[member_end] == '-' && pat[member_end + 1] != ']') {
      // The range's first character is a member even when the range runs
      // backwards ('[z-a]' holds 'z').
      const std::size_t last_end = pattern_character_end(pat, member_end + 1);
      if (c == member || (c >= member && c <= code_point(pat, member_end + 1, last_end))) found = true;
      p = last_end;
    } else {
      if (c == member) found = true;
      p = member_end;
    }
  }
  return false;
}

bool match(ByteSpan pat, ByteSpan text, const Mode& mode) {
  // The pattern is cut at its NUL here; the text ends at a NUL byte wherever
  // one is met, so a long text is not scanned ahead of the match.
  pat = cut_at_nul(pat);
  const std::size_t pn = pat.size();
  const std::size_t tn = text.size();
  std::size_t p = 0;
  std::size_t t = 0;
  bool has_point = false;
  std::size_t point_p = 0;
  std::size_t point_t = 0;

  for (;;) {
    bool ok = false;
    if (p == pn) {
      if (ended(text, t)) return true;
    } else {
      const std::uint8_t c = pat[p];
      if (c == mode.many) {
        has_point = true;
        point_p = p + 1;
        point_t = t;
        ++p;
        continue;
      }
      if (c == mode.one) {
        if (!ended(text, t)) {
          t = next_character(text, t);
          ++p;
          ok = true;
        }
      } else if (mode.glob && c == '[') {
        if (!ended(text, t)) {
          std::size_t end = 0;
          const std::size_t after = next_character(text, t);
          if (class_matches(pat, p + 1, code_point(text, t, after), end)) {
            p = end;
            t = after;
            ok = true;
          }
        }
      } else {
        std::size_t advance = 1;
        std::uint8_t literal = c;
        bool usable = true;
        const ByteSpan esc = mode.escape;
        if (!esc.empty() && esc.size() <= pn - p && std::equal(esc.begin(), esc.end(), pat.begin() + p)) {
          if (p + esc.size() >= pn) {
            usable = false;
          } else {
            literal = pat[p + esc.size()];
            advance = esc.size() + 1;
          }
        }
        if (usable && !ended(text, t)) {
          const std::uint8_t d = text[t];
          bool same = literal == d;
          if (!same && mode.fold) {
            const std::uint8_t a = ascii_lower(literal);
            same = a == ascii_lower(d) && a >= 'a' && a <= 'z';
          }
          if (same) {
            p += advance;
            ++t;
            ok = true;
          }
        }
      }
      if (ok) continue;
    }
    // Backtrack: the run after the last multi-wildcard starts one character later.
    if (!has_point || ended(text, point_t)) return false;
    point_t = next_character(text, point_t);
    // When the run begins with a plain literal byte, step on to the next
    // character that starts with it (in either case when folding) without
    // trying the positions in between, where it cannot match.
    if (point_p < pn) {
      const std::uint8_t first = pat[point_p];
      if (first != mode.many && first != mode.one && !(mode.glob && first == '[') &&
          (mode.escape.empty() || first != mode.escape[0])) {
        std::uint8_t other = first;
        if (mode.fold && ascii_lower(first) >= 'a' && ascii_lower(first) <= 'z') other = first ^ 0x20;
        while (point_t < tn) {
          const std::uint8_t d = text[point_t];
          if (d == first || d == other || d == 0) break;
          point_t = d < 0x80 ? point_t + 1 : next_character(text, point_t);
        }
        if (ended(text, point_t)) return false;
      }
    }
    p = point_p;
    t = point_t;
  }
}

}  // namespace

bool like_folding(ByteSpan pattern, ByteSpan text, std::optional<ByteSpan> escape, bool fold) {
  Mode mode;
  mode.fold = fold;
  if (escape) mode.escape = *escape;
  return match(pattern, text, mode);
}

bool like(ByteSpan pattern, ByteSpan text, std::optional<ByteSpan> escape) {
  return like_folding(pattern, text, escape, true);
}

bool glob(ByteSpan pattern, ByteSpan text) {
  Mode mode;
  mode.glob = true;
  mode.many = '*';
  mode.one = '?';
  return match(pattern, text, mode);
}

}  // namespace qv::pattern
