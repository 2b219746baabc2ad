#pragma once
// The version number of this build of quorvandel.

#include <string_view>

namespace qv {

inline constexpr std::string_view kSystemVersion = "2.2.0";

}  // namespace qv
