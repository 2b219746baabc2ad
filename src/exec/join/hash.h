#pragma once
// The hash join: the inner side, materialised before the join starts, is the
// build side, hashed on its key values' encoded bytes; every outer batch
// pushed in probes it. Kinds inner, left, right and full. The join applies no
// predicate beyond the key equalities. Joined rows go on in batches of at
// most 2048 as they gather, so one outer batch with many matches never
// holds more than that.

#include <functional>
#include <optional>
#include <vector>

#include "exec/expr/tree.h"
#include "exec/join/batch_keys.h"
#include "exec/join/integer_keys.h"
#include "exec/join/joined_batch.h"
#include "exec/join/joined_rows.h"
#include "exec/join/key_table.h"
#include "exec/sort/collect.h"

namespace qv::exec::join::hash {

class HashJoin final : public ops::collect::Sink {
 public:
  HashJoin(Kind kind, std::vector<expr::tree::EvalPtr> build_keys, std::vector<expr::tree::EvalPtr> probe_keys,
           ops::collect::SinkPtr next);
  // Declared widths: the outer side's columns, and the inner row's while no row is built.
  void set_widths(std::uint64_t probe_width, std::uint64_t build_width) {
    probe_width_ = probe_width;
    build_width_ = build_width;
  }
  // Programs that take one-value keys over whole batches where they are integers.
  void use_integer_keys(std::optional<IntegerKeys> build, std::optional<IntegerKeys> probe) {
    build_keys_.use_integers(std::move(build));
    probe_keys_.use_integers(std::move(probe));
  }

  Result<void> build(const Batch& batch);
  // Builds from rows already owned, which it keeps rather than copies.
  Result<void> build_materialised(RowSet rows);

  Result<bool> push(const Batch& batch) override;
  Result<void> finish() override;
  Result<void> reset() override;

  std::size_t build_rows() const { return rows_.size(); }

 private:
  // Keeps one build row, the `row`th of `batch` (which shows it), under its keys.
  Result<void> keep(OwnedRow row, const Batch& batch, std::uint64_t at);
  std::uint64_t build_width() const { return rows_.empty() ? build_width_ : rows_.front().size(); }

  BatchKeys build_keys_;
  BatchKeys probe_keys_;
  RowSet rows_;
  std::vector<std::uint8_t> matched_;
  KeyTable table_;
  JoinedBatch gathered_;
  ops::collect::SinkPtr next_;
  std::uint64_t probe_width_ = 0;
  std::uint64_t build_width_ = 0;
  Kind kind_;
};

// The inner join built on the outer side, for an outer side that is the
// smaller one: the outer rows pushed in are kept and hashed on their keys;
// at finish the inner rows, read through `read_inner` (and its own `inner_test`
// when given), stream through and probe them. A joined row is the outer row's
// columns then the inner row's, as for HashJoin; the rows come in the inner
// side's order, each inner row's matches in outer order.
class OuterBuildHashJoin final : public ops::collect::Sink {
 public:
  // Pushes every inner row into the sink given; true when it was told to stop.
  using InnerReader = std::function<Result<bool>(ops::collect::Sink&)>;
  OuterBuildHashJoin(std::vector<expr::tree::EvalPtr> outer_keys, std::vector<expr::tree::EvalPtr> inner_keys,
                     expr::tree::EvalPtr inner_test, InnerReader read_inner, ops::collect::SinkPtr next);
  ~OuterBuildHashJoin() override;
  // Programs that take one-value keys over whole batches where they are integers.
  void use_integer_keys(std::optional<IntegerKeys> outer, std::optional<IntegerKeys> inner) {
    outer_keys_.use_integers(std::move(outer));
    inner_keys_.use_integers(std::move(inner));
  }

  Result<bool> push(const Batch& batch) override;
  Result<void> finish() override;
  Result<void> reset() override;

 private:
  class Probe;
  Result<bool> probe(const Batch& inner);

  BatchKeys outer_keys_;
  BatchKeys inner_keys_;
  InnerReader read_inner_;
  ops::collect::SinkPtr inner_in_;  // the inner rows' way in: their own test, then the probe
  RowSet rows_;
  KeyTable table_;
  JoinedBatch gathered_;
  ops::collect::SinkPtr next_;
};

}  // namespace qv::exec::join::hash
