#pragma once
// Sessions: the sessions of one database state. A connection is a session,
// known by its id; one is current at a time. Each session keeps its own
// change counters (swapped in when it becomes current) and is noted once it
// has run a statement other than transaction control or PRAGMA.

#include <cstdint>
#include <set>
#include <utility>

#include "engine/state/session_counters.h"

namespace qv::engine {

class Sessions {
 public:
  explicit Sessions(SessionCounters counters) : counters_(std::move(counters)) {}

  std::uint64_t current() const { return current_; }
  // Makes the session current, its counters swapped in.
  void switch_to(std::uint64_t id) {
    current_ = id;
    counters_.switch_to(id);
  }
  // The current session's counters (and every other session's, saved).
  SessionCounters& counters() { return counters_; }
  // Whether the current session has run a statement other than transaction
  // control or PRAGMA, and noting that it has.
  bool started() const { return started_.contains(current_); }
  void mark_started() { started_.insert(current_); }

 private:
  SessionCounters counters_;
  std::uint64_t current_ = 0;
  std::set<std::uint64_t> started_;
};

}  // namespace qv::engine
