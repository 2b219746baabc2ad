#include "txn/undo.h"

#include <gtest/gtest.h>

#include <thread>

#include "txn/slot.h"

namespace qv::txn {
namespace {

ByteVec k(std::uint8_t v) { return ByteVec{v}; }

TEST(UndoBuffer, SavepointsFindTheNewestOfAName) {
  UndoBuffer undo;
  undo.savepoint("a");
  undo.record(1, k(1), std::nullopt);
  undo.savepoint("b");
  undo.record(1, k(2), k(20));
  undo.savepoint("a");
  undo.record(1, k(3), k(30));
  undo.record(2, k(4), std::nullopt);

  auto back = undo.rollback_to("a");
  ASSERT_TRUE(back);
  ASSERT_EQ(back->size(), 2u);
  EXPECT_EQ((*back)[0].key, k(4));  // newest first
  EXPECT_EQ((*back)[1].key, k(3));
  EXPECT_EQ(undo.savepoints(), (std::vector<std::string>{"a", "b", "a"}));
  EXPECT_EQ(undo.size(), 2u);

  ASSERT_TRUE(undo.release("a"));
  EXPECT_EQ(undo.savepoints(), (std::vector<std::string>{"a", "b"}));
  for (auto r : {undo.rollback_to("zz"), undo.rollback_to("")}) {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().extended_code, code::kMisuse);
  }
  EXPECT_EQ(undo.release("zz").error().detail(), "no such savepoint: zz");
  EXPECT_EQ(undo.size(), 2u);

  auto published = undo.take_for_publication();
  ASSERT_EQ(published.size(), 2u);
  EXPECT_EQ(published[0].key, k(1));  // oldest first
  EXPECT_TRUE(undo.savepoints().empty());
}

TEST(UndoSinks, RefuseAndRecord) {
  UndoChange change{k(1), k(2), 42};
  auto refused = RefuseUndo().restore(change);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().detail(), "rolling back a change to tree 42 needs a tree to restore into");
  RecordingUndo recording;
  ASSERT_TRUE(recording.restore(change));
  EXPECT_EQ(recording.restored, std::vector<UndoChange>{change});
}

TEST(WriterSlot, ZeroTimeoutFailsAtOnceAndReleaseWakesAWaiter) {
  WriterSlot slot(0);
  auto first = slot.acquire(17);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->debug(), "WriterGuard { txn: 17 }");
  EXPECT_EQ(slot.holder(), 17u);
  auto busy = slot.acquire(18);
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().extended_code, code::kBusy);
  EXPECT_EQ(busy.error().detail(),
            "another transaction (17) is writing and the writer slot did not free within busy_timeout");

  slot.set_busy_timeout_ms(10000);
  std::optional<std::uint64_t> got;
  std::thread waiter([&] {
    auto g = slot.acquire(19);
    if (g) got = slot.holder();
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  { WriterGuard done = std::move(*first); }
  waiter.join();
  EXPECT_EQ(got, 19u);
  EXPECT_FALSE(slot.holder());
  const SlotStats stats = slot.stats();
  EXPECT_EQ(stats.free + stats.waited, 2u);  // the waiter normally waited; a slow start finds it free
  EXPECT_EQ(stats.timed_out, 1u);
}

}  // namespace
}  // namespace qv::txn
