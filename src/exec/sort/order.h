#pragma once
// ORDER BY: a sort that keeps every row and passes them on in key order at
// finish, spilling sorted runs to a temporary file past its threshold, and a
// top-N that keeps only the best rows. Both are stable: rows with equal keys
// leave in arrival order.

#include <compare>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "exec/sort/collect.h"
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
       std::uint64_t spill_threshold = kSpillThreshold)
      : keys_(std::move(keys)), next_(std::move(next)), spill_(std::move(spill)), spill_threshold_(spill_threshold) {}
  void spilling_to(std::shared_ptr<spill::Spill> spill) { spill_ = std::move(spill); }

  Result<bool> push(const Batch& batch) override;
  Result<void> finish() override;
  Result<void> reset() override;

  const std::vector<SpillRun>& runs() const { return runs_; }
  bool file_open() const { return file_ != nullptr; }

 private:
  Result<void> spill_buffer();
  Result<void> merge(std::unique_ptr<SpillFile> file);

  std::vector<SortKey> keys_;
  std::vector<OwnedRow> buffer_;
  std::vector<SpillRun> runs_;
  collect::SinkPtr next_;
  std::shared_ptr<spill::Spill> spill_;
  std::unique_ptr<SpillFile> file_;
  std::uint64_t buffered_bytes_ = 0;
  std::uint64_t spill_threshold_;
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

  std::vector<SortKey> keys_;
  // A heap whose top is the worst kept row: greatest key, then latest arrival.
  std::vector<Kept> rows_;
  collect::SinkPtr next_;
  std::uint64_t limit_;
  std::uint64_t arrivals_ = 0;
  std::vector<OwnedDatum> probe_;
};

}  // namespace ops::order
}  // namespace qv::exec
