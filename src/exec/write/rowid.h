#pragma once
// Choosing rowids: a given rowid is kept; an automatic one is one above the
// largest the statement knows of, or at the 64-bit limit a random free one.
// AUTOINCREMENT tables take theirs from the sequence kept in
// "sqlite_sequence" and never reuse one.

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "exec/write_target.h"

namespace qv::exec::dml {

// What the allocator asks about the rowids in use.
class RowidKeys {
 public:
  virtual ~RowidKeys() = default;
  virtual Result<bool> holds(std::int64_t rowid) = 0;
  virtual Result<std::int64_t> highest() = 0;
};

namespace insert {

// The rowids of the written table's tree.
class TableKeys final : public RowidKeys {
 public:
  TableKeys(WriteTarget& target, const TableInfo& table) : target_(&target), table_(&table) {}
  Result<bool> holds(std::int64_t rowid) override;
  Result<std::int64_t> highest() override;

 private:
  WriteTarget* target_;
  const TableInfo* table_;
};

Result<std::int64_t> allocate_rowid(std::optional<std::int64_t>& cache, RowidKeys& keys, bool autoincrement);

}  // namespace insert

namespace sequence {

struct Found {
  std::optional<std::int64_t> key;  // the table's sequence row, when it has one
  std::int64_t largest = 0;
};

Result<Found> read(WriteTarget& target, std::uint32_t root, std::string_view table, std::int64_t start);
Result<void> write(WriteTarget& target, std::uint32_t root, std::string_view table, std::optional<std::int64_t> key,
                   std::int64_t value);
Result<void> forget(WriteTarget& target, std::uint32_t root, std::string_view table);
// largest + 1, or FULL at the 64-bit limit.
Result<std::int64_t> allocate(std::int64_t largest);
// The integer a stored sequence value stands for.
std::int64_t seq_value(const Datum& value);

}  // namespace sequence
}  // namespace qv::exec::dml
