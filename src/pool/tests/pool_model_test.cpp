// Random fetch / modify / install / evict / flush / abandon against a map of
// page contents, with every data-file and spill-file write checked against the
// write-back gates.

#include <gtest/gtest.h>

#include <map>
#include <random>

#include "pool/interior.h"
#include "pool/journal.h"
#include "pool/pool.h"
#include "pool/tests/pool_support.h"

namespace qv::pool {
namespace {

using test::kPage;
using test::page_image;

constexpr std::uint64_t kPages = 12;

// Asserts the gates on a page image about to be written.
void check_no_frame_references(ByteSpan data, std::uint64_t page) {
  auto kind = page::kind_of(data);
  if (!kind || *kind != PageKind::Interior) return;
  auto offsets = interior::swip_offsets_of(data);
  ASSERT_TRUE(offsets);
  for (std::size_t offset : *offsets)
    EXPECT_EQ(page::read_u64(data, offset).value() & 1, 1u) << "a frame reference reached a file, page " << page;
}

struct Model {
  std::uint64_t seed;
  test::PoolFixture fx;
  std::map<std::uint64_t, ByteVec> pages;  // what every page must read as
  std::uint64_t lsn = 1;
  std::mt19937_64 rng;
  struct Seen {
    std::uint32_t frame;
    std::uint64_t version, page;
  };
  std::vector<Seen> seen;
  std::uint64_t gate_checks = 0;

  Model(std::uint64_t seed, std::uint64_t frames, bool journal) : seed(seed), fx(frames, kPages), rng(seed) {
    for (std::uint64_t p = 2; p < kPages; ++p) pages[p] = fx.on_disk(p);
    if (journal) fx.pool->set_journal(std::make_unique<Journal>(fx.vfs, fx.path, JournalMode::Delete, kPage));
    fx.pool->set_durable_lsn(0);
    // The log made durable through the record that starts at the wanted lsn.
    fx.pool->on_log_behind([](std::uint64_t want) -> Result<std::uint64_t> { return want + 1; });
    fx.pool->on_spill([this]() -> Result<std::unique_ptr<VfsFile>> {
      auto hook = std::make_shared<test::WatchedFile::Hook>(
          [](std::uint64_t offset, ByteSpan data) { check_no_frame_references(data, offset / kPage); });
      return std::unique_ptr<VfsFile>(std::make_unique<test::WatchedFile>(
          test::open_file(*fx.vfs, DbPath::from("spill-" + std::to_string(this->seed)), FileKind::Transient), hook));
    });
    // Page 2 is an interior page over pages 3 and 4, which the swizzle step links.
    auto builder = InteriorBuilder::make(kPage, 7, 1).value();
    ByteVec sep = {0x80};
    std::vector<ByteSpan> seps = {ByteSpan(sep)};
    std::vector<std::uint64_t> children = {2 * 3 + 1, 2 * 4 + 1};
    ByteVec interior = builder.build(seps, children).value();
    EXPECT_TRUE(fx.pool->write_built_page(2, interior, 0));
    EXPECT_TRUE(fx.pool->unlock(LockLevel::Shared));
    pages[2] = interior;
    *fx.hook = [this](std::uint64_t offset, ByteSpan data) {
      std::uint64_t page = offset / kPage;
      if (page < 2) return;
      ++gate_checks;
      EXPECT_LT(test::lsn_of(data), fx.pool->durable_lsn()) << "page " << page << " is ahead of the log";
      EXPECT_TRUE(page::verify_checksum(data, page)) << "page " << page;
      check_no_frame_references(data, page);
      const Journal* j = fx.pool->journal();
      if (j != nullptr && !fx.pool->wal_mode()) {
        ByteVec before(kPage, 0);
        (void)fx.pool->read_raw(page, before);
        bool committed = std::any_of(before.begin(), before.end(), [](std::uint8_t b) { return b != 0; });
        if (committed) {
          EXPECT_TRUE(j->holds(page)) << "page " << page << " overwritten without its before-image";
          EXPECT_FALSE(j->unsynced()) << "page " << page << " overwritten before the journal was synced";
        }
      }
    };
  }

  // Pages 3 .. kPages, one past the file included; page 2 keeps its interior layout.
  std::uint64_t pick_page() { return 3 + rng() % (kPages - 2); }

  void swizzle_a_child() {
    std::uint64_t child_page = 3 + rng() % 2;
    auto parent = fx.pool->resolve(2);
    ASSERT_TRUE(parent) << parent.error().detail();
    auto child = fx.pool->resolve(child_page);
    ASSERT_TRUE(child) << child.error().detail();
    if (fx.pool->page_in_frame(*parent) != 2) return;  // the child's load took the parent's frame
    std::uint64_t offset = InteriorRef::parse(pages[2]).value().swip_offset(child_page - 3).value();
    fx.pool->note_parent(*child, *parent, 2, offset);
    ASSERT_TRUE(fx.pool->swizzle_into(*parent, 2, offset, 2 * std::uint64_t{*child}));
    // Dirty the parent in its free gap so that it is written out while swizzled.
    std::uint64_t at = 100 + rng() % 1000;
    std::uint8_t value = static_cast<std::uint8_t>(rng());
    std::uint64_t stamp = lsn++;
    ASSERT_TRUE(fx.pool->modify_page(2, stamp, [&](MutByteSpan bytes) -> Result<void> {
      bytes[at] = value;
      return {};
    }));
    pages[2][at] = value;
    bytes::store_le(pages[2].data(), 8, stamp);
  }

  void check_page(std::uint64_t page) {
    auto guard = fx.pool->fetch(page);
    ASSERT_TRUE(guard) << guard.error().detail();
    // The checksum field (bytes 8..11) is set on the way to a file, so it is left out.
    ByteVec got(guard->bytes().begin(), guard->bytes().end());
    ASSERT_TRUE(fx.pool->translate_swips(got));
    const ByteVec& want = pages[page];
    ASSERT_TRUE(std::equal(got.begin(), got.begin() + 8, want.begin()) &&
                std::equal(got.begin() + 12, got.end(), want.begin() + 12))
        << "page " << page;
    if (auto v = fx.pool->observe(guard->frame())) seen.push_back({guard->frame(), *v, page});
  }

  void check_invariants() {
    std::uint64_t dirty = 0;
    for (std::uint32_t f = 0; f < fx.pool->frame_total(); ++f) {
      std::uint8_t state = fx.pool->frame_state(f);
      if (state == 1 || state == 2) dirty += fx.pool->is_dirty(f) ? 1 : 0;
    }
    EXPECT_EQ(fx.pool->dirty_count(), dirty);
    for (const Seen& s : seen)
      if (fx.pool->page_in_frame(s.frame) != s.page) {
        EXPECT_FALSE(fx.pool->validate(s.frame, s.version));
      }
    std::erase_if(seen, [&](const Seen& s) { return fx.pool->page_in_frame(s.frame) != s.page; });
  }

  void step() {
    std::uint64_t page = pick_page();
    switch (rng() % 10) {
      case 9:
        swizzle_a_child();
        if (rng() % 2) check_page(2);
        break;
      case 0:
      case 1:
        if (pages.contains(page)) check_page(page);
        break;
      case 2:
      case 3: {
        if (!pages.contains(page)) break;
        std::uint64_t at = 32 + rng() % (kPage - 32);
        std::uint8_t value = static_cast<std::uint8_t>(rng());
        std::uint64_t stamp = lsn++;
        auto r = fx.pool->modify_page(page, stamp, [&](MutByteSpan bytes) -> Result<void> {
          bytes[at] = value;
          return {};
        });
        ASSERT_TRUE(r) << r.error().detail();
        pages[page][at] = value;
        bytes::store_le(pages[page].data(), 8, stamp);
        break;
      }
      case 4: {
        ByteVec image = page_image(lsn++, static_cast<std::uint8_t>(rng()));
        ASSERT_TRUE(fx.pool->install(page, image));
        pages[page] = image;
        break;
      }
      case 5: {
        // Frames taken by evict_one belong to its caller, so only cooling is driven
        // here; evictions happen as fetches and installs need frames.
        ASSERT_TRUE(fx.pool->cool());
        break;
      }
      case 6:
        ASSERT_TRUE(fx.pool->flush());
        ASSERT_TRUE(fx.pool->finish_journal());
        if (rng() % 2) {
          ASSERT_TRUE(fx.pool->unlock(LockLevel::Shared));
        }
        break;
      case 7: {
        // Only pages not yet folded are forgotten: what the file holds is the truth now.
        ASSERT_TRUE(fx.pool->abandon_all());
        for (auto it = pages.begin(); it != pages.end();) {
          if (fx.pool->read_raw(it->first, it->second)) ++it;
          else it = pages.erase(it);  // installed and never written: gone with the abandoned changes
        }
        break;
      }
      case 8: {
        // Discarding drops what sits in the spill file (its callers hold no
        // changes there); those pages read as the file has them afterwards.
        std::vector<std::uint64_t> spilled;
        for (const auto& [p, bytes] : pages)
          if (fx.pool->spilled_entry(p)) spilled.push_back(p);
        ASSERT_TRUE(fx.pool->discard_all());
        for (std::uint64_t p : spilled)
          if (!fx.pool->read_raw(p, pages[p])) pages.erase(p);
        break;
      }
    }
    check_invariants();
  }
};

TEST(PoolModel, RandomOperationsAgreeWithTheModel) {
  const std::uint64_t base_seed = 20240611;
  std::cout << "pool model seed " << base_seed << "\n";
  std::uint64_t translated = 0;
  for (std::uint64_t frames = 1; frames <= 4; ++frames) {
    for (bool journal : {false, true}) {
      std::uint64_t seed = base_seed + frames * 2 + (journal ? 1 : 0);
      SCOPED_TRACE(::testing::Message() << "seed " << seed << " frames " << frames << " journal " << journal);
      Model m(seed, frames, journal);
      for (int i = 0; i < 2000 && !::testing::Test::HasFailure(); ++i) m.step();
      ASSERT_TRUE(m.fx.pool->flush());
      for (const auto& [p, bytes] : m.pages) m.check_page(p);
      EXPECT_GT(m.gate_checks, 0u);
      translated += m.fx.pool->stats().swips_unswizzled;
    }
  }
  EXPECT_GT(translated, 0u) << "some swizzled parent was written out";
}

}  // namespace
}  // namespace qv::pool
