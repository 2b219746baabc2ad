#include "ext/fts5/unicode61_chars.h"

#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <array>
#include <vector>

namespace qv::vtab::fts5::tokenize {
namespace {

constexpr char32_t kBmpSize = 0x10000;

bool assigned_by_unicode_6_1(char32_t c) {
  const auto u = static_cast<UChar32>(c);
  if (u_charType(u) == U_UNASSIGNED) return false;
  UVersionInfo age;
  u_charAge(u, age);
  return age[0] < 6 || (age[0] == 6 && age[1] <= 1);
}

// Characters whose general category moved out of or into the token classes
// after Unicode 6.1, with their 6.1 class: two Mongolian letters that became
// marks, the New Tai Lue vowel signs and two Vedic signs that became letters,
// and the two noncharacters at the end of the plane.
bool token_in_unicode_6_1(char32_t c, bool& changed) {
  changed = true;
  if (c == 0x1885 || c == 0x1886) return true;
  if ((c >= 0x19B0 && c <= 0x19C0) || c == 0x19C8 || c == 0x19C9 || c == 0x1CF2 || c == 0x1CF3) return false;
  if (c == 0xFFFE || c == 0xFFFF) return false;
  changed = false;
  return false;
}

bool is_ascii_letter(char32_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// The full canonical decomposition of c; empty when it has none.
std::vector<char32_t> decomposition(char32_t c) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfd = icu::Normalizer2::getNFDInstance(status);
  icu::UnicodeString parts;
  std::vector<char32_t> out;
  if (U_FAILURE(status) || !nfd->getDecomposition(static_cast<UChar32>(c), parts)) return out;
  const icu::UnicodeString full = nfd->normalize(parts, status);
  if (U_FAILURE(status)) return out;
  for (int32_t i = 0; i < full.length();) {
    const UChar32 part = full.char32At(i);
    out.push_back(static_cast<char32_t>(part));
    i += U16_LENGTH(part);
  }
  return out;
}

// The lower-case ASCII letter a Latin letter decomposes into, with the number
// of combining marks after it; 0 when it is no such letter.
struct LatinBase {
  char32_t letter = 0;
  std::size_t marks = 0;
};

LatinBase latin_base(char32_t c) {
  const auto parts = decomposition(c);
  if (parts.size() < 2 || !is_ascii_letter(parts[0])) return {};
  for (std::size_t i = 1; i < parts.size(); ++i) {
    if (u_charType(static_cast<UChar32>(parts[i])) != U_NON_SPACING_MARK) return {};
  }
  const char32_t letter = parts[0] <= 'Z' ? parts[0] + 32 : parts[0];
  return {letter, parts.size() - 1};
}

struct Entry {
  CharClass cls = CharClass::Separator;
  // The fold of each DiacriticRemoval, in its order.
  std::array<char32_t, 3> fold{};
};

struct Tables {
  std::vector<Entry> bmp;
};

Entry compute(char32_t c, const std::vector<bool>* diacritics) {
  Entry e;
  e.fold = {c, c, c};
  const auto u = static_cast<UChar32>(c);
  bool changed = false;
  const bool old_token = token_in_unicode_6_1(c, changed);
  if (!changed && !assigned_by_unicode_6_1(c)) {
    e.cls = CharClass::Token;
    return e;
  }
  const bool token =
      changed ? old_token : (U_GET_GC_MASK(u) & (U_GC_L_MASK | U_GC_N_MASK | U_GC_CO_MASK)) != 0;
  if (token) {
    e.cls = CharClass::Token;
  } else if (diacritics != nullptr && c < diacritics->size() && (*diacritics)[c]) {
    e.cls = CharClass::Diacritic;
    e.fold = {c, 0, 0};
    return e;
  } else {
    return e;
  }
  const auto folded = static_cast<char32_t>(u_foldCase(u, U_FOLD_CASE_DEFAULT));
  e.fold = {folded, folded, folded};
  const LatinBase base = latin_base(folded);
  if (base.letter != 0) {
    e.fold[static_cast<int>(DiacriticRemoval::All)] = base.letter;
    if (base.marks == 1) e.fold[static_cast<int>(DiacriticRemoval::Single)] = base.letter;
  }
  // ǡ (a with dot above and macron) keeps its marks even when every diacritic goes.
  if (folded == 0x1E1) e.fold[static_cast<int>(DiacriticRemoval::All)] = folded;
  return e;
}

const Tables& tables() {
  static const Tables built = [] {
    // The diacritics are the marks that follow an ASCII letter in a decomposition.
    std::vector<bool> diacritics(kBmpSize, false);
    for (char32_t c = 0x80; c < kBmpSize; ++c) {
      const auto parts = decomposition(c);
      if (parts.size() < 2 || !is_ascii_letter(parts[0])) continue;
      for (std::size_t i = 1; i < parts.size(); ++i) {
        if (parts[i] < kBmpSize) diacritics[parts[i]] = true;
      }
    }
    Tables t;
    t.bmp.resize(kBmpSize);
    for (char32_t c = 0; c < kBmpSize; ++c) t.bmp[c] = compute(c, &diacritics);
    return t;
  }();
  return built;
}

}  // namespace

CharClass unicode61_class(char32_t c) {
  if (c < kBmpSize) return tables().bmp[c].cls;
  return compute(c, nullptr).cls;
}

char32_t unicode61_fold(char32_t c, DiacriticRemoval removal) {
  const auto index = static_cast<std::size_t>(removal);
  if (c < kBmpSize) return tables().bmp[c].fold[index];
  return compute(c, nullptr).fold[index];
}

}  // namespace qv::vtab::fts5::tokenize
