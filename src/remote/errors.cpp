#include "remote/errors.h"

#include <cstring>

namespace qv::remote {

namespace {

// The code with the text as message and detail.
DbError spoken_error(std::int32_t code, std::string text) {
  DbError error(code);
  auto& context = error.context_mut();
  context.message = text;
  context.detail = std::move(text);
  return error;
}

}  // namespace

DbError cantopen_error(std::string text) { return spoken_error(code::kCantOpen, std::move(text)); }

DbError corrupt_error(std::string text) { return remote_error(code::kCorrupt, std::move(text)); }

DbError misuse_error(std::string text) { return spoken_error(code::kMisuse, std::move(text)); }

DbError remote_error(std::int32_t code, std::string text) {
  DbError error(code);
  error.context_mut().detail = std::move(text);
  return error;
}

std::string os_error_text(int error_number) {
  char buffer[256];
  // The GNU strerror_r gives back a pointer that may or may not be the buffer.
  const char* description = strerror_r(error_number, buffer, sizeof buffer);
  return std::string(description) + " (os error " + std::to_string(error_number) + ")";
}

}  // namespace qv::remote
