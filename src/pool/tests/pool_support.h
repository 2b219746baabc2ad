#pragma once
// Helpers shared by the buffer-pool tests: page images, a pool over an
// in-memory file, and a file wrapper that checks every write against the
// write-back gates.

#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "pool/journal.h"
#include "pool/meta.h"
#include "pool/page.h"
#include "pool/pool.h"
#include "vfs/memory.h"
#include "vfs/testing/forwarding_file.h"

namespace qv::pool::test {

inline constexpr std::uint64_t kPage = 8192;

// A checksummed leaf-kind page whose bytes from 32 on are `fill`.
inline ByteVec page_image(std::uint64_t lsn, std::uint8_t fill, PageKind kind = PageKind::Leaf,
                          std::uint64_t size = kPage) {
  ByteVec image(size, fill);
  EXPECT_TRUE(page::write_common(image, kind, kind == PageKind::Interior ? 1 : 0, 7));
  EXPECT_TRUE(page::set_lsn(image, lsn));
  EXPECT_TRUE(page::checksum_page(image));
  return image;
}

// Forwards to another file and calls `on_write` before every write.
class WatchedFile final : public testing::ForwardingFile {
 public:
  using Hook = std::function<void(std::uint64_t offset, ByteSpan data)>;
  WatchedFile(std::unique_ptr<VfsFile> inner, std::shared_ptr<Hook> hook)
      : ForwardingFile(std::move(inner)), hook_(hook) {}

  std::string debug() const override { return "watched " + inner_->debug(); }
  VfsResult<void> write_all_at(std::uint64_t offset, ByteSpan data) override {
    if (*hook_) (*hook_)(offset, data);
    return inner_->write_all_at(offset, data);
  }

 private:
  std::shared_ptr<Hook> hook_;
};

// Writes the same meta record into both slots of a file and returns it.
inline Meta write_meta_slots(VfsFile& f, std::uint64_t page_count, std::uint64_t sequence) {
  Meta meta;
  meta.page_size = kPage;
  meta.page_count = page_count;
  meta.sequence = sequence;
  ByteVec slot(kPage, 0);
  EXPECT_TRUE(meta.encode(slot));
  EXPECT_TRUE(f.write_all_at(0, slot));
  EXPECT_TRUE(f.write_all_at(kPage, slot));
  return meta;
}

inline std::unique_ptr<VfsFile> open_file(Vfs& vfs, const DbPath& path, FileKind kind = FileKind::MainDb) {
  OpenOptions o;
  o.kind = kind;
  o.create = true;
  auto f = vfs.open(path, o);
  EXPECT_TRUE(f) << (f ? "" : f.error().message);
  return std::move(*f);
}

// A pool over "db" in a memory file system whose pages 2 .. pages-1 hold
// page_image(0, page number); the file is locked shared.
struct PoolFixture {
  std::shared_ptr<MemoryVfs> vfs = MemoryVfs::create();
  DbPath path = DbPath::from("db");
  std::shared_ptr<WatchedFile::Hook> hook = std::make_shared<WatchedFile::Hook>();
  std::unique_ptr<Pool> pool;

  explicit PoolFixture(std::uint64_t frames, std::uint64_t pages = 10) {
    auto raw = open_file(*vfs, path);
    ByteVec zero(kPage * 2, 0);
    EXPECT_TRUE(raw->write_all_at(0, zero));
    for (std::uint64_t p = 2; p < pages; ++p)
      EXPECT_TRUE(raw->write_all_at(p * kPage, page_image(0, static_cast<std::uint8_t>(p))));
    EXPECT_TRUE(raw->lock(LockLevel::Shared));
    auto made = Pool::make(std::make_unique<WatchedFile>(std::move(raw), hook), kPage, frames, pages);
    EXPECT_TRUE(made);
    pool = std::move(*made);
    pool->set_busy_millis(0);
  }

  ByteVec on_disk(std::uint64_t page) {
    ByteVec out(kPage, 0);
    EXPECT_TRUE(pool->read_raw(page, out));
    return out;
  }
  void register_spill() { pool->on_spill(spill_in_temporary_files(vfs)); }
};

inline std::uint64_t lsn_of(ByteSpan image) { return bytes::load_le(image.data(), 8); }

}  // namespace qv::pool::test
