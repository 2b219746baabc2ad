#pragma once
// A read-only shared mapping of a file's first bytes: the kernel keeps it one
// with the file's pages, so a write through any descriptor of any process
// shows in it at once, with no read call.

#include <cstddef>
#include <cstdint>
#include <optional>

namespace qv::os {

class ReadMapping {
 public:
  // The first `length` bytes of the open descriptor (which the mapping does
  // not need once made); nothing when the system maps none of it.
  static std::optional<ReadMapping> of_prefix(int fd, std::size_t length);
  ReadMapping(ReadMapping&& other) noexcept;
  ReadMapping(const ReadMapping&) = delete;
  ReadMapping& operator=(const ReadMapping&) = delete;
  ReadMapping& operator=(ReadMapping&&) = delete;
  ~ReadMapping();

  const std::uint8_t* bytes() const { return bytes_; }
  std::size_t length() const { return length_; }

 private:
  ReadMapping(const std::uint8_t* bytes, std::size_t length) : bytes_(bytes), length_(length) {}
  const std::uint8_t* bytes_;
  std::size_t length_;
};

}  // namespace qv::os
