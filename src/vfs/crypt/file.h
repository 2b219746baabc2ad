#pragma once
// The encrypting file system: wraps another file system and stores every file
// it opens as header slots and sealed units, presenting plain bytes above.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "vfs/contract.h"
#include "vfs/crypt/header.h"
#include "vfs/crypt/key.h"
#include "vfs/crypt/key_chain.h"
#include "vfs/crypt/unit.h"

namespace qv {

class CryptVfs final : public Vfs {
 public:
  static VfsResult<std::shared_ptr<CryptVfs>> create(VfsRef inner, EncryptionKey key);

  VfsResult<EncryptionKey> key() const;
  // Re-wraps the data key of every listed file under the new key.
  VfsResult<void> rekey(const std::vector<DbPath>& paths, EncryptionKey new_key);
  std::uint64_t failures() const { return shared_->failures(); }
  // The unit payload of new main database files (the database page size).
  void set_page(std::uint32_t page) { page_.store(page); }
  std::uint32_t page() const { return page_.load(); }
  const VfsRef& inner() const { return inner_; }

  std::string debug() const override;
  std::string name() const override { return "crypt"; }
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
  VfsResult<void> copy_permissions(const DbPath& from, const DbPath& to) override {
    return inner_->copy_permissions(from, to);
  }
  VfsResult<std::vector<DirectoryEntry>> list_directory(const DbPath& path) override {
    return inner_->list_directory(path);
  }
  VfsResult<void> sync_directory(const DbPath& path) override { return inner_->sync_directory(path); }
  CryptVfs* as_encrypting() override { return this; }

  CryptVfs(VfsRef inner, EncryptionKey key, std::shared_ptr<crypt::Shared> shared);

 private:
  struct KeyRecord {
    crypt::SecretKey kek;
    std::shared_ptr<crypt::KeyChain> chain;
    crypt::Id16 salt{};
    crypt::Id16 key_id{};
    std::uint32_t key_kind = 0;
    std::uint32_t iterations = 0;
  };
  struct State {
    EncryptionKey key;
    std::vector<std::pair<crypt::Id16, std::shared_ptr<crypt::KeyChain>>> known;
    std::optional<KeyRecord> current;
  };

  // Finds the data keys of a header (state lock held).
  VfsResult<std::shared_ptr<crypt::KeyChain>> unlock(State& s, const crypt::Header& h);
  VfsResult<void> with_state(const std::function<VfsResult<void>(State&)>& body) const;

  VfsRef inner_;
  std::shared_ptr<crypt::Shared> shared_;
  mutable std::mutex state_mutex_;
  mutable bool state_poisoned_ = false;
  State state_;
  std::atomic<std::uint32_t> page_{32768};
};

class CryptFile final : public VfsFile {
 public:
  CryptFile(crypt::UnitLayout layout, std::unique_ptr<VfsFile> inner, std::shared_ptr<crypt::Shared> shared,
            std::shared_ptr<crypt::KeyChain> keys, const crypt::Id16& file_id, std::uint64_t data_offset,
            bool read_only);
  // A log keeps in its header how far it has been synced, and refuses as
  // corrupt a read below that point that does not find the synced bytes: a
  // crash tears only what was written after the last sync, so such damage
  // is a change made to the file.
  void track_synced(std::uint64_t synced_to) {
    tracks_synced_ = true;
    synced_to_.store(synced_to);
  }
  std::uint64_t synced_to() const { return synced_to_.load(); }
  // Records in the log segment's header, and syncs it, that its successor
  // has been begun: everything the segment holds was synced, and a recovery
  // that finds no segment after it was handed files someone changed. The
  // successor must be durable first (its file and its directory entry), so
  // that the claim never outlives it.
  VfsResult<void> record_successor();
  // Whether the header on disk records that the successor was begun.
  bool successor_recorded();

  std::string debug() const override;
  VfsResult<void> read_exact_at(std::uint64_t offset, MutByteSpan buffer) override;
  VfsResult<void> write_all_at(std::uint64_t offset, ByteSpan data) override;
  VfsResult<std::uint64_t> file_size() override;
  VfsResult<void> truncate(std::uint64_t size) override;
  VfsResult<void> sync(std::uint8_t mode) override;
  VfsResult<void> lock(LockLevel level) override { return inner_->lock(level); }
  VfsResult<void> unlock(LockLevel level) override { return inner_->unlock(level); }
  LockLevel lock_level() const override { return inner_->lock_level(); }
  VfsResult<bool> check_reserved_lock() override { return inner_->check_reserved_lock(); }
  VfsResult<void> mark_open() override { return inner_->mark_open(); }
  VfsResult<bool> marked_open_elsewhere() override { return inner_->marked_open_elsewhere(); }
  VfsResult<void> mark_waiting(std::optional<std::uint8_t> rank) override { return inner_->mark_waiting(rank); }
  VfsResult<bool> waiting_elsewhere(std::uint8_t rank) override { return inner_->waiting_elsewhere(rank); }
  DeviceCharacteristics device_characteristics() const override;
  VfsResult<std::shared_ptr<SharedMemory>> shared_memory() override { return inner_->shared_memory(); }
  VfsResult<FileIdentity> file_identity() override { return inner_->file_identity(); }
  std::vector<std::uint64_t> pages_under_the_lock_bytes(std::uint64_t page_size) const override;

  const crypt::UnitLayout& layout() const { return layout_; }

  // A unit as read from disk: its plaintext and where it came from.
  struct Content {
    ByteVec plain;
    std::uint32_t length = 0;
    std::uint64_t generation = 0;
    std::optional<int> copy;  // the copy it came from; none when not found on disk
    bool failed = false;      // no copy was authentic (plain holds filler)
  };

 private:
  std::uint64_t units_on_disk(std::uint64_t inner_size) const;
  Content read_unit(std::uint64_t index, MutByteSpan footprint);
  VfsResult<Content> load_unit(std::uint64_t index);
  VfsResult<std::uint64_t> plain_size();
  VfsResult<void> write_locked(std::uint64_t offset, ByteSpan data);
  VfsResult<void> truncate_locked(std::uint64_t size);
  int choose_copy(std::uint64_t index, const Content& c);
  // CORRUPT when unit `index` lies below the synced point and does not hold
  // what was synced there (checked again against the header before failing,
  // since another handle may have cut the file and lowered the point).
  VfsResult<void> check_synced(std::uint64_t index, const Content& c);
  // CORRUPT when a file of `units` units cannot hold the synced bytes.
  VfsResult<void> check_reach(std::uint64_t units);
  void note_damage(std::uint64_t at);
  // What the newest header slot records of the synced point.
  crypt::Header::SyncedNote note_on_disk();
  std::uint64_t synced_on_disk() { return note_on_disk().size; }
  // Records `size` as the synced point in the older header slot (write lock
  // held), and whether the successor was begun (kept as the header says when
  // not given); the slot becomes the newest once it is written whole.
  VfsResult<void> write_synced_mark(std::uint64_t size, std::optional<bool> followed = std::nullopt);
  void remember_copy(std::uint64_t index, int copy, std::uint64_t generation);

  crypt::UnitLayout layout_;
  std::unique_ptr<VfsFile> inner_;
  std::shared_ptr<crypt::Shared> shared_;
  std::shared_ptr<crypt::KeyChain> keys_;
  crypt::Id16 file_id_;
  std::uint64_t data_offset_;
  std::mutex copy_mutex_;
  std::map<std::uint64_t, std::pair<int, std::uint64_t>> copy_map_;
  std::mutex write_mutex_;
  bool write_poisoned_ = false;
  bool read_only_;
  bool tracks_synced_ = false;
  std::atomic<std::uint64_t> synced_to_{0};
  // Where the lowest damage this handle read begins (a unit with no authentic
  // copy, or one that stops short with more units after it): bytes from
  // there on were torn by a crash, and a sync does not vouch for them.
  std::atomic<std::uint64_t> damaged_from_{UINT64_MAX};
  std::atomic<std::uint64_t> truncations_{0};
};

namespace crypt::open {
// 0: missing or empty; 1: begins with the magic; 2: other content.
VfsResult<std::uint8_t> probe(Vfs& vfs, const DbPath& path);
}  // namespace crypt::open

}  // namespace qv
