#pragma once
// Strict UTF-8: what the driver hands out as text must decode without
// replacement (no overlong forms, no surrogates, nothing past U+10FFFF).

#include <string_view>

namespace qv::driver {

bool is_utf8(std::string_view bytes);

}  // namespace qv::driver
