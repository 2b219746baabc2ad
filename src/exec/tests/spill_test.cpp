/*
 * Pins the byte layout of spilled rows and checks the reader that takes them back from a spill
 * file. The reader tests encode rows into a run, append it to a file held in memory and compare
 * what comes back with what went in. A run is only an offset and a length, so row boundaries must
 * be found from the bytes themselves. A row cut off by the window can look the same as a damaged
 * one, so window growth and error reporting depend on each other.
 */
#include "exec/spill.h"

#include <gtest/gtest.h>

#include <random>

#include "exec/testing/spill_doubles.h"

namespace qv::exec {
namespace {

ByteVec bytes_of(std::initializer_list<int> list) {
  ByteVec out;
  for (int b : list) out.push_back(static_cast<std::uint8_t>(b));
  return out;
}

TEST(Spill, RowFormatIsCountThenTaggedDatums) {
  const OwnedRow row{OwnedDatum::integer(7), OwnedDatum::null(), OwnedDatum::text("ab")};
  const ByteVec encoded = spill::encode_run(std::vector<OwnedRow>{row});
  // Four bytes of count, low byte first, then tag 1 with eight bytes of integer, tag 0 alone for
  // NULL, and tag 3 with a four-byte length and the text: 4 + 9 + 1 + 7 = 21 bytes.
  EXPECT_EQ(encoded, bytes_of({3, 0, 0, 0, 1, 7, 0, 0, 0, 0, 0, 0, 0, 0, 3, 2, 0, 0, 0, 0x61, 0x62}));
  auto decoded = spill::decode_row(encoded);
  ASSERT_TRUE(decoded);
  const auto& got = std::get<spill::DecodedRow>(*decoded);
  EXPECT_EQ(got.row, row);
  EXPECT_EQ(got.taken, 21u);

  const ByteVec empty = spill::encode_run(std::vector<OwnedRow>{OwnedRow{}});
  EXPECT_EQ(empty, bytes_of({0, 0, 0, 0}));
  EXPECT_EQ(std::get<spill::DecodedRow>(*spill::decode_row(empty)).taken, 4u);
}

TEST(Spill, DecodeRowFailuresAndShortInput) {
  EXPECT_TRUE(std::holds_alternative<spill::NeedMore>(*spill::decode_row(bytes_of({1, 0, 0}))));
  // One value announced but no tag, then a text of length 5 with two bytes present: both are
  // errors, while a cut count is a success holding NeedMore.
  for (const ByteVec& bad : {bytes_of({1, 0, 0, 0}), bytes_of({1, 0, 0, 0, 3, 5, 0, 0, 0, 0x61, 0x62})}) {
    auto r = spill::decode_row(bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().extended_code, 2);
    EXPECT_EQ(r.error().message(), "a spilled row did not decode: database disk image is malformed");
  }
}

struct Written {
  testing::MemorySpill spill;
  std::unique_ptr<SpillFile> file;
  SpillRun run;
};

std::unique_ptr<Written> write_run(const std::vector<OwnedRow>& rows) {
  auto w = std::make_unique<Written>();
  w->file = std::move(*w->spill.open());
  const ByteVec bytes = spill::encode_run(rows);
  // Something before the run, so its offset matters.
  EXPECT_TRUE(w->file->append(bytes_of({9, 9, 9})));
  w->run = SpillRun{*w->file->append(bytes), bytes.size()};
  return w;
}

// Stops at a success without a row, which is the end of the run, or at an error, which also fails
// the test; the rows read so far are returned either way.
std::vector<OwnedRow> read_all(spill::RunReader& reader, SpillFile& file) {
  std::vector<OwnedRow> out;
  for (;;) {
    auto next = reader.next(file);
    EXPECT_TRUE(next) << next.error().to_string();
    if (!next || !*next) return out;
    out.push_back(std::move(**next));
  }
}

TEST(Spill, ReaderGrowsItsWindowForALongRow) {
  const std::string long_text(100000, 'x');
  const std::vector<OwnedRow> rows{{OwnedDatum::text(long_text)}, {OwnedDatum::integer(1)}};
  auto w = write_run(rows);
  spill::RunReader reader(w->run);
  auto first = reader.next(*w->file);
  ASSERT_TRUE(first && *first);
  EXPECT_EQ((**first)[0], rows[0][0]);
  // 65536 bytes first, then the rest of the run (shorter than 131072).
  EXPECT_EQ(w->spill.counters.reads, 2u);
  // The long row takes 100009 bytes and the integer row 13, so the window now holds the whole run
  // of 100022.
  EXPECT_EQ(reader.window_size(), w->run.length);
  EXPECT_EQ(read_all(reader, *w->file), (std::vector<OwnedRow>{rows[1]}));

  spill::RunReader none(SpillRun{0, 0});
  EXPECT_FALSE(*none.next(*w->file));
}

TEST(Spill, ReaderWindowStopsDoublingAtOneMebibyte) {
  // Rows of ~100 KiB over 12 MiB: the window must stay at 1 MiB, except
  // while a single row larger than that is read.
  std::vector<OwnedRow> rows;
  for (int i = 0; i < 120; ++i) rows.push_back({OwnedDatum::integer(i), OwnedDatum::text(std::string(100000, 'a' + i % 26))});
  rows.push_back({OwnedDatum::text(std::string(3 << 20, 'z'))});
  for (int i = 0; i < 20; ++i) rows.push_back({OwnedDatum::integer(i)});
  auto w = write_run(rows);
  spill::RunReader reader(w->run);
  std::vector<OwnedRow> got;
  std::uint64_t largest_window = 0;
  bool seen_big = false;
  for (;;) {
    auto next = reader.next(*w->file);
    ASSERT_TRUE(next);
    if (!*next) break;
    const bool big = (**next)[0].view().has_bytes() && (**next)[0].view().bytes().size() == (3u << 20);
    seen_big = seen_big || big;
    // From the 3 MiB row on the window may be larger than kMaxRead, so only sizes seen before it
    // count; the read size is held to the limit throughout.
    if (!seen_big) largest_window = std::max(largest_window, reader.window_size());
    got.push_back(std::move(**next));
    EXPECT_LE(reader.read_size(), spill::RunReader::kMaxRead);
  }
  EXPECT_EQ(got, rows);
  EXPECT_LE(largest_window, spill::RunReader::kMaxRead);
}

TEST(Spill, ReaderReportsACorruptRunOnlyWhenAllOfItIsRead) {
  ByteVec bytes = spill::encode_run(std::vector<OwnedRow>{{OwnedDatum::integer(5)}});
  bytes.push_back(1);
  bytes.insert(bytes.end(), {0, 0, 0, 9});  // one value announced, tag 9
  testing::MemorySpill spill;
  auto file = std::move(*spill.open());
  const SpillRun run{*file->append(bytes), bytes.size()};
  spill::RunReader reader(run);
  // The intact row must come out before the damage behind it is reported.
  auto first = reader.next(*file);
  ASSERT_TRUE(first && *first);
  auto second = reader.next(*file);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().extended_code, 2);
}

TEST(Spill, RandomRunsRoundTrip) {
  // A fixed seed and plain remainders give the same rows on every run, so a failing round can be
  // repeated.
  std::mt19937_64 rng(20261219);
  for (int round = 0; round < 20; ++round) {
    std::vector<OwnedRow> rows;
    const int n = static_cast<int>(rng() % 400);
    for (int i = 0; i < n; ++i) {
      OwnedRow row;
      const int width = static_cast<int>(rng() % 5);
      for (int c = 0; c < width; ++c) {
        switch (rng() % 5) {
          case 0: row.push_back(OwnedDatum::null()); break;
          case 1: row.push_back(OwnedDatum::integer(static_cast<std::int64_t>(rng()))); break;
          case 2: row.push_back(OwnedDatum::real(static_cast<double>(rng()) / 3.0)); break;
          case 3: row.push_back(OwnedDatum::text(std::string(rng() % 3000, 't'))); break;
          default: {
            // Lengths reach 69999, past the first read of 65536 bytes, so some rows can force the
            // window to grow.
            const ByteVec blob(rng() % 70000, 0xAB);
            row.push_back(OwnedDatum::blob(blob));
          }
        }
      }
      rows.push_back(std::move(row));
    }
    auto w = write_run(rows);
    spill::RunReader reader(w->run);
    EXPECT_EQ(read_all(reader, *w->file), rows) << "round " << round;
  }
}

}  // namespace
}  // namespace qv::exec
