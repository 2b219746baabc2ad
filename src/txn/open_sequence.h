#pragma once
// Opening a database file after a crash or a clean close: the one sequence
// every writer's open runs before it takes transactions.
//
//  1. the file is opened before recovery (its meta read, nothing trusted yet)
//     and its write lock taken, so no other process writes the log meanwhile;
//  2. the log is replayed into the pool from the meta's redo point;
//  3. the free map the last checkpoint wrote is read;
//  4. every page the recovered structures use is claimed, the map growing to
//     cover a page past its end; every other allocated page (released since
//     that checkpoint, or taken by a transaction the crash cut off) is freed;
//  5. the log is cut after its last good record;
//  6. the replayed pages and the map are folded
//     into the file;
//  7. the point above every page stamp where the log resumes is found.
//
// A clean log (one a close left: no torn tail, no later segment, no work but
// the images a fold logs, every page where the free map says) skips steps 5
// and 6: the open writes nothing.
//
// A failing step keeps its code; its detail names the step.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "base/result.h"
#include "pool/file.h"
#include "wal/recover.h"

namespace qv::txn {

// Makes the replay target over the database opened for recovery; it lives
// for the replay only.
using ReplayTarget = std::function<std::unique_ptr<wal::Redo>(pool::Database&)>;
// Lists every page the file's structures use once the log is replayed: each
// tree's pages and the extents of its values, catalog pages included. A page
// left out is freed and handed out again. No list: the free map the file
// holds is right as it stands, and nothing is claimed or freed.
using PagesInUse = std::function<Result<std::optional<std::vector<std::uint64_t>>>(pool::Database&)>;

struct OpenedAfterRecovery {
  std::unique_ptr<pool::Database> db;  // holding the write lock
  wal::RecoveryOutcome outcome;
  // Where the log resumes: above every stamp the data file holds.
  std::uint64_t resume_lsn = 0;
  std::uint64_t resume_sequence = 0;
  pool::Database::Settled pages;
  // Nothing had to be recovered, and nothing was written.
  bool clean = false;
};

// Whether the replayed log needs nothing written: no torn or damaged tail, no
// segment past its end, no transaction's work but a fold's page images, none
// cut off, and the free map right as it was.
Result<bool> nothing_to_recover(Vfs& vfs, const DbPath& path, const wal::RecoveryOutcome& outcome,
                                const pool::Database::Settled& pages);

// The result, its failure's detail led by the step's name: "<step>: <detail>".
DbError failed_step(const char* step, const DbError& error);
template <class T>
Result<T> named_step(const char* step, Result<T> result) {
  if (!result) return fail(failed_step(step, result.error()));
  return result;
}

// `ignored_commits`: transactions whose Commit records the replay must not
// take as committed (their outcome is decided elsewhere).
Result<OpenedAfterRecovery> open_after_recovery(const VfsRef& vfs, const DbPath& path, std::uint64_t frames,
                                                const ReplayTarget& target, const PagesInUse& in_use,
                                                const std::set<std::uint64_t>& ignored_commits = {});

}  // namespace qv::txn
