#pragma once
// The sorted runs of an index build whose entries outgrow what one run may
// hold: each run's entries written in the tree's key order to a spill file,
// each behind its encoded key, and read back merged (through a heap, equal
// keys to the earlier run) into one stream in that order. A record is a
// little-endian u32 length, then the key's length (a varint), the key and
// the entry's values, tagged. A database with no file holds its pages in
// memory, and its runs with them: they stay where they were sorted, their
// entries and keys, and are merged from there, nothing written or read back.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "base/bytes.h"
#include "base/result.h"
#include "engine/schema/index_entries.h"
#include "exec/spill.h"
#include "tree/datum.h"
#include "tree/leaf/encode.h"
#include "tree/tree.h"

namespace qv::engine::schema {

// The runs every index build of the process has written (merged runs included).
std::uint64_t index_runs_written();

// A sorted run kept in memory: the entries and their keys in order.
struct HeldRun {
  IndexEntries entries;
  IndexEntries::SortedKeys keys;
};

// The runs written so far, in one spill file opened with the first of them;
// dropping them releases the file. Without a spill target the runs are
// kept in memory instead.
class SpilledRuns {
 public:
  SpilledRuns(std::shared_ptr<exec::spill::Spill> spill, std::size_t width) : spill_(std::move(spill)), width_(width) {}

  // Whether the runs stay in memory rather than in a file.
  bool in_memory() const { return spill_ == nullptr; }
  // Writes the entries in the keys' order as the next run.
  Result<void> write(const IndexEntries& entries, const IndexEntries::SortedKeys& keys);
  // Keeps the entries, in the keys' order, as the next run; for runs in memory.
  void keep(IndexEntries entries, IndexEntries::SortedKeys keys);
  std::size_t run_count() const { return runs_.size() + held_.size(); }
  std::size_t width() const { return width_; }
  // The runs kept in memory, in the order they were kept.
  std::span<const HeldRun> held() const { return held_; }

 private:
  friend class MergedEntries;
  // A run grows through these: records staged, then appended past this many bytes.
  static constexpr std::size_t kStagedBytes = std::size_t{1} << 20;
  Result<void> open_file();
  Result<void> begin_run();
  // The record of the entry at that place of the keys' order, whose values are given.
  Result<void> add_record(const IndexEntries::SortedKeys& keys, std::size_t place, std::span<const tree::Datum> values);
  Result<void> add_raw(ByteSpan record);
  Result<void> end_run();
  Result<void> flush();

  std::shared_ptr<exec::spill::Spill> spill_;
  std::size_t width_;
  std::unique_ptr<exec::SpillFile> file_;
  std::vector<exec::SpillRun> runs_;
  std::optional<exec::SpillRun> open_run_;
  ByteVec staged_;
  std::vector<HeldRun> held_;
};

// One run read front to back through a window of a bounded size (larger
// only while one record does not fit in it).
class RunCursor {
 public:
  RunCursor(exec::SpillRun run, std::size_t window, std::size_t width)
      : run_(run), window_size_(window), values_(width) {}
  // Moves to the next record; false past the last.
  Result<bool> advance(exec::SpillFile& file);
  // The record's key, values and whole bytes, borrowing the window until the next advance.
  ByteSpan key() const { return key_; }
  // The key's first eight bytes as a big-endian number, zeros past its end.
  std::uint64_t key_prefix() const { return key_prefix_; }
  std::span<const tree::Datum> values() const { return values_; }
  ByteSpan record() const { return record_; }

 private:
  // At least `bytes` bytes of the run from `next_` on in the window.
  Result<void> have(exec::SpillFile& file, std::size_t bytes);

  exec::SpillRun run_;
  std::size_t window_size_;
  std::uint64_t read_ = 0;  // the run's bytes read into the window so far
  ByteVec window_;
  std::size_t filled_ = 0;  // the window's bytes holding the run's
  std::size_t next_ = 0;    // where the next record starts in the window
  ByteSpan key_;
  std::uint64_t key_prefix_ = 0;
  ByteSpan record_;
  std::vector<tree::Datum> values_;
};

// An index build's entries as they are read: held while they take less
// than the bound (the sort that orders them counted in), and past it sorted
// and written out as one run (or kept as one, in memory), after which the
// entries held start again.
class BoundedEntries {
 public:
  // `shape` (the tree's key order and key form) outlives the entries. With
  // no spill target the runs are kept in memory.
  BoundedEntries(const tree::PagedTree& shape, std::size_t width, std::size_t expected_rows, std::uint64_t bound,
                 std::shared_ptr<exec::spill::Spill> spill);

  Result<void> add(std::span<const tree::Datum> values);
  // Whether a run was written.
  bool spilled() const { return runs_.run_count() > 0; }
  // The entries held: every entry while none spilled.
  const IndexEntries& held() const { return held_; }
  // The entries held written as the last run; every run.
  Result<SpilledRuns> finish();
  // Nanoseconds spent sorting runs and writing them.
  std::uint64_t spill_nanoseconds() const { return spill_nanoseconds_; }

 private:
  Result<void> keep_within_bound();
  Result<void> spill_held();

  const tree::PagedTree& shape_;
  std::uint64_t bound_;
  std::size_t run_rows_;  // the entries the room of each run is reserved for
  IndexEntries held_;
  SpilledRuns runs_;
  std::uint64_t spill_nanoseconds_ = 0;
};

// The runs of one file merged in key order.
class RunMerge {
 public:
  RunMerge(exec::SpillFile& file, std::span<const exec::SpillRun> runs, std::size_t window, std::size_t width);
  // The run holding the next record, at that record; null past the last.
  Result<const RunCursor*> next();

 private:
  // Whether cursor a's record leaves after cursor b's.
  bool after(std::size_t a, std::size_t b) const;

  exec::SpillFile& file_;
  std::vector<RunCursor> cursors_;
  std::vector<std::size_t> heap_;
  std::optional<std::size_t> current_;  // the cursor given last, advanced at the next call
  bool started_ = false;
};

// An entry of the runs kept in memory: its run and its number there.
struct HeldPlace {
  std::uint32_t run = 0;
  std::uint32_t entry = 0;
};

// The entries of the runs kept in memory in key order, each run read where
// it was sorted; equal keys in the order the runs were kept.
std::vector<HeldPlace> merged_order(std::span<const HeldRun> runs);

// The entries of runs kept in memory seen through a merged order: row i is
// the entry at order[i].
class HeldRunRows final : public tree::Rows {
 public:
  HeldRunRows(std::span<const HeldRun> runs, std::span<const HeldPlace> order) : runs_(runs), order_(order) {}
  std::size_t len() const override { return order_.size(); }
  tree::Datum value(std::size_t row, std::size_t column) const override;

 private:
  std::span<const HeldRun> runs_;
  std::span<const HeldPlace> order_;
};

// Every run's entries in one stream, in key order; equal keys in the order
// the runs were written. For runs in a file.
class MergedEntries {
 public:
  // The least window a run is read through.
  static constexpr std::size_t kLeastWindow = std::size_t{16} << 10;
  static constexpr std::size_t kMostWindow = std::size_t{1} << 20;

  // The windows of the runs read at once take about `bound` bytes: past the
  // runs that allows, groups of them are first merged into longer runs of
  // a new file.
  static Result<MergedEntries> open(SpilledRuns runs, std::uint64_t bound);
  // The next entry's values, borrowing the merge until the next call; none past the last.
  Result<std::optional<std::span<const tree::Datum>>> next();
  // Starts the stream again from its first entry.
  void rewind();

 private:
  explicit MergedEntries(SpilledRuns runs, std::size_t window);

  std::unique_ptr<SpilledRuns> runs_;  // kept in one place: the merge reads its file
  std::size_t window_;
  std::unique_ptr<RunMerge> merge_;
};

}  // namespace qv::engine::schema
