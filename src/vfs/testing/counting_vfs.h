#pragma once
// A file system that counts what is read: it forwards every call to another
// file system and adds up, for the files of one kind (the main database file
// by default), the reads made and the bytes they asked for, and the folder
// listings asked of it. Tests use it to tell how much of a file an operation
// touched.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "vfs/contract.h"

namespace qv::testing {

class CountingVfs final : public Vfs {
 public:
  struct Counts {
    std::atomic<std::uint64_t> reads{0};
    std::atomic<std::uint64_t> bytes{0};
    std::atomic<std::uint64_t> listings{0};
  };

  explicit CountingVfs(VfsRef inner, FileKind counted = FileKind::MainDb)
      : inner_(std::move(inner)), counted_(counted) {}
  static std::shared_ptr<CountingVfs> over(VfsRef inner, FileKind counted = FileKind::MainDb) {
    return std::make_shared<CountingVfs>(std::move(inner), counted);
  }

  std::uint64_t reads() const { return counts_->reads.load(); }
  std::uint64_t bytes_read() const { return counts_->bytes.load(); }
  std::uint64_t listings() const { return counts_->listings.load(); }
  void clear() {
    counts_->reads = 0;
    counts_->bytes = 0;
    counts_->listings = 0;
  }

  std::string debug() const override { return "CountingVfs { inner: " + inner_->debug() + " }"; }
  std::string name() const override { return inner_->name(); }
  VfsResult<std::unique_ptr<VfsFile>> open(const DbPath& path, OpenOptions options) override;
  VfsResult<void> delete_file(const DbPath& path, bool sync_directory) override {
    return inner_->delete_file(path, sync_directory);
  }
  VfsResult<void> rename(const DbPath& from, const DbPath& to) override { return inner_->rename(from, to); }
  VfsResult<bool> access(const DbPath& path, AccessKind kind) override { return inner_->access(path, kind); }
  VfsResult<DbPath> full_pathname(const DbPath& path) override { return inner_->full_pathname(path); }
  VfsResult<void> randomness(MutByteSpan buffer) override { return inner_->randomness(buffer); }
  VfsResult<WallTime> current_time() override { return inner_->current_time(); }
  VfsResult<DbPath> temp_path(std::string_view prefix) override { return inner_->temp_path(prefix); }
  VfsResult<void> sleep(std::uint64_t microseconds) override { return inner_->sleep(microseconds); }
  VfsResult<void> create_directory(const DbPath& path, bool parents) override {
    return inner_->create_directory(path, parents);
  }
  VfsResult<std::vector<DirectoryEntry>> list_directory(const DbPath& path) override {
    ++counts_->listings;
    return inner_->list_directory(path);
  }
  VfsResult<void> remove_tree(const DbPath& path) override { return inner_->remove_tree(path); }
  VfsResult<void> sync_directory(const DbPath& path) override { return inner_->sync_directory(path); }
  VfsResult<LinkStatus> link_status(const DbPath& path) override { return inner_->link_status(path); }
  VfsResult<std::string> read_link(const DbPath& path) override { return inner_->read_link(path); }
  VfsResult<void> copy_permissions(const DbPath& from, const DbPath& to) override {
    return inner_->copy_permissions(from, to);
  }

 private:
  VfsRef inner_;
  FileKind counted_;
  std::shared_ptr<Counts> counts_ = std::make_shared<Counts>();
};

}  // namespace qv::testing
