#pragma once
// EngineCells: the four cells every database state starts with, made by
// fresh_engine_state in this order: the change counters (session 0, all
// zeros, a fresh random seed), an empty plan cache, no batch, and the
// settings at their defaults. A deferred open makes them before the state.

#include <memory>

#include "engine/state/batches.h"
#include "engine/state/session_counters.h"
#include "engine/state/settings.h"

namespace qv::engine {

class PlanCache;

struct EngineCells {
  SessionCounters counters;
  std::unique_ptr<PlanCache> plans;
  BatchState batch;
  EngineSettings settings;

  EngineCells();
  EngineCells(EngineCells&&) noexcept;
  ~EngineCells();
};
EngineCells fresh_engine_state();

}  // namespace qv::engine
