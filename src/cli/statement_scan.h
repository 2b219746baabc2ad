#pragma once
// The shell's own reading of its input: lines, comment-only lines, where the
// first statement of a text ends (trigger bodies, quotes, brackets and
// comments followed), and the tokens of a dot-command line.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qv::cli {

// The text cut at each LF (a CR before it dropped); a last piece without LF
// counts when it is not empty.
std::vector<std::string> split_lines(std::string_view text);

// The offset just after the ";" that ends the first statement, or none.
std::optional<std::size_t> statement_end(std::string_view text);

// Only blanks (space, TAB, LF, FF, CR) and complete comments.
bool is_comment_line(std::string_view line);

// Whether a text holds only blanks and complete comments, a last "--"
// comment without its LF counting as complete.
bool is_blank_or_comments(std::string_view text);

// Nothing but Unicode white space.
bool is_blank(std::string_view text);

// The offset of the first statement end of a text that is complete: every
// statement ended and nothing after the last but blanks and comments.
std::optional<std::size_t> complete_text_end(std::string_view text);

struct DotLine {
  std::string name;  // the first token without its leading dots
  std::vector<std::string> arguments;
};

// The tokens of a dot-command line: trimmed, one trailing ";" dropped, split
// at white space, quoted tokens taken literally.
DotLine tokenize_dot_line(std::string_view line);

}  // namespace qv::cli
