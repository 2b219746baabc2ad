// A damaged log through the engine's open, plain and encrypted: commits sit
// in several log segments nothing has folded yet when the process dies, and
// then the segments are tampered with (a byte flipped, a 4 KiB run zeroed,
// a file cut short, deleted, two deleted, or put back as an older copy). The
// open answers CORRUPT or every acknowledged commit, with the integrity check
// clean. Only damage in the newest segment may leave no record after it
// that says it was synced, and is then no different from a torn write: there
// a shorter prefix of the commits is the answer too.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "engine/connect.h"
#include "vfs/testing/fault_vfs.h"
#include "wal/segment.h"

namespace qv::engine {
namespace {

using qv::testing::FaultVfs;

const DbPath kPath = DbPath::from("tamper/main.tvb");
constexpr std::int64_t kCommits = 24;

OpenOptions options_for(bool encrypted, std::uint64_t segment_bytes = 16 << 10) {
  OpenOptions o;
  o.frames = 64;
  o.log_segment_bytes = segment_bytes;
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
// nothing more; `halfway` gets the segment files after half the commits,
// `each_commit` after each.
std::shared_ptr<FaultVfs> written(bool encrypted, std::map<std::uint64_t, ByteVec>* halfway = nullptr,
                                  std::uint64_t segment_bytes = 16 << 10,
                                  std::vector<std::map<std::uint64_t, ByteVec>>* each_commit = nullptr) {
  auto vfs = FaultVfs::create();
  auto db = connect::Database::open_on(vfs, kPath, options_for(encrypted, segment_bytes));
  EXPECT_TRUE(db) << db.error().to_string();
  connect::Connection c = db->connect();
  EXPECT_TRUE(c.execute_batch("CREATE TABLE ledger(n INTEGER PRIMARY KEY, b BLOB)"));
  for (std::int64_t n = 1; n <= kCommits; ++n) {
    EXPECT_TRUE(c.execute_batch("INSERT INTO ledger VALUES(" + std::to_string(n) + ", randomblob(1500))"));
    if (halfway && n == kCommits / 2) *halfway = segment_files(*vfs);
    if (each_commit) each_commit->push_back(segment_files(*vfs));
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

// The encrypted log keeps in each segment's header how far the segment had
// been synced. Below that point no crash tears anything, so damage there is
// a change made to the file, and the engine's open refuses it with CORRUPT
// even in the newest segment, with nothing after it to say it was synced: a
// byte flipped in the copy a unit reads from or in both, a unit put back as
// it stood a few commits before, the segment cut. A segment deleted or put
// back with a later one after it is CORRUPT too, and so is the newest one
// deleted or put back as it stood before it was begun: the segment before it
// records that it was. Cut at an unsynced point,
// the same log still opens silently (the torn tail the power-cut suite
// exercises).
namespace sealed {

constexpr std::uint64_t kHeaderBytes = 8192, kFootprint = 8192, kCopy = 4096, kPayload = 4032;

// Units of a segment's file; the copy a unit reads from is the authentic
// one of the higher generation, which a file untampered-with always has.
std::uint64_t units_of(const ByteVec& file) { return (file.size() - kHeaderBytes + kFootprint - 1) / kFootprint; }

std::uint64_t generation_of(const ByteVec& file, std::uint64_t unit, int copy) {
  const std::uint64_t at = kHeaderBytes + unit * kFootprint + static_cast<std::uint64_t>(copy) * kCopy + kPayload + 40;
  return at + 8 <= file.size() ? bytes::load_le(file.data() + at, 8) : 0;
}

int newest_copy(const ByteVec& file, std::uint64_t unit) {
  return generation_of(file, unit, 1) > generation_of(file, unit, 0) ? 1 : 0;
}

void flip(FaultVfs& v, std::uint64_t seq, std::uint64_t at) {
  auto f = raw(v, seq);
  std::uint8_t b[1];
  ASSERT_TRUE(f->read_exact_at(at, b));
  b[0] ^= 0x5A;
  ASSERT_TRUE(f->write_all_at(at, b));
}

using Files = std::map<std::uint64_t, ByteVec>;

struct SealedCase {
  std::string what;
  // Gets the files of the same run as they stood after each commit.
  std::function<void(FaultVfs&, const std::vector<Files>& history)> tamper;
};

std::uint64_t footprint_at(std::uint64_t unit, int copy) {
  return kHeaderBytes + unit * kFootprint + static_cast<std::uint64_t>(copy) * kCopy;
}

// The cases for a run whose files stood as `history` after each commit (each
// run writes the same layout under keys of its own).
std::vector<SealedCase> cases_for(const std::vector<Files>& history) {
  const Files& last = history.back();
  // The newest segment changed in the last commit, the older ones earlier.
  constexpr std::size_t kUnitsFrom = kCommits - 2, kSegmentsFrom = kCommits - 4;
  const Files& before = history.at(kUnitsFrom);
  std::vector<SealedCase> cases;
  const std::uint64_t newest = last.rbegin()->first;
  const ByteVec& file = last.at(newest);
  const std::uint64_t units = units_of(file);
  const std::string in = " of the newest segment";
  // The unit holding the segment's header, one in the middle, the last one.
  for (const std::uint64_t unit : std::set<std::uint64_t>{0, units / 2, units - 1}) {
    const std::string name = "unit " + std::to_string(unit) + " of " + std::to_string(units) + in;
    const int copy = newest_copy(file, unit);
    const std::uint64_t at = footprint_at(unit, copy) + 100, other = footprint_at(unit, 1 - copy) + 100;
    cases.push_back({name + ": a byte flipped in the copy it reads from",
                     [newest, at](FaultVfs& v, const std::vector<Files>&) { flip(v, newest, at); }});
    cases.push_back({name + ": a byte flipped in both copies", [newest, at, other](FaultVfs& v, const std::vector<Files>&) {
                       flip(v, newest, at);
                       flip(v, newest, other);
                     }});
  }
  // A unit put back as it stood a commit before: an older ciphertext of the
  // same unit, which authenticates on its own.
  if (auto earlier = before.find(newest); earlier != before.end()) {
    for (std::uint64_t unit = 0; unit < units_of(earlier->second); ++unit) {
      const std::uint64_t at = footprint_at(unit, 0);
      if (generation_of(earlier->second, unit, newest_copy(earlier->second, unit)) ==
          generation_of(file, unit, newest_copy(file, unit)))
        continue;
      cases.push_back({"unit " + std::to_string(unit) + in + " put back as it stood a commit before",
                       [newest, at](FaultVfs& v, const std::vector<Files>& h) {
                         const ByteVec& old = h.at(kUnitsFrom).at(newest);
                         const auto from = old.begin() + static_cast<std::ptrdiff_t>(at);
                         const ByteVec unit_bytes(from, from + static_cast<std::ptrdiff_t>(
                                                                   std::min<std::uint64_t>(kFootprint, old.size() - at)));
                         overwrite(v, newest, at, unit_bytes);
                       }});
    }
  }
  cases.push_back({"the newest segment cut by one unit", [newest, size = file.size()](FaultVfs& v, const std::vector<Files>&) {
                     ASSERT_TRUE(raw(v, newest)->truncate(size - kFootprint));
                   }});
  // The newest segment taken away whole: the one before it records that it
  // was begun. As it stood three commits before, it had not been begun yet.
  cases.push_back({"the newest segment deleted", [newest](FaultVfs& v, const std::vector<Files>&) {
                     ASSERT_TRUE(v.delete_file(segment(newest), false));
                   }});
  cases.push_back({"the newest segment put back as it stood three commits before",
                   [newest](FaultVfs& v, const std::vector<Files>& h) {
                     const Files& then = h.at(kSegmentsFrom);
                     if (auto was = then.find(newest); was != then.end()) {
                       auto f = raw(v, newest);
                       ASSERT_TRUE(f->truncate(0) && f->write_all_at(0, was->second));
                     } else {
                       ASSERT_TRUE(v.delete_file(segment(newest), false));
                     }
                   }});
  for (const auto& [seq, bytes] : last) {
    if (seq == newest) continue;
    const std::string name = "segment " + std::to_string(seq);
    cases.push_back(
        {name + " deleted", [seq](FaultVfs& v, const std::vector<Files>&) { ASSERT_TRUE(v.delete_file(segment(seq), false)); }});
    const Files& older = history.at(kSegmentsFrom);
    if (auto was = older.find(seq); was != older.end() && was->second.size() != bytes.size())
      cases.push_back({name + " put back as it stood three commits before",
                       [seq](FaultVfs& v, const std::vector<Files>& h) {
                         auto f = raw(v, seq);
                         ASSERT_TRUE(f->truncate(0) && f->write_all_at(0, h.at(kSegmentsFrom).at(seq)));
                       }});
  }
  // A key change, rows written under the new key, and the main file's header
  // as it stood before the change put back: the old key unwraps that header,
  // and must read none of the newer rows.
  cases.push_back({"the old key with the header from before a key change", [](FaultVfs& v, const std::vector<Files>&) {
                     const ByteVec file = *v.inner()->snapshot(kPath);
                     const ByteVec old_header(file.begin(), file.begin() + kHeaderBytes);
                     {
                       std::shared_ptr<Vfs> shared(std::shared_ptr<Vfs>(), &v);
                       auto db = connect::Database::open_on(shared, kPath, options_for(true, 32 << 10));
                       ASSERT_TRUE(db) << db.error().to_string();
                       connect::Connection c = db->connect();
                       ASSERT_TRUE(c.execute_batch(
                           "PRAGMA rekey = \"x'000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f'\""));
                       ASSERT_TRUE(c.execute_batch("INSERT INTO ledger SELECT n + 100, randomblob(1500) FROM ledger"));
                     }
                     auto main = std::move(*v.inner()->open(kPath, qv::OpenOptions{.kind = FileKind::MainDb}));
                     ASSERT_TRUE(main->write_all_at(0, old_header));
                   }});
  return cases;
}

}  // namespace sealed

TEST(EngineTamperedLog, EncryptedDamageBelowTheSyncedPointIsCorrupt) {
  // Segments of 32 KiB: the newest then holds several units and the last
  // commits.
  constexpr std::uint64_t kSegmentBytes = 32 << 10;
  std::vector<sealed::Files> history;
  written(true, nullptr, kSegmentBytes, &history);
  ASSERT_GE(history.back().size(), 2u);
  for (const sealed::SealedCase& c : sealed::cases_for(history)) {
    SCOPED_TRACE(c.what);
    std::vector<sealed::Files> same_run;
    auto vfs = written(true, nullptr, kSegmentBytes, &same_run);
    vfs->clear_faults();
    ASSERT_EQ(segment_files(*vfs).size(), history.back().size());
    c.tamper(*vfs, same_run);
    auto db = connect::Database::open_on(vfs, kPath, options_for(true));
    if (db) {
      auto top = db->connect().query("SELECT count(*) FROM ledger");
      ADD_FAILURE() << "opened and answered "
                    << (top ? std::to_string(top->rows.at(0).at(0).view().as_integer()) + " rows"
                            : top.error().to_string());
      continue;
    }
    EXPECT_EQ(db.error().extended_code & 0xFF, code::kCorrupt) << db.error().to_string();
    EXPECT_NE(db.error().to_string().find("malformed"), std::string::npos) << db.error().to_string();
    EXPECT_FALSE(db.error().detail().empty());
  }
}

// The newest segment put back whole as it stood a commit before, header and
// all, is the log as it was then: nothing outside it counts its commits, so
// the open reads the commits of that time. It must read them whole: a clean
// prefix of the ledger, never a mix.
TEST(EngineTamperedLog, EncryptedNewestPutBackWholeReadsAsTheEarlierLog) {
  constexpr std::uint64_t kSegmentBytes = 32 << 10;
  std::vector<sealed::Files> history;
  auto vfs = written(true, nullptr, kSegmentBytes, &history);
  vfs->clear_faults();
  const std::uint64_t newest = history.back().rbegin()->first;
  const sealed::Files& before = history.at(kCommits - 2);
  ASSERT_TRUE(before.contains(newest));
  auto f = raw(*vfs, newest);
  ASSERT_TRUE(f->truncate(0) && f->write_all_at(0, before.at(newest)));
  f.reset();
  EXPECT_EQ(verdict(vfs, true, true), "");
}

}  // namespace
}  // namespace qv::engine
