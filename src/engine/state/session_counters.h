#pragma once
// SessionCounters: the change counters of a database's sessions (a
// connection is a session, known by its id): the current session's three
// (last insert rowid, changes, total changes), those saved for every other
// session that has run, the database's own total, and the seed the
// statements' random functions advance.

#include <cstdint>
#include <map>
#include <optional>

#include "engine/statement_seed.h"

namespace qv::engine {

struct SessionCounters {
  struct Three {
    std::int64_t last_insert_rowid = 0;
    std::int64_t changes = 0;
    std::int64_t total_changes = 0;
  };
  std::int64_t last_insert_rowid = 0;
  std::int64_t changes = 0;        // rows the session's last write statement changed
  std::int64_t total_changes = 0;  // rows every write statement of the session changed
  // Rows every write statement of every session changed: never swapped.
  std::int64_t database_changes = 0;
  std::uint64_t seed_state = statement_seed::random_seed();  // advanced per statement
  std::uint64_t session = 0;                    // whose the three counters above are
  std::map<std::uint64_t, Three> saved;         // every other session's

  // A write statement ended: it changed `changed` rows, `added` more join
  // the running totals (saturating), and its last inserted row id, if any.
  void count_statement(std::int64_t changed, std::int64_t added, std::optional<std::int64_t> last_rowid) {
    changes = changed;
    total_changes = saturating_sum(total_changes, added);
    database_changes = saturating_sum(database_changes, added);
    if (last_rowid) last_insert_rowid = *last_rowid;
  }
  static std::int64_t saturating_sum(std::int64_t a, std::int64_t b) {
    std::int64_t sum = 0;
    return __builtin_add_overflow(a, b, &sum) ? (b > 0 ? INT64_MAX : INT64_MIN) : sum;
  }

  // The session's counters: the current ones, its saved ones, else zeros.
  Three of(std::uint64_t id) const {
    if (id == session) return Three{last_insert_rowid, changes, total_changes};
    const auto it = saved.find(id);
    return it == saved.end() ? Three{} : it->second;
  }
  // Saves the current session's counters and takes out those of `id`.
  void switch_to(std::uint64_t id) {
    if (id == session) return;
    saved.insert_or_assign(session, Three{last_insert_rowid, changes, total_changes});
    Three next;
    if (const auto it = saved.find(id); it != saved.end()) {
      next = it->second;
      saved.erase(it);
    }
    last_insert_rowid = next.last_insert_rowid;
    changes = next.changes;
    total_changes = next.total_changes;
    session = id;
  }
};

}  // namespace qv::engine
