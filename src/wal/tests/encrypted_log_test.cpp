// The encrypted log under tampering: a byte flipped in either copy of any
// unit of a segment, a copy zeroed, or the segment cut short. Where the
// database's meta says the whole log was durable, recovery either gives back
// every acknowledged commit (a damaged copy falls back to the intact one) or
// refuses with CORRUPT; it never answers fewer commits as if nothing were
// wrong.
#include <gtest/gtest.h>

#include <functional>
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

// Twelve committed transactions in one encrypted segment of several units;
// `end` is the log's end.
std::shared_ptr<qv::testing::FaultVfs> written_log(std::uint64_t& end) {
  auto inner = qv::testing::FaultVfs::create();
  auto vfs = crypt_over(inner);
  auto wal = Wal::open(vfs, kDb, kId, 8, 1, 1 << 20, Synchronous::Full);
  EXPECT_TRUE(wal) << wal.error().detail();
  for (std::uint64_t t = 1; t <= kCommits; ++t) {
    ok(wal->append(t, image_record(t, page_of(static_cast<std::uint8_t>(t), 1000))));
    ok(wal->commit(t, t));
  }
  end = wal->next_lsn();
  return inner;
}

DbPath segment_one() { return writer::segment_path(kDb, std::nullopt, 1); }

std::unique_ptr<VfsFile> raw(qv::testing::FaultVfs& inner) {
  return std::move(*inner.open(segment_one(), OpenOptions{.kind = FileKind::Wal}));
}

TEST(EncryptedLog, TamperingGivesEveryCommitOrCorrupt) {
  std::uint64_t size = 0, end = 0;
  {
    auto inner = written_log(end);
    size = *raw(*inner)->file_size();
  }
  ASSERT_GE(size, 3 * 8192u);
  struct Case {
    std::string what;
    std::function<void(VfsFile&)> tamper;
  };
  std::vector<Case> cases;
  // Units counted back from the file's end; the copies sit in the two halves
  // of a unit's footprint.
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
    auto inner = written_log(end);
    c.tamper(*raw(*inner));
    auto vfs = crypt_over(inner);
    test::CommitList target;
    RecoveryStart start = start_at();
    start.high_water_lsn = end;
    auto outcome = recover::recover(*vfs, kDb, start, target);
    if (!outcome) {
      EXPECT_EQ(outcome.error().extended_code, code::kCorrupt) << outcome.error().detail();
      continue;
    }
    EXPECT_EQ(target.commits.size(), kCommits) << "recovered silently short";
  }
}

}  // namespace
}  // namespace qv::wal
