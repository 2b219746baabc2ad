/*
 * Backs a sort's spill with transient files from the database's own file system.
 * DatabaseState::spill hands out a VfsSpill, its open makes one file, and append returns the
 * offset that read_at later needs to find the run.
 */
#include "engine/spill.h"

#include <string>

#include "engine/errors.h"
#include "engine/state.h"

namespace qv::engine {
namespace spillfile {
namespace {

DbError spill_error(std::string_view what, const VfsError& error) {
  return internal_error(std::string(what) + std::string(error.display()));
}

}  // namespace

Result<std::uint64_t> TransientRuns::append(ByteSpan bytes) {
  if (auto written = file_->write_all_at(end_, bytes); !written)
    return fail(spill_error("a run did not write: ", written.error()));
  const std::uint64_t at = end_;
  // Moved only after a successful write, so a failed append leaves end_ as it was. With end_ at
  // 4096, 100 bytes return 4096 and leave 4196; a sum past UINT64_MAX stops there instead of
  // wrapping onto earlier runs.
  end_ = bytes.size() > UINT64_MAX - end_ ? UINT64_MAX : end_ + bytes.size();
  return at;
}

Result<void> TransientRuns::read_at(std::uint64_t offset, MutByteSpan buffer) {
  if (auto read = file_->read_exact_at(offset, buffer); !read)
    return fail(spill_error("a run did not read back: ", read.error()));
  return {};
}

Result<std::unique_ptr<exec::SpillFile>> VfsSpill::open() {
  auto path = vfs_->temp_path("sort");
  if (!path) return fail(spill_error("no path for a spill file: ", path.error()));
  qv::OpenOptions options;
  options.kind = FileKind::Transient;
  options.create = true;
  options.delete_on_close = true;
  auto file = vfs_->open(*path, options);
  if (!file) return fail(spill_error("a spill file did not open: ", file.error()));
  return std::unique_ptr<exec::SpillFile>(std::make_unique<TransientRuns>(std::move(*file)));
}

}  // namespace spillfile

std::shared_ptr<exec::spill::Spill> DatabaseState::spill() {
  return std::make_shared<spillfile::VfsSpill>(vfs_);
}

}  // namespace qv::engine
