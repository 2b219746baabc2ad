// The pending layer's undo per savepoint against a model that copies the
// whole layer at every mark: random new rows (past the last rowid, or in a
// gap below the terms' last entries), deletes of stored rows (which record
// only the rowid a term drops), nested marks, releases and rollbacks.
// After every rollback the layer equals the copy taken at the mark.

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "ext/fts5/index.h"
#include "ext/fts5/state.h"

namespace qv::ext::testing {
namespace {

using vtab::fts5::Fts5State;

struct TermValue {
  ByteVec added;
  std::optional<std::int64_t> added_last;
  std::vector<std::int64_t> removed;
  friend bool operator==(const TermValue&, const TermValue&) = default;
};
using Snapshot = std::map<std::string, TermValue>;

Snapshot snapshot_of(const Fts5State& state) {
  Snapshot out;
  for (const auto& [term, value] : state.pending) out[term] = TermValue{value.added, value.added_last, value.removed};
  return out;
}

std::string describe(const Snapshot& s) {
  std::string out;
  for (const auto& [term, value] : s) {
    out += term + ":" + std::to_string(value.added.size()) + "/" +
           (value.added_last ? std::to_string(*value.added_last) : "-") + "/-" + std::to_string(value.removed.size()) + " ";
  }
  return out;
}

TEST(Fts5Undo, RollbacksGiveBackTheLayerAsEachMarkSawIt) {
  const char* const kTerms[] = {"ash", "birch", "cedar", "elm", "fir", "hazel", "larch", "maple", "oak", "pine", "rowan", "yew"};
  for (std::uint64_t seed = 1; seed <= 40; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937_64 random(seed);
    Fts5State state;
    std::vector<std::pair<std::int32_t, Snapshot>> marks;  // the model: a copy per mark
    std::int32_t next_level = 1;
    std::int64_t next_rowid = 1;
    std::set<std::int64_t> used;
    for (int step = 0; step < 600; ++step) {
      const int pick = static_cast<int>(random() % 100);
      if (pick < 15) {
        // A stored row (one the layer never gave entries) deleted from a few terms.
        const std::int64_t rowid = 1'000'000 + static_cast<std::int64_t>(random() % 60);
        std::lock_guard lock(state.mutex);
        for (std::size_t t = 0; t < std::size(kTerms); ++t) {
          if (random() % 3 == 0) state.drop_stored_row(kTerms[t], rowid);
        }
      } else if (pick < 55) {
        // A new row of a few terms, as inserts add them: mostly past every
        // rowid, sometimes into a gap below the terms' last entries.
        std::int64_t rowid = next_rowid;
        if (random() % 5 == 0) rowid = static_cast<std::int64_t>(random() % next_rowid) + 1;
        if (used.contains(rowid)) rowid = next_rowid;
        used.insert(rowid);
        if (rowid == next_rowid) next_rowid += 3;
        const std::vector<vtab::fts5::index::ColumnHits> hits{{random() % 2, {static_cast<std::uint32_t>(random() % 9)}}};
        std::lock_guard lock(state.mutex);
        for (std::size_t t = 0; t < std::size(kTerms); ++t) {
          // Rare terms first appear late, inside marks.
          if (random() % (2 + t * 3) == 0) vtab::fts5::index::add_pending(state, kTerms[t], rowid, hits);
        }
      } else if (pick < 70) {
        const std::int32_t level = next_level++;
        state.savepoint(level);
        marks.emplace_back(level, snapshot_of(state));
      } else if (pick < 82 && !marks.empty()) {
        const std::size_t at = random() % marks.size();
        state.release(marks[at].first);
        marks.resize(at);
      } else if (!marks.empty()) {
        const std::size_t at = random() % marks.size();
        ASSERT_TRUE(state.rollback_to(marks[at].first));
        marks.resize(at + 1);
        const Snapshot now = snapshot_of(state);
        ASSERT_EQ(now, marks[at].second) << "step " << step << ": now " << describe(now) << ", at the mark "
                                         << describe(marks[at].second);
      }
    }
  }
}

}  // namespace
}  // namespace qv::ext::testing
