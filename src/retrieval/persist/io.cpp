/*
 * Moves index data between memory and files as little-endian fields. Reads draw on one buffer that
 * fill() loads from a running offset, and the typed reads all end in read(), so a field may
 * straddle two fills. Writes gather in a buffer that reaches the file when flush() runs, while a
 * span of kFileBuffer bytes or more bypasses it. A file is written by create_file(), then the
 * field writes, then finish_file(); no destructor flushes, so bytes still buffered when a writer
 * goes away are lost.
 */
#include "retrieval/persist/io.h"

#include <algorithm>
#include <bit>

#include "retrieval/error.h"
#include "retrieval/le_floats.h"
#include "vfs/path.h"

namespace qv::retrieval::persist {

namespace {

DbError ended() { return end_of_data("failed to fill whole buffer"); }

OpenOptions write_options() {
  OpenOptions o;
  o.kind = FileKind::MainDb;
  o.create = true;
  return o;
}

}  // namespace

FileReader::FileReader(std::shared_ptr<VfsFile> file, std::uint64_t size, std::uint64_t position, std::size_t buffer)
    : file_(std::move(file)), buffer_(buffer), position_(position), size_(size) {}

// The size is taken once here, so bytes appended later are not seen. A start past the end is
// clamped, which keeps size_ - position_ from wrapping below zero. The buffer gets at least 16
// bytes because fill() would take a zero-length buffer for the end of the data.
Result<FileReader> FileReader::open(std::shared_ptr<VfsFile> file, std::uint64_t position, std::size_t buffer) {
  auto size = file->file_size();
  if (!size) return fail(from_vfs(size.error()));
  return FileReader(std::move(file), *size, std::min(position, *size), std::max<std::size_t>(buffer, 16));
}

Result<void> FileReader::fill() {
  const std::uint64_t left = size_ - position_;
  const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, buffer_.size()));
  // The buffer is marked empty before the file is read and position_ moves only after success, so
  // a failed fill leaves position() at the first byte not yet delivered.
  next_ = 0;
  filled_ = 0;
  if (n == 0) return fail(ended());
  if (auto r = file_->read_exact_at(position_, std::span<std::uint8_t>(buffer_.data(), n)); !r) {
    return fail(from_vfs(r.error()));
  }
  filled_ = n;
  position_ += n;
  return {};
}

Result<void> FileReader::read(std::uint8_t* out, std::size_t n) {
  while (n > 0) {
    // Refills only when the buffer is used up: with 3 bytes left, an 8-byte field takes those 3,
    // refills and takes 5 more. If that refill fails, the first 3 are already consumed.
    if (next_ == filled_) QV_TRY_VOID(fill());
    const std::size_t take = std::min(n, filled_ - next_);
    std::copy(buffer_.data() + next_, buffer_.data() + next_ + take, out);
    next_ += take;
    out += take;
    n -= take;
  }
  return {};
}

Result<std::uint8_t> FileReader::u8() {
  std::uint8_t b;
  QV_TRY_VOID(read(&b, 1));
  return b;
}

Result<std::uint32_t> FileReader::u32() {
  std::uint8_t b[4];
  QV_TRY_VOID(read(b, 4));
  return static_cast<std::uint32_t>(bytes::load_le(b, 4));
}

Result<std::uint64_t> FileReader::u64() {
  std::uint8_t b[8];
  QV_TRY_VOID(read(b, 8));
  return bytes::load_le(b, 8);
}

Result<std::int64_t> FileReader::i64() {
  QV_TRY(std::uint64_t v, u64());
  return static_cast<std::int64_t>(v);
}

Result<std::vector<std::uint8_t>> FileReader::byte_run(std::uint64_t n) {
  std::vector<std::uint8_t> out;
  while (out.size() < n) {
    // For n = 2,500,000 the steps are 1,048,576, 1,048,576 and 402,848 bytes; each must be filled
    // from the file before the next is allocated.
    const std::size_t step = static_cast<std::size_t>(std::min<std::uint64_t>(n - out.size(), kByteStep));
    const std::size_t at = out.size();
    try {
      out.resize(at + step);
    } catch (const std::bad_alloc&) {
      return fail(invalid_data("a record buffer could not be grown"));
    }
    QV_TRY_VOID(read(out.data() + at, step));
  }
  return out;
}

Result<std::string> FileReader::string() {
  QV_TRY(std::uint32_t len, u32());
  QV_TRY(auto raw, byte_run(len));
  std::string s(raw.begin(), raw.end());
  if (!utf8::is_valid(s)) return fail(invalid_data("stream did not contain valid UTF-8"));
  return s;
}

Result<std::vector<std::string>> FileReader::string_list() {
  QV_TRY(std::uint64_t n, u64());
  std::vector<std::string> out;
  // The count is not yet proven by data, so it reserves room for 1024 strings at most; a longer
  // list grows as its strings are read.
  out.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(n, 1024)));
  for (std::uint64_t i = 0; i < n; ++i) {
    QV_TRY(std::string s, string());
    out.push_back(std::move(s));
  }
  return out;
}

Result<std::vector<std::uint32_t>> FileReader::u32_values(std::uint64_t n) {
  std::vector<std::uint32_t> out;
  std::uint8_t raw[4096];
  while (out.size() < n) {
    const std::size_t step = static_cast<std::size_t>(std::min<std::uint64_t>(n - out.size(), kListStep));
    out.reserve(out.size() + step);
    for (std::size_t done = 0; done < step;) {
      // The stack buffer holds 1024 values, so a full step of 262,144 takes 256 rounds.
      const std::size_t take = std::min<std::size_t>(step - done, sizeof raw / 4);
      QV_TRY_VOID(read(raw, take * 4));
      for (std::size_t i = 0; i < take; ++i) out.push_back(static_cast<std::uint32_t>(bytes::load_le(raw + 4 * i, 4)));
      done += take;
    }
  }
  return out;
}

Result<std::vector<std::uint32_t>> FileReader::u32_list() {
  QV_TRY(std::uint64_t n, u64());
  return u32_values(n);
}

Result<std::vector<float>> FileReader::f32_values(std::uint64_t n) {
  std::vector<float> out;
  std::vector<std::uint8_t> raw;
  while (out.size() < n) {
    const std::size_t step = static_cast<std::size_t>(std::min<std::uint64_t>(n - out.size(), kListStep));
    const std::size_t at = out.size();
    try {
      out.resize(at + step);
      raw.resize(step * 4);
    } catch (const std::bad_alloc&) {
      return fail(invalid_data("a record buffer could not be grown"));
    }
    QV_TRY_VOID(read(raw.data(), raw.size()));
    le::floats_from_bytes(raw.data(), out.data() + at, step);
  }
  return out;
}

std::uint64_t FileReader::skip(std::uint64_t n) {
  const std::uint64_t buffered = filled_ - next_;
  if (n <= buffered) {
    next_ += static_cast<std::size_t>(n);
    return n;
  }
  // The skip runs past the buffer, so only the file offset moves and nothing is read. With 10
  // bytes buffered and 5 left in the file, skip(25) returns 15; running short is no error, so the
  // caller has to compare the result with n.
  const std::uint64_t from_file = std::min(n - buffered, size_ - position_);
  position_ += from_file;
  next_ = filled_ = 0;
  return buffered + from_file;
}

Result<std::string> FileReader::rest() {
  QV_TRY(auto raw, byte_run(remaining()));
  return std::string(raw.begin(), raw.end());
}

Result<void> FileWriter::write(std::span<const std::uint8_t> bytes) {
  // Earlier bytes must reach the file first. With 1,000,000 bytes held, 100,000 more would pass
  // 1,048,576, so the held ones are flushed and the new ones start an empty buffer.
  if (buffer_.size() + bytes.size() > kFileBuffer) QV_TRY_VOID(flush());
  // The buffer is empty here: anything held plus a span this large exceeds kFileBuffer and was
  // flushed above. Writing directly therefore keeps the byte order.
  if (bytes.size() >= kFileBuffer) {
    if (auto r = file_->write_all_at(position_, bytes); !r) return fail(from_vfs(r.error()));
    position_ += bytes.size();
    return {};
  }
  buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
  return {};
}

Result<void> FileWriter::u8(std::uint8_t v) { return write(std::span<const std::uint8_t>(&v, 1)); }

Result<void> FileWriter::u32(std::uint32_t v) {
  std::uint8_t b[4];
  bytes::store_le(b, 4, v);
  return write(b);
}

Result<void> FileWriter::u64(std::uint64_t v) {
  std::uint8_t b[8];
  bytes::store_le(b, 8, v);
  return write(b);
}

Result<void> FileWriter::i64(std::int64_t v) { return u64(static_cast<std::uint64_t>(v)); }

Result<void> FileWriter::string(std::string_view s) {
  QV_TRY_VOID(u32(static_cast<std::uint32_t>(s.size())));
  return write(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()));
}

Result<void> FileWriter::string_list(const std::vector<std::string>& list) {
  QV_TRY_VOID(u64(list.size()));
  for (const auto& s : list) QV_TRY_VOID(string(s));
  return {};
}

Result<void> FileWriter::u32_list(std::span<const std::uint32_t> list) {
  QV_TRY_VOID(u64(list.size()));
  for (std::uint32_t v : list) QV_TRY_VOID(u32(v));
  return {};
}

Result<void> FileWriter::f32_values(std::span<const float> values) {
  std::uint8_t raw[4096];
  for (std::size_t done = 0; done < values.size();) {
    const std::size_t take = std::min<std::size_t>(values.size() - done, sizeof raw / 4);
    le::floats_to_bytes(values.data() + done, raw, take);
    QV_TRY_VOID(write(std::span<const std::uint8_t>(raw, take * 4)));
    done += take;
  }
  return {};
}

Result<void> FileWriter::flush() {
  if (buffer_.empty()) return {};
  // On failure the buffer and position_ stay as they were, so another flush() would write the same
  // bytes at the same offset.
  if (auto r = file_->write_all_at(position_, buffer_); !r) return fail(from_vfs(r.error()));
  position_ += buffer_.size();
  buffer_.clear();
  return {};
}

Result<FileWriter> create_file(Vfs& vfs, const DbPath& path) {
  auto file = vfs.open(path, write_options());
  if (!file) return fail(wrap("creating " + path.display(), from_vfs(file.error())));
  // Cuts off old contents; otherwise the tail of a longer earlier file would remain behind the new
  // data.
  if (auto t = (*file)->truncate(0); !t) return fail(wrap("creating " + path.display(), from_vfs(t.error())));
  return FileWriter(std::move(*file));
}

Result<void> finish_file(FileWriter& writer, const DbPath& path) {
  // The flush has to come first, since a sync covers only what has been handed to the file, not
  // what the writer still buffers.
  QV_TRY_VOID(writer.flush());
  if (auto r = writer.file().sync(1); !r) return fail(wrap("syncing " + path.display(), from_vfs(r.error())));
  return {};
}

Result<std::shared_ptr<VfsFile>> open_for_reading(Vfs& vfs, const DbPath& path) {
  OpenOptions o;
  o.kind = FileKind::MainDb;
  o.read_only = true;
  auto file = vfs.open(path, o);
  // The error carries no path or action, unlike those of create_file(), so context is up to the
  // caller.
  if (!file) return fail(from_vfs(file.error()));
  return std::shared_ptr<VfsFile>(std::move(*file));
}

}  // namespace qv::retrieval::persist
