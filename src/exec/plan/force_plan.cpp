/*
 * Turns a hint text into flags: the text is cut at commas, and each piece is stripped of white
 * space by its UTF-8 bytes, lower-cased and matched to a flag. The first unknown name ends the
 * parse with an error, and the flags set so far are lost.
 */
#include "exec/plan/force_plan.h"

#include <cstdint>
#include <string>

namespace qv::exec::physical::catalog {
namespace {

// The byte length of the Unicode White_Space character starting at `at`, 0 when there is none.
std::size_t space_at(std::string_view s, std::size_t at) {
  // Reads without a bounds check: `at` must lie inside `s`, and `left` guards the later bytes.
  const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(s[at + i]); };
  const std::size_t left = s.size() - at;
  const std::uint8_t b0 = byte(0);
  if ((b0 >= 0x09 && b0 <= 0x0D) || b0 == 0x20) return 1;
  if (left >= 2 && b0 == 0xC2 && (byte(1) == 0x85 || byte(1) == 0xA0)) return 2;
  if (left < 3) return 0;
  // Holds the three encoded bytes, not the code point: U+2000 is E2 80 80, so 0xE28080.
  const std::uint32_t cp = (std::uint32_t{b0} << 16) | (std::uint32_t{byte(1)} << 8) | byte(2);
  if (cp == 0xE19A80) return 3;                                   // U+1680
  if (cp >= 0xE28080 && cp <= 0xE2808A) return 3;                 // U+2000..U+200A
  if (cp == 0xE280A8 || cp == 0xE280A9 || cp == 0xE280AF) return 3;  // U+2028, U+2029, U+202F
  if (cp == 0xE2819F || cp == 0xE38080) return 3;                 // U+205F, U+3000
  return 0;
}

std::string_view strip(std::string_view s) {
  for (std::size_t n; !s.empty() && (n = space_at(s, 0)) != 0;) s.remove_prefix(n);
  for (bool cut = true; cut && !s.empty();) {
    cut = false;
    // The length must equal `back`: in " x", back 2 finds a one-byte space, which is not at the
    // end, so nothing is cut.
    for (std::size_t back = 1; back <= 3 && back <= s.size(); ++back)
      if (space_at(s, s.size() - back) == back) {
        s.remove_suffix(back);
        cut = true;
        break;
      }
  }
  return s;
}

}  // namespace

Result<ForcePlan> ForcePlan::parse(std::string_view text) {
  ForcePlan out;
  while (true) {
    const std::size_t comma = text.find(',');
    const std::string_view piece = strip(text.substr(0, comma));
    // Empty pieces are skipped, so "", "scan,,sort" and a trailing comma all parse.
    if (!piece.empty()) {
      std::string name(piece);
      for (char& c : name)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      if (name == "scan" || name == "tablescan") out.scan = true;
      else if (name == "sort") out.sort = true;
      else if (name == "distinct" || name == "hashdistinct") out.distinct = true;
      else if (name == "hashgroup" || name == "hashaggregate") out.hashgroup = true;
      else if (name == "noskip" || name == "noskipscan") out.noskip = true;
      else {
        std::string message = "force_plan does not know the operator '" + name + "'";
        DbError error = DbError::with_text(code::kMisuse, message);
        error.context_mut().detail = std::move(message);
        return fail(std::move(error));
      }
    }
    // Must come before the cut: npos + 1 wraps to 0, which would remove nothing and loop forever.
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return out;
}

// The names view string literals, so they outlive the returned vector.
std::vector<std::pair<std::string_view, ForcePlan>> ForcePlan::alternatives() {
  return {{"default", ForcePlan{}},
          {"scan", ForcePlan{.scan = true}},
          {"sort", ForcePlan{.sort = true}},
          {"distinct", ForcePlan{.distinct = true}},
          {"hashgroup", ForcePlan{.hashgroup = true}},
          {"noskip", ForcePlan{.noskip = true}}};
}

}  // namespace qv::exec::physical::catalog
