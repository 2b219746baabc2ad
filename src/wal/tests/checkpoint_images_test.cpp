#include "wal/checkpoint_images.h"

#include <gtest/gtest.h>

#include <variant>

#include "pool/page.h"
#include "wal/tests/log_support.h"

namespace qv::wal {
namespace {

using test::ok;
constexpr std::uint32_t kPage = 8192;

// Lists the page images in the log, in log order, with their bytes' fill.
class ImageList final : public Redo {
 public:
  Result<std::optional<std::uint64_t>> page_lsn(std::uint64_t) override { return std::nullopt; }
  Result<void> redo(const Record& r, const std::vector<bool>&) override {
    if (const auto* image = std::get_if<PageImage>(&r.body)) {
      pages.push_back(image->page);
      fills.push_back(image->image.back());
    }
    return {};
  }
  std::vector<std::uint64_t> pages;
  std::vector<std::uint8_t> fills;
};

ByteVec leaf(std::uint64_t lsn, std::uint8_t fill) {
  ByteVec image(kPage, fill);
  EXPECT_TRUE(pool::page::write_common(image, pool::PageKind::Leaf, 0, 7));
  EXPECT_TRUE(pool::page::set_lsn(image, lsn));
  EXPECT_TRUE(pool::page::checksum_page(image));
  return image;
}

struct Fixture {
  std::shared_ptr<qv::testing::FaultVfs> vfs = qv::testing::FaultVfs::create();
  DbPath path = DbPath::from("/db/main.tvb");
  std::unique_ptr<pool::Database> db;
  Wal wal = test::open_wal(vfs);

  Fixture() {
    auto made = pool::Database::create(vfs, path, kPage, 16);
    if (!made) ADD_FAILURE() << made.error().detail();
    db = std::move(*made);
    EXPECT_TRUE(db->finish_new_file());
  }
  ImageList logged() {
    ImageList list;
    EXPECT_TRUE(wal.sync());
    EXPECT_TRUE(recover::recover(*vfs, test::kDb, test::start_at(), list));
    return list;
  }
};

TEST(CheckpointImages, DirtyCommittedPagesAreLoggedInPageOrder) {
  Fixture f;
  EXPECT_EQ(ok(log_dirty_page_images(*f.db, f.wal)), 0u);
  EXPECT_EQ(f.wal.next_lsn(), 8u);

  struct Case {
    std::uint64_t uncommitted;
    std::vector<std::uint8_t> fills;
  } cases[] = {{pool::kNoLsn, {1, 2, 3}}, {11, {1}}, {10, {}}};
  for (const Case& c : cases) {
    Fixture g;
    const std::uint64_t p = ok(g.db->allocate(3));
    // Installed out of page order, so frames and pages are not in the same order.
    for (std::uint64_t k : {2, 0, 1}) ok(g.db->install(p + k, leaf(10 + k, static_cast<std::uint8_t>(k + 1))));
    g.db->pool().set_uncommitted_lsn(c.uncommitted);
    const std::uint64_t frames_before = g.db->pool().dirty_count();
    EXPECT_EQ(ok(log_dirty_page_images(*g.db, g.wal)), c.fills.size() + (frames_before - 3));
    ImageList list = g.logged();
    // Only the pages written above; anything else dirty (free-map pages) is logged too.
    std::vector<std::uint8_t> ours;
    for (std::size_t i = 0; i < list.pages.size(); ++i) {
      if (list.pages[i] >= p && list.pages[i] < p + 3) {
        ours.push_back(list.fills[i]);
      }
    }
    EXPECT_EQ(ours, c.fills) << c.uncommitted;
    EXPECT_TRUE(std::is_sorted(list.pages.begin(), list.pages.end()));
    // The pool is unchanged: the pages stay dirty with their own stamps.
    EXPECT_EQ(g.db->pool().dirty_count(), frames_before);
    auto held = ok(g.db->pool().fetch(p));
    EXPECT_EQ(ok(pool::page::lsn_of(held.bytes())), 10u);
  }
}

// Spilled pages are imaged as committed ones only when no open transaction
// has changed them: a page stamped at or above the uncommitted lsn holds that
// transaction's changes and stays out of the log's committed images.
TEST(CheckpointImages, SpilledPagesOfTheOpenTransactionAreNotLogged) {
  struct Case {
    std::uint64_t uncommitted;
    std::vector<std::uint8_t> fills;
  } cases[] = {{pool::kNoLsn, {5, 6}}, {15, {6}}, {9, {}}};
  for (const Case& c : cases) {
    Fixture f;
    pool::Pool& pool = f.db->pool();
    pool.on_spill(pool::spill_in_temporary_files(f.vfs));
    const std::uint64_t p = ok(f.db->allocate(2));
    ok(pool.spill_page(p, leaf(20, 5), 20, 20));
    ok(pool.spill_page(p + 1, leaf(9, 6), 9, 9));
    pool.set_uncommitted_lsn(c.uncommitted);
    ok(log_dirty_page_images(*f.db, f.wal));
    ImageList list = f.logged();
    // Only the spilled pages; anything else dirty (free-map pages) is logged too.
    std::vector<std::uint8_t> ours;
    for (std::size_t i = 0; i < list.pages.size(); ++i)
      if (list.pages[i] == p || list.pages[i] == p + 1) ours.push_back(list.fills[i]);
    EXPECT_EQ(ours, c.fills) << c.uncommitted;
    EXPECT_EQ(pool.spilled_pages(), 2u);  // imaging leaves the spill file as it was
  }
}

TEST(CheckpointImages, ChangedFreeMapPagesAreLoggedAndStampedInThePool) {
  Fixture f;
  // Bring the pool's copies level with the free map: nothing is logged.
  for (auto& [page, image] : f.db->free_map_pages()) ok(f.db->install(page, image));
  ok(log_free_map_pages(*f.db, f.wal));
  EXPECT_EQ(f.wal.next_lsn(), 8u);

  ok(f.db->allocate(5));  // changes the free map's in-memory image
  const auto images = f.db->free_map_pages();
  ASSERT_FALSE(images.empty());
  ok(log_free_map_pages(*f.db, f.wal));
  ImageList list = f.logged();
  ASSERT_EQ(list.pages.size(), images.size());
  EXPECT_EQ(list.pages.front(), images.front().first);
  auto held = ok(f.db->pool().fetch(images.front().first));
  // The pool's copy carries the lsn of the record that logged it.
  EXPECT_EQ(ok(pool::page::lsn_of(held.bytes())), 8u);
}

}  // namespace
}  // namespace qv::wal
