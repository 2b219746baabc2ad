/*
 * Wraps files of the counted kind so that their reads are added to totals shared with the
 * CountingVfs; other files are returned as the inner file system made them.
 */
#include "vfs/testing/counting_vfs.h"

#include <utility>

#include "vfs/testing/forwarding_file.h"

namespace qv::testing {
namespace {

class CountingFile final : public ForwardingFile {
 public:
  CountingFile(std::unique_ptr<VfsFile> inner, std::shared_ptr<CountingVfs::Counts> counts)
      : ForwardingFile(std::move(inner)), counts_(std::move(counts)) {}

  std::string debug() const override { return "counted " + inner_->debug(); }
  VfsResult<void> read_exact_at(std::uint64_t offset, MutByteSpan buffer) override {
    // Counted before the read, so a failed one counts too, with the bytes asked for.
    counts_->reads.fetch_add(1);
    counts_->bytes.fetch_add(buffer.size());
    return inner_->read_exact_at(offset, buffer);
  }

 private:
  // Shared, so the totals stay valid if the file outlives its CountingVfs.
  std::shared_ptr<CountingVfs::Counts> counts_;
};

}  // namespace

VfsResult<std::unique_ptr<VfsFile>> CountingVfs::open(const DbPath& path, OpenOptions options) {
  const bool counted = options.kind == counted_;
  auto file = inner_->open(path, options);
  if (!file || !counted) return file;
  return std::unique_ptr<VfsFile>(std::make_unique<CountingFile>(std::move(*file), counts_));
}

}  // namespace qv::testing
