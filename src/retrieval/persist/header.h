#pragma once
// The 13-byte header of every index file, packed index and segment delta:
// magic "QUORVANX" (readers also take "TAVRINIX"), u32 format version 3, u8
// section kind.

#include <cstdint>
#include <vector>

#include "base/result.h"
#include "retrieval/persist/io.h"

namespace qv::retrieval::persist {

enum class SectionKind : std::uint8_t {
  Store = 1, Vectors = 2, Graph = 3, Config = 4, Lexical = 5, PackedIndex = 6, SegmentDelta = 7,
};

inline constexpr std::uint32_t kFormatVersion = 3;
inline constexpr std::size_t kHeaderSize = 13;

Result<void> write_header(FileWriter& out, SectionKind kind);
void write_header(std::vector<std::uint8_t>& out, SectionKind kind);
Result<void> read_header(FileReader& in, SectionKind expected);
// The header checks over bytes in memory (the end-of-data error is `ended`).
Result<void> read_header(std::span<const std::uint8_t> bytes, SectionKind expected);
// Whether the bytes begin with a known magic and version 3 (the kind unchecked).
bool has_known_magic_and_version(std::span<const std::uint8_t> first12);

}  // namespace qv::retrieval::persist
