#include "scalar/pattern.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace qv::pattern {
namespace {

// The text ends at its last byte or at a NUL byte.
inline bool ended(ByteSpan text, std::size_t at) { return at >= text.size() || text[at] == 0; }

// The position after the UTF-8 character at t (its length from the lead
// byte), never past the end or a NUL byte.
[[gnu::noinline]] std::size_t next_wide_character(ByteSpan text, std::size_t t) {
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

inline std::size_t next_character(ByteSpan text, std::size_t t) {
  return text[t] < 0xC0 ? t + 1 : next_wide_character(text, t);
}

std::uint8_t ascii_lower(std::uint8_t c) { return (c >= 'A' && c <= 'Z') ? static_cast<std::uint8_t>(c + 32) : c; }

struct Mode {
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

// Whether pattern byte `literal` matches text byte `d`.
template <bool kFold>
bool same_byte(std::uint8_t literal, std::uint8_t d) {
  if (literal == d) return true;
  if constexpr (!kFold) {
    return false;
  } else {
    const std::uint8_t a = ascii_lower(literal);
    return a == ascii_lower(d) && a >= 'a' && a <= 'z';
  }
}

// The first position from `at` on, stepping as the restart does (a byte at a
// time over ASCII, a whole character otherwise), that holds `first`, `other`
// or a NUL byte; the end of the text when there is none.
std::size_t next_start(ByteSpan text, std::size_t at, std::uint8_t first, std::uint8_t other) {
  const std::size_t tn = text.size();
  while (at < tn) {
#if defined(__SSE2__)
    // Sixteen bytes at a time: stop at a candidate, a NUL or a byte that
    // leads or continues a character. Near the end the last sixteen bytes
    // are read, the ones before `at` ignored.
    if (tn >= 16) {
      const std::size_t from = tn - at >= 16 ? at : tn - 16;
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text.data() + from));
      const unsigned hits = static_cast<unsigned>(
                                _mm_movemask_epi8(_mm_cmpeq_epi8(v, _mm_set1_epi8(static_cast<char>(first)))) |
                                _mm_movemask_epi8(_mm_cmpeq_epi8(v, _mm_set1_epi8(static_cast<char>(other)))) |
                                _mm_movemask_epi8(_mm_cmpeq_epi8(v, _mm_setzero_si128())) | _mm_movemask_epi8(v)) >>
                            (at - from);
      if (hits == 0) {
        at = from + 16;
        continue;
      }
      at += static_cast<std::size_t>(std::countr_zero(hits));
    }
#endif
    const std::uint8_t d = text[at];
    if (d == first || d == other || d == 0) return at;
    at = d < 0x80 ? at + 1 : next_character(text, at);
  }
  return at;
}

// The bytes before the first NUL.
ByteSpan cut_at_nul(ByteSpan bytes) {
  if (bytes.empty()) return bytes;  // an empty span may carry no pointer at all
  const auto* nul = static_cast<const std::uint8_t*>(std::memchr(bytes.data(), 0, bytes.size()));
  return nul == nullptr ? bytes : bytes.first(static_cast<std::size_t>(nul - bytes.data()));
}

// Where the literal bytes after the pattern's last multi-wildcard begin when
// nothing else special follows it; npos otherwise.
template <bool kGlob>
std::size_t literal_tail(ByteSpan pat, const Mode& mode) {
  for (std::size_t i = pat.size(); i-- > 0;) {
    const std::uint8_t c = pat[i];
    if (c == mode.many) return i + 1;
    if (c == mode.one || (kGlob && c == '[') || (!mode.escape.empty() && c == mode.escape[0])) break;
  }
  return std::string_view::npos;
}

// The last multi-wildcard met at text position t with only the literal bytes
// pat[from, end) after it: the restart would try each character start from t
// on, and only the one that ends the literal at the end of the text (its NUL
// or its last byte) can match.
template <bool kFold>
bool tail_matches(ByteSpan pat, std::size_t from, ByteSpan text, std::size_t t) {
  const std::size_t m = pat.size() - from;
  if (m == 0) return true;
  const std::size_t tn = text.size();
  if (tn - t < m) return false;
  const auto* nul = static_cast<const std::uint8_t*>(std::memchr(text.data() + t, 0, tn - t));
  const std::size_t end = nul == nullptr ? tn : static_cast<std::size_t>(nul - text.data());
  if (end - t < m) return false;
  const std::size_t s = end - m;
  // s must be a character start the restart reaches from t.
  std::size_t at = t;
  while (at < s) at = text[at] < 0x80 ? at + 1 : next_character(text, at);
  if (at != s) return false;
  for (std::size_t k = 0; k < m; ++k) {
    if (!same_byte<kFold>(pat[from + k], text[s + k])) return false;
  }
  return true;
}

// Whether pat[p] exists and stands for itself (no wildcard, class or escape).
bool plain_literal(ByteSpan pat, std::size_t p, const Mode& mode, bool glob) {
  if (p >= pat.size()) return false;
  const std::uint8_t c = pat[p];
  return c != mode.many && c != mode.one && !(glob && c == '[') && (mode.escape.empty() || c != mode.escape[0]);
}

// The byte in the other case for an ASCII letter when folding, else the byte.
template <bool kFold>
std::uint8_t other_case(std::uint8_t c) {
  if (kFold && ascii_lower(c) >= 'a' && ascii_lower(c) <= 'z') return c ^ 0x20;
  return c;
}

template <bool kGlob, bool kFold>
bool match(ByteSpan pat, ByteSpan text, const Mode& mode) {
  // The pattern is cut at its NUL here; the text ends at a NUL byte wherever
  // one is met, so a long text is not scanned ahead of the match.
  pat = cut_at_nul(pat);
  const std::size_t pn = pat.size();
  const std::size_t tail = literal_tail<kGlob>(pat, mode);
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
        // From the last one on, only literal bytes are left: decided here.
        if (p + 1 == tail) return tail_matches<kFold>(pat, tail, text, t);
        has_point = true;
        point_p = p + 1;
        point_t = t;
        ++p;
        // A plain literal next: the run can start only where the text holds it.
        if (plain_literal(pat, p, mode, kGlob)) {
          point_t = t = next_start(text, t, pat[p], other_case<kFold>(pat[p]));
          if (ended(text, t)) return false;
        }
        continue;
      }
      if (c == mode.one) {
        if (!ended(text, t)) {
          t = next_character(text, t);
          ++p;
          ok = true;
        }
      } else if (kGlob && c == '[') {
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
        if (usable && !ended(text, t) && same_byte<kFold>(literal, text[t])) {
          p += advance;
          ++t;
          ok = true;
          // The plain bytes after it in one run (an escape ends the run).
          if (esc.empty()) {
            for (; p < pn; ++p, ++t) {
              const std::uint8_t next = pat[p];
              if (next == mode.many || next == mode.one || (kGlob && next == '[')) break;
              if (ended(text, t) || !same_byte<kFold>(next, text[t])) {
                ok = false;
                break;
              }
            }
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
    if (plain_literal(pat, point_p, mode, kGlob)) {
      point_t = next_start(text, point_t, pat[point_p], other_case<kFold>(pat[point_p]));
      if (ended(text, point_t)) return false;
    }
    p = point_p;
    t = point_t;
  }
}

}  // namespace

bool like_folding(ByteSpan pattern, ByteSpan text, std::optional<ByteSpan> escape, bool fold) {
  Mode mode;
  if (escape) mode.escape = *escape;
  return fold ? match<false, true>(pattern, text, mode) : match<false, false>(pattern, text, mode);
}

bool like(ByteSpan pattern, ByteSpan text, std::optional<ByteSpan> escape) {
  return like_folding(pattern, text, escape, true);
}

bool glob(ByteSpan pattern, ByteSpan text) {
  Mode mode;
  mode.many = '*';
  mode.one = '?';
  return match<true, false>(pattern, text, mode);
}

}  // namespace qv::pattern
