/*
 * Runs transactions whose slots and values are computed from the transaction number, and checks a
 * tree against a model replayed with the same arithmetic. commit writes through the tree and its
 * log; verify reads the counter row back, brings the model to that number with advance_to and
 * compares the rows by key. commit and advance_to must apply their steps in the same order, or
 * verify reports differences in a tree that has none.
 */
#include "txn/testing/counter_workload.h"

#include <map>

#include "tree/image_tree.h"
#include "txn/testing/transaction_log.h"

namespace qv::txn::testing {
namespace {

using tree::Datum;

constexpr std::uint64_t kSlots = CounterWorkload::kSlots;

std::uint64_t first_slot(std::uint64_t n) { return n % kSlots; }
std::uint64_t second_slot(std::uint64_t n) { return (n * 7 + 3) % kSlots; }
std::uint64_t updated_slot(std::uint64_t n) { return (n * 13 + 5) % kSlots; }
// Within one transaction this slot can meet just the second one, when n % 24 is 23: for n = 23
// both are 20, and the row put a moment earlier is deleted again.
std::uint64_t deleted_slot(std::uint64_t n) { return (n * 5 + 1) % kSlots; }

std::uint64_t mix(std::uint64_t x) {
  x += 0x9e3779b97f4a7c15ULL;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
  return x ^ (x >> 31);
}

DbError mismatch(std::string what) { return DbError::detailed(code::kCorrupt, std::move(what)); }

std::string hex_of(ByteSpan bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (std::uint8_t b : bytes.first(std::min<std::size_t>(bytes.size(), 24))) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  if (bytes.size() > 24) out += "…(" + std::to_string(bytes.size()) + " bytes)";
  return out;
}

}  // namespace

ByteVec counter_slot_key(std::uint64_t slot) {
  static const std::vector<ByteVec> families = {{0x00}, {0x00, 0x01}, {0x01, 0x00, 0x00}, {0xFE}, {0xFF, 0xFF},
                                                {0xFF, 0x00, 0xFE}};
  ByteVec key = families[slot % families.size()];
  // The slot number fits a byte because kSlots is 48, and it keeps the keys of one family apart.
  // Slot 1 becomes 00 01 from its family, then 01, then eleven bytes of 0xFF.
  key.push_back(static_cast<std::uint8_t>(slot));
  // Some keys run long on a tail of zero bytes, so escapes and prefixes matter.
  key.insert(key.end(), (slot * 11) % 40, slot % 2 == 0 ? 0x00 : 0xFF);
  return key;
}

// No slot key can equal this one: the family that starts FF FF goes on with the slot number, which
// stays below 0xFF.
ByteVec counter_row_key() { return {0xFF, 0xFF, 0xFF, 'c', 'o', 'u', 'n', 't', 'e', 'r'}; }

TreeSpec CounterWorkload::tree() {
  TreeSpec spec;
  spec.id = 9;
  spec.layout = key_number_value_layout();
  spec.key_columns = 1;
  return spec;
}

ByteVec CounterWorkload::value_of(std::uint64_t writer, std::uint64_t slot) const {
  std::size_t length = (writer * 31 + slot * 17) % 200;
  // Writer 1 puts 48 bytes in slot 1; slot 10 would get 1 byte, but 1 + 10 is a multiple of 11, so
  // its value is empty.
  if ((writer + slot) % 11 == 0) length = 0;
  // Tested last, so it wins over the empty case. With 4096-byte pages, writer 9 stores 2 * 4096 +
  // 9 = 8201 bytes in slot 9.
  if (writer % 9 == 0 && slot == first_slot(writer)) length = 2 * page_size_ + writer % 500;
  ByteVec value(length);
  for (std::size_t i = 0; i < length; i += 8) {
    const std::uint64_t word = mix(writer * 1000003 + slot * 7919 + i);
    // The inner bound cuts the last word short when the length is not a multiple of 8.
    for (std::size_t j = 0; j < 8 && i + j < length; ++j) value[i + j] = static_cast<std::uint8_t>(word >> (8 * j));
  }
  return value;
}

Result<void> CounterWorkload::commit(Stack& stack, std::uint64_t n, bool checkpoint_inside) const {
  QV_TRY(Transaction t, stack.engine().begin(true));
  TransactionLog log(t, TransactionLog::Undo::Keep);
  pool::Database& db = stack.db();
  tree::PagedTree& tree = stack.tree();
  const std::int64_t number = static_cast<std::int64_t>(n);
  for (std::uint64_t slot : {first_slot(n), second_slot(n)}) {
    const ByteVec key = counter_slot_key(slot);
    const ByteVec value = value_of(n, slot);
    const std::vector<Datum> row{Datum::blob(key), Datum::integer(number), Datum::blob(value)};
    QV_TRY_VOID(tree.put(db, log, row));
  }
  // Here the two puts are done while their transaction is still open, so the checkpoint meets rows
  // that are not committed yet.
  if (checkpoint_inside) QV_TRY_VOID(stack.engine().checkpoint());
  {
    const ByteVec key = counter_slot_key(updated_slot(n));
    const std::vector<Datum> k{Datum::blob(key)};
    QV_TRY(bool in_place, tree.update_in_place(db, log, k, 1, Datum::integer(number)));
    if (!in_place) {
      // A row among the leaf's delta rows is not updated in place: it is rewritten.
      QV_TRY(std::optional<tree::OwnedRow> old, tree.point(db.pool(), k));
      // A row that is absent stays absent, just as advance_to skips an empty slot. One that exists
      // keeps its value bytes and changes its number only.
      if (old) {
        (*old)[1] = tree::OwnedDatum::integer(number);
        QV_TRY_VOID(tree.put(db, log, tree::datum::borrow_row(*old)));
      }
    }
  }
  {
    const ByteVec key = counter_slot_key(deleted_slot(n));
    const std::vector<Datum> k{Datum::blob(key)};
    QV_TRY_VOID(tree.delete_key(db, log, k));
  }
  const ByteVec key = counter_row_key();
  ByteVec value(8);
  // Low byte first: n = 258 is stored as 02 01 and six zero bytes. verify builds the same bytes.
  for (int j = 0; j < 8; ++j) value[j] = static_cast<std::uint8_t>(n >> (8 * j));
  const std::vector<Datum> row{Datum::blob(key), Datum::integer(number), Datum::blob(value)};
  QV_TRY_VOID(tree.put(db, log, row));
  QV_TRY_VOID(t.commit());
  return {};
}

void CounterWorkload::advance_to(std::uint64_t n) {
  // The model can only step forward, so a smaller counter is reached by replaying from the empty
  // state.
  if (n < at_) {
    at_ = 0;
    slots_.assign(kSlots, std::nullopt);
  }
  for (std::uint64_t i = at_ + 1; i <= n; ++i) {
    const std::int64_t number = static_cast<std::int64_t>(i);
    slots_[first_slot(i)] = Slot{number, i};
    slots_[second_slot(i)] = Slot{number, i};
    // written is left alone: the row still holds the value bytes of the transaction that put it,
    // and verify regenerates them from that number.
    if (auto& s = slots_[updated_slot(i)]) s->number = number;
    // Must stay after the writes: in transaction 23 it empties slot 20, which the second write has
    // just filled.
    slots_[deleted_slot(i)].reset();
  }
  at_ = n;
}

Result<std::uint64_t> CounterWorkload::verify(Stack& stack) {
  pool::Pool& pool = stack.db().pool();
  tree::PagedTree& tree = stack.tree();
  QV_TRY_VOID(tree.check(pool));
  QV_TRY(std::vector<tree::OwnedRow> rows, tree.rows(pool));
  std::map<ByteVec, std::pair<std::int64_t, ByteVec>> got;
  for (const tree::OwnedRow& row : rows) {
    if (row.size() != 3) return fail(mismatch("a row of " + std::to_string(row.size()) + " columns"));
    const Datum key = row[0].view();
    const Datum number = row[1].view();
    const Datum value = row[2].view();
    if (!key.has_bytes() || !number.is_integer() || !value.has_bytes()) return fail(mismatch("a row of wrong types"));
    got[ByteVec(key.bytes().begin(), key.bytes().end())] = {number.as_integer(),
                                                            ByteVec(value.bytes().begin(), value.bytes().end())};
  }
  std::uint64_t counter = 0;
  // Without a counter row the counter is 0, and then only an empty tree passes.
  if (auto it = got.find(counter_row_key()); it != got.end()) counter = static_cast<std::uint64_t>(it->second.first);
  advance_to(counter);
  std::map<ByteVec, std::pair<std::int64_t, ByteVec>> want;
  if (counter > 0) {
    ByteVec value(8);
    for (int j = 0; j < 8; ++j) value[j] = static_cast<std::uint8_t>(counter >> (8 * j));
    want[counter_row_key()] = {static_cast<std::int64_t>(counter), value};
  }
  for (std::uint64_t s = 0; s < kSlots; ++s) {
    if (slots_[s]) want[counter_slot_key(s)] = {slots_[s]->number, value_of(slots_[s]->written, s)};
  }
  if (got == want) return counter;
  std::string what = "the tree holds " + std::to_string(got.size()) + " rows where the state of counter " +
                     std::to_string(counter) + " has " + std::to_string(want.size());
  for (const auto& [k, v] : want) {
    auto it = got.find(k);
    if (it == got.end()) {
      what += "; missing " + hex_of(k);
    } else if (it->second != v) {
      what += "; " + hex_of(k) + " holds number " + std::to_string(it->second.first) + " value " +
              hex_of(it->second.second) + " where " + std::to_string(v.first) + " " + hex_of(v.second) + " belongs";
    }
  }
  // Keys found in both maps were compared in the loop above; this one adds just those the model
  // lacks.
  for (const auto& [k, v] : got) {
    if (!want.contains(k)) what += "; extra " + hex_of(k) + " number " + std::to_string(v.first);
  }
  return fail(mismatch(std::move(what)));
}

}  // namespace qv::txn::testing
