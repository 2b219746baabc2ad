/*
 * Collects entries up to a byte bound, sorts each full batch into a run and merges the runs back
 * into one key-ordered sequence. BoundedEntries sorts what it holds and passes it to SpilledRuns,
 * whose finished set then takes one of two paths. Runs in a file go through MergedEntries::open to
 * a RunMerge, which steps one RunCursor per run; runs in memory are ordered by merged_order and
 * read through HeldRunRows. Both merges break ties between equal keys by run position, so runs
 * must stay in the order they were made.
 */
#include "engine/schema/index_runs.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <utility>

#include "base/varint.h"
#include "engine/errors.h"
#include "exec/sort/key_order.h"

namespace qv::engine::schema {
namespace {

constexpr std::size_t kLengthBytes = 4;

DbError damaged_run() { return internal_error("a sorted run of an index build did not read back whole"); }

// A plain tally: relaxed order is enough because no other data is published through it.
std::atomic<std::uint64_t> g_runs_written{0};

}  // namespace

std::uint64_t index_runs_written() { return g_runs_written.load(std::memory_order_relaxed); }

Result<void> SpilledRuns::open_file() {
  if (file_) return {};
  QV_TRY(file_, spill_->open());
  return {};
}

// The run's offset stays unset here, since it is known only once the first flush has appended
// something.
Result<void> SpilledRuns::begin_run() {
  QV_TRY_VOID(open_file());
  open_run_.emplace();
  staged_.clear();
  return {};
}

// Only the first append sets the run's offset; later ones just add to its length. A run is
// therefore read back as one contiguous stretch, and nothing else may be appended to the file
// between begin_run and end_run.
Result<void> SpilledRuns::flush() {
  if (staged_.empty()) return {};
  QV_TRY(const std::uint64_t at, file_->append(staged_));
  if (open_run_->length == 0) open_run_->offset = at;
  open_run_->length += staged_.size();
  staged_.clear();
  return {};
}

// The record must already carry its length prefix, as RunCursor::record gives it; it is copied
// unchanged.
Result<void> SpilledRuns::add_raw(ByteSpan record) {
  staged_.insert(staged_.end(), record.begin(), record.end());
  if (staged_.size() >= kStagedBytes) QV_TRY_VOID(flush());
  return {};
}

Result<void> SpilledRuns::add_record(const IndexEntries::SortedKeys& keys, std::size_t place,
                                     std::span<const tree::Datum> values) {
  // The record is staged where it is built, its length known before its bytes.
  const std::size_t key_length = keys.length_at(place);
  // The body leaves out the four-byte prefix. A 5-byte key with a 1-byte varint and values taking
  // 12 tagged bytes gives a body of 18 and a record of 22.
  std::size_t body = varint::encoded_length(key_length) + key_length;
  for (const tree::Datum& value : values) body += value.tagged_size();
  // The prefix is a u32, so a longer body could not be described. The test comes before anything
  // is staged, so a refused entry leaves no partial record behind.
  if (body > UINT32_MAX) return fail(misuse_error("an index entry too large for a sorted run"));
  std::uint8_t length[kLengthBytes];
  bytes::store_le(length, kLengthBytes, body);
  const std::size_t start = staged_.size();
  staged_.insert(staged_.end(), length, length + kLengthBytes);
  varint::append(staged_, key_length);
  keys.append_key(place, staged_);
  for (const tree::Datum& value : values) value.encode_tagged(staged_);
  // A reader finds the next record by this length alone, so a wrong one would misplace every
  // record after it in the run.
  if (staged_.size() - start != kLengthBytes + body)
    return fail(internal_error("an index entry's record is not as long as it was measured"));
  if (staged_.size() >= kStagedBytes) QV_TRY_VOID(flush());
  return {};
}

Result<void> SpilledRuns::end_run() {
  QV_TRY_VOID(flush());
  // A run that received no records is dropped, so each listed run has at least one byte and a
  // valid offset.
  if (open_run_->length > 0) {
    runs_.push_back(*open_run_);
    g_runs_written.fetch_add(1, std::memory_order_relaxed);
  }
  open_run_.reset();
  return {};
}

Result<void> SpilledRuns::write(const IndexEntries& entries, const IndexEntries::SortedKeys& keys) {
  QV_TRY_VOID(begin_run());
  std::vector<tree::Datum> values(width_);
  for (std::size_t place = 0; place < keys.count(); ++place) {
    const std::uint32_t entry = keys.entry_at(place);
    for (std::size_t c = 0; c < width_; ++c) values[c] = entries.value(entry, c);
    QV_TRY_VOID(add_record(keys, place, values));
  }
  return end_run();
}

void SpilledRuns::keep(IndexEntries entries, IndexEntries::SortedKeys keys) {
  held_.push_back(HeldRun{std::move(entries), std::move(keys)});
  g_runs_written.fetch_add(1, std::memory_order_relaxed);
}

// With a width of 2 and a bound of 1 MiB, an entry is reckoned at 2 * 16 + 16 + 64 = 112 bytes,
// giving room for at most 9362 entries, or expected_rows if that is fewer. run_rows_ has to be
// declared before held_, whose construction uses it.
BoundedEntries::BoundedEntries(const tree::PagedTree& shape, std::size_t width, std::size_t expected_rows,
                               std::uint64_t bound, std::shared_ptr<exec::spill::Spill> spill)
    : shape_(shape), bound_(bound),
      // Room for as many entries as one run may hold, at sixteen bytes of text each.
      run_rows_(std::min<std::size_t>(
          expected_rows,
          static_cast<std::size_t>(bound / (width * 16 + 16 + IndexEntries::SortedKeys::kBytesPerEntry)))),
      held_(width, run_rows_), runs_(std::move(spill), width) {}

// Called after each added entry, so the bound may be overshot by what one entry adds. held_bytes
// counts reserved capacity as well as used bytes, so the room set aside weighs in from the first
// entry.
Result<void> BoundedEntries::keep_within_bound() {
  // The sort copies every key's bytes past its first sixteen, about as many as the values'.
  const std::uint64_t taken = held_.held_bytes() + held_.value_bytes() +
                              held_.count() * IndexEntries::SortedKeys::kBytesPerEntry;
  if (taken < bound_) return {};
  return spill_held();
}

// With nothing held no run is made, so finish on an empty build returns a set with no runs.
Result<void> BoundedEntries::spill_held() {
  if (held_.count() == 0) return {};
  const auto start = std::chrono::steady_clock::now();
  // The keys refer to entries by number, so they must be taken before held_ is moved away or
  // cleared.
  IndexEntries::SortedKeys keys = held_.sorted_keys(shape_, runs_.width());
  if (runs_.in_memory()) {
    // The run keeps the entries where they are; the next ones get room of their own.
    runs_.keep(std::exchange(held_, IndexEntries(runs_.width(), run_rows_)), std::move(keys));
  } else {
    QV_TRY_VOID(runs_.write(held_, keys));
    // Clearing comes only after the write succeeded, and keeps the reserved room for the next
    // batch.
    held_.clear();
  }
  const auto spent = std::chrono::steady_clock::now() - start;
  spill_nanoseconds_ += static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(spent).count());
  return {};
}

Result<void> BoundedEntries::add(std::span<const tree::Datum> values) {
  held_.add(values);
  return keep_within_bound();
}

// The entries still held become the last run, which keeps runs in the order entries were added.
// The runs are moved out, so this ends the object's use.
Result<SpilledRuns> BoundedEntries::finish() {
  QV_TRY_VOID(spill_held());
  return std::move(runs_);
}

// Moving or resizing the window invalidates the key, values and record taken from it earlier. For
// example, with a 16384-byte full window, next_ at 16000 and 500 bytes wanted, the 384 left over
// move to the front and up to 16000 more are read behind them.
Result<void> RunCursor::have(exec::SpillFile& file, std::size_t bytes) {
  if (filled_ - next_ >= bytes) return {};
  // What is left of the window moves to its front, the run's next bytes after it.
  if (filled_ > next_) std::memmove(window_.data(), window_.data() + next_, filled_ - next_);
  filled_ -= next_;
  next_ = 0;
  if (window_.size() < std::max(bytes, window_size_)) window_.resize(std::max(bytes, window_size_));
  // The read stops at the run's own end, because the bytes after it in the file may belong to
  // another run.
  const std::uint64_t more = std::min<std::uint64_t>(window_.size() - filled_, run_.length - read_);
  if (more > 0) {
    QV_TRY_VOID(file.read_at(run_.offset + read_, MutByteSpan(window_.data() + filled_, more)));
    read_ += more;
    filled_ += more;
  }
  if (filled_ < bytes) return fail(damaged_run());
  return {};
}

// The run is over only when the window is used up and nothing remains to read; leftover bytes too
// few for a record are reported as damage.
Result<bool> RunCursor::advance(exec::SpillFile& file) {
  if (next_ == filled_ && read_ == run_.length) return false;
  QV_TRY_VOID(have(file, kLengthBytes));
  const std::size_t body = bytes::load_le(window_.data() + next_, kLengthBytes);
  // next_ still points at the length prefix, so prefix and body end up side by side and record_
  // can span both. This call may shift the window, which is why the start is taken after it.
  QV_TRY_VOID(have(file, kLengthBytes + body));
  const std::size_t start = next_;
  const ByteSpan bytes(window_.data() + start + kLengthBytes, body);
  QV_TRY(const varint::Decoded key_length, varint::decode(bytes));
  std::size_t at = key_length.length;
  // Comparing against what remains, rather than adding to `at`, cannot overflow on a huge decoded
  // length.
  if (key_length.value > bytes.size() - at) return fail(damaged_run());
  key_ = bytes.subspan(at, key_length.value);
  key_prefix_ = exec::ops::order::first_eight(key_);
  at += key_length.value;
  for (tree::Datum& value : values_) {
    QV_TRY(const tree::DecodedDatum decoded, tree::Datum::decode_tagged(bytes.subspan(at)));
    value = decoded.datum;
    at += decoded.taken;
  }
  // The values must use up the body exactly; spare bytes mean the record does not match the width
  // it is read with.
  if (at != bytes.size()) return fail(damaged_run());
  record_ = ByteSpan(window_.data() + start, kLengthBytes + body);
  next_ = start + kLengthBytes + body;
  return true;
}

RunMerge::RunMerge(exec::SpillFile& file, std::span<const exec::SpillRun> runs, std::size_t window,
                   std::size_t width)
    : file_(file) {
  cursors_.reserve(runs.size());
  for (const exec::SpillRun& run : runs) cursors_.emplace_back(run, window, width);
}

// The standard heap functions put the greatest element on top, so this "leaves later" order brings
// the least key there.
bool RunMerge::after(std::size_t a, std::size_t b) const {
  const RunCursor& ca = cursors_[a];
  const RunCursor& cb = cursors_[b];
  if (ca.key_prefix() != cb.key_prefix()) return ca.key_prefix() > cb.key_prefix();
  const ByteSpan ka = ca.key();
  const ByteSpan kb = cb.key();
  // The first eight bytes agree (a key shorter than that is zero-padded).
  const std::size_t common = std::min(ka.size(), kb.size());
  // Keys shorter than eight bytes can share a prefix through padding: "ab" and "ab" followed by a
  // zero byte do. Then common and from are both 2, nothing is compared, and the length test puts
  // the longer key after.
  const std::size_t from = std::min<std::size_t>(8, common);
  const int c = std::memcmp(ka.data() + from, kb.data() + from, common - from);
  if (c != 0) return c > 0;
  if (ka.size() != kb.size()) return ka.size() > kb.size();
  return a > b;
}

// The cursor given out last is advanced only now, so its caller could use its spans until this
// call. It stays out of the heap meanwhile, since the heap compares cursors by their present keys
// and a change in place would break its order.
Result<const RunCursor*> RunMerge::next() {
  const auto leaves_after = [this](std::size_t a, std::size_t b) { return after(a, b); };
  if (!started_) {
    started_ = true;
    for (std::size_t i = 0; i < cursors_.size(); ++i) {
      QV_TRY(const bool any, cursors_[i].advance(file_));
      if (any) heap_.push_back(i);
    }
    std::ranges::make_heap(heap_, leaves_after);
  } else if (current_) {
    QV_TRY(const bool any, cursors_[*current_].advance(file_));
    if (any) {
      heap_.push_back(*current_);
      std::ranges::push_heap(heap_, leaves_after);
    }
    // Cleared even when that run is exhausted, so calls after the end keep returning null without
    // advancing it again.
    current_.reset();
  }
  if (heap_.empty()) return static_cast<const RunCursor*>(nullptr);
  std::ranges::pop_heap(heap_, leaves_after);
  current_ = heap_.back();
  heap_.pop_back();
  return &cursors_[*current_];
}

// With run 0 holding keys 1 and 4 and run 1 holding 1 and 3, the places leave as run 0's 1, run
// 1's 1, run 1's 3, run 0's 4.
std::vector<HeldPlace> merged_order(std::span<const HeldRun> runs) {
  // Each run's next key, its first sixteen bytes at hand: they decide most comparisons alone.
  struct Head {
    std::uint64_t high = 0;
    std::uint64_t low = 0;
    std::uint32_t run = 0;
    std::uint32_t place = 0;
  };
  const auto head_of = [&](std::uint32_t run, std::uint32_t place) {
    const IndexEntries::SortedKeys& keys = runs[run].keys;
    return Head{keys.high_at(place), keys.low_at(place), run, place};
  };
  // Whether a's key leaves after b's: equal keys leave in the order of their runs.
  const auto leaves_after = [&](const Head& a, const Head& b) {
    if (a.high != b.high) return a.high > b.high;
    if (a.low != b.low) return a.low > b.low;
    // Reached only when the first sixteen bytes agree, padding included, so the full comparison
    // also settles keys that differ only in length.
    const int c = runs[a.run].keys.compare(a.place, runs[b.run].keys, b.place);
    if (c != 0) return c > 0;
    return a.run > b.run;
  };
  std::size_t total = 0;
  std::vector<Head> heap;
  for (std::uint32_t r = 0; r < runs.size(); ++r) {
    total += runs[r].keys.count();
    if (runs[r].keys.count() > 0) heap.push_back(head_of(r, 0));
  }
  std::ranges::make_heap(heap, leaves_after);
  std::vector<HeldPlace> order;
  order.reserve(total);
  while (!heap.empty()) {
    std::ranges::pop_heap(heap, leaves_after);
    // pop_heap has moved the least head to the back. It is overwritten there by its run's next key
    // and pushed again, or dropped when the run has no more.
    Head& least = heap.back();
    const HeldRun& run = runs[least.run];
    order.push_back(HeldPlace{least.run, run.keys.entry_at(least.place)});
    if (least.place + 1 < run.keys.count()) {
      least = head_of(least.run, least.place + 1);
      std::ranges::push_heap(heap, leaves_after);
    } else {
      heap.pop_back();
    }
  }
  return order;
}

tree::Datum HeldRunRows::value(std::size_t row, std::size_t column) const {
  if (row >= order_.size()) return tree::Datum::null();
  const HeldPlace at = order_[row];
  return runs_[at.run].entries.value(at.entry, column);
}

MergedEntries::MergedEntries(SpilledRuns runs, std::size_t window)
    : runs_(std::make_unique<SpilledRuns>(std::move(runs))), window_(window) {
  rewind();
}

// The old merge is released before the new one is built, so their windows are not held together.
// Spans given out earlier end with it.
void MergedEntries::rewind() {
  merge_.reset();
  merge_ = std::make_unique<RunMerge>(*runs_->file_, runs_->runs_, window_, runs_->width_);
}

// With a bound of 1 MiB, 64 runs can be read at once through 16 KiB windows. 100 runs then need
// one pass, in groups of 64 and 36, and the two resulting runs are read through 512 KiB windows.
// The floor of 2 makes each pass shrink the number of runs, however small the bound.
Result<MergedEntries> MergedEntries::open(SpilledRuns runs, std::uint64_t bound) {
  const std::size_t fan_in = std::max<std::size_t>(2, static_cast<std::size_t>(bound / kLeastWindow));
  const auto window_for = [&](std::size_t count) {
    return std::clamp<std::size_t>(static_cast<std::size_t>(bound / std::max<std::size_t>(1, count)), kLeastWindow,
                                   kMostWindow);
  };
  if (runs.in_memory()) return fail(misuse_error("sorted runs kept in memory are merged where they lie"));
  // A build with no entries never opened a file, yet RunMerge takes a reference to one.
  if (!runs.file_) QV_TRY_VOID(runs.open_file());
  while (runs.run_count() > fan_in) {
    // Each group of runs becomes one run of a new file; the old file goes once all are read.
    SpilledRuns longer(runs.spill_, runs.width_);
    const std::span<const exec::SpillRun> all(runs.runs_);
    // Groups are neighbouring runs, taken in order, so equal keys keep their order through each
    // pass.
    for (std::size_t first = 0; first < all.size(); first += fan_in) {
      const std::span<const exec::SpillRun> group = all.subspan(first, std::min(fan_in, all.size() - first));
      RunMerge merge(*runs.file_, group, window_for(group.size()), runs.width_);
      QV_TRY_VOID(longer.begin_run());
      for (;;) {
        QV_TRY(const RunCursor* at, merge.next());
        if (!at) break;
        QV_TRY_VOID(longer.add_raw(at->record()));
      }
      QV_TRY_VOID(longer.end_run());
    }
    runs = std::move(longer);
  }
  // Worked out before the move below, which empties `runs`.
  const std::size_t window = window_for(runs.run_count());
  return MergedEntries(std::move(runs), window);
}

Result<std::optional<std::span<const tree::Datum>>> MergedEntries::next() {
  QV_TRY(const RunCursor* at, merge_->next());
  if (!at) return std::optional<std::span<const tree::Datum>>();
  return std::optional<std::span<const tree::Datum>>(at->values());
}

}  // namespace qv::engine::schema
