#pragma once
// A copy of text that can be read only once (a pipe, a terminal), kept as it
// arrives in a temporary file that loses its name when it is made, so that
// the text can be read again from its start while memory holds none of it.
// The file is made through a database's file system, as its spill files are
// (in the same directory, and encrypted when they are), and goes away with
// the spool (or with the process, however it ends).

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string_view>
#include <utility>

#include "vfs/contract.h"
#include "vfs/error.h"

namespace qv::cli {

class TextSpool {
 public:
  // A new, empty spool made through the file system; or why its file could
  // not be made.
  static std::expected<TextSpool, VfsError> create(VfsRef vfs);

  // Adds the bytes after everything added before.
  std::expected<void, VfsError> append(std::string_view bytes);
  // The next bytes of the copy, from its start on the first call: as many as
  // it still holds up to the size of `into`; 0 at its end.
  std::expected<std::size_t, VfsError> read(std::span<char> into);

 private:
  TextSpool(VfsRef vfs, std::unique_ptr<VfsFile> file) : vfs_(std::move(vfs)), file_(std::move(file)) {}

  VfsRef vfs_;
  std::unique_ptr<VfsFile> file_;
  std::uint64_t size_ = 0;     // bytes added
  std::uint64_t read_at_ = 0;  // where the next read starts
};

}  // namespace qv::cli
