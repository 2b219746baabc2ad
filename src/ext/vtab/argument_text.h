#pragma once
// How modules read a text argument: integers in decimal, reals in their SQL
// text form, texts and blobs as UTF-8 with invalid sequences replaced, NULL
// as the empty text; and Unicode white space trimmed from both ends.

#include <string>
#include <string_view>

#include "value/value.h"

namespace qv::vtab {

std::string argument_text(const Value& value);

// The text without the Unicode White_Space characters at either end.
std::string_view trim_unicode_space(std::string_view text);

}  // namespace qv::vtab
