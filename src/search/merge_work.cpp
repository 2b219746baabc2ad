/*
 * Folds segments of one level into a single segment of the next, a bounded amount per run, and can
 * also replace the whole segment list with one packed index. run_merge_work reads the saved merge
 * states, steps them, then starts new merges; advance_merge does the folding of a step and
 * commit_merge swaps the finished result in for its inputs. One budget and one work total, both
 * counted in chunks, pass by reference through the steps of a run. Inputs stay in the live list
 * until their merge commits, so an unfinished merge is carried only by its saved state and its
 * accumulator generation.
 */
#include "search/merge_work.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

#include "retrieval/error.h"
#include "search/error.h"
#include "search/packed_index.h"
#include "search/segments.h"

namespace qv::search::merge {

namespace {

// The cost of folding a segment. A count with its top bit set is negative when read as signed and
// costs 0, so it cannot swallow the whole budget.
std::uint64_t chunks_of(const Segment& s) {
  return static_cast<std::int64_t>(s.chunks) < 0 ? 0 : s.chunks;
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

Result<void> bump(const Table& t, std::string_view key) {
  QV_TRY(std::int64_t v, t.store.state(t.host, key));
  return t.store.set_state(t.host, key, store::saturating_add(v, 1));
}

std::int64_t as_state(std::uint64_t v) { return static_cast<std::int64_t>(v); }

Result<void> store_chunk_sum(const Table& t, const std::vector<Segment>& segments) {
  std::uint64_t sum = 0;
  for (const Segment& s : segments) sum = saturating_add(sum, s.chunks);
  return t.store.set_state(t.host, "chunks", as_state(sum));
}

// Whether a step of `merge` folds every input left, as advance_merge's loop
// charges them: the first whatever the budget, each later one while the
// budget covers it, all of them in a crisis.
bool folds_all(const MergeState& merge, std::uint64_t budget, bool crisis) {
  if (crisis) return true;
  for (std::uint64_t i = merge.next_input; i < merge.inputs.size(); ++i) {
    const std::uint64_t cost = chunks_of(merge.inputs[i]);
    // With a budget of 100 and inputs of 60 and 50 left, the first leaves 40, which does not cover
    // 50, so the step will stop early. With inputs of 150 alone the answer is true, since the
    // first is never held back.
    if (i != merge.next_input && budget < cost) return false;
    budget = budget > cost ? budget - cost : 0;
  }
  return true;
}

}  // namespace

DbError segment_write_error(const DbError& e) {
  return error(code::kError, sentence("cannot write a segment: " + retrieval::text_of(e)));
}

DbError generation_write_error(const DbError& e) {
  return error(code::kError, sentence("cannot write a generation: " + retrieval::text_of(e)));
}

// Hands out the next generation id and stores it, so a later call continues from there. While
// segment_id is 0 it is seeded from the larger of the generation state and the highest stored
// generation: with state 4 and stored 3 and 7, the result is 8.
Result<std::uint64_t> allocate_generation(const Table& t) {
  QV_TRY(std::int64_t id, t.store.state(t.host, "segment_id"));
  if (id == 0) {
    QV_TRY(std::int64_t generation, t.store.state(t.host, "generation"));
    QV_TRY(auto stored, t.store.generations(t.host));
    id = generation;
    for (std::uint64_t g : stored) id = std::max(id, static_cast<std::int64_t>(g));
  }
  const std::int64_t next = store::saturating_add(id, 1);
  QV_TRY_VOID(t.store.set_state(t.host, "segment_id", next));
  return static_cast<std::uint64_t>(next);
}

// Makes the index the only segment: level 0, sequences 0 to covered, no dead ids. Saved merges are
// cleared because their inputs have left the list, and the cache is dropped because it was
// assembled from the old one.
Result<void> write_full_generation(const Table& t, const retrieval::index::Index& index, std::uint64_t covered,
                                   std::uint64_t inserted) {
  std::vector<std::uint8_t> bytes;
  // Packing comes before any write to the store, so an index that cannot be packed changes nothing
  // there.
  if (auto r = write_packed_index(index, bytes); !r) return fail(generation_write_error(r.error()));
  QV_TRY(std::uint64_t g, allocate_generation(t));
  QV_TRY_VOID(t.store.write_generation(t.host, g, bytes));
  const std::uint64_t chunks = index.store().chunk_count();
  QV_TRY_VOID(t.store.write_segments(t.host, {Segment{g, 0, 0, covered, chunks, {}}}));
  QV_TRY_VOID(bump(t, "generation"));
  QV_TRY_VOID(t.store.set_state(t.host, "covered", as_state(covered)));
  QV_TRY_VOID(t.store.set_state(t.host, "inserted", as_state(inserted)));
  QV_TRY_VOID(t.store.set_state(t.host, "folds", 0));
  QV_TRY_VOID(t.store.set_state(t.host, "chunks", as_state(chunks)));
  QV_TRY_VOID(t.store.forget_deltas(t.host, covered));
  QV_TRY_VOID(t.store.set_state(t.host, "build", as_state(covered)));
  QV_TRY_VOID(t.store.clear_merge_states(t.host));
  t.cache.forget();
  return {};
}

// Folds the next inputs into the accumulator, oldest first, and stores the outcome as a new
// generation, which becomes the accumulator. merge, budget and work are updated in place; the
// caller keeps merge if the result is not finished, and commits it otherwise.
Result<StepResult> advance_merge(const Table& t, MergeState& merge, std::uint64_t& budget, std::uint64_t& work,
                                 bool crisis) {
  StepResult result;
  const std::uint64_t n = merge.inputs.size();
  // Nothing is left to fold, as with a merge of a single input: the accumulator already is the
  // result, and no new generation is written.
  if (merge.next_input >= n) {
    QV_TRY(retrieval::index::Index done, load_segment(t.host, t.store, t.options, merge.accumulator));
    result.finished = true;
    result.merged.emplace(std::move(done));
    return result;
  }
  QV_TRY(retrieval::index::Index acc, load_segment_resumable(t.host, t.store, t.options, merge.accumulator));
  // Before the first fold the accumulator is still the oldest input itself, so its live ids must
  // be taken now; folding the others in changes them.
  if (merge.next_input == 1 && merge.accumulator == merge.inputs[0].generation) {
    result.live_ids.emplace_back(merge.accumulator, live_ids_of(acc));
  }
  // Taken before any fold, as it marks where the nodes added by this step begin.
  const std::size_t first_new_node = acc.graph() ? acc.graph()->node_count() : 0;
  // Only a step that leaves inputs for later is stored as a delta of its
  // changes; one that finishes is stored whole and records nothing.
  if (!folds_all(merge, budget, crisis)) acc.start_recording();
  std::vector<retrieval::persist::DeltaBatch> batches;
  bool first = true;
  while (merge.next_input < n) {
    const Segment& input = merge.inputs[merge.next_input];
    // The first input goes in even on an empty budget, so every step makes progress. This test and
    // the charge below must agree with folds_all: if it foretold a finish and the loop stopped
    // early, the delta would be written without a recording.
    if (!first && !crisis && budget < chunks_of(input)) break;
    first = false;
    QV_TRY(retrieval::index::Index loaded, load_segment(t.host, t.store, t.options, input.generation));
    result.live_ids.emplace_back(input.generation, live_ids_of(loaded));
    QV_TRY(FoldRecord record, fold_segment_recording(acc, loaded, input.dead_ids));
    batches.push_back({std::move(record.upserted), std::move(record.tombstoned)});
    const std::uint64_t cost = chunks_of(input);
    budget = budget > cost ? budget - cost : 0;
    work = saturating_add(work, cost);
    ++merge.next_input;
  }
  result.finished = merge.next_input >= n;
  std::vector<std::uint8_t> bytes;
  if (result.finished) {
    // A finished merge is stored whole, so that opening the table reads one
    // packed index rather than a base and the chain of steps that built it.
    if (auto r = write_packed_index(acc, bytes); !r) return fail(segment_write_error(r.error()));
  } else {
    const retrieval::persist::GraphRecording graph = graph_recording(acc, first_new_node);
    const auto lexical = acc.drain_lexical_recording();
    // The delta names the accumulator it builds on, so this has to run before merge.accumulator
    // moves to the new generation.
    write_segment_delta(bytes, merge.accumulator, batches, graph, lexical, std::nullopt);
  }
  QV_TRY(std::uint64_t g, allocate_generation(t));
  QV_TRY_VOID(t.store.write_generation(t.host, g, bytes));
  merge.accumulator = g;
  if (result.finished) result.merged.emplace(std::move(acc));
  return result;
}

Result<void> commit_merge(const Table& t, const MergeState& merge, StepResult& result) {
  std::vector<MergeInput> inputs;
  for (const Segment& input : merge.inputs) {
    auto it = std::find_if(result.live_ids.begin(), result.live_ids.end(),
                           [&](const auto& e) { return e.first == input.generation; });
    MergeInput in{input.dead_ids, {}};
    if (it != result.live_ids.end()) {
      in.live_ids = it->second;
    } else {
      // An input folded by an earlier step has no live ids in this result, so it is loaded again
      // to get them.
      QV_TRY(retrieval::index::Index loaded, load_segment(t.host, t.store, t.options, input.generation));
      in.live_ids = live_ids_of(loaded);
    }
    inputs.push_back(std::move(in));
  }
  const std::vector<std::int64_t> dead = dead_after_merge(*result.merged, inputs);
  Segment merged{merge.accumulator, merge.target_level, std::numeric_limits<std::uint64_t>::max(), 0,
                 result.merged->store().chunk_count(), std::vector<std::uint64_t>(dead.begin(), dead.end())};
  for (const Segment& input : merge.inputs) {
    merged.from_seq = std::min(merged.from_seq, input.from_seq);
    merged.to_seq = std::max(merged.to_seq, input.to_seq);
  }
  // With no inputs the minimum never moved from its starting maximum.
  if (merge.inputs.empty()) merged.from_seq = 0;
  QV_TRY(std::vector<Segment> live, live_segments(t.host, t.store));
  std::erase_if(live, [&](const Segment& s) {
    return std::any_of(merge.inputs.begin(), merge.inputs.end(),
                       [&](const Segment& input) { return input.generation == s.generation; });
  });
  live.push_back(std::move(merged));
  QV_TRY_VOID(t.store.write_segments(t.host, live));
  QV_TRY_VOID(store_chunk_sum(t, live));
  t.cache.forget();
  return {};
}

// Saved merges go first, lowest level first, each folding at least one input even once the budget
// is spent; work can therefore exceed the budget. New merges start only from what remains, unless
// their level is in crisis.
Result<void> run_merge_work(const Table& t) {
  const std::uint64_t fanin = t.options.segment_fanin();
  std::uint64_t budget = t.options.merge_budget_chunks();
  const std::uint64_t crisis_at = t.options.crisis_at();
  std::uint64_t work = 0;
  QV_TRY(std::vector<MergeState> pending, t.store.read_merge_states(t.host));
  std::stable_sort(pending.begin(), pending.end(),
                   [](const MergeState& a, const MergeState& b) { return a.level < b.level; });
  std::vector<MergeState> kept;
  const auto level_count = [](const std::vector<Segment>& live, std::int32_t level) {
    return static_cast<std::uint64_t>(
        std::count_if(live.begin(), live.end(), [&](const Segment& s) { return s.level == level; }));
  };
  const auto step = [&](MergeState merge, bool crisis) -> Result<void> {
    QV_TRY(StepResult result, advance_merge(t, merge, budget, work, crisis));
    if (result.finished) return commit_merge(t, merge, result);
    kept.push_back(std::move(merge));
    return {};
  };
  for (MergeState& merge : pending) {
    // Read again for each merge, since a commit in the previous turn changes how many segments the
    // levels hold.
    QV_TRY(std::vector<Segment> live, live_segments(t.host, t.store));
    const bool crisis = level_count(live, merge.level) >= crisis_at;
    QV_TRY_VOID(step(std::move(merge), crisis));
  }
  for (;;) {
    // Inputs of unfinished merges are still live, and without this exclusion a segment could enter
    // two merges. The set is rebuilt each turn because the last step may have kept another merge.
    std::vector<std::uint64_t> claimed;
    for (const MergeState& m : kept) {
      for (const Segment& s : m.inputs) claimed.push_back(s.generation);
    }
    const auto unclaimed = [&](const Segment& s) {
      return std::find(claimed.begin(), claimed.end(), s.generation) == claimed.end();
    };
    QV_TRY(std::vector<Segment> live, live_segments(t.host, t.store));
    std::vector<std::int32_t> levels;
    for (const Segment& s : live) {
      if (unclaimed(s)) levels.push_back(s.level);
    }
    std::sort(levels.begin(), levels.end());
    levels.erase(std::unique(levels.begin(), levels.end()), levels.end());
    std::optional<std::int32_t> chosen;
    // The lowest level with enough unclaimed segments wins. A commit may fill the level above,
    // which the next turn then sees.
    for (std::int32_t level : levels) {
      const auto n = std::count_if(live.begin(), live.end(), [&](const Segment& s) { return s.level == level && unclaimed(s); });
      if (static_cast<std::uint64_t>(n) >= fanin) {
        chosen = level;
        break;
      }
    }
    if (!chosen) break;
    // Claimed segments count here, though not towards the fan-in: with a fan-in of 4 and a crisis
    // at 8, four claimed and four unclaimed segments are a crisis.
    const bool crisis = level_count(live, *chosen) >= crisis_at;
    std::vector<Segment> inputs;
    for (const Segment& s : live) {
      if (s.level == *chosen && unclaimed(s)) inputs.push_back(s);
    }
    // Oldest first, because the first input becomes the base and the rest are folded over it in
    // this order.
    std::stable_sort(inputs.begin(), inputs.end(), [](const Segment& a, const Segment& b) { return a.from_seq < b.from_seq; });
    if (!crisis) {
      if (budget == 0) break;
      // The second input is the first to be folded. With 30 left and a second input of 50, the
      // merge waits for a later run, but if this run has done no work yet it starts anyway, or a
      // large input could hold it back forever.
      if (work > 0 && budget < (inputs.size() >= 2 ? chunks_of(inputs[1]) : 0)) break;
    }
    MergeState merge;
    merge.level = *chosen;
    // The highest level merges into itself, as adding one would overflow.
    merge.target_level = *chosen == std::numeric_limits<std::int32_t>::max() ? *chosen : *chosen + 1;
    // Input 0 serves as the accumulator without being copied or charged, so folding starts at
    // input 1.
    merge.next_input = 1;
    merge.accumulator = inputs.front().generation;
    merge.inputs = std::move(inputs);
    QV_TRY_VOID(step(std::move(merge), crisis));
  }
  QV_TRY_VOID(t.store.set_state(t.host, "merge_work", as_state(work)));
  // Written even when nothing was kept, so that the states of merges finished in this run do not
  // remain.
  return t.store.write_merge_states(t.host, kept);
}

}  // namespace qv::search::merge
