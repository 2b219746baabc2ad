/*
 * Converts SQL values to the UTF-8 text that modules read as arguments and trims white space from
 * both ends of such text. The trimming works on bytes: a helper recognises one encoded space at a
 * given offset, and the trimmer uses it forwards from the front and by trial offsets from the
 * back.
 */
#include "ext/vtab/argument_text.h"

#include "scalar/json/convert.h"
#include "scalar/json/utf8.h"
#include "value/numeric.h"

namespace qv::vtab {

std::string argument_text(const Value& v) {
  switch (v.storage_class()) {
    case StorageClass::Null: return {};
    case StorageClass::Integer: return numeric::integer_to_text(v.as_integer());
    case StorageClass::Real: return numeric::real_to_text(v.as_real());
    case StorageClass::Text: return json::utf8::repair(json::text_of(v));
    case StorageClass::Blob: return json::utf8::repair(v.bytes().view());
  }
  return {};
}

namespace {

// The byte length of the white-space character starting at `i`, or 0.
std::size_t space_at(std::string_view s, std::size_t i) {
  const unsigned char c = static_cast<unsigned char>(s[i]);
  if (c == ' ' || (c >= 0x09 && c <= 0x0d)) return 1;
  static constexpr std::string_view kWide[] = {
      "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82", "\xE2\x80\x83",
      "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89", "\xE2\x80\x8A",
      "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80"};
  for (std::string_view seq : kWide) {
    if (s.substr(i, seq.size()) == seq) return seq.size();
  }
  return 0;
}

}  // namespace

std::string_view trim_unicode_space(std::string_view s) {
  for (std::size_t n; !s.empty() && (n = space_at(s, 0)) != 0;) s.remove_prefix(n);
  for (bool cut = true; cut && !s.empty();) {
    cut = false;
    // The start of the last character is unknown, so 1, 2 and 3 bytes back are tried. The match
    // must have exactly that length, so a text ending in E2 80 83 loses all three bytes at back =
    // 3.
    for (std::size_t back = 1; back <= 3 && back <= s.size(); ++back) {
      if (space_at(s, s.size() - back) == back) {
        s.remove_suffix(back);
        cut = true;
        break;
      }
    }
  }
  return s;
}

}  // namespace qv::vtab
