#pragma once
// Log records: a 32-byte header (length, CRC-32, lsn, transaction, kind), a
// payload laid out by kind, and zero padding to a multiple of 8 bytes.
// Decoded byte strings borrow from the buffer they were decoded from.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <variant>
#include <vector>

#include "base/bytes.h"
#include "base/result.h"

namespace qv::wal {

struct InsertRow {
  std::uint64_t tree = 0, page = 0;
  ByteSpan row;
};
struct DeleteRow {
  std::uint64_t tree = 0, page = 0;
  ByteSpan key;
};
struct DeleteRows {
  std::uint64_t tree = 0, page = 0;
  ByteSpan keys;  // a key list (record::key_list)
};
struct UpdateInPlace {
  std::uint64_t tree = 0, page = 0;
  std::uint32_t column = 0;
  ByteSpan key, value;
};
struct CompactLeaf {
  std::uint64_t tree = 0, page = 0;
  ByteSpan image;
  std::uint64_t written_against = 0;
};
struct SplitImages {
  std::uint64_t tree = 0, left = 0, right = 0, parent = 0;
  ByteSpan left_image, right_image, parent_image;
  bool flag = false;  // kind byte 6 when set, 5 when clear
};
struct SplitLeaf {
  std::uint64_t tree = 0, left = 0, right = 0, parent = 0, right_sibling = 0, max_cts = 0, written_against = 0;
  std::uint32_t kept_left = 0;
  ByteSpan separator, right_rows;
};
struct PageImage {
  std::uint64_t page = 0;
  ByteSpan image;
};
struct BulkBuilt {
  std::array<std::uint64_t, 3> values{};
};
struct PageWritten {
  std::uint64_t page = 0;
};
struct PageFreed {
  std::uint64_t page = 0;
};
struct Commit {
  std::uint64_t value = 0;
};
struct Abort {};
struct Checkpoint {
  std::uint64_t redo_lsn = 0;
  std::uint64_t reserved = 0;
};
struct Note {
  ByteSpan data;
};
struct Padding {
  std::uint32_t count = 0;
};

using RecordBody = std::variant<InsertRow, DeleteRow, DeleteRows, UpdateInPlace, CompactLeaf, SplitImages, SplitLeaf,
                                PageImage, BulkBuilt, PageWritten, PageFreed, Commit, Abort, Checkpoint, Note, Padding>;

// Up to three pages a record changes.
struct RecordPages {
  std::array<std::uint64_t, 3> pages{};
  std::size_t count = 0;

  bool holds(std::uint64_t page) const {
    for (std::size_t i = 0; i < count; ++i)
      if (pages[i] == page) return true;
    return false;
  }
};

// Where a record is encoded: room for `length` more bytes, all of which the
// record then writes, so the room may hold anything before.
class RecordSink {
 public:
  virtual std::uint8_t* room(std::uint64_t length) = 0;

 protected:
  ~RecordSink() = default;
};

struct Record {
  RecordBody body;
  std::uint64_t lsn = 0;
  std::uint64_t txn = 0;
  // Where the synced part of the log ended when the record was appended (0:
  // not said). Damage below it, with this record whole after it, lies in
  // synced bytes and is no torn tail. Kept in the header's last seven bytes.
  std::uint64_t durable = 0;
  std::uint64_t length = 0;  // the encoded length; filled by decode

  // Appends the encoded record and returns its length; MISUSE for a record
  // past the size ceiling, with the buffer left as it was.
  Result<std::uint64_t> encode(ByteVec& out) const;
  // The length encode gives, padding included; MISUSE past the size ceiling.
  Result<std::uint64_t> encoded_length() const;
  // Encodes the record where the sink makes room for it, with the given
  // header fields in place of the record's own lsn, txn and durable, and
  // returns its length: measured, checked against the size ceiling and
  // written in one pass. Every byte is written, the padding zeroed, so the
  // room may hold anything before: a log appends a record straight into its
  // buffer. MISUSE past the ceiling, the sink never asked for room.
  Result<std::uint64_t> encode_into(RecordSink& sink, std::uint64_t at_lsn, std::uint64_t of_txn,
                                    std::uint64_t durable_to) const;
  // The record at the start of the bytes; none when they hold no further record.
  static Result<std::optional<Record>> decode(ByteSpan bytes);
  RecordPages pages() const;
  // The pages among pages() that the record gives whole, needing nothing of
  // what they held before: a page image, a compaction or split that carries
  // the page's bytes, and the new right leaf a split rebuilds from its rows.
  RecordPages whole_pages() const;
  // The kind byte written on disk.
  std::uint8_t kind() const;
};

namespace record {

inline constexpr std::size_t kHeaderSize = 32;
inline constexpr std::uint64_t kMaxLength = 4194304;

// A key list: u32 count, then count keys each a u32 length and bytes.
Result<std::vector<ByteSpan>> key_list(ByteSpan bytes);
// Appends a u32 length and the bytes.
void put_bytes(ByteVec& out, ByteSpan bytes);

}  // namespace record
}  // namespace qv::wal
