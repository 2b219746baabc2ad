// The bytes a transaction's records leave in the log: a mixed workload of
// row inserts, in-place updates and deletes on the whole stack, with a
// rollback, a savepoint rolled back, records larger than the log's buffer
// (page images of 64 KiB pages) and segment rolls, leaves segments in which
// every record sits at its own lsn, one after the other, and holds exactly
// the bytes Record::encode gives for its body and header fields.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "tree/tree.h"
#include "txn/testing/stack.h"
#include "txn/testing/transaction_log.h"
#include "txn/testing/tree_redo.h"
#include "txn/testing/tree_undo.h"
#include "txn/versioned_store.h"
#include "vfs/testing/fault_vfs.h"
#include "wal/record.h"
#include "wal/segment.h"
#include "wal/writer.h"

namespace qv::txn {
namespace {

using tree::Datum;

const DbPath kPath = DbPath::from("log_bytes.tvb");

StoreOptions options() {
  StoreOptions o;
  o.page_size = 65536;
  o.frames = 512;
  o.segment_limit = 262144;
  o.synchronous = wal::Synchronous::Normal;
  return o;
}

testing::TreeSpec spec() {
  testing::TreeSpec s;
  s.id = 9;
  s.layout = testing::key_number_text_layout();
  return s;
}

// Runs the workload; gives what went wrong, empty when nothing did.
std::string run_workload(testing::Stack& stack) {
  VersionedStore& store = stack.engine();
  pool::Database& db = stack.db();
  tree::PagedTree& tree = stack.tree();
  std::mt19937_64 rng(11);
  std::map<std::int64_t, bool> present;
  for (int round = 1; round <= 12; ++round) {
    auto t = store.begin(true);
    if (!t) return "begin: " + std::string(t.error().detail());
    testing::TransactionLog log(*t, testing::TransactionLog::Undo::Keep);
    testing::TransactionLog restoring(*t);
    testing::TreeUndo undo(db, restoring);
    undo.add(tree);
    const bool rolls_back = round == 5;
    const bool rolls_back_half = round == 8;
    for (int op = 0; op < 300; ++op) {
      if (rolls_back_half && op == 150) t->savepoint("half");
      const std::int64_t key = static_cast<std::int64_t>(rng() % 2000);
      const std::vector<Datum> k{Datum::integer(key)};
      const std::uint64_t dice = rng() % 10;
      if (dice < 2 && present[key]) {
        if (!tree.delete_key(db, log, k)) return "delete";
        present[key] = false;
      } else if (dice < 4 && present[key]) {
        if (!tree.update_in_place(db, log, k, 1, Datum::integer(static_cast<std::int64_t>(rng() % 1000))))
          return "update";
      } else {
        const std::string text(20 + rng() % 400, static_cast<char>('a' + round));
        const std::vector<Datum> row{Datum::integer(key), Datum::integer(op), Datum::text(text)};
        if (!tree.put(db, log, row)) return "put";
        present[key] = true;
      }
    }
    if (rolls_back_half && !t->rollback_to("half", undo)) return "rollback to the savepoint";
    if (rolls_back) {
      if (!t->rollback(undo)) return "rollback";
    } else if (auto done = t->commit(); !done) {
      return "commit: " + std::string(done.error().detail());
    }
    if (round == 3 && !store.checkpoint()) return "checkpoint";
  }
  return {};
}

TEST(LogBytes, EveryRecordOfAMixedWorkloadIsAsRecordEncodeGivesIt) {
  auto vfs = qv::testing::FaultVfs::create();
  auto made = testing::Stack::create(vfs, kPath, options(), spec());
  ASSERT_TRUE(made) << made.error().detail();
  ASSERT_EQ(run_workload(*made), "");
  const wal::Wal& log = made->engine().wal();

  std::map<std::uint8_t, int> kinds;
  std::uint64_t records = 0, larger_than_the_buffer = 0, segments = 0;
  std::uint64_t expected_lsn = 0;
  for (std::uint64_t seq = 1; seq <= log.sequence(); ++seq) {
    auto file = vfs->open(log.segment_path(seq), OpenOptions{.kind = FileKind::Wal, .read_only = true});
    if (!file) continue;  // retired by a checkpoint
    const std::uint64_t size = (*file)->file_size().value();
    ByteVec bytes(size);
    ASSERT_TRUE((*file)->read_exact_at(0, bytes));
    auto header = wal::SegmentHeader::decode(ByteSpan(bytes).first(wal::segment::kHeaderSize));
    ASSERT_TRUE(header) << header.error().detail();
    if (expected_lsn != 0) {
      EXPECT_EQ(header->first_lsn, expected_lsn) << "segment " << seq;
    }
    ++segments;
    ByteSpan rest = ByteSpan(bytes).subspan(wal::segment::kHeaderSize);
    std::uint64_t lsn = header->first_lsn;
    for (;;) {
      auto decoded = wal::Record::decode(rest);
      ASSERT_TRUE(decoded) << "segment " << seq << " at lsn " << lsn << ": " << decoded.error().detail();
      if (!*decoded) break;
      const wal::Record& r = **decoded;
      ASSERT_EQ(r.lsn, lsn) << "segment " << seq;
      ByteVec again;
      ASSERT_TRUE(r.encode(again));
      ASSERT_TRUE(std::equal(again.begin(), again.end(), rest.begin(), rest.begin() + r.length))
          << "the record at lsn " << lsn << " of kind " << int(r.kind());
      ++kinds[r.kind()];
      ++records;
      if (r.length > wal::writer::kBufferCapacity) ++larger_than_the_buffer;
      lsn += r.length;
      rest = rest.subspan(r.length);
    }
    expected_lsn = lsn;
  }
  EXPECT_EQ(expected_lsn, log.next_lsn());
  // The workload reached every road it means to cover.
  EXPECT_GE(segments, 3u);
  EXPECT_GT(larger_than_the_buffer, 0u);
  for (const std::uint8_t kind : {1, 3, 7, 10, 11, 12}) EXPECT_GT(kinds[kind], 0) << "kind " << int(kind);
  EXPECT_GT(kinds[2] + kinds[17], 0);
  EXPECT_GT(records, 1000u);
}

}  // namespace
}  // namespace qv::txn
