/*
 * Turns one row of a batch into a join key and stores it in a key table or looks it up there. Both
 * add and find go through key, which prefers the integer program's value and evaluates the
 * expressions for rows the program does not know. A bytes key lies in scratch_ only until the next
 * key call. The program is asked by row number alone, so prepare must have run on the same batch.
 */
#include "exec/join/batch_keys.h"

#include "tree/key.h"

namespace qv::exec::join::hash {

void BatchKeys::use_integers(std::optional<IntegerKeys> program) {
  // With several keys the program is dropped, because key would take its one integer for the whole
  // key.
  if (keys_.size() == 1) integers_ = std::move(program);
}

void BatchKeys::prepare(const Batch& batch) {
  if (integers_) integers_->run(batch);
}

Result<BatchKeys::Key> BatchKeys::key(const Batch& batch, std::uint64_t row) {
  if (integers_ && integers_->known(row)) return Key{Key::Form::Integer, integers_->value(row)};
  if (keys_.size() == 1) {
    QV_TRY(expr::tree::Computed v, keys_[0]->value(batch, row));
    const Datum d = v.get();
    if (d.is_null()) return Key{};
    if (const std::optional<std::int64_t> i = integer_key(d)) return Key{Key::Form::Integer, *i};
    scratch_.clear();
    tree::key::encode_into(d, scratch_);
    return Key{Key::Form::Bytes, 0};
  }
  // Several values: their encoded bytes in order, which are equal exactly
  // when every value is (1 and 1.0 alike).
  scratch_.clear();
  for (const expr::tree::EvalPtr& key : keys_) {
    QV_TRY(expr::tree::Computed v, key->value(batch, row));
    const Datum d = v.get();
    // Leaves scratch_ partly filled, which does no harm: the Null form never reads it.
    if (d.is_null()) return Key{};
    tree::key::encode_into(d, scratch_);
  }
  return Key{Key::Form::Bytes, 0};
}

Result<bool> BatchKeys::add(KeyTable& table, const Batch& batch, std::uint64_t row, std::uint32_t number) {
  QV_TRY(Key k, key(batch, row));
  switch (k.form) {
    case Key::Form::Null: return false;
    case Key::Form::Integer: table.add(k.integer, number); return true;
    case Key::Form::Bytes: table.add(ByteSpan(scratch_), number); return true;
  }
  return false;
}

Result<std::uint32_t> BatchKeys::find(const KeyTable& table, const Batch& batch, std::uint64_t row) {
  QV_TRY(Key k, key(batch, row));
  switch (k.form) {
    case Key::Form::Null: return KeyTable::kNone;
    case Key::Form::Integer: return table.find(k.integer);
    case Key::Form::Bytes: return table.find(ByteSpan(scratch_));
  }
  return KeyTable::kNone;
}

}  // namespace qv::exec::join::hash
