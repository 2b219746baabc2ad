#pragma once
// Operators that pass batches on without keeping rows: a filter (and the
// join chain's held predicate), a projection and LIMIT/OFFSET. Output
// batches are derived from the input: the same vectors with a new selection,
// or vectors rearranged beside computed ones.

#include <cstdint>
#include <limits>
#include <vector>

#include "exec/expr/tree.h"
#include "exec/sort/collect.h"

namespace qv::exec {

namespace ops::row {

// The filter truth rule: numbers other than zero, texts and blobs whose
// numeric prefix is not zero; NULL is false.
bool is_true(const Datum& value);

class Filter final : public collect::Sink {
 public:
  Filter(expr::tree::EvalPtr predicate, collect::SinkPtr next, bool constant = false);
  static collect::SinkPtr constant(expr::tree::EvalPtr predicate, collect::SinkPtr next) {
    return std::make_unique<Filter>(std::move(predicate), std::move(next), true);
  }
  Result<bool> push(const Batch& batch) override;
  Result<void> finish() override;
  Result<void> reset() override;

 private:
  std::vector<std::uint32_t> selected_;
  expr::tree::EvalPtr predicate_;
  collect::SinkPtr next_;
  bool constant_;
  bool pushed_ = false;
};

class Project final : public collect::Sink {
 public:
  Project(std::vector<expr::tree::EvalPtr> expressions, collect::SinkPtr next);
  Result<bool> push(const Batch& batch) override;
  Result<void> finish() override { return next_->finish(); }
  Result<void> reset() override { return next_->reset(); }

 private:
  // The batch's own columns rearranged, no value computed, into a batch kept
  // between pushes so that a push allocates none.
  Result<bool> push_picked(const Batch& batch);

  std::vector<expr::tree::EvalPtr> expressions_;
  collect::SinkPtr next_;
  // Each expression's input column, when at most 8 expressions all name one.
  std::vector<std::uint64_t> picked_;
  std::uint64_t picked_width_ = 0;  // the columns a batch must have for every picked one: the highest + 1
  Batch picked_batch_;
  bool picked_in_use_ = false;
};

class Limit final : public collect::Sink {
 public:
  static constexpr std::uint64_t kNone = std::numeric_limits<std::uint64_t>::max();
  Limit(collect::SinkPtr next, std::uint64_t limit, std::uint64_t offset)
      : next_(std::move(next)), limit_(limit), offset_(offset) {}
  Result<bool> push(const Batch& batch) override;
  Result<void> finish() override { return next_->finish(); }
  Result<void> reset() override {
    seen_ = 0;
    emitted_ = 0;
    return next_->reset();
  }

 private:
  collect::SinkPtr next_;
  std::uint64_t limit_;
  std::uint64_t offset_;
  std::uint64_t seen_ = 0;
  std::uint64_t emitted_ = 0;
};

// Pushes the rows of a batch through a predicate's true rows into `selected`.
Result<void> select_true(const expr::tree::Eval& predicate, const Batch& batch, std::vector<std::uint32_t>& selected);

}  // namespace ops::row

namespace physical::chain {

// A predicate of one FROM term, applied at that term's place in a join chain.
class HeldBefore final : public ops::collect::Sink {
 public:
  HeldBefore(expr::tree::EvalPtr predicate, ops::collect::SinkPtr next)
      : predicate_(std::move(predicate)), next_(std::move(next)) {}
  Result<bool> push(const Batch& batch) override;
  Result<void> finish() override { return next_->finish(); }
  Result<void> reset() override {
    selected_.clear();
    return next_->reset();
  }

 private:
  std::vector<std::uint32_t> selected_;
  expr::tree::EvalPtr predicate_;
  ops::collect::SinkPtr next_;
};

}  // namespace physical::chain

namespace compiled {

// Lends a sink the caller keeps to a chain that ends in it.
class Borrowed final : public ops::collect::Sink {
 public:
  explicit Borrowed(ops::collect::Sink& sink) : sink_(sink) {}
  Result<bool> push(const Batch& batch) override { return sink_.push(batch); }
  Result<void> finish() override { return sink_.finish(); }
  Result<void> reset() override { return sink_.reset(); }

 private:
  ops::collect::Sink& sink_;
};

}  // namespace compiled
}  // namespace qv::exec
