#pragma once
// The octal numbers of a tar header's fixed-width fields.

#include <cstddef>
#include <cstdint>
#include <span>

#include "base/result.h"

namespace qv::remote {

// The field of `width` bytes at `offset`, cut at its first NUL and trimmed,
// read as octal digits (one leading "+" allowed); an empty field, or one that
// reaches past the header, reads as 0. Anything else fails (code 21) with
// "a tar header field reads <quoted text>, which is not octal".
Result<std::uint64_t> tar_octal_field(std::span<const std::uint8_t> header, std::size_t offset, std::size_t width);

}  // namespace qv::remote
