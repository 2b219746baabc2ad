/*
 * Keeps spilled bytes in a memory vector or in a transient file, behind one interface of append
 * and read_at. An append returns the offset where its bytes begin, which is what a later read
 * needs. Memory files share the allowances and counters of the MemorySpill that opened them, so an
 * armed failure counts calls across its files.
 */
#include "exec/testing/spill_doubles.h"

#include <cstring>

#include "vfs/error.h"

namespace qv::exec::testing {
namespace {

DbError injected(std::string_view what) { return DbError::with_text(code::kIoErr, std::string(what) + " failed (injected)"); }

// An unset allowance is unlimited. A set one loses one per call and stays at zero: 2 lets two
// calls through and fails the third.
bool take(std::optional<std::uint64_t>& allowed) {
  if (!allowed) return true;
  if (*allowed == 0) return false;
  --*allowed;
  return true;
}

class MemoryFile final : public SpillFile {
 public:
  explicit MemoryFile(MemorySpill& owner) : owner_(owner) {}
  Result<std::uint64_t> append(ByteSpan bytes) override {
    if (!take(owner_.appends_allowed)) return fail(injected("a spill write"));
    ++owner_.counters.appends;
    owner_.counters.bytes_appended += bytes.size();
    const std::uint64_t at = data_.size();
    data_.insert(data_.end(), bytes.begin(), bytes.end());
    return at;
  }
  Result<void> read_at(std::uint64_t offset, MutByteSpan buffer) override {
    if (!take(owner_.reads_allowed)) return fail(injected("a spill read"));
    ++owner_.counters.reads;
    // Subtracting after the offset test avoids a sum that could wrap. With 10 bytes held, offset 8
    // and a buffer of 4 fail, as 10 - 8 < 4.
    if (offset > data_.size() || data_.size() - offset < buffer.size())
      return fail(DbError::with_text(code::kIoErr, "a spill read ran past the file"));
    if (!buffer.empty()) std::memcpy(buffer.data(), data_.data() + offset, buffer.size());
    return {};
  }

 private:
  // A reference, so the MemorySpill must outlive its files.
  MemorySpill& owner_;
  ByteVec data_;
};

class VfsSpillFile final : public SpillFile {
 public:
  explicit VfsSpillFile(std::unique_ptr<VfsFile> file) : file_(std::move(file)) {}
  Result<std::uint64_t> append(ByteSpan bytes) override {
    const std::uint64_t at = size_;
    QV_VTRY_VOID(file_->write_all_at(at, bytes));
    // Grows only after the write succeeded, so the append after a failed one starts at the same
    // offset.
    size_ += bytes.size();
    return at;
  }
  Result<void> read_at(std::uint64_t offset, MutByteSpan buffer) override {
    QV_VTRY_VOID(file_->read_exact_at(offset, buffer));
    return {};
  }

 private:
  std::unique_ptr<VfsFile> file_;
  std::uint64_t size_ = 0;
};

}  // namespace

Result<std::unique_ptr<SpillFile>> MemorySpill::open() {
  if (!take(opens_allowed)) return fail(injected("opening a spill file"));
  ++counters.opens;
  return std::unique_ptr<SpillFile>(std::make_unique<MemoryFile>(*this));
}

Result<std::unique_ptr<SpillFile>> VfsSpill::open() {
  QV_VTRY(DbPath path, vfs_->temp_path("qv-spill"));
  OpenOptions options;
  options.kind = FileKind::Transient;
  options.create = true;
  options.delete_on_close = true;
  QV_VTRY(std::unique_ptr<VfsFile> file, vfs_->open(path, options));
  return std::unique_ptr<SpillFile>(std::make_unique<VfsSpillFile>(std::move(file)));
}

}  // namespace qv::exec::testing
