#pragma once
// The spill files a sort that outgrows its memory writes its runs to: each a
// temporary file of the database's file system, opened to be deleted when it
// is closed, its runs only ever appended.

#include <cstdint>
#include <memory>

#include "exec/spill.h"
#include "vfs/contract.h"

namespace qv::engine::spillfile {

// One spill file: runs are appended at its end and read back where they start.
class TransientRuns final : public exec::SpillFile {
 public:
  explicit TransientRuns(std::unique_ptr<VfsFile> file) : file_(std::move(file)) {}
  Result<std::uint64_t> append(ByteSpan bytes) override;
  Result<void> read_at(std::uint64_t offset, MutByteSpan buffer) override;

 private:
  std::unique_ptr<VfsFile> file_;
  std::uint64_t end_ = 0;  // where the next run starts
};

// The spill target over a file system: each file at a temporary path for "sort".
class VfsSpill final : public exec::spill::Spill {
 public:
  explicit VfsSpill(VfsRef vfs) : vfs_(std::move(vfs)) {}
  Result<std::unique_ptr<exec::SpillFile>> open() override;

 private:
  VfsRef vfs_;
};

}  // namespace qv::engine::spillfile
