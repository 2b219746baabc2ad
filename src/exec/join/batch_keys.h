#pragma once
// The join keys of one side of a hash join, for the rows of one batch at a
// time, in the form the key table looks them up by: a key of one value that
// holds an integer as that integer, any other key as its encoded key bytes,
// no key at all when a part of it is NULL (it matches nothing). A one-value
// key with an integer program takes it over the whole batch first, and
// evaluates per row only the rows the program leaves.

#include <cstdint>
#include <optional>
#include <vector>

#include "base/bytes.h"
#include "base/result.h"
#include "exec/batch.h"
#include "exec/expr/tree.h"
#include "exec/join/integer_keys.h"
#include "exec/join/key_table.h"

namespace qv::exec::join::hash {

class BatchKeys {
 public:
  explicit BatchKeys(std::vector<expr::tree::EvalPtr> keys) : keys_(std::move(keys)) {}
  // The program of a one-value key; none for the per-row evaluation alone.
  void use_integers(std::optional<IntegerKeys> program);

  // Readies the keys of the batch's rows; call before key, add and find.
  void prepare(const Batch& batch);
  // Keeps the row under its key as `number`; false when its key is NULL.
  Result<bool> add(KeyTable& table, const Batch& batch, std::uint64_t row, std::uint32_t number);
  // The first kept row with the row's key, or KeyTable::kNone.
  Result<std::uint32_t> find(const KeyTable& table, const Batch& batch, std::uint64_t row);

 private:
  struct Key {
    enum class Form : std::uint8_t { Null, Integer, Bytes };
    Form form = Form::Null;
    std::int64_t integer = 0;  // Integer
  };
  // The row's key; the bytes of a Bytes key are left in scratch_.
  Result<Key> key(const Batch& batch, std::uint64_t row);

  std::vector<expr::tree::EvalPtr> keys_;
  std::optional<IntegerKeys> integers_;
  ByteVec scratch_;
};

}  // namespace qv::exec::join::hash
