#pragma once
// Keeping a table's indexes in step with its tree: the key of a row's entry
// in an index (its key columns, then the row's identity), putting and
// removing entries, removing a whole row, and ordering keys as a tree orders
// them for its sorted runs.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "exec/write/declarations.h"
#include "exec/write/held_keys.h"
#include "exec/write/key_list.h"
#include "exec/write_target.h"

namespace qv::exec::dml {

// What every row routine of one written table reads.
struct TableContext {
  const TableInfo* table = nullptr;
  std::shared_ptr<const TreeLayout> layout;
  WriteTarget* target = nullptr;
  const RowSpace* space = nullptr;
  const WriteDeclarations* declarations = nullptr;
};

namespace entries {

// Whether the index has a tree of its own.
bool has_own_tree(const TableInfo& table, const IndexInfo& index);
// The row's identity: its rowid, or the primary-key values of a WITHOUT ROWID table.
std::vector<OwnedDatum> identity_of(const TableContext& context, const Row& row);
Result<bool> belongs(const TableContext& context, std::size_t position, const Row& row);
Result<std::vector<OwnedDatum>> index_key(const TableContext& context, std::size_t position, const Row& row);
// The row's entry in the index at `position` (its key values, then the row's
// identity) into `entry`, borrowing the row's values and those computed,
// which `computed` keeps; false, with `entry` empty, when the row does not
// belong to the index.
Result<bool> entry_values(const TableContext& context, std::size_t position, std::span<const Datum> row,
                          std::vector<Datum>& entry, std::vector<OwnedDatum>& computed);
// What a write of one entry does: remove it, put it, or put one no index
// tree holds yet without looking for an equal one.
enum class EntryWrite : std::uint8_t { Remove, Put, PutNew };
// Writes one entry; an index whose tree is not open is passed over.
Result<void> write_index_entry(WriteTarget& target, std::uint32_t root, std::span<const OwnedDatum> key, EntryWrite write);
Result<void> write_index_entry(WriteTarget& target, std::uint32_t root, std::span<const Datum> key, EntryWrite write);
// The first live entry of an index tree that starts with the prefix.
Result<std::optional<Row>> find_prefix(WriteTarget& target, std::uint32_t root, std::span<const OwnedDatum> prefix);
// Removes every index entry of the row, then the row.
Result<void> remove_row(const TableContext& context, const Row& row);
// Keys in the tree's order, duplicates dropped.
Result<std::vector<std::vector<OwnedDatum>>> sorted_keys(WriteTarget& target, std::uint32_t root,
                                                         std::vector<std::vector<OwnedDatum>> keys);
// Held keys in the tree's order, duplicates dropped, borrowed by their place
// in that order. Keys of integers only keep the values they were ordered by,
// so that borrowing one decodes nothing again.
class HeldRun {
 public:
  std::size_t size() const { return order_.size(); }
  // The key at place `at` of the order into `out`, borrowing the held keys.
  Result<void> borrow(std::size_t at, std::vector<Datum>& out) const;

 private:
  friend Result<HeldRun> held_run(WriteTarget& target, std::uint32_t root, const HeldKeys& keys);
  const HeldKeys* keys_ = nullptr;
  std::vector<std::size_t> order_;      // the places of the keys kept, in the tree's order
  std::vector<std::int64_t> integers_;  // when all are integers: every key's values, key after key
  std::size_t width_ = 0;               // their width, 0 for keys read from the held bytes
  std::vector<std::uint8_t> turned_;    // by column: 1 when held as ~x (a descending column)
};
// The run is over the keys: never over ones made for the call.
Result<HeldRun> held_run(WriteTarget& target, std::uint32_t root, const HeldKeys& keys);
Result<HeldRun> held_run(WriteTarget& target, std::uint32_t root, const HeldKeys&& keys) = delete;
// The key rows of a statement cut to the tree's key columns and put in its
// order, duplicates dropped. Keys that already are (single integers rising,
// no wider than the key: what a rowid key query gives) are used as they are,
// with no copy; integer keys of an integer-keyed tree are sorted as integers.
class OrderedKeys {
 public:
  std::size_t size() const { return given_ ? given_->size() : integers_ ? owned_integers_.size() : owned_rows_.size(); }
  // The given keys themselves, in their order, none dropped.
  bool as_given() const { return given_ != nullptr; }
  // Key i's values, borrowed from the keys (an integer borrows nothing).
  void borrow(std::size_t i, std::vector<Datum>& out) const;
  // Key i as owned values.
  void load(std::size_t i, Row& out) const;
  Row key(std::size_t i) const;

 private:
  friend Result<OrderedKeys> ordered_keys(WriteTarget& target, std::uint32_t root, const KeyList& keys,
                                          std::size_t key_columns);
  const KeyList* given_ = nullptr;
  bool integers_ = false;
  std::vector<std::int64_t> owned_integers_;
  std::vector<std::vector<OwnedDatum>> owned_rows_;
};
Result<OrderedKeys> ordered_keys(WriteTarget& target, std::uint32_t root, const KeyList& keys, std::size_t key_columns);
// The ordered keys may borrow the list: never one made for the call.
Result<OrderedKeys> ordered_keys(WriteTarget& target, std::uint32_t root, const std::vector<Row>& keys,
                                 std::size_t key_columns) = delete;

// Removes keys given in the tree's order (held keys are put in it first),
// as many per call as one leaf takes, borrowing a bounded window of them at a time; the callback sees each
// removed row (its values when asked for), and `after_leaf`, when given, runs
// after each leaf's call. A tree that is not open fails the table when
// `required`, else is passed over.
using LeafDone = std::function<Result<void>()>;
Result<void> delete_in_order(WriteTarget& target, std::uint32_t root, const HeldKeys& keys,
                             const tree::DeleteCallback& callback, bool want_values, bool required,
                             const TableInfo& table, const LeafDone& after_leaf = {});
Result<void> delete_in_order(WriteTarget& target, std::uint32_t root, const OrderedKeys& keys,
                             const tree::DeleteCallback& callback, bool want_values, bool required,
                             const TableInfo& table, const LeafDone& after_leaf = {});

// Takes the removed entries out of an index tree and puts the new ones in,
// each put in the tree's order with repeats dropped, writing each leaf once
// for the entries that fall into it. An index whose tree is not open is
// passed over.
Result<void> change_in_order(WriteTarget& target, std::uint32_t root, const HeldKeys& removed, const HeldKeys& put);

// Index entries a statement takes out and puts in after it changed the
// table's rows in their leaves, written one sorted run per index instead of
// one descent per row. Each change carries the place of its row in the
// statement's run (given in rising order), so that the changes of rows the
// run did not take after all can be dropped.
class PendingEntries {
 public:
  void remove(std::size_t index, std::size_t place, std::span<const Datum> key);
  void put(std::size_t index, std::size_t place, std::span<const Datum> key);
  // Drops the changes of rows at or past the place.
  void drop_from(std::size_t place);
  bool empty() const;
  // The bytes the held changes take.
  std::uint64_t held_bytes() const;
  // Writes every change and forgets them: each index's removals in its
  // order, then its new entries in order.
  Result<void> write(const TableContext& context);

 private:
  struct Entries {
    HeldKeys removed, put;
  };
  std::vector<Entries> by_index_;
};

}  // namespace entries
}  // namespace qv::exec::dml
