/*
 * Maps the first bytes of a file with mmap and unmaps them with munmap when the owning object
 * dies.
 */
#include "vfs/os/read_mapping.h"

#include <sys/mman.h>

#include <utility>

namespace qv::os {

std::optional<ReadMapping> ReadMapping::of_prefix(int fd, std::size_t length) {
  if (length == 0) return std::nullopt;
  void* at = ::mmap(nullptr, length, PROT_READ, MAP_SHARED, fd, 0);
  if (at == MAP_FAILED) return std::nullopt;
  return ReadMapping(static_cast<const std::uint8_t*>(at), length);
}

// The source is left null, so only one of the two objects unmaps the pages.
ReadMapping::ReadMapping(ReadMapping&& other) noexcept
    : bytes_(std::exchange(other.bytes_, nullptr)), length_(std::exchange(other.length_, 0)) {}

ReadMapping::~ReadMapping() {
  if (bytes_ != nullptr) (void)::munmap(const_cast<std::uint8_t*>(bytes_), length_);
}

}  // namespace qv::os
