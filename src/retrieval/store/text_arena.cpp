/*
 * Serves one run of text under continuous byte offsets: the stretch left in a file takes offsets 0
 * to file_length_, and pushed text follows it in text_. A null file_ means all of it is in memory,
 * and then file_length_ is 0, so the same arithmetic holds in both states. Because make_resident
 * puts the file's text before the tail, offsets handed out by push stay valid across it.
 */
#include "retrieval/store/text_arena.h"

#include <limits>

#include "retrieval/error.h"
#include "vfs/path.h"

namespace qv::retrieval::store {

namespace {

// UTF-8 continuation bytes have the form 10xxxxxx, so a cut before one would split a character.
// s[at] is read unchecked: memory_slice tests the bounds first.
bool is_boundary(std::string_view s, std::uint64_t at) {
  if (at == 0 || at == s.size()) return true;
  return (static_cast<unsigned char>(s[at]) & 0xC0) != 0x80;
}

std::string memory_slice(std::string_view s, std::uint64_t start, std::uint64_t end) {
  if (end < start || end > s.size() || !is_boundary(s, start) || !is_boundary(s, end)) return {};
  return std::string(s.substr(start, end - start));
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

Result<std::string> read_text(VfsFile& file, std::uint64_t at, std::uint64_t length) {
  std::string out;
  try {
    out.resize(length);
  } catch (const std::bad_alloc&) {
    return fail(DbError(code::kNoMem));
  }
  if (length != 0) {
    auto r = file.read_exact_at(at, MutByteSpan(reinterpret_cast<std::uint8_t*>(out.data()), out.size()));
    if (!r) return fail(from_vfs(r.error()));
  }
  // A file range cut inside a character fails here, which is how slices of the file get the
  // boundary check that memory_slice makes by hand.
  if (!utf8::is_valid(out)) return fail(invalid_data("stream did not contain valid UTF-8"));
  return out;
}

}  // namespace

TextArena TextArena::on_disk(std::shared_ptr<VfsFile> file, std::uint64_t offset, std::uint64_t length) {
  TextArena a;
  a.file_ = std::move(file);
  a.file_offset_ = offset;
  a.file_length_ = length;
  return a;
}

std::pair<std::uint64_t, std::uint64_t> TextArena::push(std::string_view text) {
  // With 100 bytes in the file and 20 in text_, a push of 5 bytes returns (120, 125).
  const std::uint64_t start = saturating_add(file_length_, text_.size());
  text_.append(text);
  return {start, saturating_add(file_length_, text_.size())};
}

std::string TextArena::slice(std::uint64_t start, std::uint64_t end) const {
  if (end < start) return {};
  if (file_ == nullptr) return memory_slice(text_, start, end);
  if (start < file_length_) {
    const std::uint64_t stop = std::min(end, file_length_);
    auto r = read_text(*file_, file_offset_ + start, stop - start);
    return r ? std::move(*r) : std::string();
  }
  const std::uint64_t tail_end = end >= file_length_ ? end - file_length_ : 0;
  return memory_slice(text_, start - file_length_, tail_end);
}

Result<std::string> TextArena::to_text() const {
  if (file_ == nullptr) return text_;
  QV_TRY(std::string all, read_text(*file_, file_offset_, file_length_));
  all += text_;
  return all;
}

Result<void> TextArena::make_resident() {
  if (file_ == nullptr) return {};
  QV_TRY(std::string all, to_text());
  text_ = std::move(all);
  file_.reset();
  file_offset_ = 0;
  file_length_ = 0;
  return {};
}

}  // namespace qv::retrieval::store
