#pragma once
// Spill targets for tests: one keeping its file in memory, with failures that
// a test arms, and one over a file system's transient files.

#include <cstdint>
#include <memory>
#include <optional>

#include "exec/spill.h"
#include "vfs/contract.h"

namespace qv::exec::testing {

// A spill target whose files are byte lists in memory. Each counter, when
// set, lets that many calls of its kind succeed and fails the next ones.
class MemorySpill final : public spill::Spill {
 public:
  struct Counters {
    std::uint64_t opens = 0;
    std::uint64_t appends = 0;
    std::uint64_t reads = 0;
    std::uint64_t bytes_appended = 0;
  };
  Result<std::unique_ptr<SpillFile>> open() override;

  std::optional<std::uint64_t> opens_allowed;
  std::optional<std::uint64_t> appends_allowed;
  std::optional<std::uint64_t> reads_allowed;
  Counters counters;
};

// A spill target over transient files of a file system, deleted on close.
class VfsSpill final : public spill::Spill {
 public:
  explicit VfsSpill(std::shared_ptr<Vfs> vfs) : vfs_(std::move(vfs)) {}
  Result<std::unique_ptr<SpillFile>> open() override;

 private:
  std::shared_ptr<Vfs> vfs_;
};

}  // namespace qv::exec::testing
