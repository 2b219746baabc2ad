/*
 * Decides whether an environment variable holds a usable setting and turns plain decimal text into
 * numbers. env_setting rests on is_blank, which rests on trim, so the three share the Unicode
 * notion of white space. unsigned_refusal repeats the scan of parse_unsigned to word the reason,
 * so its answer has meaning only for text that parse_unsigned refused.
 */
#include "models/model/environment.h"

#include <cstdlib>
#include <limits>

#include "retrieval/unicode.h"
#include "vfs/path.h"

namespace qv::models::model {

namespace {

// Byte offsets of the first and past the last non-space code point.
std::pair<std::size_t, std::size_t> trimmed_bounds(std::string_view text) {
  // begin == text.size() marks that no non-space has been seen yet. For " a b " the result is {1,
  // 4}: the inner space moves neither bound.
  std::size_t begin = text.size(), end = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t at = i;
    char32_t c = retrieval::unicode::next(text, i);
    if (!retrieval::unicode::is_white_space(c)) {
      if (begin == text.size()) begin = at;
      end = i;
    }
  }
  if (begin == text.size()) return {0, 0};
  return {begin, end};
}

}  // namespace

std::string_view trim(std::string_view text) {
  // Text that is not valid UTF-8 comes back untrimmed, because the scan below decodes code points.
  if (!utf8::is_valid(text)) return text;
  auto [b, e] = trimmed_bounds(text);
  return text.substr(b, e - b);
}

bool is_blank(std::string_view text) { return trim(text).empty(); }

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::optional<std::string> env_setting(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  std::string_view text(v);
  // trim serves only the blank test; the value returned keeps its surrounding spaces.
  if (!utf8::is_valid(text) || is_blank(text)) return std::nullopt;
  return std::string(text);
}

std::optional<std::uint64_t> parse_unsigned(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    // Tested before the multiplication, so v * 10 + d cannot wrap: after 1844674407370955161 a
    // final 5 is accepted, a final 6 refused.
    if (v > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

std::string unsigned_refusal(std::string_view text) {
  std::string_view digits = text.starts_with('+') ? text.substr(1) : text;
  if (digits.empty()) return text.empty() ? "cannot parse integer from empty string" : "invalid digit found in string";
  for (char c : digits) {
    if (c < '0' || c > '9') return "invalid digit found in string";
  }
  return "number too large to fit in target type";
}

}  // namespace qv::models::model
