/*
 * Trims by whole UTF-8 sequences, going forward from the start, since one white space character
 * may take several bytes. The results are views into the caller's text, which must outlive them.
 */
#include "white_space.h"

#include "base/utf8.h"

namespace qv::migrate_program {

std::string_view trim_white_space_end(std::string_view text) {
  std::size_t at = 0, end = 0;
  while (at < text.size()) {
    if (std::size_t space = utf8::white_space_at(text.substr(at)); space > 0) {
      at += space;
      continue;
    }
    bool valid = false;
    at += utf8::sequence_at(text, at, valid);
    // Moves only past what is not white space, so inner spaces stay: "a b  " ends at 3.
    end = at;
  }
  return text.substr(0, end);
}

std::string_view trim_white_space(std::string_view text) {
  while (!text.empty()) {
    const std::size_t space = utf8::white_space_at(text);
    if (space == 0) break;
    text.remove_prefix(space);
  }
  return trim_white_space_end(text);
}

}  // namespace qv::migrate_program
