#pragma once
// What the main program says about a first word that is neither a command
// nor a database file.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qv::front {

struct Suggestion {
  std::uint32_t score = 0;  // 0: the name begins with the word; else the edit distance
  std::string_view name;
};

// The commands whose names begin with the lower-cased word or lie within two
// edits of it, in table order.
std::vector<Suggestion> command_suggestions(std::string_view lowered);

// Edit distance between two UTF-8 texts, counted in Unicode scalar values.
std::uint32_t edit_distance(std::string_view a, std::string_view b);

// The whole report for the word, as written to standard error.
std::string suggestion_report(std::string_view word);
void suggest_command(std::string_view word);

}  // namespace qv::front
