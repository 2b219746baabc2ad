/*
 * Builds the message for an unknown first word, with up to three similar command names. The word
 * is lower-cased and compared with the command table, by prefix first and by edit distance
 * otherwise. The candidates are then sorted, cut to three and put into the text, which quotes the
 * word as it was typed.
 */
#include "suggestions.h"

#include <algorithm>
#include <limits>

#include "base/ascii.h"
#include "command_names.h"
#include "std_streams.h"

namespace qv::front {

namespace {

// The scalar values of a UTF-8 text; a byte that starts no valid sequence
// counts as one value of its own.
std::vector<char32_t> scalars_of(std::string_view text) {
  std::vector<char32_t> out;
  for (std::size_t i = 0; i < text.size();) {
    const auto lead = static_cast<unsigned char>(text[i]);
    std::size_t length = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : (lead >> 3) == 0x1E ? 4 : 1;
    if (i + length > text.size()) length = 1;
    // The mask strips the length bits from the lead byte. For C3 A9 the length is 2 and the mask
    // 1F, leaving 3; shifting by six and adding 29 gives E9.
    char32_t value = length == 1 ? lead : lead & (0x7F >> length);
    for (std::size_t k = 1; k < length; ++k) value = (value << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    out.push_back(value);
    i += length;
  }
  return out;
}

std::uint32_t saturating_add(std::uint32_t a, std::uint32_t b) {
  return a > std::numeric_limits<std::uint32_t>::max() - b ? std::numeric_limits<std::uint32_t>::max() : a + b;
}

}  // namespace

std::uint32_t edit_distance(std::string_view name_text, std::string_view word_text) {
  const std::vector<char32_t> name = scalars_of(name_text);
  const std::vector<char32_t> word = scalars_of(word_text);
  std::vector<std::uint32_t> row(name.size() + 1);
  std::vector<std::uint32_t> next(name.size() + 1);
  // Only two rows of the table are kept. Before word character i is handled, row[j] is the
  // distance between the first i - 1 characters of the word and the first j of the name; for an
  // empty word that is j.
  for (std::size_t j = 0; j <= name.size(); ++j) row[j] = static_cast<std::uint32_t>(j);
  for (std::size_t i = 1; i <= word.size(); ++i) {
    next[0] = static_cast<std::uint32_t>(i);
    for (std::size_t j = 1; j <= name.size(); ++j) {
      const std::uint32_t substitute = saturating_add(row[j - 1], word[i - 1] == name[j - 1] ? 0 : 1);
      next[j] = std::min({substitute, saturating_add(row[j], 1), saturating_add(next[j - 1], 1)});
    }
    std::swap(row, next);
  }
  return row[name.size()];
}

std::vector<Suggestion> command_suggestions(std::string_view lowered) {
  std::vector<Suggestion> out;
  for (const CommandName& command : command_names()) {
    // Every name begins with an empty word, so that word skips this test and is measured by
    // distance, which is then the length of the name.
    if (!lowered.empty() && command.name.starts_with(lowered)) {
      out.push_back({0, command.name});
      continue;
    }
    const std::uint32_t distance = edit_distance(command.name, lowered);
    if (distance < 3) out.push_back({distance, command.name});
  }
  return out;
}

std::string suggestion_report(std::string_view word) {
  std::string lowered(word);
  for (char& c : lowered) c = ascii::lower(c);
  std::vector<Suggestion> suggestions = command_suggestions(lowered);
  std::sort(suggestions.begin(), suggestions.end(), [](const Suggestion& a, const Suggestion& b) {
    // Prefix matches score 0 and come first; equal scores go by name, so the order does not depend
    // on the table. Cutting to three must follow the sort.
    return a.score != b.score ? a.score < b.score : a.name < b.name;
  });
  if (suggestions.size() > 3) suggestions.resize(3);

  std::string text = "quorvandel: '" + std::string(word) + "' is not a command, and it does not name a database file.\n";
  if (!suggestions.empty()) {
    text += "  Did you mean: ";
    for (std::size_t i = 0; i < suggestions.size(); ++i) {
      if (i > 0) text += ", ";
      text += suggestions[i].name;
    }
    text += "?\n";
  }
  text += "  Run 'quorvandel help' for the 34 commands there are.\n";
  text += "  To open a file of that name as a database, write it as a path: quorvandel ./" + std::string(word) + "\n";
  return text;
}

void suggest_command(std::string_view word) { print_err(suggestion_report(word)); }

}  // namespace qv::front
