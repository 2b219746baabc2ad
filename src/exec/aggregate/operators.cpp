/*
 * Turns batches of rows into aggregate results for the next sink, with one accumulator per
 * aggregate and group. SimpleAggregate treats the whole input as one group. HashAggregate looks up
 * each row's key to find its group, and StreamAggregate relies on equal keys arriving next to each
 * other. The first two emit nothing until finish, while StreamAggregate passes on its closed
 * groups at the end of a push and can therefore stop early. Each finish also finishes the next
 * sink, and each reset readies the operator and the next sink for another run.
 */
#include "exec/aggregate/operators.h"

#include <algorithm>
#include <numeric>

#include "base/budget.h"
#include "exec/sort/key_order.h"
#include "tree/types.h"

namespace qv::exec::ops::aggregate {
namespace {

std::vector<Accumulator> fresh(const std::vector<AggregateSpec>& specs) {
  std::vector<Accumulator> out;
  out.reserve(specs.size());
  for (const AggregateSpec& s : specs) out.push_back(s.accumulator());
  return out;
}

// The list may be shorter than the number of keys: those past its end compare as Binary.
Collation collation_at(const std::vector<Collation>& collations, std::size_t i) {
  return i < collations.size() ? collations[i] : Collation::Binary;
}

// The size charged to the budget: a value without bytes counts as 8.
std::uint64_t value_size(const Datum& d) { return d.has_bytes() ? d.bytes().size() : 8; }

// Hashed groups by their key bytes, ascending or (`down`) descending.
struct GroupOrder {
  // Must be set before the first comparison, which reads keys through it.
  const rowkey::ByteKeyTable* table = nullptr;
  bool down = false;
  std::size_t skip = 0;  // the leading bytes every key shares
  bool operator()(const ops::order::KeyEntry& a, const ops::order::KeyEntry& b) const {
    const auto less = ops::order::key_less([t = table](std::uint32_t g) { return t->key(g); }, skip);
    // Descending swaps the arguments instead of negating the result: a negated less would hold for
    // equal entries, which the sort algorithms do not allow.
    return down ? less(b, a) : less(a, b);
  }
};

// A count(*) with nothing beside it: no FILTER, DISTINCT, argument or ORDER BY.
bool plain_count(const AggregateSpec& s) {
  return s.kind.code == exec::aggregate::KindCode::CountStar && !s.argument && !s.filter && !s.distinct &&
         s.extra_args.empty() && s.order_by.empty();
}

// Returned at the limit on group numbers and also when the encoded keys would reach 4 GiB
// together.
DbError too_many_groups() {
  return DbError::with_text(code::kMisuse, "a GROUP BY has more groups than it can number");
}

}  // namespace

// An empty list of aggregates also sets counts_only_, since all_of holds for it. The initialisers
// read specs_, so it must be declared ahead of accumulators_ and counts_only_ in the class.
SimpleAggregate::SimpleAggregate(std::vector<AggregateSpec> specs, collect::SinkPtr next)
    : specs_(std::move(specs)), accumulators_(fresh(specs_)),
      counts_only_(std::ranges::all_of(specs_, plain_count)), next_(std::move(next)) {}

Result<bool> SimpleAggregate::push(const Batch& batch) {
  const std::uint64_t n = batch.logical_rows();
  if (counts_only_) {
    // Stops at the maximum instead of wrapping: with 3 left below UINT64_MAX and n = 5, the total
    // becomes UINT64_MAX.
    counted_ = counted_ > UINT64_MAX - n ? UINT64_MAX : counted_ + n;
    return false;
  }
  for (std::size_t i = 0; i < specs_.size(); ++i) QV_TRY_VOID(specs_[i].feed_rows(accumulators_[i], batch, 0, n));
  return false;
}

Result<void> SimpleAggregate::finish() {
  if (counts_only_) {
    // Plain counts differ in nothing, so each takes the same total; zeroing it keeps the rows from
    // being added twice.
    for (Accumulator& a : accumulators_) a.push_count(counted_);
    counted_ = 0;
  }
  OwnedRow row;
  // All results are made before anything is emitted, so a failing one emits nothing. Without any
  // input the untouched accumulators still give one row.
  for (const Accumulator& a : accumulators_) {
    QV_TRY(OwnedDatum d, a.finish());
    row.push_back(std::move(d));
  }
  if (row.empty()) {
    QV_TRY(bool stopped, collect::push_zero_width(1, *next_));
    (void)stopped;
  } else {
    const RowSet one{std::move(row)};
    QV_TRY(bool stopped, collect::emit_rows(one, *next_));
    (void)stopped;
  }
  return next_->finish();
}

Result<void> SimpleAggregate::reset() {
  // An accumulator has no way to be emptied, so new ones are made from the specs.
  accumulators_ = fresh(specs_);
  counted_ = 0;
  return next_->reset();
}

HashAggregate::HashAggregate(std::vector<expr::tree::EvalPtr> keys, std::vector<Collation> key_collations,
                             std::vector<AggregateSpec> specs, collect::SinkPtr next)
    : keys_(std::move(keys)), key_collations_(std::move(key_collations)), specs_(std::move(specs)),
      groups_([&] {
        std::vector<Collation> c;
        for (std::size_t i = 0; i < keys_.size(); ++i) c.push_back(collation_at(key_collations_, i));
        return c;
      }()),
      next_(std::move(next)) {
  // Decides for good where groups live: in table_, found by their encoded key bytes, or in
  // groups_, found by probing with the values.
  hashed_ = groups_.hashed();
  // When engaged, bare integers stand in for the accumulators of all groups, and accumulators_
  // stays empty.
  if (std::ranges::all_of(specs_, plain_count)) counts_.emplace();
  for (const expr::tree::EvalPtr& key : keys_) key_columns_.push_back(key->column_index());
  for (const AggregateSpec& s : specs_) {
    // Only such an argument can be pushed as a single value without going through feed. It is read
    // from its column if it has one, otherwise it is marked for evaluation over a whole batch.
    const bool plain = s.argument && !s.filter && !s.takes_rows();
    argument_columns_.push_back(plain ? s.argument->column_index() : std::nullopt);
    argument_plans_.push_back(plain && !argument_columns_.back());
  }
  argument_read_.assign(specs_.size(), false);
}

void HashAggregate::going_down() { down_ = true; }

// Values lie column by column with the number of rows in this chunk as stride: with chunk = 100,
// row 5 of key 2 is at 205. Slots of keys without a column are sized but not filled.
Result<void> HashAggregate::read_columns(const Batch& batch, std::uint64_t first, std::size_t chunk) {
  key_values_.resize(key_columns_.size() * chunk);
  for (std::size_t j = 0; j < key_columns_.size(); ++j)
    if (key_columns_[j])
      QV_TRY_VOID(batch.values(*key_columns_[j], first, std::span<Datum>(key_values_).subspan(j * chunk, chunk)));
  if (counts_) return {};
  arguments_.resize(argument_columns_.size() * chunk);
  for (std::size_t i = 0; i < argument_columns_.size(); ++i)
    if (argument_columns_[i])
      QV_TRY_VOID(batch.values(*argument_columns_[i], first, std::span<Datum>(arguments_).subspan(i * chunk, chunk)));
  return {};
}

// Settles for each aggregate whether add_row may take its argument from arguments_. It must run
// after read_columns, which sizes that array, and before the chunk's first add_row.
void HashAggregate::read_lanes(const Batch& batch, std::size_t chunk, bool planned) {
  lane_held_.clear();
  for (std::size_t i = 0; i < specs_.size(); ++i) {
    argument_read_[i] = argument_columns_[i].has_value();
    // values_batch covers a whole batch, so it is used only when the chunk is the whole batch;
    // longer batches evaluate these arguments row by row.
    if (!planned || !argument_plans_[i] || chunk != batch.logical_rows()) continue;
    lane_.clear();
    const Result<bool> whole = specs_[i].argument->values_batch(batch, lane_, lane_held_);
    // An error is dropped here on purpose of order: the argument stays unread, and feed evaluates
    // it again row by row, so a failure comes out at its own row.
    if (!whole || !*whole || lane_.size() != chunk) continue;
    std::ranges::copy(lane_, arguments_.begin() + static_cast<std::ptrdiff_t>(i * chunk));
    argument_read_[i] = true;
  }
}

// Finds or makes the group of row r, then feeds the row to its aggregates. With hashed groups and
// no `found`, scratch_ must already hold the encoded key. `at` is the row's place in the chunk and
// `chunk` the stride of arguments_.
Result<void> HashAggregate::add_row(const Batch& batch, std::uint64_t r, std::span<const Datum> key,
                                    std::optional<std::uint32_t> found, std::size_t at, std::size_t chunk) {
  std::uint32_t group = 0;
  bool made = false;
  if (found) {
    group = *found;
  } else if (hashed_) {
    // find_hashed just missed this key: insert takes its place.
    std::uint64_t bytes = scratch_.size();
    // The charge covers the encoded key and the values kept for output: a 5-byte text and an
    // integer add 5 + 8 to the encoded size. It comes before the insert, so a refusal leaves no
    // half-made group.
    for (const Datum& d : key) bytes += value_size(d);
    QV_TRY_VOID(budget::materialise(bytes));
    if (group_count_ >= kMaxGroups || table_.arena_bytes() + scratch_.size() >= (std::uint64_t{1} << 32))
      return fail(too_many_groups());
    group = table_.insert(scratch_);
    ++group_count_;
    made = true;
  } else {
    // The probe sets the key that find, probe_size and insert work on, so it has to come first.
    groups_.probe(key);
    if (const std::uint32_t* held = groups_.find()) {
      group = *held;
    } else {
      std::uint64_t bytes = groups_.probe_size();
      for (const Datum& d : key) bytes += value_size(d);
      QV_TRY_VOID(budget::materialise(bytes));
      if (group_count_ >= kMaxGroups) return fail(too_many_groups());
      group = static_cast<std::uint32_t>(group_count_++);
      groups_.insert(group);
      made = true;
    }
  }
  // Group numbers must run 0, 1, 2 in order of creation, because key_starts_ and the accumulators
  // or counts grow by one group here and are indexed by that number. The key is stored as values
  // too: under a collation that equates 'Abc' and 'abc', the output shows whichever came first.
  if (made) {
    key_starts_.push_back(key_store_.size());
    for (const Datum& d : key) d.encode_tagged(key_store_);
    if (counts_)
      counts_->resize(counts_->size() + specs_.size(), 0);
    else
      for (const AggregateSpec& s : specs_) accumulators_.push_back(s.accumulator());
  }
  // One group's aggregates lie side by side: with 2 aggregates, group 3 owns entries 6 and 7.
  const std::size_t base = static_cast<std::size_t>(group) * specs_.size();
  if (counts_) {
    for (std::size_t i = 0; i < specs_.size(); ++i) {
      std::int64_t& n = (*counts_)[base + i];
      // Stays at the maximum, since signed overflow is undefined.
      if (n != INT64_MAX) ++n;
    }
    return {};
  }
  for (std::size_t i = 0; i < specs_.size(); ++i) {
    if (argument_read_[i]) {
      accumulators_[base + i].push(arguments_[i * chunk + at]);
      continue;
    }
    QV_TRY_VOID(specs_[i].feed(accumulators_[base + i], batch, r));
  }
  return {};
}

Result<bool> HashAggregate::push(const Batch& batch) {
  const std::size_t k = keys_.size();
  const std::uint64_t n = batch.logical_rows();
  // Evaluated keys lie row by row, k to a row, unlike the column-wise key_values_. They are kept
  // until the chunk's rows are added, because probe_ is built from them a second time.
  computed_.resize(k * std::min<std::uint64_t>(n, kBatchRows));
  // A chunk of rows at a time: their keys are evaluated, encoded and hashed
  // first, each asking for its slot, so that the probes after find them near.
  for (std::uint64_t chunk = 0; chunk < n; chunk += kBatchRows) {
    const std::uint64_t end = std::min<std::uint64_t>(n, chunk + kBatchRows);
    const std::size_t rows = static_cast<std::size_t>(end - chunk);
    QV_TRY_VOID(read_columns(batch, chunk, rows));
    // A key's value in row `at` of the chunk: read from its column, or evaluated.
    auto key_at = [&](std::size_t at, std::size_t j) {
      return key_columns_[j] ? key_values_[j * rows + at] : computed_[at * k + j].get();
    };
    std::optional<DbError> failed;  // a key that failed to evaluate ends the chunk there
    std::uint64_t reached = end;
    if (hashed_) {
      key_bytes_.clear();
      key_ends_.clear();
      hashes_.clear();
    }
    for (std::uint64_t r = chunk; r < end && !failed; ++r) {
      const std::size_t at = static_cast<std::size_t>(r - chunk);
      expr::tree::Computed* row = &computed_[at * k];
      for (std::size_t j = 0; j < k; ++j) {
        if (key_columns_[j]) continue;
        Result<expr::tree::Computed> c = keys_[j]->value(batch, r);
        if (!c) {
          failed = std::move(c.error());
          reached = r;
          break;
        }
        row[j] = std::move(*c);
      }
      // Groups that are not hashed are probed by value in add_row and need no encoded key.
      if (failed || !hashed_) continue;
      probe_.clear();
      for (std::size_t j = 0; j < k; ++j) probe_.push_back(key_at(at, j));
      const std::size_t start = key_bytes_.size();
      rowkey::encode(probe_, groups_.collations(), key_bytes_);
      key_ends_.push_back(key_bytes_.size());
      hashes_.push_back(table_.hash_of(ByteSpan(key_bytes_).subspan(start)));
      table_.prefetch(hashes_.back());
    }
    // After a key that failed, every argument is left to add_row.
    if (!counts_) read_lanes(batch, rows, !failed);
    // Rows ahead of a failed key are still added, so an error in one of their arguments is
    // reported first. If the key of row 7 fails in the first chunk, rows 0 to 6 are added before
    // the key's error is returned.
    for (std::uint64_t r = chunk; r < reached; ++r) {
      const std::size_t at = static_cast<std::size_t>(r - chunk);
      probe_.clear();
      for (std::size_t j = 0; j < k; ++j) probe_.push_back(key_at(at, j));
      std::optional<std::uint32_t> found;
      if (hashed_) {
        // Keys are packed end to end: lengths 3 and 5 give ends 3 and 8, so the second key is
        // bytes 3 up to 8.
        const std::size_t start = at == 0 ? 0 : key_ends_[at - 1];
        const ByteSpan key = ByteSpan(key_bytes_).subspan(start, key_ends_[at] - start);
        // The lookup waits until just before add_row: a new key occurring twice in a chunk must
        // find, the second time, the group its first row made.
        found = table_.find_hashed(key, hashes_[at]);
        if (!found) scratch_.assign(key.begin(), key.end());
      }
      QV_TRY_VOID(add_row(batch, r, probe_, found, at, rows));
    }
    if (failed) return fail(std::move(*failed));
  }
  return false;
}

// Reads one value per element of `out`, in the order add_row wrote them, starting at the group's
// offset.
void HashAggregate::key_values(std::uint32_t g, std::span<Datum> out) const {
  std::size_t at = static_cast<std::size_t>(key_starts_[g]);
  const ByteSpan all(key_store_);
  for (Datum& d : out) {
    // The store holds what encode_tagged wrote: decoding cannot fail.
    const Result<tree::DecodedDatum> decoded = Datum::decode_tagged(all.subspan(at));
    d = decoded ? decoded->datum : Datum::null();
    at += decoded ? decoded->taken : all.size() - at;
  }
}

// Returns every group number, but for hashed groups perhaps only the first `first` are in final
// order; sort_rest must run before later ones are used. Groups held in groups_ come fully ordered
// and leave entries_ empty, which makes sort_rest do nothing.
std::vector<std::uint32_t> HashAggregate::out_order(std::size_t first) {
  std::vector<std::uint32_t> order;
  order.reserve(group_count_);
  if (!hashed_) {
    groups_.in_key_order([&](std::uint32_t g) { order.push_back(g); });
    if (down_) std::ranges::reverse(order);
    return order;
  }
  // Keys are distinct byte strings: only the first chunk is put in order
  // now; the sink may want no more.
  skip_ = ops::order::shared_prefix(group_count_, [&](std::size_t g) { return table_.key(static_cast<std::uint32_t>(g)); });
  entries_.resize(group_count_);
  for (std::uint32_t g = 0; g < group_count_; ++g)
    entries_[g] = ops::order::KeyEntry{ops::order::first_eight(table_.key(g).subspan(skip_)), g};
  const GroupOrder less{&table_, down_, skip_};
  // With first = 1000, 5000 groups are only partly sorted, while 1500 are sorted at once because
  // 1000 is not below 750.
  if (first < entries_.size() / 2) {
    std::ranges::nth_element(entries_, entries_.begin() + static_cast<std::ptrdiff_t>(first), less);
    std::ranges::sort(entries_.begin(), entries_.begin() + static_cast<std::ptrdiff_t>(first), less);
    sorted_ = first;
  } else {
    std::ranges::sort(entries_, less);
    sorted_ = entries_.size();
  }
  for (const ops::order::KeyEntry& e : entries_) order.push_back(e.number);
  return order;
}

// Works once, when `from` reaches the end of the sorted part. nth_element left only later keys
// beyond that point, so sorting the tail alone completes the order.
void HashAggregate::sort_rest(std::vector<std::uint32_t>& order, std::size_t from) {
  if (sorted_ >= entries_.size() || from != sorted_) return;
  std::ranges::sort(entries_.begin() + static_cast<std::ptrdiff_t>(from), entries_.end(), GroupOrder{&table_, down_, skip_});
  for (std::size_t i = from; i < entries_.size(); ++i) order[i] = entries_[i].number;
  sorted_ = entries_.size();
}

Result<void> HashAggregate::finish() {
  const std::size_t k = keys_.size();
  const std::size_t n = specs_.size();
  // Must be the same step as the loop below uses, or sort_rest would not meet the sorted part's
  // end and the tail would stay unordered.
  std::vector<std::uint32_t> order = out_order(kBatchRows);
  // Every result first: a failing one emits nothing (plain counts cannot fail).
  std::vector<OwnedDatum> results;
  results.reserve(accumulators_.size());
  for (const Accumulator& a : accumulators_) {
    QV_TRY(OwnedDatum d, a.finish());
    results.push_back(std::move(d));
  }
  // Batches of borrowed values: the keys from the key store, then the results.
  std::vector<std::vector<Datum>> columns(k + n);
  std::vector<Datum> key(k);
  for (std::size_t at = 0; at < order.size(); at += kBatchRows) {
    sort_rest(order, at);
    const std::size_t count = std::min(order.size() - at, kBatchRows);
    if (k + n == 0) {
      QV_TRY(bool stopped, collect::push_zero_width(count, *next_));
      if (stopped) break;
      continue;
    }
    for (std::vector<Datum>& column : columns) column.resize(count);
    for (std::size_t i = 0; i < count; ++i) {
      const std::uint32_t g = order[at + i];
      key_values(g, key);
      for (std::size_t j = 0; j < k; ++j) columns[j][i] = key[j];
      const std::size_t base = static_cast<std::size_t>(g) * n;
      for (std::size_t s = 0; s < n; ++s)
        columns[k + s][i] = counts_ ? Datum::integer((*counts_)[base + s]) : results[base + s].view();
    }
    Batch batch;
    batch.rows = count;
    batch.columns.reserve(k + n);
    for (const std::vector<Datum>& column : columns) batch.columns.push_back(Vector::values(column));
    QV_TRY(bool stopped, next_->push(batch));
    // A stop leaves the remaining groups unsent, and unsorted if only the first batch went out;
    // the next sink is still finished.
    if (stopped) break;
  }
  return next_->finish();
}

// Everything indexed by group number is emptied together, so that numbering restarts at 0. counts_
// itself stays engaged, and the direction is kept.
Result<void> HashAggregate::reset() {
  table_.clear();
  groups_.clear();
  group_count_ = 0;
  key_store_.clear();
  key_starts_.clear();
  entries_.clear();
  sorted_ = 0;
  skip_ = 0;
  accumulators_.clear();
  if (counts_) counts_->clear();
  return next_->reset();
}

StreamAggregate::StreamAggregate(std::vector<expr::tree::EvalPtr> keys, std::vector<Collation> key_collations,
                                 std::vector<AggregateSpec> specs, collect::SinkPtr next)
    : key_collations_(std::move(key_collations)), keys_(std::move(keys)), specs_(std::move(specs)),
      accumulators_(fresh(specs_)), probe_(keys_.size()), next_(std::move(next)) {}

// Moves the key out of current_key_, so it must be refilled before the next comparison; clearing
// open_ ensures that, as the next row then starts a group unconditionally.
Result<void> StreamAggregate::close_group() {
  OwnedRow row;
  row.reserve(current_key_.size() + accumulators_.size());
  for (OwnedDatum& d : current_key_) row.push_back(std::move(d));
  for (std::size_t i = 0; i < accumulators_.size(); ++i) {
    QV_TRY(OwnedDatum d, accumulators_[i].finish());
    row.push_back(std::move(d));
    accumulators_[i] = specs_[i].accumulator();
  }
  closed_.push_back(std::move(row));
  open_ = false;
  return {};
}

Result<bool> StreamAggregate::pass_closed() {
  if (closed_.empty()) return false;
  // All closed rows have the same width, so the first one tells whether there are columns to emit.
  QV_TRY(bool stopped, closed_.front().empty() ? collect::push_zero_width(closed_.size(), *next_)
                                               : collect::emit_rows(closed_, *next_));
  closed_.clear();
  // Remembered so that later pushes return at once and finish drops the group still open.
  stopped_ = stopped;
  return stopped;
}

// Equal keys must be adjacent: A A B A gives three groups, A, B and A again.
Result<bool> StreamAggregate::push(const Batch& batch) {
  if (stopped_) return true;
  const std::size_t k = keys_.size();
  const std::uint64_t n = batch.logical_rows();
  std::uint64_t run_start = 0;
  // Rows of one group are fed together, so that dense columns go in as runs.
  auto feed_run = [&](std::uint64_t end) -> Result<void> {
    if (end > run_start)
      for (std::size_t i = 0; i < specs_.size(); ++i)
        QV_TRY_VOID(specs_[i].feed_rows(accumulators_[i], batch, run_start, end));
    run_start = end;
    return {};
  };
  for (std::uint64_t r = 0; r < n; ++r) {
    // The first row opens a group whatever its key. Without keys no later row starts another, so
    // all rows form one group, and empty input gives none.
    bool starts = !open_;
    for (std::size_t j = 0; j < k; ++j) {
      // Every key is evaluated even after a difference is found, since the whole probe becomes the
      // new group's key. The comparison is skipped once `starts` is set, as current_key_ may then
      // be empty.
      QV_TRY(probe_[j], keys_[j]->value(batch, r));
      if (!starts && tree::types::compare_under(collation_at(key_collations_, j), probe_[j].get(),
                                                current_key_[j].view()) != 0)
        starts = true;
    }
    if (!starts) continue;
    // The run must go in before the group is closed. For keys A A B B, row 2 feeds rows 0 and 1 to
    // A and closes it; rows 2 and 3 go to B after the loop.
    QV_TRY_VOID(feed_run(r));
    if (open_) QV_TRY_VOID(close_group());
    // The key is kept as the group's first row gives it.
    current_key_.clear();
    for (std::size_t j = 0; j < k; ++j) current_key_.push_back(std::move(probe_[j]).into_owned());
    open_ = true;
  }
  // The last group stays open, since the next batch may continue it.
  QV_TRY_VOID(feed_run(n));
  return pass_closed();
}

Result<void> StreamAggregate::finish() {
  if (!stopped_) {
    // No further row will come to close the last group, so it is closed here.
    if (open_) QV_TRY_VOID(close_group());
    QV_TRY(bool stopped, pass_closed());
    (void)stopped;
  }
  return next_->finish();
}

Result<void> StreamAggregate::reset() {
  current_key_.clear();
  closed_.clear();
  open_ = false;
  stopped_ = false;
  accumulators_ = fresh(specs_);
  return next_->reset();
}

}  // namespace qv::exec::ops::aggregate
