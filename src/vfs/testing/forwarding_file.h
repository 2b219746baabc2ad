/*
 * Wraps one open file that it owns and passes arguments, results and errors through unchanged,
 * keeping no state of its own. A subclass replaces just the calls it cares about and reaches the
 * real file through the protected pointer.
 */
#pragma once
// The base of the test files that watch or change some calls on their way to
// another file: every call goes to `inner_` unless a subclass overrides it.

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

#include "vfs/contract.h"

namespace qv::testing {

class ForwardingFile : public VfsFile {
 public:
  // Takes over the handle, which must not be null: the methods below use it without a check.
  explicit ForwardingFile(std::unique_ptr<VfsFile> inner) : inner_(std::move(inner)) {}

  std::string debug() const override { return inner_->debug(); }
  VfsResult<void> read_exact_at(std::uint64_t offset, MutByteSpan buffer) override {
    return inner_->read_exact_at(offset, buffer);
  }
  VfsResult<void> write_all_at(std::uint64_t offset, ByteSpan data) override {
    return inner_->write_all_at(offset, data);
  }
  VfsResult<std::uint64_t> file_size() override { return inner_->file_size(); }
  VfsResult<void> truncate(std::uint64_t size) override { return inner_->truncate(size); }
  VfsResult<void> sync(std::uint8_t mode) override { return inner_->sync(mode); }
  VfsResult<void> lock(LockLevel level) override { return inner_->lock(level); }
  VfsResult<void> unlock(LockLevel level) override { return inner_->unlock(level); }
  LockLevel lock_level() const override { return inner_->lock_level(); }
  VfsResult<bool> check_reserved_lock() override { return inner_->check_reserved_lock(); }
  VfsResult<void> mark_open() override { return inner_->mark_open(); }
  VfsResult<bool> marked_open_elsewhere() override { return inner_->marked_open_elsewhere(); }
  VfsResult<void> mark_waiting(std::optional<std::uint8_t> rank) override { return inner_->mark_waiting(rank); }
  VfsResult<bool> waiting_elsewhere(std::uint8_t rank) override { return inner_->waiting_elsewhere(rank); }
  DeviceCharacteristics device_characteristics() const override { return inner_->device_characteristics(); }
  // Hands out the wrapped file's own object, so what is done through it does not come back through
  // this class, and a subclass that overrides the write calls will not see it.
  VfsResult<std::shared_ptr<SharedMemory>> shared_memory() override { return inner_->shared_memory(); }
  VfsResult<FileIdentity> file_identity() override { return inner_->file_identity(); }

 protected:
  // Owned here, so the wrapped file is destroyed together with the wrapper.
  std::unique_ptr<VfsFile> inner_;
};

}  // namespace qv::testing
