/*
 * Narrows a view of the header bytes to one field's digits, then builds the number three bits at a
 * time.
 */
#include "remote/tar_field.h"

#include <string>
#include <string_view>

#include "base/quoted_text.h"
#include "base/utf8.h"
#include "remote/errors.h"
#include "remote/text_numbers.h"

namespace qv::remote {

Result<std::uint64_t> tar_octal_field(std::span<const std::uint8_t> header, std::size_t offset, std::size_t width) {
  std::string_view field;
  // The width is compared with what is left after the offset, because offset + width could wrap
  // around.
  if (offset <= header.size() && width <= header.size() - offset) {
    field = std::string_view(reinterpret_cast<const char*>(header.data()) + offset, width);
    field = field.substr(0, field.find('\0'));
  }
  const std::string text = utf8::repair(field);
  std::string_view digits = trim_white_space(text);
  if (digits.empty()) return 0;
  const std::string_view shown = digits;
  if (digits.front() == '+') digits.remove_prefix(1);
  std::uint64_t value = 0;
  bool fits = !digits.empty();
  for (const char c : digits) {
    // The bound is tested before the shift, so no high bits are lost. For "17" the value goes 1,
    // then 1 * 8 + 7 = 15.
    if (c < '0' || c > '7' || value > (UINT64_MAX >> 3)) {
      fits = false;
      break;
    }
    value = (value << 3) | static_cast<std::uint64_t>(c - '0');
  }
  if (!fits) return fail(misuse_error("a tar header field reads " + quoted_text(shown) + ", which is not octal"));
  return value;
}

}  // namespace qv::remote
