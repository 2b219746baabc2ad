#pragma once
// Statement parameters: the values bound to a statement, the folded results
// of its uncorrelated subqueries, the scalar context of a run, rows supplied
// for a statement that runs all its parameter rows at once, and a store of
// rows that parts of a run compute once and share.
//
// Numbers 1 to 99999 are the statement's own parameters; numbers from 100000
// up are internal slots, through which the executor hands the outer row's
// values to correlated subqueries.
//
// Slots are read and written only inside a call of the engine on their
// database, and the engine runs one call at a time there: a run's own reads
// and writes of its slots (binding them for the run, reading a parameter,
// setting an outer row's value, bringing a kept form's slots up to the run's
// values) take no mutex, though a writer left by an exception still marks
// them broken (a reader changes nothing and marks nothing). Other copies
// from one Params' slots into another's lock both.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "base/guarded.h"
#include "base/result.h"
#include "exec/batch.h"
#include "value/value.h"

namespace qv::exec::physical::params {

inline constexpr std::uint32_t kFirstInternal = 100000;

struct Slots {
  std::vector<Value> positional;
  std::vector<Value> internal;

  // Index counted from 0 over both lists: below 99999 positional, else internal at index - 99999.
  void set(std::uint64_t index, Value value);
  void clear() {
    positional.clear();
    internal.clear();
  }
  void copy_from(const Slots& other) {
    positional = other.positional;
    internal = other.internal;
  }
  // The value of parameter number n (n >= 1), NULL when unset.
  Value read(std::uint32_t number) const;
  // The same in place: none when unset, else the slot, good while no one sets the slots.
  const Value* find(std::uint32_t number) const;
};

using SharedSlots = std::shared_ptr<Guarded<Slots>>;

// The slots for the run that holds the engine's call (see above).
inline Guarded<Slots>::Exclusive slots_of_run(const SharedSlots& slots) { return slots->enter_exclusive(); }
// The same for a run that only reads them; the caller checks is_broken first.
inline const Slots& slots_read_by_run(const SharedSlots& slots) { return slots->read_exclusive(); }

struct ScalarContext {
  std::int64_t changes = 0;
  std::int64_t total_changes = 0;
  std::int64_t last_insert_rowid = 0;
  std::uint64_t random_state = 0;
  std::uint64_t length_limit = 0;
  bool case_sensitive_like = false;
  // The statement's instant as a Julian day, which every date and time call
  // of the run sees; 0 until it is first read.
  double now = 0;
  friend bool operator==(const ScalarContext&, const ScalarContext&) = default;
};

// Rows computed once per run and shared by the parts that need them, valid
// only under the context they were made in.
struct SharedRows {
  std::vector<std::pair<std::uint64_t, RowSet>> entries;
  std::optional<ScalarContext> context;
};

// The error reads and runs over slots a holder left half-changed give.
DbError broken_slots();

class Params {
 public:
  Params();
  static Params from_values(std::vector<Value> values);
  Params clone() const;
  Params with_subqueries(std::vector<std::optional<std::vector<OwnedDatum>>> subqueries) const;
  Params without_subqueries() const;
  Params with_last_insert_rowid(std::int64_t rowid) const;

  // ---- binding
  // False (and the value dropped) for number 0, past max_parameter, or over broken slots.
  bool try_set(std::uint32_t number, Value value);
  void set(std::uint32_t number, Value value);
  void clear();
  // Ready for another run of the same statement, keeping what it allocated:
  // the positional values become `bound` (an empty entry stays unset), and
  // the internal slots, subquery answers, shared and supplied rows, read
  // count and scalar context start empty, as in a new Params. Slots a failed
  // holder left half-changed are replaced by fresh ones.
  void rebind_for_run(std::span<const std::optional<Value>> bound);
  std::size_t len() const;
  bool is_empty() const;
  std::vector<Value> values() const;
  void supply_rows(RowSet rows) { *supplied_ = std::move(rows); }
  std::optional<RowSet> take_supplied_rows() { return std::exchange(*supplied_, std::nullopt); }

  // ---- reading
  // Counts the read; number 0 gives NULL. Broken slots fail with NOMEM.
  Result<Value> get(std::uint32_t number);
  ScalarContext next_context();
  // The instant of the run as a Julian day: the one the runner stamped into
  // the context, else the clock's, read once and kept for the rest of the run.
  double statement_now();
  // Counts a read of a value that building took into a chain without get
  // (a parameter inside a folded expression).
  void count_folded_read() { count_read(); }
  void set_subquery(std::size_t index, std::vector<OwnedDatum> values);
  const std::vector<std::optional<std::vector<OwnedDatum>>>& subqueries() const { return subqueries_; }
  std::optional<RowSet> shared_rows(std::uint64_t key) const;
  void keep_shared_rows(std::uint64_t key, const RowSet& rows);
  void forget_shared_rows();

  std::optional<std::uint32_t> max_parameter;
  ScalarContext context;
  std::pair<bool, bool> connection_flags{false, false};

  std::uint64_t reads() const { return reads_; }
  const SharedSlots& slots() const { return slots_; }
  bool slots_broken() const { return slots_->is_broken(); }

 private:
  void count_read() { reads_ = reads_ == UINT64_MAX ? reads_ : reads_ + 1; }
  // The shared store, made on first use.
  const std::shared_ptr<SharedRows>& store() const;

  std::vector<std::optional<std::vector<OwnedDatum>>> subqueries_;
  SharedSlots slots_;
  std::uint64_t reads_ = 0;
  mutable std::shared_ptr<std::shared_ptr<SharedRows>> shared_;
  std::shared_ptr<std::optional<RowSet>> supplied_;
};

}  // namespace qv::exec::physical::params
