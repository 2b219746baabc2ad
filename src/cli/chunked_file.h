#pragma once
// A file opened once and read a piece at a time through that descriptor,
// beneath the process's confinement root when there is one. A regular file
// can be read again from its start, so that the file a first pass checked is
// the file a second pass reads.

#include <cstddef>
#include <expected>
#include <span>
#include <string>

namespace qv::cli {

class ChunkedFile {
 public:
  // The opened file, or the system's error number.
  static std::expected<ChunkedFile, int> open(const std::string& path);

  ChunkedFile(ChunkedFile&& other) noexcept;
  ChunkedFile& operator=(ChunkedFile&& other) noexcept;
  ChunkedFile(const ChunkedFile&) = delete;
  ChunkedFile& operator=(const ChunkedFile&) = delete;
  ~ChunkedFile();

  // Whether the file can be read again from its start (a regular file; a
  // pipe or a terminal cannot).
  bool rereadable() const { return rereadable_; }
  // The next bytes, as many as arrive up to the size of `into`; 0 at the end.
  // Or the system's error number.
  std::expected<std::size_t, int> read(std::span<char> into);
  // Back to the start of a rereadable file.
  std::expected<void, int> rewind();

 private:
  ChunkedFile(int fd, bool rereadable) : fd_(fd), rereadable_(rereadable) {}

  int fd_ = -1;
  bool rereadable_ = false;
  std::size_t offset_ = 0;  // where the next read of a rereadable file starts
};

}  // namespace qv::cli
