/*
 * Drives the encrypting file system end to end, usually over an in-memory one whose raw bytes the
 * tests can inspect, damage and put back. A typical test writes through CryptVfs, changes the
 * inner file behind its back, and reopens through a new CryptVfs, which holds no data keys from
 * earlier opens. The later tests use FaultVfs to fail chosen writes and syncs or to cut the power,
 * and check that a file or a key change is never left unopenable. File offsets follow one layout:
 * 8192 bytes of header slots, then units of payload, trailer and padding.
 */
#include <cstring>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "base/bytes.h"
#include "vfs/conformance.h"
#include "vfs/crypt/file.h"
#include "vfs/locks.h"
#include "vfs/memory.h"
#include "vfs/os.h"
#include "vfs/testing/fault_vfs.h"
#include "vfs/testing/test_support.h"

namespace qv {
namespace {

using vfs_test::options;
using vfs_test::text;

// Few iterations keep the tests quick; one test uses the default count.
EncryptionKey pass(std::string_view words = "correct horse") { return EncryptionKey::passphrase_with_iterations(words, 3); }

// set_page only affects files created afterwards, so it is called before anything is opened. Each
// call builds a file system with an empty key cache, which is why tests use it to stand for a new
// process.
std::shared_ptr<CryptVfs> crypt_over(VfsRef inner, EncryptionKey key = pass(), std::uint32_t page = 8192) {
  auto v = *CryptVfs::create(std::move(inner), std::move(key));
  v->set_page(page);
  return v;
}

// Returns the bytes as the inner file system stores them, headers and sealed units included.
ByteVec raw_file(MemoryVfs& m, const char* path) { return m.snapshot(DbPath::from(path)).value(); }

TEST(CryptVfs, LayoutsOfNewFiles) {
  auto mem = MemoryVfs::create();
  auto vfs = crypt_over(mem);
  EXPECT_EQ(vfs->name(), "crypt");
  EXPECT_EQ(vfs->as_encrypting(), vfs.get());
  auto db = *vfs->open(DbPath::from("a.tvb"), options());
  ByteVec page(8192, 0x11);
  ASSERT_TRUE(db->write_all_at(0, page));
  ByteVec inner = raw_file(*mem, "a.tvb");
  // Two header slots of 4096 bytes, then one unit: 8192 of payload and a 64-byte trailer, padded
  // to 8704.
  ASSERT_EQ(inner.size(), 8192u + 8704u);
  auto h = crypt::Header::decode(inner);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->layout_code, 1u);
  EXPECT_EQ(h->unit_payload, 8192u);
  EXPECT_EQ(std::memcmp(inner.data(), inner.data() + 4096, 4096), 0);  // both slots alike
  // The padding behind the trailer must be zero. It starts at 8192 of headers plus 8192 of payload
  // plus 64.
  for (std::size_t i = 8192 + 8192 + 64; i < inner.size(); ++i) ASSERT_EQ(inner[i], 0);

  auto j = *vfs->open(DbPath::from("a.tvb-journal"), options(FileKind::MainJournal));
  ASSERT_TRUE(j->write_all_at(0, text("journal")));
  inner = raw_file(*mem, "a.tvb-journal");
  // A journal uses doubled units: two copies of 4032 + 64 bytes each, so 7 bytes of content
  // already take a footprint of 8192 behind the headers.
  EXPECT_EQ(inner.size(), 8192u + 8192u);
  EXPECT_EQ(crypt::Header::decode(inner)->layout_code, 2u);
  // The journal shares the main file's key id, which lets it be unlocked without deriving a key
  // again.
  EXPECT_EQ(crypt::Header::decode(inner)->key_id, h->key_id);
  for (std::size_t i = 8192 + 4096; i < inner.size(); ++i) ASSERT_EQ(inner[i], 0);  // copy 1 unused
  EXPECT_EQ(*j->file_size(), 7u);

  // Doubled units alternate copies only across syncs.
  auto copy1_is_zero = [&] {
    ByteVec b = raw_file(*mem, "a.tvb-journal");
    return std::all_of(b.begin() + 8192 + 4096, b.end(), [](std::uint8_t x) { return x == 0; });
  };
  // Nothing has been synced yet, so this rewrite may go over copy 0: there is no durable version
  // to protect.
  ASSERT_TRUE(j->write_all_at(0, text("JOURNAL")));
  EXPECT_TRUE(copy1_is_zero());
  ASSERT_TRUE(j->sync(0));
  // After the sync, copy 0 is the durable version and the next write must go to copy 1, or a torn
  // write could destroy both. As only one byte is written, the unit is also read, patched and
  // sealed again, which gives "JxURNAL".
  ASSERT_TRUE(j->write_all_at(1, text("x")));
  EXPECT_FALSE(copy1_is_zero());
  std::uint8_t buf[7];
  ASSERT_TRUE(j->read_exact_at(0, buf));
  EXPECT_EQ(std::memcmp(buf, "JxURNAL", 7), 0);

  // Although a page size of 4096 is passed, the answer counts the file's own units, which begin at
  // 8192 in the inner file and lie 8704 apart.
  EXPECT_EQ(db->pages_under_the_lock_bytes(4096), units_under_the_lock_bytes(8192, 8704));
  // A mapping of the inner file would show sealed bytes, so mmap must not be offered.
  EXPECT_FALSE(db->device_characteristics().supports_mmap);
}

TEST(CryptVfs, ReadsWritesSizesAndTruncation) {
  auto mem = MemoryVfs::create();
  auto vfs = crypt_over(mem);
  auto f = *vfs->open(DbPath::from("a.tvb"), options());
  ASSERT_TRUE(f->write_all_at(100000, text("z")));
  // Byte 100000 is in unit 12, which starts at 12 * 8192 = 98304, so the size is that plus 1697.
  // The inner file has room for 13 units though one was written.
  EXPECT_EQ(*f->file_size(), 12u * 8192 + 1697);
  EXPECT_EQ(raw_file(*mem, "a.tvb").size(), 8192u + 13 * 8704);
  ByteVec buf(100001, 0xFF);
  ASSERT_TRUE(f->read_exact_at(0, buf));
  // The units that were skipped over read as zeros and are not taken for damaged ones.
  EXPECT_TRUE(std::all_of(buf.begin(), buf.end() - 1, [](std::uint8_t b) { return b == 0; }));
  EXPECT_EQ(buf.back(), 'z');
  std::uint8_t past[10];
  // The file ends at 100001, so 6 of the 10 bytes exist. They are delivered, with the 'z' at index
  // 5, and the rest of the buffer is zeroed even though the read reports an error.
  auto r = f->read_exact_at(99995, past);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, code::kIoerrShortRead);
  EXPECT_EQ(r.error().message, "read 6 of 10 bytes at 99995");
  EXPECT_EQ(past[5], 'z');
  EXPECT_EQ(past[6], 0);
  // An empty read exactly at the end of the file is not a short read.
  EXPECT_TRUE(f->read_exact_at(100001, MutByteSpan()));

  auto j = *vfs->open(DbPath::from("a.tvb-journal"), options(FileKind::MainJournal));
  ByteVec data(9000);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 7);
  ASSERT_TRUE(j->write_all_at(0, data));
  std::uint8_t across[10];
  // Doubled units hold 4032 bytes, so this read takes two bytes from unit 0 and eight from unit 1.
  ASSERT_TRUE(j->read_exact_at(4030, across));
  EXPECT_EQ(std::memcmp(across, data.data() + 4030, 10), 0);
  ASSERT_TRUE(j->truncate(5000));
  EXPECT_EQ(*j->file_size(), 5000u);
  // 5000 bytes need two units, 4032 + 968, and the third one is dropped from the inner file.
  EXPECT_EQ(raw_file(*mem, "a.tvb-journal").size(), 8192u + 2 * 8192);
  ASSERT_TRUE(j->truncate(6000));  // growing writes one zero byte
  ByteVec back(6000);
  // The range from 5000 to 6000 once held data. It must read as zeros, so a cut followed by growth
  // may not bring old content back.
  ASSERT_TRUE(j->read_exact_at(0, back));
  EXPECT_EQ(std::memcmp(back.data(), data.data(), 5000), 0);
  EXPECT_TRUE(std::all_of(back.begin() + 5000, back.end(), [](std::uint8_t b) { return b == 0; }));
}

TEST(CryptVfs, ReopeningKeysAndPlainFiles) {
  auto mem = MemoryVfs::create();
  {
    auto vfs = crypt_over(mem);
    ASSERT_TRUE((*vfs->open(DbPath::from("a.tvb"), options()))->write_all_at(0, text("secret page")));
    ASSERT_TRUE((*vfs->open(DbPath::from("a.tvb-wal"), options(FileKind::Wal)))->write_all_at(0, text("log")));
  }
  std::uint8_t buf[11];
  {
    auto vfs = crypt_over(mem, pass(), 1024);  // the page setting only shapes new files
    auto f = *vfs->open(DbPath::from("a.tvb"), options());
    ASSERT_TRUE(f->read_exact_at(0, buf));
    EXPECT_EQ(std::memcmp(buf, "secret page", 11), 0);
    // The layout comes from the file's header, so the setting of 1024 has no effect on it.
    EXPECT_EQ(static_cast<CryptFile&>(*f).layout(), crypt::UnitLayout::single(8192));
  }
  struct Case {
    EncryptionKey key;
    const char* message;
  } cases[] = {
      {pass("wrong horse"), "the key is wrong, or the file header was changed"},
      {EncryptionKey::parse("x'" + std::string(64, '7') + "'"), "the key is not the kind this file was encrypted with"},
  };
  for (auto& c : cases) {
    auto vfs = crypt_over(mem, c.key);
    auto r = vfs->open(DbPath::from("a.tvb"), options());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, code::kNotADb);
    EXPECT_EQ(r.error().message, c.message);
    // Error messages must not repeat any of the passphrase.
    EXPECT_EQ(r.error().message.find("horse"), std::string::npos);
  }
  // A companion made for a raw key, unknown by key id, under a passphrase.
  {
    // Opening is enough here: creating the file writes a header under the raw key.
    auto raw_vfs = crypt_over(mem, EncryptionKey::parse("x'" + std::string(64, '7') + "'"));
    ASSERT_TRUE(raw_vfs->open(DbPath::from("b.tvb-journal"), options(FileKind::MainJournal)));
    auto vfs = crypt_over(mem);
    ASSERT_TRUE(vfs->open(DbPath::from("a.tvb"), options()));
    EXPECT_EQ(vfs->open(DbPath::from("b.tvb-journal"), options(FileKind::MainJournal)).error().message,
              "the key is not the kind this file was encrypted with");
  }
  // Plain content: a main file is not a database under this key, a journal
  // holding more than a header's worth is a damaged one; a journal too short
  // to hold a unit is recreated empty.
  for (const char* name : {"plain.tvb", "plain.tvb-journal"}) {
    // 9000 bytes reach past the 8192 of the header area, so there could be a unit behind them; the
    // 8192 bytes of the short journal below leave no room for one.
    ASSERT_TRUE((*mem->open(DbPath::from(name), options()))->write_all_at(0, ByteVec(9000, 'p')));
  }
  ASSERT_TRUE((*mem->open(DbPath::from("short.tvb-journal"), options()))->write_all_at(0, ByteVec(8192, 'p')));
  auto vfs = crypt_over(mem);
  auto main = vfs->open(DbPath::from("plain.tvb"), options());
  ASSERT_FALSE(main);
  EXPECT_EQ(main.error().code, code::kNotADb);
  EXPECT_EQ(main.error().message, "the file is not encrypted, or its header is damaged");
  EXPECT_EQ(vfs->open(DbPath::from("plain.tvb-journal"), options(FileKind::MainJournal)).error().code,
            code::kCorrupt);
  auto j = *vfs->open(DbPath::from("short.tvb-journal"), options(FileKind::MainJournal));
  EXPECT_EQ(*j->file_size(), 0u);
  // A header-less file opened read-only reads as empty and refuses writes.
  OpenOptions ro = options();
  ro.read_only = true;
  // Opening creates the file and the truncation keeps it at zero bytes, so it has no header.
  ASSERT_TRUE((*mem->open(DbPath::from("empty.tvb"), options()))->truncate(0));
  auto e = *vfs->open(DbPath::from("empty.tvb"), ro);
  EXPECT_EQ(*e->file_size(), 0u);
  EXPECT_EQ(e->read_exact_at(0, buf).error().code, code::kIoerrShortRead);
  EXPECT_EQ(e->write_all_at(0, text("x")).error().message, "Write on a read only file");
  // The read-only check comes before the shortcut for empty input, so even a write of nothing is
  // refused.
  EXPECT_EQ(e->write_all_at(0, {}).error().code, code::kReadOnly);
  EXPECT_EQ(e->truncate(0).error().message, "Truncate on a read only file");
  EXPECT_TRUE(e->pages_under_the_lock_bytes(4096).empty());
}

TEST(CryptVfs, TamperedUnitsReadAsFillerAndRefusePartialWrites) {
  auto mem = MemoryVfs::create();
  // With pages of 1024 a unit takes 1536 bytes in the inner file: 1024 + 64, rounded up to a
  // multiple of 512.
  auto vfs = crypt_over(mem, pass(), 1024);
  auto f = *vfs->open(DbPath::from("a.tvb"), options());
  ByteVec two(2048, 'a');
  ASSERT_TRUE(f->write_all_at(0, two));
  {
    auto raw = *mem->open(DbPath::from("a.tvb"), options());
    // A byte inside unit 0 changed: flipped, since its stored value is random.
    std::uint8_t flip = 0;
    ASSERT_TRUE(raw->read_exact_at(8192 + 10, MutByteSpan(&flip, 1)));
    flip ^= 0x55;
    ASSERT_TRUE(raw->write_all_at(8192 + 10, ByteSpan(&flip, 1)));
  }
  ByteVec got(1024);
  ASSERT_TRUE(f->read_exact_at(0, got));  // no error
  EXPECT_NE(got, ByteVec(1024, 'a'));
  // The counter goes up by one for each failed read of a unit. A second read of the same unit
  // counts again, so the bad result was not cached.
  EXPECT_EQ(vfs->failures(), 1u);
  ASSERT_TRUE(f->read_exact_at(0, got));
  EXPECT_EQ(vfs->failures(), 2u);
  ASSERT_TRUE(f->read_exact_at(1024, got));
  EXPECT_EQ(got, ByteVec(1024, 'a'));
  EXPECT_EQ(vfs->failures(), 2u);

  ByteVec before = raw_file(*mem, "a.tvb");
  // A partial write has to merge with the old content. Sealing filler together with the patch
  // would turn damage into authentic data, so the write is refused before anything is changed.
  auto r = f->write_all_at(5, text("patch"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, code::kCorrupt);
  EXPECT_EQ(raw_file(*mem, "a.tvb"), before);  // nothing changed
  // Cutting to 100 bytes would keep part of the damaged unit 0 and seal it again, so it fails for
  // the same reason.
  EXPECT_EQ(f->truncate(100).error().code, code::kCorrupt);
  ByteVec fresh(1024, 'b');
  ASSERT_TRUE(f->write_all_at(0, fresh));  // a whole-unit write replaces it
  ASSERT_TRUE(f->read_exact_at(0, got));
  EXPECT_EQ(got, fresh);

  // Units moved between positions fail too.
  {
    auto raw = *mem->open(DbPath::from("a.tvb"), options());
    ByteVec unit0(1536), unit1(1536);
    ASSERT_TRUE(raw->read_exact_at(8192, unit0));
    // Unit 0 is authentic, but its seal covers its index, so in the place of unit 1 it fails.
    ASSERT_TRUE(raw->write_all_at(8192 + 1536, unit0));
  }
  std::uint64_t failures = vfs->failures();
  ASSERT_TRUE(f->read_exact_at(1024, got));
  EXPECT_EQ(vfs->failures(), failures + 1);
}

// A log records in its header how far it was synced. Damage below that
// point reads as CORRUPT, as does a file cut below it; past it a unit with no
// authentic copy is a torn write and reads as filler. A cut lowers the point
// first, and a key change keeps it.
TEST(CryptVfs, ALogRefusesDamageBelowItsSyncedPoint) {
  const char* path = "a.tvb-wal.0000000001";
  // A log uses doubled units of 2 * (4032 + 64) = 8192 bytes.
  constexpr std::uint64_t kUnit = 4032, kFootprint = 8192;
  auto mem = MemoryVfs::create();
  auto vfs = crypt_over(mem);
  // Flips bits in one byte of the inner file, without going through the encryption.
  auto flip = [&](std::uint64_t at) {
    auto f = *mem->open(DbPath::from(path), options(FileKind::Wal));
    std::uint8_t b[1];
    ASSERT_TRUE(f->read_exact_at(at, b));
    b[0] ^= 0x5A;
    ASSERT_TRUE(f->write_all_at(at, b));
  };
  // A new handle has to take the synced point from the header on disk, not from memory.
  auto reopened = [&] { return *vfs->open(DbPath::from(path), options(FileKind::Wal)); };
  {
    auto log = *vfs->open(DbPath::from(path), options(FileKind::Wal));
    ASSERT_TRUE(log->write_all_at(0, ByteVec(3 * kUnit, 0x33)));
    ASSERT_TRUE(log->sync(0));
    // The recorded point stays at 3 * 4032 = 12096; these 100 bytes lie past it.
    ASSERT_TRUE(log->write_all_at(3 * kUnit, ByteVec(100, 0x44)));  // not synced
  }
  const ByteVec intact = raw_file(*mem, path);
  auto restore = [&] {
    auto f = *mem->open(DbPath::from(path), options(FileKind::Wal));
    ASSERT_TRUE(f->truncate(0) && f->write_all_at(0, intact));
  };
  ByteVec buf(kUnit);
  struct Case {
    const char* what;
    std::uint64_t flip_at;  // into the inner file
    std::uint64_t read_unit;
    bool corrupt;
  };
  // Each unit was written once, so only its copy 0 is filled and a flip there leaves no authentic
  // copy. For unit 2 the byte is at 8192 + 2 * 8192 + 100 = 24676.
  const Case cases[] = {
      {"a synced unit", 8192 + 1 * kFootprint + 100, 1, true},
      {"the last synced unit", 8192 + 2 * kFootprint + 100, 2, true},
      {"a unit written after the sync", 8192 + 3 * kFootprint + 50, 3, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    restore();
    flip(c.flip_at);
    auto log = reopened();
    // Unit 3 holds just 100 bytes, so no more are asked for; a longer read would be short for a
    // reason unrelated to the damage.
    auto r = log->read_exact_at(c.read_unit * kUnit, MutByteSpan(buf).first(c.read_unit == 3 ? 100 : kUnit));
    EXPECT_EQ(!r && r.error().code == code::kCorrupt, c.corrupt) << (r ? "read" : r.error().message);
  }
  restore();
  {
    auto inner = *mem->open(DbPath::from(path), options(FileKind::Wal));
    // Leaves two whole units, which end at 8064, below the synced point of 12096. The size itself
    // is then refused, since a caller would otherwise take the log for a shorter one.
    ASSERT_TRUE(inner->truncate(8192 + 2 * kFootprint));
    auto size = reopened()->file_size();
    EXPECT_TRUE(!size && size.error().code == code::kCorrupt);
  }
  restore();
  {
    auto log = reopened();
    // A deliberate cut through the encrypting layer lowers the recorded point to 4042 first, so
    // the shorter file does not look damaged afterwards.
    ASSERT_TRUE(log->truncate(kUnit + 10));
    ASSERT_TRUE(vfs->rekey({DbPath::from(path)}, pass("battery staple")));
  }
  auto log = reopened();
  EXPECT_EQ(*log->file_size(), kUnit + 10);
  // The key change wrote new headers, and the mark had to be carried over into them.
  EXPECT_EQ(static_cast<CryptFile&>(*log).synced_to(), kUnit + 10);
  ASSERT_TRUE(log->read_exact_at(0, buf));
  EXPECT_EQ(buf[0], 0x33);
}

// A log segment records in its sealed header that its successor was begun:
// the claim survives reopening and later syncs, a cut drops it, and its
// label is sealed with the mark, so relabelling the slot (to either label)
// leaves no mark at all.
TEST(CryptVfs, ALogSegmentRecordsItsSuccessor) {
  const char* path = "a.tvb-wal.0000000001";
  auto mem = MemoryVfs::create();
  auto vfs = crypt_over(mem);
  auto reopened = [&] { return *vfs->open(DbPath::from(path), options(FileKind::Wal)); };
  // Every question is put to a new handle, so the answers come from the header on disk.
  auto claims = [&] { return static_cast<CryptFile&>(*reopened()).successor_recorded(); };
  {
    auto log = reopened();
    ASSERT_TRUE(log->write_all_at(0, ByteVec(5000, 0x33)));
    ASSERT_TRUE(log->sync(0));
    EXPECT_FALSE(static_cast<CryptFile&>(*log).successor_recorded());
    // Recording the successor leaves the synced point as it was, at 5000, as the reopened file
    // shows below.
    ASSERT_TRUE(static_cast<CryptFile&>(*log).record_successor());
  }
  EXPECT_TRUE(claims());
  EXPECT_EQ(static_cast<CryptFile&>(*reopened()).synced_to(), 5000u);
  {
    auto log = reopened();
    ASSERT_TRUE(log->write_all_at(5000, ByteVec(100, 0x44)));
    // This sync writes a new mark with the point at 5100, and it must carry the claim along
    // instead of resetting it.
    ASSERT_TRUE(log->sync(0));
  }
  EXPECT_TRUE(claims());
  EXPECT_EQ(static_cast<CryptFile&>(*reopened()).synced_to(), 5100u);
  const ByteVec claimed = raw_file(*mem, path);
  // The newest slot is the one of the higher generation; its mark's label
  // sits at byte 192 of the slot.
  const std::uint64_t newest = bytes::load_le(claimed.data() + 4096 + 80, 8) > bytes::load_le(claimed.data() + 80, 8)
                                   ? 4096 : 0;
  ASSERT_EQ(std::memcmp(claimed.data() + newest + 192, "QVSYNCNX", 8), 0);
  // One label is the other valid kind and one is made up. Both must fail, because the seal was
  // made with the label that stood there before.
  for (const char* label : {"QVSYNCED", "QVSYNCNY"}) {
    SCOPED_TRACE(label);
    auto f = *mem->open(DbPath::from(path), options(FileKind::Wal));
    ASSERT_TRUE(f->truncate(0) && f->write_all_at(0, claimed));
    ASSERT_TRUE(f->write_all_at(newest + 192, ByteSpan(reinterpret_cast<const std::uint8_t*>(label), 8)));
    f.reset();
    EXPECT_FALSE(claims());
    // The synced point is in the same mark, so it is lost together with the claim.
    EXPECT_EQ(static_cast<CryptFile&>(*reopened()).synced_to(), 0u);
  }
  {
    auto f = *mem->open(DbPath::from(path), options(FileKind::Wal));
    ASSERT_TRUE(f->truncate(0) && f->write_all_at(0, claimed));
  }
  // The length does not change, yet this still counts as a cut: the claim goes while the synced
  // point stays at 5100.
  ASSERT_TRUE(reopened()->truncate(5100));
  EXPECT_FALSE(claims());
  EXPECT_EQ(static_cast<CryptFile&>(*reopened()).synced_to(), 5100u);
}

TEST(CryptVfs, IterationCountsAreCapped) {
  auto mem = MemoryVfs::create();
  // create() accepts the excessive count; the refusal comes when a file is opened and a key would
  // have to be derived.
  auto big = crypt_over(mem, EncryptionKey::passphrase_with_iterations("pw", kMaxPbkdf2Iterations + 1));
  auto r = big->open(DbPath::from("a.tvb"), options());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, code::kMisuse);

  // A crafted header asking for billions of iterations is refused before any run.
  auto vfs = crypt_over(mem);
  ASSERT_TRUE(vfs->open(DbPath::from("b.tvb"), options()));
  ByteVec file = raw_file(*mem, "b.tvb");
  auto h = *crypt::Header::decode(file);
  h.iterations = 4000000000u;
  // encode() gives the altered header a valid checksum, and both slots receive it. The count
  // itself must therefore be what is refused, with no intact slot to fall back on.
  auto slot = h.encode();
  auto raw = *mem->open(DbPath::from("b.tvb"), options());
  ASSERT_TRUE(raw->write_all_at(0, slot));
  ASSERT_TRUE(raw->write_all_at(4096, slot));
  // The file system that created the file may still hold its data key, so a new one is used, which
  // would have to derive the key.
  auto fresh = crypt_over(mem);
  auto o = fresh->open(DbPath::from("b.tvb"), options());
  ASSERT_FALSE(o);
  EXPECT_EQ(o.error().code, code::kNotADb);
  EXPECT_NE(o.error().message.find("PBKDF2 iterations"), std::string::npos);
  // The cap is checked even when there are no files to change, so an unusable key is never stored.
  EXPECT_EQ(vfs->rekey({}, EncryptionKey::passphrase_with_iterations("x", kMaxPbkdf2Iterations + 1)).error().code,
            code::kMisuse);
  // The page size is not checked when it is set; 1000 is refused when a new file would be laid out
  // with it.
  auto odd = crypt_over(mem, pass(), 1000);
  EXPECT_EQ(odd->open(DbPath::from("c.tvb"), options()).error().code, code::kMisuse);
}

TEST(CryptVfs, DefaultIterationCountOpens) {
  auto mem = MemoryVfs::create();
  // Made without crypt_over's quick test key, so that the default count of a parsed passphrase is
  // the one in use.
  auto vfs = *CryptVfs::create(mem, EncryptionKey::parse("a passphrase"));
  ASSERT_TRUE((*vfs->open(DbPath::from("a.tvb"), options()))->write_all_at(0, text("x")));  // one PBKDF2 run
  EXPECT_EQ(crypt::Header::decode(raw_file(*mem, "a.tvb"))->iterations, 600000u);
  // Companion files and reopenings find the data key by key id: no further run.
  EXPECT_TRUE(vfs->open(DbPath::from("a.tvb-wal"), options(FileKind::Wal)));
  EXPECT_TRUE(vfs->open(DbPath::from("a.tvb"), options()));
}

TEST(CryptVfs, RekeyAndProbe) {
  auto mem = MemoryVfs::create();
  auto vfs = crypt_over(mem);
  const DbPath db = DbPath::from("a.tvb"), wal = DbPath::from("a.tvb-wal");
  ASSERT_TRUE((*vfs->open(db, options()))->write_all_at(0, text("data")));
  ASSERT_TRUE((*vfs->open(wal, options(FileKind::Wal)))->write_all_at(0, text("log")));
  ASSERT_TRUE(vfs->rekey({}, pass("interim")));  // an empty list only replaces the stored key
  EXPECT_EQ(*vfs->key(), pass("interim"));
  // The headers on disk are still under the first passphrase, since the call before touched no
  // file. The change works anyway because the data keys are already known from opening the files.
  ASSERT_TRUE(vfs->rekey({db, wal}, pass("new words")));
  EXPECT_EQ(*vfs->key(), pass("new words"));
  // A journal created after the change must work with the new key in the same file system.
  EXPECT_TRUE(vfs->open(DbPath::from("a.tvb-journal"), options(FileKind::MainJournal)));

  auto fresh = crypt_over(mem, pass("new words"));
  ASSERT_TRUE(fresh->open(db, options()));
  ASSERT_TRUE(fresh->open(wal, options(FileKind::Wal)));
  EXPECT_FALSE(crypt_over(mem, pass())->open(db, options()));
  auto bad = vfs->rekey({DbPath::from("missing")}, pass("z"));
  EXPECT_FALSE(bad);

  ASSERT_TRUE((*mem->open(DbPath::from("plain"), options()))->write_all_at(0, text("SQLite format 3")));
  ASSERT_TRUE(mem->open(DbPath::from("empty"), options()));
  struct Case {
    const char* path;
    // 0 stands for an absent or empty file, 1 for an encrypted one and 2 for other content.
    std::uint8_t answer;
  } cases[] = {{"absent", 0}, {"empty", 0}, {"a.tvb", 1}, {"plain", 2}};
  for (const auto& c : cases) EXPECT_EQ(*crypt::open::probe(*mem, DbPath::from(c.path)), c.answer) << c.path;
}

// A key change seals what is written after it under a fresh data key that
// only the new headers hold. The old key with a header kept from before the
// change still reads the units written before it, and none written after;
// the new key reads both, in this process and in a fresh one.
TEST(CryptVfs, AHeaderFromBeforeAKeyChangeReadsNothingWrittenAfterIt) {
  auto mem = MemoryVfs::create();
  auto vfs = crypt_over(mem);
  const DbPath db = DbPath::from("a.tvb");
  constexpr std::uint64_t kPage = 8192;
  // The handle stays open through both key changes, so its writes must switch to the new data key
  // without a reopening.
  auto file = *vfs->open(db, options());
  ASSERT_TRUE(file->write_all_at(0, ByteVec(kPage, 0x11)));
  // Holds the header as it was under the first key, to be put back later.
  const ByteVec before = raw_file(*mem, "a.tvb");
  ASSERT_TRUE(vfs->rekey({db}, pass("new words")));
  ASSERT_TRUE(file->write_all_at(kPage, ByteVec(kPage, 0x22)));
  ASSERT_TRUE(vfs->rekey({db}, pass("third words")));
  ASSERT_TRUE(file->write_all_at(2 * kPage, ByteVec(kPage, 0x33)));
  file.reset();

  // Returns the first byte of each page. The reads are expected to succeed even for units that
  // don't authenticate, since those read as filler in a main file.
  auto pages_of = [&](const std::shared_ptr<CryptVfs>& v) {
    std::vector<std::uint8_t> first_bytes;
    auto f = *v->open(db, options());
    for (std::uint64_t page = 0; page < 3; ++page) {
      ByteVec buf(kPage);
      EXPECT_TRUE(f->read_exact_at(page * kPage, buf));
      first_bytes.push_back(buf[0]);
    }
    return first_bytes;
  };
  // The newest header must give access to the earlier data keys too, as the three pages were
  // sealed under three different ones.
  EXPECT_EQ(pages_of(crypt_over(mem, pass("third words"))), (std::vector<std::uint8_t>{0x11, 0x22, 0x33}));
  EXPECT_FALSE(crypt_over(mem, pass())->open(db, options()));
  {
    auto inner = *mem->open(db, options());
    // Only the header area goes back to its old state; the units written since then stay in place.
    ASSERT_TRUE(inner->write_all_at(0, ByteSpan(before).first(crypt::kHeaderSize)));
  }
  auto old = crypt_over(mem, pass());
  const std::vector<std::uint8_t> seen = pages_of(old);
  EXPECT_EQ(seen[0], 0x11);
  EXPECT_NE(seen[1], 0x22);
  EXPECT_NE(seen[2], 0x33);
  // Pages 1 and 2 were sealed under data keys that the old header does not hold, so each fails
  // once.
  EXPECT_EQ(old->failures(), 2u);
}

TEST(CryptVfs, CrashBetweenRekeySlotWritesOpensWithOneKey) {
  // A key change writes one slot, syncs it, and then writes the other. Failing write 1 leaves the
  // old key in force; failing write 2 comes after the new slot is durable.
  for (int failing_write : {1, 2}) {
    auto fault = testing::FaultVfs::create();
    const DbPath db = DbPath::from("a.tvb");
    {
      auto vfs = crypt_over(fault);
      auto f = *vfs->open(db, options());
      ASSERT_TRUE(f->write_all_at(0, text("survives")));
      // Without this sync the power cut could take the content and spoil the comparison at the
      // end.
      ASSERT_TRUE(f->sync(1));
      fault->fail_write_after(static_cast<std::uint64_t>(failing_write), db);
      EXPECT_FALSE(vfs->rekey({db}, pass("new")));
      // The state follows the main file: new key once its first new slot is synced.
      EXPECT_EQ(*vfs->key(), failing_write == 1 ? pass() : pass("new"));
    }
    fault->power_cut();
    auto old_key = crypt_over(fault)->open(db, options());
    auto new_key = crypt_over(fault, pass("new"))->open(db, options());
    // Exactly one of the two keys may open the file: neither would mean lost data, and both would
    // mean the key change was only half done.
    EXPECT_NE(old_key.has_value(), new_key.has_value()) << failing_write;
    auto& f = old_key ? *old_key : *new_key;
    std::uint8_t buf[8];
    ASSERT_TRUE(f->read_exact_at(0, buf));
    EXPECT_EQ(std::memcmp(buf, "survives", 8), 0);
    EXPECT_EQ(new_key.has_value(), failing_write == 2);
  }
}

// A journal or log whose two header slots are both damaged still holds units
// that nothing can read any more: it is refused, read-only or not, and left as
// it was. One that never held a unit is made anew.
TEST(CryptVfs, CompanionWithBothHeaderSlotsDamagedIsRefused) {
  struct Damage {
    const char* name;
    void (*apply)(ByteVec&);
  } damages[] = {
      {"a bit flipped in each slot", [](ByteVec& f) { f[100] ^= 0x01, f[4096 + 20] ^= 0x80; }},
      {"both slots zeroed", [](ByteVec& f) { std::fill(f.begin(), f.begin() + 8192, 0); }},
      {"slot 0 zeroed, slot 1's checksum changed",
       [](ByteVec& f) { std::fill(f.begin(), f.begin() + 4096, 0), f[4096 + 170] ^= 0xFF; }},
  };
  const DbPath db = DbPath::from("a.tvb"), companion = DbPath::from("a.tvb-companion");
  // Applies the damage to a copy of the raw bytes, writes them back through the inner file system
  // and returns them for later comparison.
  auto damage_raw = [](MemoryVfs& mem, const DbPath& path, const Damage& d) {
    ByteVec bytes = mem.snapshot(path).value();
    d.apply(bytes);
    EXPECT_TRUE((*mem.open(path, options()))->write_all_at(0, bytes));
    return bytes;
  };
  for (FileKind kind : {FileKind::Wal, FileKind::MainJournal}) {
    for (const Damage& d : damages) {
      SCOPED_TRACE(std::string(d.name) + ", kind " + std::to_string(static_cast<int>(kind)));
      auto mem = MemoryVfs::create();
      {
        auto vfs = crypt_over(mem);
        ASSERT_TRUE((*vfs->open(db, options()))->write_all_at(0, text("page")));
        auto f = *vfs->open(companion, options(kind));
        ASSERT_TRUE(f->write_all_at(0, ByteVec(3 * 4032, 'r')));  // three units of records
        ASSERT_TRUE(f->sync(0));
      }
      ByteVec damaged = damage_raw(*mem, companion, d);
      // 8192 bytes of headers and three doubled units of 8192 each.
      ASSERT_EQ(damaged.size(), 32768u);
      auto vfs = crypt_over(mem);
      // The main file comes first, so the key is already known to be right and the refusal below
      // can only be about the companion.
      ASSERT_TRUE(vfs->open(db, options()));
      for (bool read_only : {false, true}) {
        OpenOptions o = options(kind);
        o.read_only = read_only;
        auto r = vfs->open(companion, o);
        ASSERT_FALSE(r) << read_only;
        EXPECT_EQ(r.error().code, code::kCorrupt);
      }
      // Refusing must not repair or recreate anything: the bytes are as the damage left them.
      EXPECT_EQ(raw_file(*mem, "a.tvb-companion"), damaged);

      // Created, never written: nothing is lost by making it again.
      const DbPath fresh = DbPath::from("a.tvb-fresh");
      ASSERT_TRUE(vfs->open(fresh, options(kind)));
      // Just the header area with no unit behind it, which is what allows the file to be made
      // anew.
      ASSERT_EQ(damage_raw(*mem, fresh, d).size(), 8192u);
      auto again = crypt_over(mem);
      ASSERT_TRUE(again->open(db, options()));
      auto f = *again->open(fresh, options(kind));
      EXPECT_EQ(*f->file_size(), 0u);
      ASSERT_TRUE(f->write_all_at(0, text("records")));
      ASSERT_TRUE(f->sync(0));
      std::uint8_t buf[7];
      // Opened by a new file system without the main file, so the recreated header must be
      // complete enough to unlock the data by itself.
      ASSERT_TRUE((*crypt_over(mem)->open(fresh, options(kind)))->read_exact_at(0, buf));
      EXPECT_EQ(std::memcmp(buf, "records", 7), 0);
    }
  }
}

// A new file's header is durable before its first unit, so whatever part of
// the unsynced unit writes a power cut keeps, the file opens again.
TEST(CryptVfs, NewFileOpensAfterAPowerCutBeforeItsFirstSync) {
  for (FileKind kind : {FileKind::MainDb, FileKind::Wal, FileKind::MainJournal}) {
    // The seed picks which unsynced writes survive, so the loop tries twelve different mixtures
    // for each kind.
    for (std::uint64_t seed = 0; seed < 12; ++seed) {
      SCOPED_TRACE("kind " + std::to_string(static_cast<int>(kind)) + " seed " + std::to_string(seed));
      auto fault = testing::FaultVfs::create();
      const DbPath path = DbPath::from("f");
      {
        auto f = *crypt_over(fault)->open(path, options(kind));
        // No sync is requested, so any header that survives was made durable by the file system on
        // its own. The content may be lost; only the opening is checked.
        for (std::uint64_t i = 0; i < 3; ++i) ASSERT_TRUE(f->write_all_at(i * 8192, ByteVec(8192, 'u')));
      }
      fault->power_cut_keeping_some(seed);
      auto reopened = crypt_over(fault)->open(path, options(kind));
      ASSERT_TRUE(reopened) << reopened.error().message;
    }
  }
}

// Whichever write or sync inside a key change fails, the key the file system
// is left holding opens every file of the database afresh; after a power cut
// it still does, and a second key change then goes through.
TEST(CryptVfs, EveryFailureInsideRekeyLeavesTheStateKeyOpening) {
  struct File {
    DbPath path;
    FileKind kind;
    std::string_view words;
  };
  const std::vector<File> files = {{DbPath::from("a.tvb"), FileKind::MainDb, "the pages"},
                                   {DbPath::from("a.tvb-journal"), FileKind::MainJournal, "the journal"},
                                   {DbPath::from("a.tvb-wal-1"), FileKind::Wal, "the log"}};
  std::vector<DbPath> paths;
  for (const File& f : files) paths.push_back(f.path);
  // The main file first, as the engine opens it: the others unlock by key id.
  auto opens_with = [&](VfsRef inner, const EncryptionKey& key) {
    auto vfs = crypt_over(std::move(inner), key);
    for (const File& f : files) {
      auto opened = vfs->open(f.path, options(f.kind));
      if (!opened) return ::testing::AssertionFailure() << f.path.c_str() << ": " << opened.error().message;
      ByteVec buf(f.words.size());
      const bool read = static_cast<bool>((*opened)->read_exact_at(0, buf));
      if (!read || std::string_view(reinterpret_cast<const char*>(buf.data()), buf.size()) != f.words) {
        return ::testing::AssertionFailure() << f.path.c_str() << " reads wrong";
      }
    }
    return ::testing::AssertionSuccess();
  };
  struct Failure {
    const char* name;
    void (*arm)(testing::FaultVfs&, std::uint64_t);
    bool sticky;
  } failures[] = {
      {"write", [](testing::FaultVfs& v, std::uint64_t k) { v.fail_write_after(k); }, false},
      {"sync", [](testing::FaultVfs& v, std::uint64_t k) { v.fail_sync_after(k); }, false},
      {"write torn after a whole slot", [](testing::FaultVfs& v, std::uint64_t k) { v.tear_write_after(k, 512); },
       false},
      {"write torn inside a slot", [](testing::FaultVfs& v, std::uint64_t k) { v.tear_write_after(k, 64); }, false},
      {"write, device lost", [](testing::FaultVfs& v, std::uint64_t k) { v.fail_write_after(k); }, true},
      {"sync, device lost", [](testing::FaultVfs& v, std::uint64_t k) { v.fail_sync_after(k); }, true},
  };
  // For each kind of fault, k moves the failure one operation further into the key change. The
  // loop ends at the first k that lies beyond the last operation, so every position has been tried
  // without fixing their number.
  for (const Failure& failure : failures) {
    for (std::uint64_t k = 1;; ++k) {
      SCOPED_TRACE(std::string(failure.name) + " failing, k = " + std::to_string(k));
      auto fault = testing::FaultVfs::create();
      auto vfs = crypt_over(fault);
      for (const File& f : files) {
        auto opened = *vfs->open(f.path, options(f.kind));
        ASSERT_TRUE(opened->write_all_at(0, text(f.words)));
        ASSERT_TRUE(opened->sync(1));
      }
      // The fault is armed after the files are written and synced, so k counts operations of the
      // key change alone.
      fault->set_sticky(failure.sticky);
      failure.arm(*fault, k);
      auto r = vfs->rekey(paths, pass("new"));
      // The faults are cleared before the check, which has to see what is stored and not a device
      // that still fails.
      fault->clear_faults();
      fault->set_sticky(false);
      // Success means that the fault was never reached. With two writes in each of three files,
      // writes 1 to 6 can fail, so this is expected from k = 7 on.
      if (r) {
        EXPECT_EQ(fault->injected_failures(), 0u);
        EXPECT_GT(k, 6u);  // two writes and two syncs in each of three files
        EXPECT_TRUE(opens_with(fault, pass("new")));
        break;
      }
      ASSERT_EQ(fault->injected_failures(), 1u);
      // This may be the old key or the new one, depending on how far the change got. What matters
      // is that it opens all three files.
      const EncryptionKey left = *vfs->key();
      ASSERT_TRUE(opens_with(fault, left));
      if (failure.sticky) continue;  // what a lost device made durable is anyone's guess
      fault->power_cut();
      ASSERT_TRUE(opens_with(fault, left));
      // The retry may start from files whose headers were left in different states and must bring
      // all of them to the newest key.
      ASSERT_TRUE(vfs->rekey(paths, pass("newer")));
      EXPECT_TRUE(opens_with(fault, pass("newer")));
      // After the retry, the key that was in force before it no longer opens the main file.
      EXPECT_FALSE(crypt_over(fault, left)->open(files[0].path, options()));
    }
  }
}

// Random writes, truncations, syncs and reopenings applied to an encrypted file
// and to a plain in-memory file must read back alike.
TEST(CryptVfs, RandomOperationsMatchAPlainFile) {
  // Fixed and printed, so a failing run can be repeated step by step.
  const std::uint64_t seed = 20240611;
  std::printf("CryptVfs random-operation seed: %llu\n", static_cast<unsigned long long>(seed));
  std::mt19937_64 rng(seed);
  for (FileKind kind : {FileKind::MainDb, FileKind::MainJournal, FileKind::Transient}) {
    auto mem = MemoryVfs::create();
    // Units of 512 bytes make the writes of up to 3000 bytes cross several boundaries in the main
    // file.
    auto vfs = crypt_over(mem, pass(), 512);
    MemoryVfs plain;
    const DbPath p = DbPath::from("f");
    auto enc = *vfs->open(p, options(kind));
    auto ref = *plain.open(p, options());
    for (int step = 0; step < 250; ++step) {
      SCOPED_TRACE("kind " + std::to_string(static_cast<int>(kind)) + " step " + std::to_string(step));
      // Of ten values, 0 to 4 write, 5 and 6 truncate, 7 syncs and 8 reopens. A 9, or an 8 for a
      // transient file, changes nothing and goes straight to the comparison.
      std::uint64_t op = rng() % 10;
      if (op < 5) {
        std::uint64_t off = rng() % 20000;
        ByteVec data(1 + rng() % 3000);
        for (auto& b : data) b = static_cast<std::uint8_t>(rng());
        ASSERT_TRUE(enc->write_all_at(off, data));
        ASSERT_TRUE(ref->write_all_at(off, data));
      } else if (op < 7) {
        // The size may lie beyond the current end, so this covers growth as well as cuts.
        std::uint64_t size = rng() % 22000;
        ASSERT_TRUE(enc->truncate(size));
        ASSERT_TRUE(ref->truncate(size));
      } else if (op < 8) {
        ASSERT_TRUE(enc->sync(static_cast<std::uint8_t>(rng() % 2)));
      } else if (op < 9 && kind != FileKind::Transient) {
        // The old handle is closed before the new one opens, so nothing is carried over in it.
        enc.reset();
        enc = *vfs->open(p, options(kind));
      }
      std::uint64_t size = *ref->file_size();
      ASSERT_EQ(*enc->file_size(), size);
      // The offset can lie up to 99 bytes past the end, so short reads are compared too, including
      // their messages and what they leave in the buffers.
      std::uint64_t off = rng() % (size + 100);
      ByteVec a(rng() % 3000), b(a.size());
      auto ra = enc->read_exact_at(off, a);
      auto rb = ref->read_exact_at(off, b);
      ASSERT_EQ(ra.has_value(), rb.has_value());
      if (!rb) {
        ASSERT_EQ(ra.error().message, rb.error().message);
      }
      ASSERT_EQ(a, b);
    }
    // No unit may have failed to authenticate along the way; filler counts as a failure even where
    // a read reports success.
    EXPECT_EQ(vfs->failures(), 0u);
  }
}

TEST(CryptVfs, ConformanceOverBothFileSystems) {
  vfs_test::TempDir dir;
  auto over_os = crypt_over(std::make_shared<OsVfs>());
  ConformanceReport a = conformance::run(*over_os, dir.path());
  EXPECT_TRUE(a.is_clean()) << a.to_text();
  // A full score includes the two shared-memory checks, so the encrypting layer has to provide
  // shared memory and not merely skip those checks.
  EXPECT_EQ(a.passed(), 26u) << a.to_text();
  auto over_memory = crypt_over(MemoryVfs::create());
  ConformanceReport b = conformance::run(*over_memory, DbPath::from("/scratch"));
  EXPECT_TRUE(b.is_clean()) << b.to_text();
  EXPECT_EQ(b.passed(), 26u) << b.to_text();
}

}  // namespace
}  // namespace qv
