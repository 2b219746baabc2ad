#pragma once
// The steps that create generations and rewrite the segment manifest: the
// full build that replaces every segment by one, generation numbers, and the
// budgeted merge work a sync runs, which folds segments of one level into one
// of the next a little at a time and keeps unfinished merges in "%_state".

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "base/result.h"
#include "retrieval/index/index.h"
#include "search/merge_cache.h"
#include "search/options.h"
#include "search/store.h"

namespace qv::search::merge {

// What the merge steps work with: the statement's host, the table's store,
// options and merge cache.
struct Table {
  vtab::ModuleHost& host;
  const store::Store& store;
  const Options& options;
  Cache& cache;
};

struct StepResult {
  bool finished = false;
  std::optional<retrieval::index::Index> merged;
  std::vector<std::pair<std::uint64_t, std::vector<std::int64_t>>> live_ids;  // by generation
};

Result<std::uint64_t> allocate_generation(const Table& table);
Result<void> write_full_generation(const Table& table, const retrieval::index::Index& index, std::uint64_t covered,
                                   std::uint64_t inserted);
Result<void> run_merge_work(const Table& table);
Result<StepResult> advance_merge(const Table& table, MergeState& merge, std::uint64_t& budget, std::uint64_t& work,
                                 bool crisis);
Result<void> commit_merge(const Table& table, const MergeState& merge, StepResult& result);

DbError segment_write_error(const DbError& e);
DbError generation_write_error(const DbError& e);

}  // namespace qv::search::merge
