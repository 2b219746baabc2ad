#pragma once
// A query's run that hands its rows out as they are made: it runs on a stack
// of its own (a Fiber) and pauses each time its terminal sink has packed a
// batch into the run's store, until the rows are read and it is resumed. Its
// first pause comes after its first row, before the rest of its first batch.
//
// A run that gives the same rows and does nothing else each time it is made
// over the same data may first be made on the caller's stack: whole when its
// rows fit in that first part, else dropped before the part is full, to be
// made again as a streaming run.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "base/result.h"
#include "engine/fiber.h"
#include "engine/statements.h"
#include "exec/packed_rows.h"

namespace qv::engine {

class StreamingRun {
 public:
  // Runs the query, packing its rows into the store it is given.
  using Body = std::function<Result<Outcome>(exec::PackedRows& rows)>;
  // The body starts at the first resume.
  explicit StreamingRun(Body body);
  StreamingRun(const StreamingRun&) = delete;
  StreamingRun& operator=(const StreamingRun&) = delete;
  // A run not ended is stopped first.
  ~StreamingRun();

  // Goes on until the next batch is in the store or the run ends.
  void resume();
  // Goes on to the end without pausing: every row left is kept in the store.
  // The rows not yet taken when it starts move to `earlier()` first, so that
  // a row the reader holds keeps its bytes while the store grows.
  void drain();
  // Ends the run at once: its sink answers that no more rows are wanted, and
  // the run ends by its own path, releasing what it holds.
  void stop();
  bool finished() const { return ended_ || (fiber_ && fiber_->finished()); }

  // Makes the run on the caller's stack, packing its rows into `rows`: its
  // result when it ended with no more rows than the first part holds; none,
  // and `rows` emptied, when it was stopped for making more.
  static std::optional<Result<Outcome>> run_within_first_part(exec::PackedRows& rows,
                                                               const std::function<Result<Outcome>()>& run);

  // The rows made and not yet taken; the reader empties it between batches.
  exec::PackedRows& rows() { return rows_; }
  // The store as it stood when a drain began, whose rows come before those
  // of `rows()`; none once the reader lets it go.
  exec::PackedRows* earlier() { return earlier_ ? &*earlier_ : nullptr; }
  void drop_earlier() { earlier_.reset(); }
  // The run's result once it ended (a stopped run's included); taken once.
  std::optional<Result<Outcome>> take_result() { return std::exchange(result_, std::nullopt); }

 private:
  // The rows of the first part a run on the caller's stack may make whole.
  static constexpr std::uint64_t kFirstRows = 16;
  // The rows a streaming run packs before its first pause: its first row
  // waits for no other.
  static constexpr std::uint64_t kFirstHandover = 1;
  // The sink's call after each batch: whether the run stops.
  static bool batch_ready(void* run);
  void go_on();

  Body body_;
  exec::PackedRows rows_;
  std::optional<exec::PackedRows> earlier_;
  std::optional<Result<Outcome>> result_;
  bool draining_ = false;
  bool stopping_ = false;
  bool ended_ = false;  // stopped before it started, or run whole without a fiber
  // Made at the first resume, so that a run stopped before it has no stack.
  std::unique_ptr<Fiber> fiber_;
};

}  // namespace qv::engine
