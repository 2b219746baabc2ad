/*
 * Sorts the words of the command line into global options, one command word and the remaining
 * arguments. read_global_options walks the words once, looks up those that need a value in a fixed
 * table, and lets apply store the value in the Invocation it was given. A missing or unusable
 * value ends the walk with a message instead of an Invocation.
 */
#include "invocation.h"

#include <charconv>

namespace qv::front {

namespace {

// The options that take the next word as their value, with the message for a
// missing one.
struct ValuedOption {
  std::string_view word;
  std::string_view missing;
};

constexpr ValuedOption kValued[] = {
    {"-d", "--db needs a path."},          {"--db", "--db needs a path."},
    {"--output", "--output needs 'text' or 'json'."},
    {"--key-file", "--key-file needs a path."}, {"--root", "--root needs a directory."},
    {"--limit", "--limit needs a number."}, {"--null", "--null needs a string."},
};

// Answers a pointer into the constant table, or null when the word takes no value here.
const ValuedOption* valued_option(std::string_view word) {
  for (const ValuedOption& option : kValued) {
    if (option.word == word) return &option;
  }
  return nullptr;
}

// Applies one valued option; a refusal of its value comes back as a message.
std::optional<std::string> apply(Invocation& invocation, std::string_view option, const std::string& value) {
  if (option == "-d" || option == "--db") {
    invocation.db = value;
    invocation.db_given = true;
  } else if (option == "--output") {
    if (value == "json") {
      invocation.json = true;
    } else if (value == "text") {
      invocation.json = false;
    } else {
      return "--output wants text or json, not '" + value + "'.";
    }
  } else if (option == "--key-file") {
    invocation.key_file = value;
  } else if (option == "--root") {
    invocation.root = value;
  } else if (option == "--limit") {
    const std::optional<std::uint64_t> limit = parse_limit(value);
    if (!limit) return "--limit wants a number, not '" + value + "'.";
    invocation.limit = *limit;
  } else {
    // What is left is --null: this chain has to name the other words of kValued, or a new option
    // would end up setting the null text.
    invocation.null_text = value;
  }
  return std::nullopt;
}

}  // namespace

std::variant<Invocation, OptionRefusal> read_global_options(const std::vector<std::string>& words,
                                                            Invocation invocation) {
  // Options count on either side of the command: --limit 5 run -d a.db x gives limit 5, command
  // run, database a.db and the one argument x. A repeated option keeps its last value.
  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::string& word = words[i];
    if (word == "--json") {
      invocation.json = true;
    } else if (word == "--readonly") {
      invocation.readonly = true;
    } else if (const ValuedOption* option = valued_option(word)) {
      if (i + 1 == words.size()) return OptionRefusal{std::string(option->missing)};
      // The next word is the value whatever it looks like, so --null --json sets the null text to
      // --json and leaves JSON output off.
      ++i;
      if (std::optional<std::string> refused = apply(invocation, option->word, words[i])) {
        return OptionRefusal{std::move(*refused)};
      }
    } else if (!invocation.command && (word.empty() || word.front() != '-')) {
      // Only the first word without a leading dash lands here. An empty word counts as one, and
      // the empty test must come before front().
      invocation.command = word;
    } else {
      invocation.args.push_back(word);
    }
  }
  return invocation;
}

}  // namespace qv::front
