#pragma once
// Sessions: the sessions of one database state. A connection is a session,
// known by its id; one is current at a time. Each session keeps its own
// change counters (swapped in when it becomes current) and is noted once it
// has run a statement other than transaction control or PRAGMA. An open
// transaction belongs to the session that opened it: until it ends, the
// other sessions of the state are refused (they would read its uncommitted
// rows, or end it).

#include <cstdint>
#include <optional>
#include <set>
#include <utility>

#include "engine/state/session_counters.h"

namespace qv::engine {

class Sessions {
 public:
  explicit Sessions(SessionCounters counters) : counters_(std::move(counters)) {}

  std::uint64_t current() const { return current_; }
  // Makes the session current, its counters swapped in (through
  // DatabaseState::use_session, which assembles the catalog view again when
  // the new session's temporary database differs).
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
  // The session whose transaction is open, if one is.
  std::optional<std::uint64_t> transaction_owner() const { return transaction_owner_; }
  void set_transaction_owner(std::optional<std::uint64_t> owner) { transaction_owner_ = owner; }

 private:
  SessionCounters counters_;
  std::uint64_t current_ = 0;
  std::set<std::uint64_t> started_;
  std::optional<std::uint64_t> transaction_owner_;
};

}  // namespace qv::engine
