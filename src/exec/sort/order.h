#pragma once
// ORDER BY: a sort that keeps every row and passes them on in key order at
// finish, spilling sorted runs to a temporary file past its threshold, and a
// top-N that keeps only the best rows. Both are stable: rows with equal keys
// leave in arrival order. Under built-in collations the sort keeps its rows
// packed in one store beside their key bytes (every direction and NULL
// placement has them), orders the bytes, and spills runs whose rows lead
// with their key bytes, which the merge compares.

#include <compare>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "exec/sort/collect.h"
#include "exec/sort/key_order.h"
#include "exec/spill.h"
#include "value/collation.h"

namespace qv::exec {

// One ordering term: how text compares, the column read, the direction, and
// where NULLs go (independently of the direction).
struct SortKey {
  Collation collation;
  std::uint64_t column = 0;
  bool descending = false;
  bool nulls_first = false;
  friend bool operator==(const SortKey&, const SortKey&) = default;
};

namespace ops::order {

inline constexpr std::uint64_t kSpillThreshold = 67108864;

// The order of two rows by the keys; a column past a row's width reads NULL.
std::weak_ordering compare_rows(std::span<const OwnedDatum> a, std::span<const OwnedDatum> b,
                                std::span<const SortKey> keys);
// The size a kept row is charged: text and blob lengths, 8 for every other value.
std::uint64_t row_size(std::span<const OwnedDatum> row);
// Sorts stably by the keys, through key bytes when every key allows it.
void sort_rows(std::vector<OwnedRow>& rows, std::span<const SortKey> keys);
// Whether sort_rows may order by key bytes: every key ascending, NULLs first,
// under BINARY, NOCASE or RTRIM.
bool key_bytes_apply(std::span<const SortKey> keys);

class Sort final : public collect::Sink {
 public:
  Sort(std::vector<SortKey> keys, collect::SinkPtr next, std::shared_ptr<spill::Spill> spill,
       std::uint64_t spill_threshold = kSpillThreshold);
  void spilling_to(std::shared_ptr<spill::Spill> spill) { spill_ = std::move(spill); }
  // Passes on only the first `width` columns of each row (the columns after
  // them serve the keys alone, and are not kept where key bytes stand for them).
  void keep_leading(std::size_t width) { kept_ = width; }

  Result<bool> push(const Batch& batch) override;
  Result<void> finish() override;
  Result<void> reset() override;

  const std::vector<SpillRun>& runs() const { return runs_; }
  bool file_open() const { return file_ != nullptr; }

 private:
  Result<void> keep_packed(const Batch& batch, std::uint64_t logical);
  // The buffered rows' order; each index is a row number.
  std::vector<std::uint32_t> packed_order();
  std::size_t buffered_rows() const { return packed_ ? row_starts_.size() : buffer_.size(); }
  // Hands the buffered rows on in key order.
  Result<void> emit_buffer();
  Result<void> spill_buffer();
  Result<void> merge(std::unique_ptr<SpillFile> file);
  void clear_buffer();

  std::vector<SortKey> keys_;
  // Every key has key bytes (a built-in collation that keeps them): rows are
  // packed into one store with their key bytes and sorted by those bytes.
  bool packed_ = false;
  ByteVec values_;                          // the packed rows' values, tagged, one row after another
  std::vector<std::uint64_t> row_starts_;   // where each packed row's values begin
  std::vector<std::uint32_t> row_widths_;   // each packed row's value count
  ByteVec key_bytes_;                       // each packed row's key bytes, one row after another
  std::vector<std::uint64_t> key_starts_;   // where each packed row's key bytes begin
  std::vector<KeyEntry> entries_;          // each packed row's first key bytes and number
  std::vector<Datum> row_values_;  // the row being kept
  // Otherwise rows are kept as owned values and compared value by value.
  std::vector<OwnedRow> buffer_;
  std::vector<SpillRun> runs_;
  collect::SinkPtr next_;
  std::shared_ptr<spill::Spill> spill_;
  std::unique_ptr<SpillFile> file_;
  std::uint64_t buffered_bytes_ = 0;
  std::uint64_t spill_threshold_;
  std::size_t kept_ = SIZE_MAX;  // the leading columns passed on
};

class TopN final : public collect::Sink {
 public:
  TopN(std::vector<SortKey> keys, std::uint64_t limit, collect::SinkPtr next);

  Result<bool> push(const Batch& batch) override;
  Result<void> finish() override;
  Result<void> reset() override;

 private:
  struct Kept {
    OwnedRow row;
    std::uint64_t arrival = 0;
  };
  bool worse(const Kept& a, const Kept& b) const;
  // Copies a logical row of the batch into the heap.
  Result<void> keep(const Batch& batch, std::uint64_t logical);
  // The first row from `from` on of the key values read (`count` rows a
  // key) that orders before the worst kept row, or `count`; a tie does not,
  // being the later arrival.
  std::size_t next_better(std::size_t from, std::size_t count) const;

  std::vector<SortKey> keys_;
  // A heap whose top is the worst kept row: greatest key, then latest arrival.
  std::vector<Kept> rows_;
  collect::SinkPtr next_;
  std::uint64_t limit_;
  std::uint64_t arrivals_ = 0;
  // Once the heap is full: the worst kept row's key values, borrowed from it
  // (read again whenever the heap changes), and the incoming rows' key
  // values, one key's column after another, which are compared with them.
  std::vector<Datum> worst_;
  std::vector<Datum> key_values_;
};

}  // namespace ops::order
}  // namespace qv::exec
