#include "txn/undo.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "txn/slot.h"
#include "vfs/memory.h"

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

  RecordingUndo back;
  auto restored = undo.rollback_to("a", back);
  ASSERT_TRUE(restored);
  EXPECT_EQ(*restored, 2u);
  ASSERT_EQ(back.restored.size(), 2u);
  EXPECT_EQ(back.restored[0].key, k(4));  // newest first
  EXPECT_EQ(back.restored[1].key, k(3));
  EXPECT_EQ(undo.savepoints(), (std::vector<std::string>{"a", "b", "a"}));
  EXPECT_EQ(undo.size(), 2u);

  ASSERT_TRUE(undo.release("a"));
  EXPECT_EQ(undo.savepoints(), (std::vector<std::string>{"a", "b"}));
  RecordingUndo none;
  for (auto r : {undo.rollback_to("zz", none), undo.rollback_to("", none)}) {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().extended_code, code::kMisuse);
  }
  EXPECT_EQ(undo.release("zz").error().detail(), "no such savepoint: zz");
  EXPECT_EQ(undo.size(), 2u);
  // Releasing one that is not the newest drops the newer ones with it.
  undo.savepoint("c");
  ASSERT_TRUE(undo.release("b"));
  EXPECT_EQ(undo.savepoints(), (std::vector<std::string>{"a"}));

  std::vector<Publication> published;
  ASSERT_TRUE(undo.publish_each([&](Publication p) { published.push_back(std::move(p)); }));
  ASSERT_EQ(published.size(), 2u);
  EXPECT_EQ(published[0].key, k(1));  // oldest first
  EXPECT_TRUE(undo.savepoints().empty());
}

// The entry a spill test records as its n-th: a key of the number, and an
// earlier row of a length that varies (none every seventh).
UndoChange numbered(std::uint32_t n) {
  UndoChange change;
  change.tree = 1 + n % 3;
  const std::string key = "key-" + std::to_string(n);
  change.key.assign(key.begin(), key.end());
  if (n % 7 != 0) change.before = ByteVec(n % 300, static_cast<std::uint8_t>(n));
  return change;
}

void record_numbered(UndoBuffer& undo, std::uint32_t from, std::uint32_t to) {
  for (std::uint32_t n = from; n < to; ++n) {
    const UndoChange c = numbered(n);
    undo.record(c.tree, c.key, c.before ? std::optional<ByteSpan>(*c.before) : std::nullopt);
  }
}

// Checks that `restored` holds entries to-1 … from, newest first.
void expect_numbered_down(const std::vector<UndoChange>& restored, std::uint32_t from, std::uint32_t to) {
  ASSERT_EQ(restored.size(), to - from);
  for (std::uint32_t i = 0; i < restored.size(); ++i) ASSERT_EQ(restored[i], numbered(to - 1 - i)) << i;
}

// Fails the restore after `allowed` restores.
class FailingAfter final : public UndoSink {
 public:
  explicit FailingAfter(std::size_t allowed) : allowed_(allowed) {}
  Result<void> restore(const UndoChange& change) override {
    if (restored.size() == allowed_) return fail(DbError::detailed(code::kIoErr, "restore refused"));
    restored.push_back(change);
    return {};
  }
  std::vector<UndoChange> restored;

 private:
  std::size_t allowed_;
};

// A transaction's undo past its resident limit goes to the spill file, and
// every entry comes back exactly: for ROLLBACK TO, for more changes after
// it, for a rollback that fails half way and is tried again, and for the
// publication at commit. A spill file that cannot be opened keeps
// everything in memory, and loses nothing either.
TEST(UndoBuffer, SpilledEntriesComeBackExactly) {
  struct Case {
    const char* name;
    bool file_opens;
  };
  for (const Case& c : {Case{"spilling", true}, Case{"no spill file", false}}) {
    SCOPED_TRACE(c.name);
    const pool::SpillOpener opener =
        c.file_opens ? pool::spill_in_temporary_files(MemoryVfs::create())
                     : pool::SpillOpener([]() -> Result<std::unique_ptr<VfsFile>> {
                         return fail(DbError::detailed(code::kCantOpen, "no temporary files here"));
                       });
    const std::uint64_t limit = 4 * UndoBuffer::kChunkBytes;
    UndoBuffer undo;
    undo.spill_beyond(limit, &opener);
    undo.savepoint("a");
    record_numbered(undo, 0, 6000);
    undo.savepoint("b");
    record_numbered(undo, 6000, 12000);
    if (c.file_opens) {
      EXPECT_GT(undo.spilled_bytes(), 8 * UndoBuffer::kChunkBytes);
      // The newest chunk, still being filled, may sit above the limit.
      EXPECT_LE(undo.resident_bytes(), limit + UndoBuffer::kChunkBytes);
    } else {
      EXPECT_EQ(undo.spilled_bytes(), 0u);
      EXPECT_GT(undo.resident_bytes(), 8 * UndoBuffer::kChunkBytes);
    }

    RecordingUndo to_b;
    ASSERT_EQ(*undo.rollback_to("b", to_b), 6000u);
    expect_numbered_down(to_b.restored, 6000, 12000);
    // Written again after the cut, over the spill file's space the cut freed.
    record_numbered(undo, 6000, 9000);
    EXPECT_EQ(undo.size(), 9000u);

    FailingAfter half(5000);
    EXPECT_FALSE(undo.rollback_all(half));
    EXPECT_EQ(undo.size(), 4000u);  // the entry that failed and the older ones stay
    expect_numbered_down(half.restored, 4000, 9000);
    record_numbered(undo, 4000, 7000);

    std::vector<Publication> published;
    ASSERT_TRUE(undo.publish_each([&](Publication p) { published.push_back(std::move(p)); }));
    ASSERT_EQ(published.size(), 7000u);
    for (std::uint32_t n = 0; n < published.size(); ++n) {
      const UndoChange expected = numbered(n);
      ASSERT_EQ(published[n].key, expected.key) << n;
      ASSERT_EQ(published[n].before, expected.before) << n;
      ASSERT_EQ(published[n].tree, expected.tree) << n;
    }
    EXPECT_TRUE(undo.empty());
    EXPECT_EQ(undo.resident_bytes(), 0u);
    EXPECT_TRUE(undo.savepoints().empty());
  }
}

// The change a test records as its n-th: rows of one tree in each run of 64,
// earlier bytes of a length that varies (none every ninth: a created row).
UndoChange numbered_in_runs(std::uint32_t n) {
  UndoChange change;
  change.tree = 1 + (n / 64) % 3;
  const std::string key = "row-" + std::to_string(n);
  change.key.assign(key.begin(), key.end());
  if (n % 9 != 0) change.before = ByteVec(n % 200, static_cast<std::uint8_t>(n));
  return change;
}

// Records changes [from, to) in entries of 1 to 40 rows, none across a run
// of 64, so that each entry's rows are of one tree.
void record_in_entries(UndoBuffer& undo, std::uint32_t from, std::uint32_t to) {
  std::vector<UndoChange> changes;
  std::vector<UndoRow> rows;
  for (std::uint32_t n = from; n < to;) {
    const std::uint32_t end = std::min({to, n + 1 + (n * 7) % 40, (n / 64 + 1) * 64});
    changes.clear();
    for (std::uint32_t i = n; i < end; ++i) changes.push_back(numbered_in_runs(i));
    rows.clear();
    for (const UndoChange& c : changes)
      rows.push_back(UndoRow{c.key, c.before ? std::optional<ByteSpan>(*c.before) : std::nullopt});
    undo.record_rows(changes.front().tree, rows);
    n = end;
  }
}

void expect_runs_down(const std::vector<UndoChange>& restored, std::uint32_t from, std::uint32_t to) {
  ASSERT_EQ(restored.size(), to - from);
  for (std::uint32_t i = 0; i < restored.size(); ++i) ASSERT_EQ(restored[i], numbered_in_runs(to - 1 - i)) << i;
}

// Entries of several rows: each row comes back on its own, newest first for
// a rollback and oldest first for a publication, with the entries spilled
// past the resident limit, and a restore that fails inside an entry keeps
// exactly the rows it did not reach.
TEST(UndoBuffer, RowsOfOneEntryComeBackOneByOne) {
  const pool::SpillOpener opener = pool::spill_in_temporary_files(MemoryVfs::create());
  for (const bool publish : {true, false}) {
    SCOPED_TRACE(publish ? "published" : "rolled back");
    const std::uint64_t limit = 4 * UndoBuffer::kChunkBytes;
    UndoBuffer undo;
    undo.spill_beyond(limit, &opener);
    undo.savepoint("a");
    record_in_entries(undo, 0, 6000);
    undo.savepoint("b");
    record_in_entries(undo, 6000, 12000);
    EXPECT_LT(undo.size(), 12000u / 10);
    EXPECT_GT(undo.spilled_bytes(), 8 * UndoBuffer::kChunkBytes);

    RecordingUndo to_b;
    ASSERT_EQ(*undo.rollback_to("b", to_b), 6000u);
    expect_runs_down(to_b.restored, 6000, 12000);
    record_in_entries(undo, 6000, 9000);

    // 4325 falls inside an entry (4321 to 4328): the rows above it go, it and those below stay.
    FailingAfter half(9000 - 4326);
    EXPECT_FALSE(undo.rollback_all(half));
    expect_runs_down(half.restored, 4326, 9000);
    if (publish) {
      record_in_entries(undo, 4326, 7000);
      std::vector<Publication> published;
      ASSERT_TRUE(undo.publish_each([&](Publication p) { published.push_back(std::move(p)); }));
      ASSERT_EQ(published.size(), 7000u);
      for (std::uint32_t n = 0; n < published.size(); ++n) {
        const UndoChange expected = numbered_in_runs(n);
        ASSERT_EQ(published[n].key, expected.key) << n;
        ASSERT_EQ(published[n].before, expected.before) << n;
        ASSERT_EQ(published[n].tree, expected.tree) << n;
      }
    } else {
      RecordingUndo rest;
      ASSERT_EQ(*undo.rollback_all(rest), 4326u);
      expect_runs_down(rest.restored, 0, 4326);
    }
    EXPECT_TRUE(undo.empty());
    EXPECT_EQ(undo.resident_bytes(), 0u);
  }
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
