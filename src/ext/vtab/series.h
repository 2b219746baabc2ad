#pragma once
// generate_series(start[, stop[, step]]): the integers from start to stop in
// steps of step, never materialised. Constraints on the value (=, <, <=, >,
// >=, on the value column or the rowid) and ORDER BY value in either
// direction move the first and last members arithmetically.

#include <cstdint>
#include <memory>

#include "ext/vtab/module.h"

namespace qv::vtab {

class SeriesModule final : public Module {
 public:
  std::string_view name() const override { return "generate_series"; }
  bool eponymous() const override { return true; }
  bool creatable() const override { return true; }
  Result<std::unique_ptr<VirtualTable>> connect(const ModuleArguments& arguments, bool create) const override;
};

// The bits of idx_num that best_index hands to filter.
namespace series_bits {
inline constexpr std::int32_t kStart = 0x0001;
inline constexpr std::int32_t kStop = 0x0002;
inline constexpr std::int32_t kStep = 0x0004;
inline constexpr std::int32_t kOrderDesc = 0x0008;
inline constexpr std::int32_t kOrderAsc = 0x0010;
inline constexpr std::int32_t kValueEq = 0x0080;
inline constexpr std::int32_t kValueGe = 0x0100;
inline constexpr std::int32_t kValueGt = 0x0200;
inline constexpr std::int32_t kValueLe = 0x1000;
inline constexpr std::int32_t kValueLt = 0x2000;
}  // namespace series_bits

class SeriesTable final : public VirtualTable {
 public:
  SeriesTable();
  const TableDeclaration& declaration() const override { return declaration_; }
  Result<void> best_index(IndexQuery& query) override;
  Result<std::unique_ptr<VirtualCursor>> open() override;

 private:
  TableDeclaration declaration_;
};

class SeriesCursor final : public VirtualCursor {
 public:
  Result<void> filter(ModuleHost& host, const FilterRequest& request) override;
  Result<void> next() override;
  bool eof() const override { return at_end_; }
  Result<Value> column(ModuleHost& host, std::size_t index) override;
  Result<std::int64_t> rowid() override { return current_; }

 private:
  std::int64_t current_ = 0;
  std::int64_t end_ = 0;
  std::uint64_t stride_ = 1;
  std::int64_t start_ = 0;
  std::int64_t stop_ = 4294967295;
  std::int64_t step_ = 1;
  bool descending_ = false;
  bool at_end_ = true;
};

}  // namespace qv::vtab
