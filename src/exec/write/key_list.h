#pragma once
// The keys an UPDATE or DELETE found, in the order its key query gave them.
// Keys that are each one integer (rowids) are held as plain integers, eight
// bytes a key; any other keys (a WITHOUT ROWID table's, a view's rows, the
// SET values of an UPDATE ... FROM) as rows, owned or borrowed from the
// caller.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "base/result.h"
#include "exec/packed_rows.h"
#include "exec/write_target.h"

namespace qv::exec::dml {

class KeyList {
 public:
  KeyList() = default;
  // Borrows the rows: they outlive the list.
  KeyList(const std::vector<Row>& rows) : borrowed_(&rows) {}  // NOLINT: the rows are the keys
  KeyList(std::vector<Row>&&) = delete;
  static KeyList owning(std::vector<Row> rows);
  static KeyList of_integers(std::vector<std::int64_t> integers);
  // The key query's packed rows: integers when every row is one integer.
  static Result<KeyList> unpacked(const PackedRows& packed);

  std::size_t size() const { return rows_or_null() ? rows_or_null()->size() : integers_.size(); }
  bool empty() const { return size() == 0; }
  // Whether every key is held as an integer.
  bool integers() const { return rows_or_null() == nullptr; }
  const std::vector<std::int64_t>& integer_keys() const { return integers_; }
  // The rows; only when the keys are not integers.
  const std::vector<Row>& rows() const { return *rows_or_null(); }
  // Key i as owned values, into `out`.
  void load(std::size_t i, Row& out) const;
  Row row(std::size_t i) const;

 private:
  const std::vector<Row>* rows_or_null() const { return borrowed_ ? borrowed_ : owned_ ? &*owned_ : nullptr; }

  const std::vector<Row>* borrowed_ = nullptr;
  std::optional<std::vector<Row>> owned_;
  std::vector<std::int64_t> integers_;
};

}  // namespace qv::exec::dml
