#pragma once
// All chunk text of a store, addressed by 64-bit byte offsets: in memory, or
// left in a store file (read by range on demand) with later text in memory.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "base/result.h"
#include "vfs/contract.h"

namespace qv::retrieval::store {

class TextArena {
 public:
  TextArena() = default;
  // Text left in `file` at `offset`, `length` bytes long.
  static TextArena on_disk(std::shared_ptr<VfsFile> file, std::uint64_t offset, std::uint64_t length);

  // Appends the text; its (start, end) offsets.
  std::pair<std::uint64_t, std::uint64_t> push(std::string_view text);
  // The text between the offsets; empty when the span cannot be served
  // (reversed, out of bounds, off character boundaries, unreadable).
  std::string slice(std::uint64_t start, std::uint64_t end) const;
  // All text. Text in the file that cannot be read, or is not UTF-8, is an
  // error, never a shorter text.
  Result<std::string> to_text() const;
  // Reads the file's text into memory and drops the file; on error nothing changes.
  Result<void> make_resident();

  bool is_resident() const { return file_ == nullptr; }
  std::uint64_t length() const { return file_length_ + text_.size(); }

 private:
  std::string text_;  // all text, or the tail added since loading
  std::shared_ptr<VfsFile> file_;
  std::uint64_t file_offset_ = 0;
  std::uint64_t file_length_ = 0;
};

}  // namespace qv::retrieval::store
