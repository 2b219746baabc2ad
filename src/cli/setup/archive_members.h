#pragma once
// The regular files of a runtime release archive, read whole in memory: zip
// (stored and deflated members) or one gzip member around a tar stream (plain
// and ustar headers, GNU long names). No member checksum is checked; the
// download's digest vouches for the file.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "base/result.h"

namespace qv::cli::setup {

// The most bytes one member may declare.
inline constexpr std::uint64_t kMemberCeiling = 1'073'741'824;

struct ArchiveMember {
  std::string name;  // as stored; invalid UTF-8 replaced by U+FFFD
  std::vector<std::uint8_t> data;
  bool executable = false;  // any of the execute bits 0111
  friend bool operator==(const ArchiveMember&, const ArchiveMember&) = default;
};

// The archive's regular files in archive order, or a code-21 error naming
// what is wrong with the file.
Result<std::vector<ArchiveMember>> read_archive_members(std::span<const std::uint8_t> archive);

}  // namespace qv::cli::setup
