#pragma once
// Spill runs: the sorted runs a sort that outgrows its memory writes to one
// temporary file and reads back when it merges them. A run is a sequence of
// rows without header or trailer; a row is a little-endian u32 value count
// and that many tagged datums.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <variant>

#include "base/bytes.h"
#include "base/result.h"
#include "exec/batch.h"

namespace qv::exec {

// An open spill file; dropping it releases the file.
class SpillFile {
 public:
  virtual ~SpillFile() = default;
  // Appends the bytes after everything appended before; answers where they start.
  virtual Result<std::uint64_t> append(ByteSpan bytes) = 0;
  // Fills the whole buffer with the bytes at the offset.
  virtual Result<void> read_at(std::uint64_t offset, MutByteSpan buffer) = 0;
};

struct SpillRun {
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
  friend bool operator==(const SpillRun&, const SpillRun&) = default;
};

namespace spill {

// The spill target a sort opens its file through.
class Spill {
 public:
  virtual ~Spill() = default;
  virtual Result<std::unique_ptr<SpillFile>> open() = 0;
};

// Appends rows in the run format.
void encode_row(std::span<const OwnedDatum> row, ByteVec& out);
ByteVec encode_run(std::span<const OwnedRow> rows);

struct NeedMore {};
struct DecodedRow {
  OwnedRow row;
  std::uint64_t taken = 0;
};
using Decoded = std::variant<NeedMore, DecodedRow>;
// One row from the front of the bytes, or a request for more bytes.
Result<Decoded> decode_row(ByteSpan bytes);

// Reads the rows of one run through a window that starts at 64 KiB and
// doubles on every refill up to 1 MiB; it grows past that only while one row
// does not fit in it.
class RunReader {
 public:
  static constexpr std::uint64_t kFirstRead = 65536;
  static constexpr std::uint64_t kMaxRead = 1 << 20;

  explicit RunReader(SpillRun run) : run_(run) {}
  // The next row, or none at the end of the run.
  Result<std::optional<OwnedRow>> next(SpillFile& file);
  std::uint64_t read_size() const { return read_size_; }
  std::uint64_t window_size() const { return window_.size(); }

 private:
  Result<Decoded> decode_here() const;

  ByteVec window_;
  SpillRun run_;
  std::uint64_t window_start_ = 0;
  std::uint64_t position_ = 0;
  std::uint64_t read_size_ = kFirstRead;
};

}  // namespace spill
}  // namespace qv::exec
