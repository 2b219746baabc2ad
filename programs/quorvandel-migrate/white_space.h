#pragma once
// Trimming Unicode white space from a text.

#include <string_view>

namespace qv::migrate_program {

std::string_view trim_white_space_end(std::string_view text);
std::string_view trim_white_space(std::string_view text);

}  // namespace qv::migrate_program
