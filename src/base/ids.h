#pragma once
// The 1-based page number of SQLite-format files.

#include <compare>
#include <cstdint>
#include <string>

#include "base/result.h"

namespace qv {

class PageId {
 public:
  // A page id read from a file: 0 is refused.
  static Result<PageId> from_persisted(std::uint32_t value);
  // For callers that know the value is not 0.
  static constexpr PageId unchecked(std::uint32_t value) { return PageId(value); }

  constexpr std::uint32_t get() const { return value_; }
  std::string to_string() const { return std::to_string(value_); }

  friend constexpr auto operator<=>(PageId, PageId) = default;

 private:
  explicit constexpr PageId(std::uint32_t value) : value_(value) {}
  std::uint32_t value_;
};

}  // namespace qv
