#pragma once
// Log recovery at open: the log is replayed into the trees from the redo
// point the file's meta names. The row replay learns the shape of every tree
// it meets from the catalog: from the catalog tree as the replay has brought
// it so far, so a table created inside the replayed window replays too, and
// from the note a statement writes for a tree it fills before naming it.

#include <cstdint>
#include <optional>
#include <vector>
#include <set>

#include "base/result.h"
#include "engine/state/parsed_tables.h"
#include "pool/file.h"
#include "txn/redo.h"
#include "txn/tree_redo.h"
#include "txn/versioned_store.h"
#include "wal/recover.h"

namespace qv::engine::recovery {

class LearningRows final : public txn::RowRedo {
 public:
  // The catalog's statements are parsed through `parsed`, which outlives the replay.
  explicit LearningRows(ParsedTables& parsed);
  Result<void> delete_row(pool::Database& db, std::uint64_t tree, std::uint64_t page, ByteSpan key,
                          std::uint64_t lsn) override;
  Result<void> insert_row(pool::Database& db, std::uint64_t tree, std::uint64_t page, ByteSpan row,
                          std::uint64_t lsn) override;
  Result<void> split_leaf(pool::Database& db, const txn::SplitLeafRedo& split) override;
  Result<void> compact_leaf(pool::Database& db, std::uint64_t tree, std::uint64_t page, std::uint64_t lsn,
                            std::uint64_t written_against) override;
  Result<void> update_in_place(pool::Database& db, std::uint64_t tree, std::uint64_t page, ByteSpan key,
                               std::uint32_t column, ByteSpan value, std::uint64_t lsn) override;
  // A tree a statement fills before the catalog names it is learned from its
  // note, with the shape of the tree it will replace.
  Result<void> note(pool::Database& db, ByteSpan data, std::uint64_t lsn) override;
  // Every tree the catalog names now, learned; answers whether `tree` is among them.
  Result<bool> learn(pool::Database& db, std::uint64_t tree);

 private:
  ParsedTables& parsed_;
  txn::TreeRows rows_;
  std::set<std::uint64_t> known_;
};

// The replay target: the tree redo over the learning row replay.
class LogReplay final : public txn::TreeRedo {
 public:
  LogReplay(pool::Database& db, LearningRows& rows) : txn::TreeRedo(db, rows) {}
};

// Every page the catalog tree and the trees it names use, their values'
// extents included. The catalog's statements are parsed through `parsed`.
Result<std::vector<std::uint64_t>> pages_in_use(pool::Database& db, ParsedTables& parsed);

// Replays the catalog tree's records alone, to the log's end, before the
// full replay (after a crash: the file may hold catalog pages written ahead
// of pages they name). A failure is left for the full replay to report.
void replay_catalog_first(Vfs& vfs, const DbPath& path, pool::Database& db, LearningRows& rows,
                          const std::set<std::uint64_t>& doubtful);

// Whether the file is as a close left it: its meta carries the close's mark
// (the free map it names lists exactly the pages the file's structures use)
// and the log from the meta's redo point holds nothing but what that close's
// fold wrote: no torn or damaged tail, no segment past its end, nothing to
// redo but whole page images (no change of a transaction committed, rolled
// back or cut off). The open then takes the map as it stands, without
// walking the trees.
Result<bool> closed_clean(Vfs& vfs, const DbPath& path, const pool::Meta& meta,
                          const std::set<std::uint64_t>& doubtful);

// The open after a crash or a clean close (txn::open_after_recovery) with the
// learning replay, the free map settled against every page the catalog and
// its trees use (after a clean close, the map as that close wrote it, taken
// without a pass over its pages). Answers the database, the recovery
// outcome and where the log resumes (lsn, segment sequence).
struct Recovered {
  std::unique_ptr<pool::Database> db;
  wal::RecoveryOutcome outcome;
  std::uint64_t resume_lsn = 0;
  std::uint64_t resume_sequence = 0;
  // The log needed nothing written: the open folds nothing.
  bool clean = false;
  // The free map was taken as the file holds it, not settled against the trees.
  bool map_taken_as_written = false;
};
// `doubtful`: transactions whose commit records count as not written (a
// commit over several files still in doubt).
Result<Recovered> recover(VfsRef vfs, const DbPath& path, std::uint64_t frames,
                          const std::set<std::uint64_t>& doubtful = {});

// The replay of another process's log for reading, without any lock beyond
// the read lock: the file opened again, the log replayed into its pool from
// the meta's redo point and the free map settled in memory; nothing is
// written and the log is not cut (another process may be appending to it).
// None when the file holds pages stamped past the log's end (only a writer's
// open can resume the log then). `read_only_file`: the file is opened for
// reading only. `builds_on`: the caller holds the write lock and appends past
// the log's end next, so the segments read are synced first, as a writer's
// open syncs them. `parsed`: what the caller keeps of the catalog's statements
// as it parsed them last (a connection catching up again and again), or none.
Result<std::optional<Recovered>> replay_for_reading(VfsRef vfs, const DbPath& path, std::uint64_t frames,
                                                    const std::set<std::uint64_t>& doubtful,
                                                    bool read_only_file = false, bool builds_on = false,
                                                    ParsedTables* parsed = nullptr);

// The replay of another process's log past the point this process read it
// to last, into the pool that holds everything before that point: from
// (`lsn`, `sequence`) to the log's end, nothing written, then the free map
// loaded and settled as replay_for_reading settles it, unless no replayed
// record took or gave back pages (and the file holds no page past the
// pool's count): the map settled last still holds then. The caller makes
// sure nothing was folded since, no transaction unfinished at that point
// began before it and no commit is in doubt. `trees`: every tree a replayed
// record names; `other_records`: a record that names no tree (an image of a
// page no tree holds, a freed page, a note) was replayed; `beside_the_log`:
// a record says pages were written to the file straight (a bulk build's, a
// fold's), which the pool may hold older copies of. None when the file holds
// pages stamped past the log's end (only a writer's open can resume the log
// then).
struct ReplayedPast {
  wal::RecoveryOutcome outcome;
  std::set<std::uint64_t> trees;
  // The trees a replayed page image is a page of (an image of any other page
  // counts among `other_records`).
  std::set<std::uint64_t> imaged_trees;
  bool other_records = false;
  bool beside_the_log = false;
  // A replayed record may have taken pages or given them back: the free map
  // was settled against the trees again (else it stays as the pool held it).
  bool pages_in_use_may_differ = false;
};
Result<std::optional<ReplayedPast>> replay_past(const VfsRef& vfs, const DbPath& path, pool::Database& db,
                                                std::uint64_t lsn, std::uint64_t sequence, ParsedTables& parsed);

// The store of a database opened for reading only: the file opened for
// reading, its log replayed in place into the pool (a commit over several
// files still in doubt left out, as a writer's open would settle it), and the
// store's own log kept in memory, so nothing it does reaches the files.
// READONLY_RECOVERY when only a writer's open could resume the log.
Result<std::unique_ptr<txn::VersionedStore>> store_replayed_for_reading(VfsRef vfs, const DbPath& path,
                                                                        const txn::StoreOptions& options);

}  // namespace qv::engine::recovery
