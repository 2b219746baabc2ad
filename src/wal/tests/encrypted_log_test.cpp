// The encrypted log under tampering: a byte flipped in either copy of any
// unit of a segment, a copy zeroed, or the segment cut short. Where the
// database's meta says the whole log was durable, recovery either gives back
// every acknowledged commit (a damaged copy falls back to the intact one) or
// refuses with CORRUPT; it never answers fewer commits as if nothing were
// wrong. The same holds of a plain log, and of a segment deleted or put back
// as an older copy of itself, encrypted or not: with the whole log durable,
// that is CORRUPT.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>

#include "vfs/crypt/file.h"
#include "vfs/crypt/unit.h"
#include "wal/recover.h"
#include "wal/segment.h"
#include "wal/tests/log_support.h"

namespace qv::wal {
namespace {

using test::image_record;
using test::kDb;
using test::kId;
using test::ok;
using test::start_at;
using wal::testing::page_of;

constexpr std::uint64_t kCommits = 12;

std::shared_ptr<CryptVfs> crypt_over(VfsRef inner) {
  return *CryptVfs::create(std::move(inner), EncryptionKey::passphrase_with_iterations("correct horse", 3));
}

VfsRef log_vfs(VfsRef inner, bool encrypted) { return encrypted ? crypt_over(std::move(inner)) : std::move(inner); }

DbPath segment(std::uint64_t sequence) { return writer::segment_path(kDb, std::nullopt, sequence); }

std::unique_ptr<VfsFile> raw(qv::testing::FaultVfs& inner, std::uint64_t sequence = 1) {
  return std::move(*inner.open(segment(sequence), OpenOptions{.kind = FileKind::Wal}));
}

// The raw bytes of every segment file, by sequence.
std::map<std::uint64_t, ByteVec> segment_files(qv::testing::FaultVfs& inner) {
  std::map<std::uint64_t, ByteVec> out;
  for (std::uint64_t seq = 1; inner.inner()->contains(segment(seq)); ++seq) out[seq] = *inner.inner()->snapshot(segment(seq));
  return out;
}

// Twelve committed transactions, in one segment of several units (encrypted)
// or in segments of `limit` bytes; `end` is the log's end, and `halfway`, when
// given, gets the segment files as they stood after the sixth commit.
std::shared_ptr<qv::testing::FaultVfs> written_log(std::uint64_t& end, bool encrypted = true,
                                                   std::uint64_t limit = 1 << 20,
                                                   std::map<std::uint64_t, ByteVec>* halfway = nullptr) {
  auto inner = qv::testing::FaultVfs::create();
  auto wal = Wal::open(log_vfs(inner, encrypted), kDb, kId, 8, 1, limit, Synchronous::Full);
  EXPECT_TRUE(wal) << wal.error().detail();
  for (std::uint64_t t = 1; t <= kCommits; ++t) {
    ok(wal->append(t, image_record(t, page_of(static_cast<std::uint8_t>(t), 1000))));
    ok(wal->commit(t, t));
    if (halfway && t == kCommits / 2) *halfway = segment_files(*inner);
  }
  end = wal->next_lsn();
  return inner;
}

// Recovery of the tampered log with the log durable up to `durable`: every
// commit, or CORRUPT.
void expect_every_commit_or_corrupt(const std::shared_ptr<qv::testing::FaultVfs>& inner, bool encrypted,
                                    std::uint64_t durable, bool corrupt_only) {
  auto vfs = log_vfs(inner, encrypted);
  test::CommitList target;
  RecoveryStart start = start_at();
  start.high_water_lsn = durable;
  auto outcome = recover::recover(*vfs, kDb, start, target);
  if (!outcome) {
    EXPECT_EQ(outcome.error().extended_code, code::kCorrupt) << outcome.error().detail();
    return;
  }
  EXPECT_FALSE(corrupt_only) << "recovered " << target.commits.size() << " commits";
  EXPECT_EQ(target.commits.size(), kCommits) << "recovered silently short";
}

// Flips, zeroed copies and cuts near the end of a segment's file.
void tamper_near_the_end(bool encrypted) {
  std::uint64_t size = 0, end = 0;
  {
    auto inner = written_log(end, encrypted);
    size = *raw(*inner)->file_size();
  }
  ASSERT_GE(size, 2 * 8192u);
  struct Case {
    std::string what;
    std::function<void(VfsFile&)> tamper;
  };
  std::vector<Case> cases;
  // Units counted back from the file's end; the copies sit in the two halves
  // of a unit's footprint (in a plain log, places as far from the end).
  for (std::uint64_t unit = 0; unit < 3; ++unit)
    for (std::uint64_t copy = 0; copy < 2; ++copy) {
      const std::uint64_t at = size - (unit + 1) * 8192 + copy * 4096 + 100;
      if (at >= size) continue;
      cases.push_back({"flip in copy " + std::to_string(copy) + " of unit -" + std::to_string(unit + 1),
                       [at](VfsFile& f) {
                         std::uint8_t b[1];
                         ASSERT_TRUE(f.read_exact_at(at, b));
                         b[0] ^= 0x5A;
                         ASSERT_TRUE(f.write_all_at(at, b));
                       }});
      cases.push_back({"zeroed copy " + std::to_string(copy) + " of unit -" + std::to_string(unit + 1),
                       [at](VfsFile& f) { ASSERT_TRUE(f.write_all_at(at - 100, ByteVec(4096, 0))); }});
    }
  cases.push_back({"cut by one unit", [size](VfsFile& f) { ASSERT_TRUE(f.truncate(size - 8192)); }});
  cases.push_back({"cut inside a unit", [size](VfsFile& f) { ASSERT_TRUE(f.truncate(size - 5000)); }});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto inner = written_log(end, encrypted);
    c.tamper(*raw(*inner));
    expect_every_commit_or_corrupt(inner, encrypted, end, false);
  }
}

TEST(EncryptedLog, TamperingGivesEveryCommitOrCorrupt) { tamper_near_the_end(true); }
TEST(PlainLog, TamperingGivesEveryCommitOrCorrupt) { tamper_near_the_end(false); }

// A log of several segments loses one, two in a row, or has one put back as
// it stood halfway through the run: with the whole log durable, CORRUPT; and
// even with nothing known durable when a segment follows what was lost (the
// writer syncs each segment before it opens the next), or, encrypted, when a
// segment before it is left (it records that its successor was begun).
TEST(TamperedLog, ADeletedOrOlderSegmentIsCorrupt) {
  for (const bool encrypted : {false, true}) {
    SCOPED_TRACE(encrypted ? "encrypted" : "plain");
    std::uint64_t end = 0;
    std::map<std::uint64_t, ByteVec> halfway, last;
    last = segment_files(*written_log(end, encrypted, 4096, &halfway));
    ASSERT_GE(last.size(), 3u);
    struct Case {
      std::string what;
      std::function<void(qv::testing::FaultVfs&)> tamper;
      bool a_segment_follows = false;
    };
    std::vector<Case> cases;
    for (const auto& [seq, bytes] : last) {
      const bool one_before = encrypted && seq > 1;
      cases.push_back({"segment " + std::to_string(seq) + " deleted",
                       [seq](qv::testing::FaultVfs& v) { ASSERT_TRUE(v.delete_file(segment(seq), false)); },
                       last.contains(seq + 1) || one_before});
      if (last.contains(seq + 1))
        cases.push_back({"segments " + std::to_string(seq) + " and " + std::to_string(seq + 1) + " deleted",
                         [seq](qv::testing::FaultVfs& v) {
                           ASSERT_TRUE(v.delete_file(segment(seq), false));
                           ASSERT_TRUE(v.delete_file(segment(seq + 1), false));
                         },
                         last.contains(seq + 2) || one_before});
      auto older = halfway.find(seq);
      if (older == halfway.end() || older->second == bytes) continue;
      cases.push_back({"segment " + std::to_string(seq) + " put back as it stood halfway",
                       [seq, copy = older->second](qv::testing::FaultVfs& v) {
                         auto f = raw(v, seq);
                         ASSERT_TRUE(f->truncate(0));
                         ASSERT_TRUE(f->write_all_at(0, copy));
                       },
                       last.contains(seq + 1)});
    }
    for (const Case& c : cases)
      for (const std::uint64_t durable : {end, std::uint64_t{0}}) {
        if (durable == 0 && !c.a_segment_follows) continue;
        SCOPED_TRACE(c.what + (durable == 0 ? ", nothing known durable" : ""));
        auto inner = written_log(end, encrypted, 4096);
        c.tamper(*inner);
        expect_every_commit_or_corrupt(inner, encrypted, durable, true);
      }
  }
}

// The segment a recovery starts in deleted, with the one before it still
// there (a redo point the fold had not yet retired the segments below):
// encrypted, that segment records its successor was begun, and recovery
// refuses; a plain log records nothing and reads an empty log.
TEST(TamperedLog, TheStartSegmentDeletedBehindItsClaimIsCorrupt) {
  for (const bool encrypted : {false, true}) {
    SCOPED_TRACE(encrypted ? "encrypted" : "plain");
    std::uint64_t end = 0;
    auto inner = written_log(end, encrypted, 4096);
    const std::map<std::uint64_t, ByteVec> files = segment_files(*inner);
    const std::uint64_t newest = files.rbegin()->first;
    ASSERT_GE(newest, 2u);
    auto first = segment::first_lsn_of(files.at(newest));
    if (encrypted) {
      auto plain = crypt_over(inner)->open(segment(newest), OpenOptions{.kind = FileKind::Wal, .read_only = true});
      ASSERT_TRUE(plain);
      ByteVec header(segment::kHeaderSize);
      ASSERT_TRUE((*plain)->read_exact_at(0, header));
      first = segment::first_lsn_of(header);
    }
    ASSERT_TRUE(first);
    ASSERT_TRUE(inner->delete_file(segment(newest), false));
    auto vfs = log_vfs(inner, encrypted);
    test::CommitList target;
    auto outcome = recover::recover(*vfs, kDb, start_at(*first, newest), target);
    if (encrypted) {
      ASSERT_FALSE(outcome) << "recovered " << target.commits.size() << " commits";
      EXPECT_EQ(outcome.error().extended_code, code::kCorrupt);
      EXPECT_NE(outcome.error().detail().find("records that it was begun"), std::string::npos)
          << outcome.error().detail();
    } else {
      ASSERT_TRUE(outcome) << outcome.error().detail();
      EXPECT_EQ(outcome->end_lsn, *first);
    }
  }
}

}  // namespace
}  // namespace qv::wal
