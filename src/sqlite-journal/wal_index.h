#pragma once
// The shared-memory WAL index of SQLite's published layout 3007000: the
// double-copied index header, the checkpoint block (backfill and read marks)
// and per-region hash tables mapping frames to pages. Little-endian
// throughout, unlike the log itself.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "base/checksum.h"
#include "base/result.h"
#include "sqlite-journal/wal_format.h"
#include "vfs/contract.h"

namespace qv::sqlite {

inline constexpr std::uint64_t kRegionBytes = 32768;
inline constexpr std::uint32_t kReadMarks = 5;
inline constexpr std::uint32_t kMarkFree = 0xFFFFFFFF;
inline constexpr std::uint16_t kWriteSlot = 0;
inline constexpr std::uint16_t kCheckpointSlot = 1;
inline constexpr std::uint16_t kFirstReaderSlot = 3;

struct IndexHeader {
  std::uint32_t version = 0;
  std::uint32_t change = 0;
  bool initialised = false;
  bool big_endian_checksum = false;
  std::uint16_t page_size_encoded = 0;
  std::uint32_t max_frame = 0;
  std::uint32_t page_count = 0;
  WalChecksum frame_checksum;
  Salt salt{};
  WalChecksum checksum;

  static std::optional<IndexHeader> decode(ByteSpan bytes);
  // The 48 bytes with a fresh checksum and the reserved word 0.
  static std::array<std::uint8_t, 48> encode(const IndexHeader& header);
  Result<std::uint32_t> page_size() const;
  static std::uint16_t encode_page_size(std::uint32_t page_size) {
    return page_size == 65536 ? 1 : static_cast<std::uint16_t>(page_size);
  }

  friend bool operator==(const IndexHeader&, const IndexHeader&) = default;
};

class WalIndex {
 public:
  explicit WalIndex(std::shared_ptr<SharedMemory> shm) : shm_(std::move(shm)) {}

  Result<std::optional<IndexHeader>> header();
  // Writes copy 2, then copy 1; the header takes the version, flag and checksum written.
  Result<void> write_header(IndexHeader& header);
  Result<void> invalidate_header();
  Result<std::uint32_t> backfill();
  Result<void> set_backfill(std::uint32_t frame);
  Result<void> set_backfill_attempted(std::uint32_t frame);
  Result<std::uint32_t> read_mark(std::uint16_t i);
  Result<void> set_read_mark(std::uint16_t i, std::uint32_t value);
  Result<void> reset_checkpoint_block();
  Result<void> append(std::uint32_t frame, std::uint32_t page);
  Result<std::optional<std::uint32_t>> page_of(std::uint32_t frame);
  Result<std::optional<std::uint32_t>> find_frame(std::uint32_t page, std::uint32_t min_frame, std::uint32_t max_frame);
  Result<std::optional<std::uint32_t>> find_in_table(std::uint32_t table, std::uint32_t page, std::uint32_t min_frame,
                                                     std::uint32_t max_frame);
  Result<void> truncate_to(std::uint32_t frame);
  Result<void> lock(std::uint16_t offset, std::uint16_t count, bool exclusive, bool acquire);
  void barrier() { shm_->barrier(); }
  Result<void> unmap(bool delete_storage);
  Result<std::shared_ptr<ShmRegion>> region(std::uint32_t t, bool create);

  // The table of a frame and the frame's entry number in it (0 before its table starts).
  static std::uint32_t table_of(std::uint32_t frame);
  static std::uint32_t entry_of(std::uint32_t frame, std::uint32_t table);
  static std::uint32_t table_base(std::uint32_t table);
  static std::uint32_t table_capacity(std::uint32_t table) { return table == 0 ? 4062 : 4096; }

 private:
  Result<std::uint32_t> read_u32(std::uint64_t offset, std::uint32_t absent);
  Result<void> write_u32(std::uint64_t offset, std::uint32_t value);

  std::vector<std::shared_ptr<ShmRegion>> regions_;
  std::shared_ptr<SharedMemory> shm_;
};

}  // namespace qv::sqlite
