#pragma once
// The 100-byte database header at the start of page 1 of a SQLite 3 file, as
// a plain record, with the usable size of a page, the page count to trust, a
// check of the header against the file length, and where the pointer-map
// pages of an auto-vacuum file lie.

#include <cstdint>
#include <optional>

#include "base/bytes.h"
#include "base/page.h"
#include "base/result.h"
#include "value/encoding.h"

namespace qv::sqlite {

enum class VacuumMode : std::uint8_t { None = 0, Full = 1, Incremental = 2 };

inline constexpr std::uint32_t kLibraryVersion = 3053004;
inline constexpr std::size_t kHeaderSize = 100;

struct DatabaseHeader {
  std::uint32_t page_size = 4096;
  std::uint32_t change_counter = 0;
  std::uint32_t page_count = 0;
  std::uint32_t freelist_head = 0;
  std::uint32_t freelist_count = 0;
  std::uint32_t schema_cookie = 0;
  std::uint32_t schema_format = 4;
  std::uint32_t default_cache_size = 0;
  std::uint32_t largest_root = 0;
  std::uint32_t user_version = 0;
  std::uint32_t application_id = 0;
  std::uint32_t version_valid_for = 0;
  std::uint32_t sqlite_version = kLibraryVersion;
  std::uint8_t write_version = 1;
  std::uint8_t read_version = 1;
  std::uint8_t reserved_bytes = 0;
  TextEncoding text_encoding = TextEncoding::Utf8;
  VacuumMode vacuum_mode = VacuumMode::None;
  bool reserved_area_zero = true;

  static Result<DatabaseHeader> decode(ByteSpan bytes);
  // Writes bytes 0 to 99; fails only when the buffer is shorter.
  static Result<void> encode(const DatabaseHeader& header, MutByteSpan bytes);

  Result<std::uint32_t> usable_size() const;
  std::uint32_t effective_page_count(std::uint64_t file_length) const;
  Result<void> validate_against_file(std::uint64_t file_length) const;
  // The map page that holds the entry of `page`, none when it has none.
  Result<std::optional<std::uint32_t>> pointer_map_page(std::uint32_t page) const;
  Result<bool> is_pointer_map_page(std::uint32_t page) const;
  bool has_pointer_map() const { return vacuum_mode != VacuumMode::None; }
  // Both format versions are 2: the file is in write-ahead-log mode.
  bool marks_wal() const { return write_version == 2 || read_version == 2; }

  friend bool operator==(const DatabaseHeader&, const DatabaseHeader&) = default;
};

}  // namespace qv::sqlite
