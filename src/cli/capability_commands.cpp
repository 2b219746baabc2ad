// capabilities and functions: what the engine can do, asked before composing SQL.
#include "cli/handlers.h"
#include "cli/shell.h"
#include "cli/text.h"
#include "driver/capability.h"

namespace qv::cli {

namespace {

// Shorter names are padded to this width and one blank follows, so the support column lines up. A
// longer name is not cut and pushes its support value to the right.
constexpr std::size_t kNameWidth = 22;
// A note line stays below this many characters, not counting its indent of four. With 70
// characters on the line, a word of 3 makes 74 and fits; a word of 4 makes 75 and starts a new
// line.
constexpr std::size_t kNoteLine = 75;

}  // namespace

// Prints each row as a name and support line, with the note wrapped and indented below it. Widths
// are counted in characters, not bytes, so names and notes outside ASCII line up too.
std::string capabilities_text(const std::vector<JsonRow>& rows) {
  std::string out;
  const auto line = [&](std::string_view text) {
    if (!out.empty()) out += '\n';
    out += text;
  };
  for (const JsonRow& row : rows) {
    // A missing cell or one that is not text reads as empty, so a short row prints blanks instead
    // of failing.
    const auto cell = [&](std::size_t i) -> std::string_view {
      return i < row.size() && row[i].is_text() ? std::string_view(row[i].as_text()) : std::string_view();
    };
    std::string head(cell(0));
    const std::size_t count = text::char_count(head);
    if (count < kNameWidth) head.append(kNameWidth - count, ' ');
    head += ' ';
    head += cell(1);
    line(head);
    const std::string_view note = cell(2);
    std::string current;
    std::size_t current_chars = 0;
    std::size_t at = 0;
    while (at < note.size()) {
      // white_space_at gives the byte length of a blank at that place, or 0. Runs of blanks and
      // line breaks in a note thus shrink to a single space.
      if (const std::size_t blank = text::white_space_at(note, at)) {
        at += blank;
        continue;
      }
      const std::size_t start = at;
      while (at < note.size() && text::white_space_at(note, at) == 0) at += text::decode_at(note, at).length;
      const std::string_view word = note.substr(start, at - start);
      const std::size_t word_chars = text::char_count(word);
      // The first word is taken without a width check, so a word longer than the limit gets a line
      // to itself and is not split.
      if (current.empty()) {
        current = word;
        current_chars = word_chars;
      } else if (current_chars + 1 + word_chars < kNoteLine) {
        current += ' ';
        current += word;
        current_chars += 1 + word_chars;
      } else {
        line("    " + current);
        current = word;
        current_chars = word_chars;
      }
    }
    if (!current.empty()) line("    " + current);
  }
  return out;
}

CommandResult handle_capabilities(Shell&, const Arguments& arguments) {
  const Json* name = argument(arguments, "name");
  const bool one = name && name->is_text();
  std::vector<JsonRow> rows;
  for (const driver::capability::Capability& entry : driver::capability::CAPABILITIES) {
    // The name is compared exactly, case included; a name that is not text lists everything.
    if (one && entry.name != name->as_text()) continue;
    const char* support = entry.support == 1 ? "yes" : entry.support == 0 ? "no" : "partial";
    rows.push_back({Json::text(std::string(entry.name)), Json::text(support), Json::text(std::string(entry.description))});
  }
  if (rows.empty())
    return std::unexpected(CommandError::of(
        ErrorKind::NotFound, "no capability named \"" + name->as_text() +
                                 "\". An unknown name means no, never yes: a capability that was never declared "
                                 "was never checked."));
  CommandOutput output = CommandOutput::make("capabilities", capabilities_text(rows));
  // The column types and the total are read from the rows, so both come before the move.
  output.columns = column_types({"capability", "support", "note"}, rows);
  output.total = rows.size();
  output.rows = std::move(rows);
  return output;
}

// Matches with % for any run and _ for one character, ignoring ASCII case. It remembers the latest
// % and, on a mismatch, lets that % take one more character and tries again. For %ab against aab,
// the first a matches but b fails on the second a; the % then takes the first a, and ab matches
// the rest.
bool function_name_like(std::string_view pattern, const JsonRow& row) {
  if (row.empty() || !row[0].is_text()) return false;
  // Works on code points, so _ stands for a whole character even where that takes several bytes.
  const auto decode = [](std::string_view t) {
    std::vector<std::uint32_t> out;
    for (std::size_t at = 0; at < t.size();) {
      const text::Decoded c = text::decode_at(t, at);
      out.push_back(c.code_point >= 'A' && c.code_point <= 'Z' ? c.code_point + 32 : c.code_point);
      at += c.length;
    }
    return out;
  };
  const std::vector<std::uint32_t> p = decode(pattern);
  const std::vector<std::uint32_t> n = decode(row[0].as_text());
  std::size_t pi = 0;
  std::size_t ni = 0;
  std::optional<std::size_t> star;
  std::size_t star_name = 0;
  while (ni < n.size()) {
    if (pi < p.size() && p[pi] == '%') {
      star = pi++;
      star_name = ni;
    } else if (pi < p.size() && (p[pi] == '_' || p[pi] == n[ni])) {
      ++pi;
      ++ni;
    } else if (star) {
      pi = *star + 1;
      ni = ++star_name;
    } else {
      return false;
    }
  }
  while (pi < p.size() && p[pi] == '%') ++pi;
  // The name is used up; what is left of the pattern may only be % signs, which match nothing at
  // all as well.
  return pi == p.size();
}

CommandResult handle_functions(Shell& shell, const Arguments& arguments) {
  CommandResult output = run_statement(shell, "functions", "PRAGMA function_list", {}, 0);
  if (!output) return output;
  const Json* pattern = argument(arguments, "pattern");
  if (!pattern || !pattern->is_text()) return output;
  // Filtering happens after the statement ran, so the text and the total made from the full list
  // have to be rebuilt below.
  std::erase_if(output->rows, [&](const JsonRow& row) { return !function_name_like(pattern->as_text(), row); });
  output->text = render_table(output->columns, output->rows, shell.table_null_text);
  output->total = output->rows.size();
  return output;
}

}  // namespace qv::cli
