// A transaction's logging of page images before its row changes: a row
// change to a page the log cannot give back whole gets an image of the page
// first, and a page allocated afresh is nobody's base any more, however
// often the transaction's changes found it one before.

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "txn/testing/stack.h"
#include "txn/testing/tree_redo.h"
#include "txn/versioned_store.h"
#include "vfs/testing/fault_vfs.h"
#include "wal/record.h"

namespace qv::txn {
namespace {

testing::TreeSpec spec() {
  testing::TreeSpec s;
  s.id = 9;
  s.layout = testing::key_number_text_layout();
  return s;
}

// Whether logging the record put an image (or any record) in front of it.
bool logged_after_another(Transaction& t, const VersionedStore& store, const wal::RecordBody& body) {
  const std::uint64_t before = store.wal().next_lsn();
  auto lsn = t.log(wal::Record{body});
  EXPECT_TRUE(lsn) << lsn.error().detail();
  return lsn && *lsn != before;
}

TEST(TransactionLogging, APageAllocatedAfreshNeedsAnImageBeforeItsNextRowChange) {
  auto vfs = qv::testing::FaultVfs::create();
  auto made = testing::Stack::create(vfs, DbPath::from("logging.tvb"), StoreOptions{}, spec());
  ASSERT_TRUE(made) << made.error().detail();
  VersionedStore& store = made->engine();
  const std::uint64_t page = made->root();
  const std::vector<std::uint8_t> row = {1, 2, 3};
  const std::vector<std::uint8_t> image(store.database().pool().page_size(), 0);
  auto t = store.begin(true);
  ASSERT_TRUE(t);
  // An image of the transaction's own makes the page its base: row changes
  // after it need no image, again and again.
  EXPECT_FALSE(logged_after_another(*t, store, wal::PageImage{page, image}));
  for (int i = 0; i < 3; ++i) {
    EXPECT_FALSE(logged_after_another(*t, store, wal::InsertRow{9, page, row})) << i;
    EXPECT_FALSE(logged_after_another(*t, store, wal::DeleteRow{9, page, row})) << i;
  }
  // Allocated afresh, the page is no base: the next row change of any kind
  // logs an image first, and the ones after it do not.
  const wal::RecordBody changes[] = {wal::InsertRow{9, page, row}, wal::UpdateInPlace{9, page, 1, row, row},
                                     wal::DeleteRow{9, page, row}, wal::DeleteRows{9, page, row}};
  for (const wal::RecordBody& change : changes) {
    EXPECT_FALSE(logged_after_another(*t, store, wal::PageWritten{page}));
    EXPECT_TRUE(logged_after_another(*t, store, change)) << change.index();
    EXPECT_FALSE(logged_after_another(*t, store, change)) << change.index();
  }
  ASSERT_TRUE(t->commit());
}

}  // namespace
}  // namespace qv::txn
