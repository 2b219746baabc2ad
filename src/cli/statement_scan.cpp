/*
 * Finds statement ends in raw shell input without parsing the SQL. statement_end walks the bytes
 * once, steps over quotes, brackets and comments, and passes words to after_word, whose state
 * number decides whether a semicolon ends the statement or belongs to a trigger body.
 * complete_text_end repeats that walk until only blanks and comments are left. Dot-command lines
 * go through a separate tokenizer with its own quoting rules. Nothing is kept between calls.
 */
#include "cli/statement_scan.h"

#include <cstdint>
#include <utility>

#include "cli/text.h"

namespace qv::cli {

namespace {

bool is_blank_byte(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }
bool is_word_start(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }
bool is_word_byte(char c) { return is_word_start(c) || (c >= '0' && c <= '9'); }

// The keyword a word spells, upper-cased; empty for words longer than nine bytes.
std::string upper_word(std::string_view word) {
  // Nine is the length of TEMPORARY, the longest keyword after_word compares; the empty result
  // matches no keyword, so a longer word counts as an ordinary one.
  if (word.size() > 9) return {};
  std::string out(word);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

// States: 0 nothing decided yet, 1 ordinary statement, 2 after CREATE and its modifiers, 3 trigger
// before BEGIN, 4 trigger body, 5 just after a semicolon in a trigger, 6 END right after such a
// semicolon. In "CREATE TRIGGER t AFTER INSERT ON a BEGIN DELETE FROM b; END;" the words lead to
// 2, 3 and 4, the first semicolon to 5, END to 6, and the last semicolon ends the statement. An
// END in state 4, as in CASE ... END, changes nothing.
int after_word(int state, std::string_view word) {
  const std::string w = upper_word(word);
  switch (state) {
    case 0: return w == "CREATE" ? 2 : w == "EXPLAIN" ? 0 : 1;
    case 1: return 1;
    case 2:
      if (w == "OR" || w == "IF" || w == "NOT" || w == "TEMP" || w == "EXISTS" || w == "REPLACE" || w == "TEMPORARY")
        return 2;
      return w == "TRIGGER" ? 3 : 1;
    case 3: return w == "BEGIN" ? 4 : 3;
    case 4: return 4;
    case 5: return w == "END" ? 6 : 4;
    default: return 4;
  }
}

// Past the blanks and complete comments from `at`; a "--" comment runs to its
// LF or to the end.
std::size_t skip_trivia(std::string_view text, std::size_t at) {
  while (at < text.size()) {
    const char c = text[at];
    if (is_blank_byte(c)) {
      ++at;
    } else if (c == '-' && at + 1 < text.size() && text[at + 1] == '-') {
      const std::size_t end = text.find('\n', at + 2);
      at = end == std::string_view::npos ? text.size() : end + 1;
    } else if (c == '/' && at + 1 < text.size() && text[at + 1] == '*') {
      const std::size_t end = text.find("*/", at + 2);
      // Stopping at the opening of an unclosed comment leaves the result short of the text's size,
      // so callers see the text as not blank.
      if (end == std::string_view::npos) return at;
      at = end + 2;
    } else {
      return at;
    }
  }
  return at;
}

}  // namespace

std::vector<std::string> split_lines(std::string_view text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) {
      lines.emplace_back(text.substr(start));
      break;
    }
    std::size_t stop = end;
    // The test against start keeps an empty line from looking at the byte before it, which for the
    // first line would lie outside the text.
    if (stop > start && text[stop - 1] == '\r') --stop;
    lines.emplace_back(text.substr(start, stop - start));
    start = end + 1;
  }
  return lines;
}

std::optional<std::size_t> statement_end(std::string_view text) {
  int state = 0;
  const std::size_t n = text.size();
  std::size_t i = 0;
  while (i < n) {
    if (state == 1) {
      // No word can leave state 1, so the scan jumps straight to the next byte that may open a
      // quote, bracket or comment, or end the statement.
      i = text.find_first_of("\"'`-/;[", i);
      if (i == std::string_view::npos) return std::nullopt;
    }
    const char c = text[i];
    if (c == '\'' || c == '"' || c == '`') {
      std::size_t from = i + 1;
      while (true) {
        const std::size_t close = text.find(c, from);
        if (close == std::string_view::npos) return std::nullopt;
        // A doubled quote stands for one inside the quoted text: in 'it''s' the search resumes
        // after the pair and closes at the last quote.
        if (close + 1 < n && text[close + 1] == c) {
          from = close + 2;
          continue;
        }
        i = close + 1;
        break;
      }
    } else if (c == '[') {
      const std::size_t close = text.find(']', i + 1);
      if (close == std::string_view::npos) return std::nullopt;
      i = close + 1;
    } else if (c == '-' && i + 1 < n && text[i + 1] == '-') {
      const std::size_t end = text.find('\n', i + 2);
      if (end == std::string_view::npos) return std::nullopt;
      i = end + 1;
    } else if (c == '/' && i + 1 < n && text[i + 1] == '*') {
      // At least two bytes must remain for the closing mark; i + 2 is at most n here, so the
      // subtraction cannot wrap.
      if (n - (i + 2) < 2) return std::nullopt;
      const std::size_t end = text.find("*/", i + 2);
      if (end == std::string_view::npos) return std::nullopt;
      i = end + 2;
    } else if (is_blank_byte(c)) {
      ++i;
    } else if (is_word_start(c)) {
      std::size_t end = i + 1;
      while (end < n && is_word_byte(text[end])) ++end;
      state = after_word(state, text.substr(i, end - i));
      i = end;
    } else if (c == ';') {
      if (state == 3 || state == 4 || state == 5) {
        state = 5;
        ++i;
      } else {
        return i + 1;
      }
    } else {
      // Other bytes, such as digits or parentheses, cancel a pending END in a trigger and make an
      // undecided text an ordinary statement; states 2 and 3 stay as they are.
      if (state == 5 || state == 6) state = 4;
      else if (state == 0) state = 1;
      ++i;
    }
  }
  return std::nullopt;
}

bool is_comment_line(std::string_view line) { return skip_trivia(line, 0) == line.size(); }

bool is_blank_or_comments(std::string_view text) { return skip_trivia(text, 0) == text.size(); }

bool is_blank(std::string_view text) { return text::trim(text).empty(); }

// For "a; b;" the ends found are 2 and then 5, and the result is 2; for "a; b" there is none,
// because the second statement is still open.
std::optional<std::size_t> complete_text_end(std::string_view text) {
  const std::optional<std::size_t> first = statement_end(text);
  if (!first) return std::nullopt;
  std::size_t end = *first;
  while (true) {
    const std::string_view rest = text.substr(end);
    if (is_blank_or_comments(rest)) return first;
    const std::optional<std::size_t> next = statement_end(rest);
    if (!next) return std::nullopt;
    end += *next;
  }
}

DotLine tokenize_dot_line(std::string_view line) {
  std::string_view body = text::trim(line);
  if (body.ends_with(';')) body.remove_suffix(1);
  std::vector<std::string> tokens;
  std::string current;
  bool open = false;
  std::size_t at = 0;
  while (at < body.size()) {
    const char c = body[at];
    // A quote opens a quoted token only where a token begins: inside a word
    // (x'00ff', a"b) it is part of the word.
    if ((c == '\'' || c == '"') && !open) {
      // Quoted text has no escapes, and an unclosed quote takes the rest of the line. Since open
      // stays false after the closing quote, text directly behind it starts a new token.
      const std::size_t close = body.find(c, at + 1);
      if (close == std::string_view::npos) {
        tokens.emplace_back(body.substr(at + 1));
        at = body.size();
      } else {
        tokens.emplace_back(body.substr(at + 1, close - at - 1));
        at = close + 1;
      }
      continue;
    }
    if (const std::size_t blank = text::white_space_at(body, at); blank > 0) {
      if (open) tokens.push_back(std::exchange(current, {}));
      open = false;
      at += blank;
      continue;
    }
    current += c;
    open = true;
    ++at;
  }
  if (open) tokens.push_back(std::move(current));
  DotLine out;
  if (tokens.empty()) return out;
  std::string_view name = tokens[0];
  while (name.starts_with('.')) name.remove_prefix(1);
  out.name = std::string(name);
  out.arguments.assign(tokens.begin() + 1, tokens.end());
  return out;
}

}  // namespace qv::cli
