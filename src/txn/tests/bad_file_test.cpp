// Damaged files under the whole stack: a database written by the counter
// workload (checkpointed part of the way, the rest only in its log, with a
// small pool and small log segments) is copied, and each copy is damaged one
// way: the data file or one log segment truncated, a bit flipped, a range
// zeroed, or a segment deleted. Every copy must either refuse to open (or to
// be read) with CORRUPT, or open with every commit the workload made and
// take further writes. An open that shows an older state, another error
// code, a crash, a hang or a sanitizer report is a failure.

#include <gtest/gtest.h>

#include <iostream>
#include <random>
#include <string>
#include <vector>

#include "txn/testing/counter_workload.h"
#include "txn/testing/stack.h"
#include "vfs/memory.h"
#include "wal/segment.h"

namespace qv::txn {
namespace {

using testing::CounterWorkload;
using testing::Stack;

const DbPath kPath = DbPath::from("/db/damaged.tvb");
constexpr std::uint64_t kCommits = 30;

StoreOptions options() {
  StoreOptions o;
  o.page_size = 8192;
  o.frames = 24;
  o.segment_limit = 4096;
  o.synchronous = wal::Synchronous::Full;
  return o;
}

struct Files {
  std::vector<std::pair<DbPath, ByteVec>> all;  // the data file first, then the segments in order
  // Where each commit's records end: (segment sequence, offset in its file), by counter - 1.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> ends;
  std::uint64_t root = 0;
  std::string failure;
};

DbPath segment(std::uint64_t sequence) { return wal::writer::segment_path(kPath, std::nullopt, sequence); }

// The files after kCommits commits with checkpoints after the 10th and 20th.
const Files& written() {
  static const Files files = [] {
    Files out;
    auto vfs = MemoryVfs::create();
    {
      auto made = Stack::create(vfs, kPath, options(), CounterWorkload::tree());
      if (!made) {
        out.failure = "create failed: " + std::string(made.error().detail());
        return out;
      }
      out.root = made->root();
      CounterWorkload workload(8192);
      for (std::uint64_t n = 1; n <= kCommits; ++n) {
        if (auto r = workload.commit(*made, n); !r) {
          out.failure = "commit " + std::to_string(n) + " failed: " + std::string(r.error().detail());
          return out;
        }
        out.ends.emplace_back(made->engine().wal().sequence(),
                              wal::segment::kHeaderSize + made->engine().wal().open_segment_bytes());
        if (n % 10 == 0 && n < kCommits) {
          if (auto r = made->engine().checkpoint(); !r) {
            out.failure = "checkpoint failed: " + std::string(r.error().detail());
            return out;
          }
        }
      }
    }
    out.all.emplace_back(kPath, *vfs->snapshot(kPath));
    for (std::uint64_t s = 1; s < 1000; ++s)
      if (auto bytes = vfs->snapshot(segment(s))) out.all.emplace_back(segment(s), std::move(*bytes));
    return out;
  }();
  return files;
}

std::shared_ptr<MemoryVfs> copy_of(const Files& files) {
  auto vfs = MemoryVfs::create();
  for (const auto& [path, bytes] : files.all) {
    OpenOptions o;
    o.kind = path == kPath ? FileKind::MainDb : FileKind::Wal;
    o.create = true;
    auto file = vfs->open(path, o);
    if (file) (void)(*file)->write_all_at(0, bytes);
  }
  return vfs;
}

// Empty when the copy behaved: refused with CORRUPT, or opened with at least
// `floor` commits (all of them unless the damage is a torn tail) and wrote on.
std::string judge(const std::shared_ptr<MemoryVfs>& vfs, std::uint64_t root, std::uint64_t floor = kCommits) {
  auto refused = [](const char* what, const DbError& e) -> std::string {
    if (e.code() == PrimaryCode::Corrupt) return {};
    return std::string(what) + " failed with code " + std::to_string(e.extended_code) + " (not CORRUPT): " +
           std::string(e.detail());
  };
  CounterWorkload workload(8192);
  std::uint64_t c = 0;
  {
    auto stack = Stack::open(vfs, kPath, options(), CounterWorkload::tree(), root);
    if (!stack) return refused("the open", stack.error());
    auto counter = workload.verify(*stack);
    if (!counter) return refused("reading the tree", counter.error());
    if (*counter < floor || *counter > kCommits)
      return "opened with counter " + std::to_string(*counter) + " where " + std::to_string(kCommits) +
             " commits were durable" +
             (floor < kCommits ? " (and the damage left " + std::to_string(floor) + " of them whole)" : "");
    c = *counter;
    if (auto r = workload.commit(*stack, c + 1); !r)
      return "a commit after the open failed: " + std::string(r.error().detail());
  }
  auto again = Stack::open(vfs, kPath, options(), CounterWorkload::tree(), root);
  if (!again) return "the reopen after writing on failed: " + std::string(again.error().detail());
  auto counter = workload.verify(*again);
  if (!counter) return "the tree after writing on is wrong: " + std::string(counter.error().detail());
  if (*counter != c + 1) return "writing on left counter " + std::to_string(*counter);
  return {};
}

struct Damage {
  std::string name;
  std::size_t file = 0;  // index into Files::all
  enum class Kind { Truncate, FlipBit, Zero, Delete } kind = Kind::Truncate;
  std::uint64_t offset = 0;  // the new size, the bit's byte, or the zeroed range's start
  std::uint64_t length = 0;  // the bit (0..7) or the zeroed length
};

// The commits a damage must leave: all of them, unless it hits the newest
// segment where nothing whole follows it (a cut, a deletion, or damage inside
// the last transaction's records), which recovery takes for a torn tail; then
// the commits whose records end before it.
// Where the newest segment's last transaction starts, as a file offset.
std::uint64_t last_transaction_start(const Files& files) {
  const std::uint64_t newest = files.ends.back().first;
  const std::size_t n = files.ends.size();
  return n >= 2 && files.ends[n - 2].first == newest ? files.ends[n - 2].second : 0;
}

bool hits_newest_segment(const Files& files, const Damage& d) { return d.file + 1 == files.all.size(); }

std::uint64_t must_survive(const Files& files, const Damage& d) {
  if (!hits_newest_segment(files, d)) return kCommits;
  const bool tail = d.kind == Damage::Kind::Truncate || d.kind == Damage::Kind::Delete ||
                    d.offset >= last_transaction_start(files);
  if (!tail) return kCommits;
  const std::uint64_t at = d.kind == Damage::Kind::Delete ? 0 : d.offset;
  std::uint64_t floor = 0;
  for (std::size_t i = 0; i < files.ends.size(); ++i) {
    const auto [sequence, end] = files.ends[i];
    if (sequence < files.ends.back().first || end <= at) floor = i + 1;
  }
  return floor;
}

void apply(MemoryVfs& vfs, const Files& files, const Damage& d) {
  const DbPath& path = files.all[d.file].first;
  if (d.kind == Damage::Kind::Delete) {
    (void)vfs.delete_file(path, false);
    return;
  }
  OpenOptions o;
  o.kind = d.file == 0 ? FileKind::MainDb : FileKind::Wal;
  auto file = vfs.open(path, o);
  if (!file) return;
  if (d.kind == Damage::Kind::Truncate) {
    (void)(*file)->truncate(d.offset);
  } else if (d.kind == Damage::Kind::FlipBit) {
    ByteVec byte(1);
    (void)(*file)->read_exact_at(d.offset, byte);
    byte[0] ^= static_cast<std::uint8_t>(1u << d.length);
    (void)(*file)->write_all_at(d.offset, byte);
  } else {
    (void)(*file)->write_all_at(d.offset, ByteVec(d.length, 0));
  }
}

std::vector<Damage> damages_of(const Files& files, std::size_t file, std::uint64_t unit, std::mt19937_64& rng) {
  std::vector<Damage> out;
  const std::uint64_t size = files.all[file].second.size();
  const std::string name = file == 0 ? "the data file" : "segment " + files.all[file].first.display();
  auto add = [&](std::string what, Damage::Kind kind, std::uint64_t offset, std::uint64_t length) {
    out.push_back(Damage{name + ": " + what, file, kind, offset, length});
  };
  for (std::uint64_t at : {std::uint64_t{0}, unit / 2, unit, size / 2, size - unit, size - 1}) {
    if (at < size) add("cut to " + std::to_string(at) + " bytes", Damage::Kind::Truncate, at, 0);
  }
  if (file != 0) add("deleted", Damage::Kind::Delete, 0, 0);
  for (std::uint64_t start = 0; start < size; start += unit) {
    const std::uint64_t span = std::min(unit, size - start);
    for (int i = 0; i < 3; ++i) {
      const std::uint64_t at = start + rng() % span;
      const std::uint64_t bit = rng() % 8;
      add("bit " + std::to_string(bit) + " of byte " + std::to_string(at) + " flipped", Damage::Kind::FlipBit, at, bit);
    }
    const std::uint64_t zero = std::min<std::uint64_t>(512, span);
    const std::uint64_t at = start + (span > zero ? rng() % (span - zero) : 0);
    add(std::to_string(zero) + " bytes from " + std::to_string(at) + " zeroed", Damage::Kind::Zero, at, zero);
    add("bytes " + std::to_string(start) + " to " + std::to_string(start + span) + " zeroed", Damage::Kind::Zero, start,
        span);
  }
  return out;
}

// Every damaged copy of the data file (or of the log segments). Damage inside
// the newest segment with whole records after it lies in synced bytes when
// those records were written behind a durable point past it: CORRUPT, not a
// torn tail.
void run_damages(bool data_file) {
  const Files& files = written();
  ASSERT_TRUE(files.failure.empty()) << files.failure;
  ASSERT_GT(files.all.size(), 2u) << "the workload should leave several log segments";
  {
    const std::string whole = judge(copy_of(files), files.root);
    ASSERT_TRUE(whole.empty()) << "the undamaged files: " << whole;
  }
  std::mt19937_64 rng(data_file ? 31 : 37);
  std::vector<Damage> damages;
  if (data_file) {
    damages = damages_of(files, 0, options().page_size, rng);
  } else {
    for (std::size_t f = 1; f < files.all.size(); ++f) {
      std::vector<Damage> more = damages_of(files, f, 512, rng);
      damages.insert(damages.end(), more.begin(), more.end());
    }
  }
  std::size_t failures = 0, tried = 0;
  for (const Damage& d : damages) {
    ++tried;
    auto vfs = copy_of(files);
    apply(*vfs, files, d);
    const std::string failure = judge(vfs, files.root, must_survive(files, d));
    if (failure.empty()) continue;
    if (++failures <= 25) ADD_FAILURE() << d.name << ": " << failure;
  }
  std::cout << tried << " damaged copies, " << failures << " handled wrongly\n";
  EXPECT_EQ(failures, 0u);
}

TEST(StackBadFiles, DamagedDataFileIsCorruptOrRecovered) { run_damages(true); }
TEST(StackBadFiles, DamagedLogIsCorruptOrRecovered) { run_damages(false); }

}  // namespace
}  // namespace qv::txn
