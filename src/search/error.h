#pragma once
// The search table's refusals: an error of the given code whose detail is the
// sentence (beginning "quorvandel_search: "), the message staying the code's
// standard text unless the sentence is asked to be the message too.

#include <cstdint>
#include <string>

#include "base/error.h"

namespace qv::search {

DbError error(std::int32_t code, std::string sentence);
// The sentence as both message and detail.
DbError error_with_message(std::int32_t code, std::string sentence);
// "quorvandel_search: " and the text.
std::string sentence(std::string_view text);

}  // namespace qv::search
