#include "engine/streaming_run.h"

#include <cstdint>
#include <memory>
#include <new>
#include <optional>
#include <utility>

#include "exec/sort/collect.h"

namespace qv::engine {

StreamingRun::StreamingRun(Body body) : body_(std::move(body)) {}

StreamingRun::~StreamingRun() { stop(); }

bool StreamingRun::batch_ready(void* run) {
  auto& self = *static_cast<StreamingRun*>(run);
  // The first part is handed over, or not wanted: the rest go by batches.
  exec::ops::collect::handover().first_rows = 0;
  if (self.stopping_) return true;
  if (self.draining_) return false;
  self.fiber_->pause();
  return self.stopping_;
}

void StreamingRun::go_on() {
  using exec::ops::collect::Handover;
  Handover& current = exec::ops::collect::handover();
  // The run's first row is handed over alone, before the rest of its first
  // batch is packed.
  const std::uint64_t first_rows = (fiber_ || draining_) ? 0 : kFirstHandover;
  const Handover outer = std::exchange(current, Handover{&rows_, &StreamingRun::batch_ready, this, first_rows});
  struct PutBack {
    Handover& current;
    Handover outer;
    ~PutBack() { current = outer; }
  } put_back{current, outer};
  if (!fiber_) {
    try {
      fiber_ = std::make_unique<Fiber>([this](Fiber&) { result_.emplace(body_(rows_)); });
    } catch (const std::bad_alloc&) {
      // No room for a stack of its own (an address-space cap): the run goes
      // to its end here and keeps every row, as a run that is drained does.
      draining_ = true;
      result_.emplace(body_(rows_));
      ended_ = true;
      return;
    }
  }
  fiber_->resume();
}

namespace {

// The store a run on the caller's stack packs into, and whether it met a row
// past the first part.
struct FirstPart {
  const exec::PackedRows* rows;
  std::uint64_t most;
  bool overflowed = false;
};

// The sink's call after each batch, and before a row the first part has no
// room for: only the second stops the run.
bool first_part_full(void* part) {
  auto& first = *static_cast<FirstPart*>(part);
  if (first.rows->size() < first.most && first.rows->byte_size() < exec::ops::collect::kHandoverBytes) return false;
  first.overflowed = true;
  return true;
}

}  // namespace

std::optional<Result<Outcome>> StreamingRun::run_within_first_part(exec::PackedRows& rows,
                                                                   const std::function<Result<Outcome>()>& run) {
  using exec::ops::collect::Handover;
  FirstPart first{&rows, kFirstRows};
  Handover& current = exec::ops::collect::handover();
  const Handover outer = std::exchange(current, Handover{&rows, &first_part_full, &first, kFirstRows});
  struct PutBack {
    Handover& current;
    Handover outer;
    ~PutBack() { current = outer; }
  } put_back{current, outer};
  Result<Outcome> made = run();
  if (!first.overflowed) return std::optional<Result<Outcome>>(std::move(made));
  rows.clear();
  return std::nullopt;
}

void StreamingRun::resume() { go_on(); }

void StreamingRun::drain() {
  draining_ = true;
  if (!finished() && !earlier_ && !rows_.empty()) {
    earlier_.emplace(std::move(rows_));
    rows_.clear();
  }
  while (!finished()) go_on();
}

void StreamingRun::stop() {
  if (finished()) return;
  if (!fiber_) {
    ended_ = true;
    result_.emplace(Outcome{});
    return;
  }
  stopping_ = true;
  while (!finished()) go_on();
}

}  // namespace qv::engine
