#pragma once
// A text shown inside a message as a double-quoted string.

#include <string>
#include <string_view>

namespace qv::remote {

// The text in double quotes, with \" \\ \t \r \n \0 and \u{..} escapes for the
// other control characters; invalid UTF-8 shows as U+FFFD.
std::string quoted_text(std::string_view text);

}  // namespace qv::remote
