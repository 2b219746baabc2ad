#pragma once
// Escaping of text into the body of a JSON string (no surrounding quotes).

#include <string>
#include <string_view>

namespace qv::json {

// Appends `input` to `out` as a JSON string body: the short escapes for
// backspace, tab, line feed, form feed, carriage return, quotation mark and
// backslash; other control characters and DEL as \u00XX in lower-case hex;
// everything else, non-ASCII UTF-8 included, copied unchanged.
void escape_into(std::string& out, std::string_view input);

// A new text holding escape_into of `input`.
std::string escape(std::string_view input);

}  // namespace qv::json
