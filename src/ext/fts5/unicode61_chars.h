#pragma once
// The character classes and folds of the unicode61 tokenizer, which keep the
// Unicode 6.1 tables its name says: a character assigned in a later version
// counts as unassigned, and so as part of a token, and is not folded; the few
// characters whose category changed since keep their 6.1 class.

#include <cstdint>

namespace qv::vtab::fts5::tokenize {

enum class CharClass : std::uint8_t {
  Separator,
  Token,      // a letter, a number, a private-use or an unassigned character
  Diacritic,  // a combining mark of a Latin letter's decomposition: it goes on a token but never opens one
};

// How a token's characters lose their diacritics: not at all, those of a
// letter with one diacritic, or those of every Latin letter.
enum class DiacriticRemoval : std::uint8_t { Keep = 0, Single = 1, All = 2 };

CharClass unicode61_class(char32_t c);

// The case-folded character with its diacritics removed as `removal` asks;
// 0 when nothing is left of it (a diacritic removed).
char32_t unicode61_fold(char32_t c, DiacriticRemoval removal);

}  // namespace qv::vtab::fts5::tokenize
