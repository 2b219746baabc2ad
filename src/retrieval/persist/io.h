#pragma once
// Buffered reading and writing of index files through the file system:
// little-endian fields, strings and lists, with buffers that grow step by step
// as data actually arrives, so a damaged count fails at the end of the data
// instead of making one large allocation.

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/result.h"
#include "vfs/contract.h"

namespace qv::retrieval::persist {

inline constexpr std::size_t kFileBuffer = 1 << 20;
// Most values a list grows by per step while it is read.
inline constexpr std::size_t kListStep = 262144;
inline constexpr std::size_t kByteStep = 1 << 20;

class FileReader {
 public:
  // Reads `file` from `position` through a buffer of `buffer` bytes.
  static Result<FileReader> open(std::shared_ptr<VfsFile> file, std::uint64_t position = 0,
                                 std::size_t buffer = kFileBuffer);

  Result<void> read(std::uint8_t* out, std::size_t n);
  Result<std::uint8_t> u8();
  Result<std::uint32_t> u32();
  Result<std::uint64_t> u64();
  Result<std::int64_t> i64();
  // u32 length and UTF-8 bytes (else invalid data).
  Result<std::string> string();
  // u64 count and that many strings.
  Result<std::vector<std::string>> string_list();
  // u64 count and that many u32.
  Result<std::vector<std::uint32_t>> u32_list();
  // u32 count and that many u32 (a graph's adjacency list).
  Result<std::vector<std::uint32_t>> u32_list_of_u32_count() {
    QV_TRY(std::uint32_t n, u32());
    return u32_values(n);
  }
  // n values, the buffer growing by kListStep values at a time.
  Result<std::vector<std::uint32_t>> u32_values(std::uint64_t n);
  Result<std::vector<float>> f32_values(std::uint64_t n);
  Result<std::vector<std::uint8_t>> byte_run(std::uint64_t n);
  // Skips up to n bytes; how many the file still held.
  std::uint64_t skip(std::uint64_t n);
  Result<std::string> rest();

  std::uint64_t position() const { return position_ - (filled_ - next_); }
  std::uint64_t size() const { return size_; }
  std::uint64_t remaining() const { return size_ - position(); }
  const std::shared_ptr<VfsFile>& file() const { return file_; }

 private:
  FileReader(std::shared_ptr<VfsFile> file, std::uint64_t size, std::uint64_t position, std::size_t buffer);
  Result<void> fill();

  std::shared_ptr<VfsFile> file_;
  std::vector<std::uint8_t> buffer_;
  std::size_t next_ = 0, filled_ = 0;
  std::uint64_t position_;  // file position just past the buffered bytes
  std::uint64_t size_;
};

class FileWriter {
 public:
  explicit FileWriter(std::unique_ptr<VfsFile> file) : file_(std::move(file)) { buffer_.reserve(kFileBuffer); }

  Result<void> write(std::span<const std::uint8_t> bytes);
  Result<void> u8(std::uint8_t v);
  Result<void> u32(std::uint32_t v);
  Result<void> u64(std::uint64_t v);
  Result<void> i64(std::int64_t v);
  Result<void> string(std::string_view s);
  Result<void> string_list(const std::vector<std::string>& list);
  Result<void> u32_list(std::span<const std::uint32_t> list);
  Result<void> f32_values(std::span<const float> values);
  Result<void> flush();
  VfsFile& file() { return *file_; }

 private:
  std::unique_ptr<VfsFile> file_;
  std::vector<std::uint8_t> buffer_;
  std::uint64_t position_ = 0;
};

// Creates (or truncates) a file for writing: "creating {path}" on failure.
Result<FileWriter> create_file(Vfs& vfs, const DbPath& path);
// Flushes and syncs a written file: "syncing {path}" when the sync fails.
Result<void> finish_file(FileWriter& writer, const DbPath& path);
// Opens a file for reading as a shared handle (positioned reads only).
Result<std::shared_ptr<VfsFile>> open_for_reading(Vfs& vfs, const DbPath& path);

}  // namespace qv::retrieval::persist
