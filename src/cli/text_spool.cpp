/*
 * Text is written to a temporary file at size_ and read back from read_at_. These two offsets are
 * the only bookkeeping: an append never moves the read position, and a read never moves the end.
 */
#include "cli/text_spool.h"

#include <algorithm>
#include <cstdint>
#include <utility>

#include "base/bytes.h"
#include "vfs/path.h"

namespace qv::cli {

std::expected<TextSpool, VfsError> TextSpool::create(VfsRef vfs) {
  VfsResult<DbPath> path = vfs->temp_path("import");
  if (!path) return std::unexpected(std::move(path.error()));
  OpenOptions options;
  options.kind = FileKind::Transient;
  options.create = true;
  options.exclusive = true;
  options.delete_on_close = true;
  VfsResult<std::unique_ptr<VfsFile>> file = vfs->open(*path, options);
  if (!file) return std::unexpected(std::move(file.error()));
  return TextSpool(std::move(vfs), std::move(*file));
}

std::expected<void, VfsError> TextSpool::append(std::string_view bytes) {
  const ByteSpan data(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
  // size_ moves only after the whole write succeeds, so after a failed append the next one starts
  // at the same offset.
  if (VfsResult<void> written = file_->write_all_at(size_, data); !written)
    return std::unexpected(std::move(written.error()));
  size_ += bytes.size();
  return {};
}

std::expected<std::size_t, VfsError> TextSpool::read(std::span<char> into) {
  // With size_ 10, read_at_ 8 and room for 4 bytes, length is 2 and the following call returns 0.
  // read_at_ never passes size_, so the subtraction cannot wrap.
  const std::size_t length = static_cast<std::size_t>(std::min<std::uint64_t>(into.size(), size_ - read_at_));
  if (length == 0) return 0;
  const MutByteSpan buffer(reinterpret_cast<std::uint8_t*>(into.data()), length);
  if (VfsResult<void> got = file_->read_exact_at(read_at_, buffer); !got) return std::unexpected(std::move(got.error()));
  read_at_ += length;
  return length;
}

}  // namespace qv::cli
