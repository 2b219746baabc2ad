// A damaged log through the engine's open, plain and encrypted: commits sit
// in several log segments nothing has folded yet when the process dies, and
// then the segments are tampered with (a byte flipped, a 4 KiB run zeroed,
// a file cut short, deleted, two deleted, or put back as an older copy). The
// open answers CORRUPT or every acknowledged commit, with the integrity check
// clean. Only damage in the newest segment may leave no record after it
// that says it was synced, and is then no different from a torn write: there
// a shorter prefix of the commits is the answer too.

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>

#include "engine/connect.h"
#include "vfs/testing/fault_vfs.h"
#include "wal/segment.h"

namespace qv::engine {
namespace {

using qv::testing::FaultVfs;

const DbPath kPath = DbPath::from("tamper/main.tvb");
constexpr std::int64_t kCommits = 24;

OpenOptions options_for(bool encrypted) {
  OpenOptions o;
  o.frames = 64;
  o.log_segment_bytes = 16 << 10;
  o.fold_after_bytes = 64 << 20;
  if (encrypted) o.key = EncryptionKey::passphrase_with_iterations("tamper key", 2);
  return o;
}

DbPath segment(std::uint64_t sequence) { return wal::writer::segment_path(kPath, std::nullopt, sequence); }

std::map<std::uint64_t, ByteVec> segment_files(FaultVfs& vfs) {
  std::map<std::uint64_t, ByteVec> out;
  for (std::uint64_t seq = 1; seq < 1000; ++seq)
    if (auto bytes = vfs.inner()->snapshot(segment(seq))) out[seq] = std::move(*bytes);
  return out;
}

// The commits of a ledger, each acknowledged, then a death that writes
// nothing more; `halfway` gets the segment files after half the commits.
std::shared_ptr<FaultVfs> written(bool encrypted, std::map<std::uint64_t, ByteVec>* halfway = nullptr) {
  auto vfs = FaultVfs::create();
  auto db = connect::Database::open_on(vfs, kPath, options_for(encrypted));
  EXPECT_TRUE(db) << db.error().to_string();
  connect::Connection c = db->connect();
  EXPECT_TRUE(c.execute_batch("CREATE TABLE ledger(n INTEGER PRIMARY KEY, b BLOB)"));
  for (std::int64_t n = 1; n <= kCommits; ++n) {
    EXPECT_TRUE(c.execute_batch("INSERT INTO ledger VALUES(" + std::to_string(n) + ", randomblob(1500))"));
    if (halfway && n == kCommits / 2) *halfway = segment_files(*vfs);
  }
  vfs->set_sticky(true);
  vfs->fail_write_after(1);
  return vfs;
}

// Empty when the files answer as a damaged log may: CORRUPT, or every
// commit (a shorter prefix where `tail_only`), with a clean integrity check.
std::string verdict(const std::shared_ptr<FaultVfs>& vfs, bool encrypted, bool tail_only) {
  auto corrupt = [](const DbError& e) { return (e.extended_code & 0xFF) == code::kCorrupt; };
  auto db = connect::Database::open_on(vfs, kPath, options_for(encrypted));
  if (!db) return corrupt(db.error()) ? "" : "the open failed: " + db.error().to_string();
  connect::Connection c = db->connect();
  auto check = c.query("PRAGMA integrity_check");
  if (!check) return corrupt(check.error()) ? "" : "integrity_check failed: " + check.error().to_string();
  const ByteSpan first = check->rows.at(0).at(0).view().bytes();
  const std::string answer(reinterpret_cast<const char*>(first.data()), first.size());
  if (answer != "ok") return "integrity_check: " + answer;
  auto top = c.query("SELECT count(*), coalesce(max(n), 0), count(*) FILTER (WHERE length(b) = 1500) FROM ledger");
  if (!top) return corrupt(top.error()) ? "" : "the ledger did not read: " + top.error().to_string();
  const std::int64_t count = top->rows.at(0).at(0).view().as_integer();
  const std::int64_t last = top->rows.at(0).at(1).view().as_integer();
  const std::int64_t whole = top->rows.at(0).at(2).view().as_integer();
  if (count != last || whole != count) return "the ledger is not a prefix of whole rows";
  if (last == kCommits || (tail_only && last < kCommits)) return "";
  return "the ledger ends at " + std::to_string(last) + " of " + std::to_string(kCommits) + " acknowledged";
}

struct Case {
  std::string what;
  std::function<void(FaultVfs&)> tamper;
  bool tail_only = false;  // the damage lies at the log's very end
};

// A segment's file under the file system that fails writes: the tampering
// is no write of the database's.
std::unique_ptr<VfsFile> raw(FaultVfs& vfs, std::uint64_t sequence) {
  return std::move(*vfs.inner()->open(segment(sequence), qv::OpenOptions{.kind = FileKind::Wal}));
}

void overwrite(FaultVfs& vfs, std::uint64_t sequence, std::uint64_t offset, ByteSpan bytes) {
  ASSERT_TRUE(raw(vfs, sequence)->write_all_at(offset, bytes));
}

std::vector<Case> cases_for(const std::map<std::uint64_t, ByteVec>& last,
                            const std::map<std::uint64_t, ByteVec>& halfway) {
  std::vector<Case> cases;
  const std::uint64_t newest = last.rbegin()->first;
  for (const auto& [seq, bytes] : last) {
    const std::string name = "segment " + std::to_string(seq);
    const bool tail = seq == newest;
    const std::uint64_t size = bytes.size();
    for (const std::uint64_t at : {size / 2, size - std::min<std::uint64_t>(size, 600)})
      cases.push_back({name + ": a byte flipped at " + std::to_string(at),
                       [seq, at, b = bytes[at]](FaultVfs& v) {
                         const std::uint8_t flipped[1] = {static_cast<std::uint8_t>(b ^ 0x5A)};
                         overwrite(v, seq, at, flipped);
                       },
                       tail});
    cases.push_back({name + ": 4 KiB zeroed in the middle",
                     [seq, at = size / 2 / 4096 * 4096](FaultVfs& v) { overwrite(v, seq, at, ByteVec(4096, 0)); },
                     tail});
    cases.push_back({name + ": cut by a third",
                     [seq, size](FaultVfs& v) {
                       ASSERT_TRUE(raw(v, seq)->truncate(size - size / 3));
                     },
                     tail});
    cases.push_back({name + " deleted", [seq](FaultVfs& v) { ASSERT_TRUE(v.delete_file(segment(seq), false)); }, tail});
    if (last.contains(seq + 1))
      cases.push_back({name + " and the next deleted",
                       [seq](FaultVfs& v) {
                         ASSERT_TRUE(v.delete_file(segment(seq), false));
                         ASSERT_TRUE(v.delete_file(segment(seq + 1), false));
                       },
                       seq + 1 == newest});
    auto older = halfway.find(seq);
    if (older != halfway.end() && older->second != bytes)
      cases.push_back({name + " put back as it stood halfway",
                       [seq, copy = older->second](FaultVfs& v) {
                         auto f = raw(v, seq);
                         ASSERT_TRUE(f->truncate(0) && f->write_all_at(0, copy));
                       },
                       tail});
  }
  return cases;
}

TEST(EngineTamperedLog, EveryAcknowledgedCommitOrCorrupt) {
  for (const bool encrypted : {false, true}) {
    SCOPED_TRACE(encrypted ? "encrypted" : "plain");
    std::map<std::uint64_t, ByteVec> halfway;
    const std::map<std::uint64_t, ByteVec> last = segment_files(*written(encrypted, &halfway));
    ASSERT_GE(last.size(), 3u);
    const std::vector<Case> cases = cases_for(last, halfway);
    std::size_t tried = 0;
    for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      auto vfs = written(encrypted);
      vfs->clear_faults();
      // Each run writes segments of the same sizes; a run that differs
      // cannot take the case.
      if (segment_files(*vfs).size() != last.size()) continue;
      c.tamper(*vfs);
      EXPECT_EQ(verdict(vfs, encrypted, c.tail_only), "");
      ++tried;
    }
    EXPECT_GT(tried, cases.size() / 2);
  }
}

}  // namespace
}  // namespace qv::engine
