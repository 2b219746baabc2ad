#pragma once
// The push interface every operator of a chain implements. It sits at exec's
// top, below every folder: scans push into it, the catalog interface pushes a
// virtual table's rows into it, and the collecting sinks (sort/collect.h)
// implement it.

#include <memory>

#include "base/result.h"
#include "exec/batch.h"

namespace qv::exec::ops::collect {

// A chain is a list of owned sinks, each holding the next. A producer calls
// push any number of times, then finish once (also after a push asked to
// stop); an error ends the run at once and finish is not called after it.
// reset makes a chain that ran ready to run again.
class Sink {
 public:
  virtual ~Sink() = default;
  // Takes the batch's logical rows in order; true when no more input is needed.
  // The batch is borrowed for the call only.
  virtual Result<bool> push(const Batch& batch) = 0;
  virtual Result<void> finish() = 0;
  virtual Result<void> reset() = 0;
};

using SinkPtr = std::unique_ptr<Sink>;

}  // namespace qv::exec::ops::collect
