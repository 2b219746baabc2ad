#pragma once
// Strict UTF-8: what the driver hands out as text must decode without
// replacement (no overlong forms, no surrogates, nothing past U+10FFFF).

#include <string_view>

#include "base/utf8.h"

namespace qv::driver {

inline bool is_utf8(std::string_view bytes) { return utf8::well_formed(bytes); }

}  // namespace qv::driver
