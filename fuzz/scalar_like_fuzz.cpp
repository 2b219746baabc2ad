// LIKE and GLOB on arbitrary patterns, texts and escapes: the one-restart
// matcher never faults, folding only ever adds matches, and on well-formed
// UTF-8 it agrees with a plain dynamic-programming matcher over the same
// rules. (On bytes that are not UTF-8 the character steps of '%' from
// different starts need not meet, and the one-restart matcher may miss a
// match that a full search would find.)
//
// Input: byte 0 selects GLOB (bit 0), folding (bit 1) and the escape length
// (bits 2-4, at most 4); then the escape bytes; byte 1 of the rest splits it
// into the pattern and the text.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <vector>

#include "scalar/pattern.h"

namespace {

using qv::ByteSpan;

void check(bool ok) {
  if (!ok) std::abort();
}

ByteSpan cut_at_nul(ByteSpan b) {
  const void* nul = std::memchr(b.data(), 0, b.size());
  return nul ? b.first(static_cast<std::size_t>(static_cast<const std::uint8_t*>(nul) - b.data())) : b;
}

std::size_t char_length(ByteSpan t, std::size_t j) {
  const std::uint8_t b = t[j];
  const std::size_t n = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
  return n < t.size() - j ? n : t.size() - j;
}

// Every lead byte is followed by exactly the continuation bytes its length
// asks for, and no continuation byte stands alone.
bool aligned(ByteSpan s) {
  for (std::size_t i = 0; i < s.size();) {
    const std::uint8_t b = s[i];
    if ((b & 0xC0) == 0x80) return false;
    const std::size_t n = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
    if (n > s.size() - i) return false;
    for (std::size_t k = 1; k < n; ++k) {
      if ((s[i + k] & 0xC0) != 0x80) return false;
    }
    i += n;
  }
  return true;
}

bool ascii(ByteSpan s) {
  for (std::uint8_t b : s) {
    if (b >= 0x80) return false;
  }
  return true;
}

bool fold_equal(std::uint8_t a, std::uint8_t b, bool fold) {
  if (a == b) return true;
  if (!fold) return false;
  const auto lower = [](std::uint8_t c) { return (c >= 'A' && c <= 'Z') ? static_cast<std::uint8_t>(c + 32) : c; };
  return lower(a) == lower(b) && lower(a) >= 'a' && lower(a) <= 'z';
}

// A GLOB class at p (after '['): matches byte c, end set past ']'; false when unterminated.
bool glob_class(ByteSpan pat, std::size_t p, std::uint8_t c, std::size_t& end) {
  bool negated = false;
  if (p < pat.size() && pat[p] == '^') negated = true, ++p;
  bool found = false;
  for (bool first = true; p < pat.size(); first = false) {
    if (pat[p] == ']' && !first) {
      end = p + 1;
      return found != negated;
    }
    // A leading ']' is a plain member; a backwards range still holds its first byte.
    const bool may_start_range = !(first && pat[p] == ']');
    if (may_start_range && p + 2 < pat.size() && pat[p + 1] == '-' && pat[p + 2] != ']') {
      found |= c == pat[p] || (c >= pat[p] && c <= pat[p + 2]);
      p += 3;
    } else {
      found |= c == pat[p];
      ++p;
    }
  }
  return false;
}

// memo[i][j]: pattern from i matches text from j (0 unknown, 1 no, 2 yes).
struct Reference {
  ByteSpan pat, text, esc;
  bool glob, fold;
  std::vector<std::uint8_t> memo;

  bool at(std::size_t i, std::size_t j) {
    std::uint8_t& m = memo[i * (text.size() + 1) + j];
    if (m == 0) m = compute(i, j) ? 2 : 1;
    return m == 2;
  }
  bool compute(std::size_t i, std::size_t j) {
    const std::size_t pn = pat.size(), tn = text.size();
    if (i == pn) return j == tn;
    const std::uint8_t c = pat[i];
    if (c == (glob ? '*' : '%')) return at(i + 1, j) || (j < tn && at(i, j + char_length(text, j)));
    if (c == (glob ? '?' : '_')) return j < tn && at(i + 1, j + char_length(text, j));
    if (glob && c == '[') {
      std::size_t end = 0;
      return j < tn && glob_class(pat, i + 1, text[j], end) && at(end, j + 1);
    }
    if (!esc.empty() && esc.size() <= pn - i && std::memcmp(esc.data(), pat.data() + i, esc.size()) == 0) {
      if (i + esc.size() >= pn) return false;
      return j < tn && fold_equal(pat[i + esc.size()], text[j], fold) && at(i + esc.size() + 1, j + 1);
    }
    return j < tn && fold_equal(c, text[j], fold) && at(i + 1, j + 1);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const bool glob = data[0] & 1;
  const bool fold = data[0] & 2;
  std::size_t esc_len = (data[0] >> 2) & 7;
  if (esc_len > 4) esc_len = 4;
  if (glob) esc_len = 0;
  if (size < 2 + esc_len) return 0;
  const ByteSpan esc(data + 1, esc_len);
  const ByteSpan rest(data + 1 + esc_len, size - 1 - esc_len);
  const std::size_t split = rest[0] % rest.size();
  const ByteSpan pat = rest.subspan(1, split > 0 ? split - 1 : 0);
  const ByteSpan text = rest.subspan(pat.size() + 1);
  if (pat.size() > qv::pattern::kMaxPatternBytes) return 0;

  const std::optional<ByteSpan> escape = esc_len ? std::optional<ByteSpan>(esc) : std::nullopt;
  const bool got = glob ? qv::pattern::glob(pat, text) : qv::pattern::like_folding(pat, text, escape, fold);
  if (!glob && !fold && got) check(qv::pattern::like_folding(pat, text, escape, true));

  // The reference is quadratic in memory: only for small inputs. A GLOB class
  // matches single bytes, so it may stop inside a character of a non-ASCII text.
  const ByteSpan p = cut_at_nul(pat);
  const ByteSpan t = cut_at_nul(text);
  const bool comparable = aligned(p) && aligned(t) && aligned(esc) &&
                          (!glob || ascii(t) || std::memchr(p.data(), '[', p.size()) == nullptr);
  if (comparable && p.size() <= 200 && t.size() <= 200) {
    Reference ref{p, t, esc, glob, fold && !glob, std::vector<std::uint8_t>((p.size() + 1) * (t.size() + 1), 0)};
    check(ref.at(0, 0) == got);
  }
  return 0;
}
