#pragma once
// A text shown inside a message or a debug rendering as a double-quoted
// string.

#include <string>
#include <string_view>

namespace qv {

// Appends the text in double quotes, with \" \\ \t \r \n \0 and \u{..}
// escapes for the other control characters; a byte that does not begin a
// well-formed UTF-8 sequence is copied as it is.
void append_quoted(std::string& out, std::string_view text);

// The text quoted as append_quoted does, ill-formed UTF-8 shown as U+FFFD.
std::string quoted_text(std::string_view text);

}  // namespace qv
