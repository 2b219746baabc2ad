// Replaying another process's log for reading: the open's sequence without
// the steps that write (cutting the log, folding, resuming above the
// file's stamps), so that it needs no lock beyond the read lock.
#include <algorithm>
#include <cstdint>
#include <optional>
#include <set>
#include <type_traits>
#include <variant>
#include <vector>

#include "engine/multi_journal.h"
#include "engine/recovery.h"
#include "pool/file.h"
#include "pool/page.h"
#include "wal/record.h"
#include "wal/recover.h"
#include "txn/tree_redo.h"
#include "vfs/memory.h"

namespace qv::engine::recovery {

namespace {

Result<bool> settle_after_replay(Vfs& vfs, const DbPath& path, pool::Database& db,
                                 const std::set<std::uint64_t>& doubtful, ParsedTables& parsed);

Result<std::optional<Recovered>> replay_once(const VfsRef& vfs, const DbPath& path, std::uint64_t frames,
                                             const std::set<std::uint64_t>& doubtful, bool read_only_file,
                                             bool builds_on, bool catalog_first, ParsedTables& parsed) {
  LearningRows rows(parsed);
  QV_TRY(std::unique_ptr<pool::Database> db,
         read_only_file ? pool::Database::open_read_only(vfs, path, frames, false)
                        : pool::Database::open_before_recovery(vfs, path, frames, false));
  wal::RecoveryOutcome outcome;
  if (catalog_first) replay_catalog_first(*vfs, path, *db, rows, doubtful);
  {
    LogReplay replay(*db, rows);
    wal::RecoveryStart start = txn::recovery_start(db->meta());
    start.ignored_commits = doubtful;
    QV_TRY(outcome, wal::recover::recover_keeping(*vfs, path, start, replay, builds_on));
  }
  // Asked after the replay: a log that holds nothing but a clean close's fold
  // now held no more when it was replayed (another process only appends to
  // it, or folds it and starts a later segment, which the question sees).
  QV_TRY(bool map_is_whole, settle_after_replay(*vfs, path, *db, doubtful, parsed));
  const std::uint64_t end = std::max<std::uint64_t>(outcome.end_lsn, 8);
  if (db->pool().high_water_lsn() >= end) return std::optional<Recovered>();
  Recovered out;
  out.db = std::move(db);
  out.outcome = std::move(outcome);
  out.resume_lsn = end;
  out.resume_sequence = std::max<std::uint64_t>(out.outcome.end_sequence, 1);
  out.map_taken_as_written = map_is_whole;
  return std::optional<Recovered>(std::move(out));
}

// Settles the free map after a replay for reading, as the file's open does:
// taken whole after a clean close, else against the pages the trees use.
Result<bool> settle_after_replay(Vfs& vfs, const DbPath& path, pool::Database& db,
                                 const std::set<std::uint64_t>& doubtful, ParsedTables& parsed) {
  QV_TRY_VOID(db.load_free_map());
  auto clean = closed_clean(vfs, path, db.committed(), doubtful);
  const bool map_is_whole = clean && *clean;
  if (!map_is_whole) {
    QV_TRY(std::vector<std::uint64_t> pages, pages_in_use(db, parsed));
    QV_TRY(pool::Database::Settled settled, db.settle_free_map(pages));
    (void)settled;
  }
  return map_is_whole;
}

// The tree a page image is a page of, when it is a tree's page.
std::optional<std::uint64_t> tree_of_image(ByteSpan image) {
  const Result<pool::PageKind> kind = pool::page::kind_of(image);
  if (!kind || (*kind != pool::PageKind::Leaf && *kind != pool::PageKind::Interior)) return std::nullopt;
  const Result<std::uint64_t> tree = pool::page::tree_of(image);
  if (!tree) return std::nullopt;
  return *tree;
}

// Whether the record, one the replay considers, may take pages or give them
// back, so that the pages the trees use may differ after it: anything but a
// change of rows on a page a tree holds (a row put, removed or changed, a
// leaf compacted in place), a transaction's end or a note, and a page image
// of a page the free map does not hold as taken (a page new to a tree). A
// page given back is always logged as freed; a page taken is named first by
// a split or by its image.
bool may_change_the_pages_in_use(const pool::Database& db, const wal::Record& record) {
  return std::visit(
      [&](const auto& body) {
        using Body = std::decay_t<decltype(body)>;
        if constexpr (std::is_same_v<Body, wal::InsertRow> || std::is_same_v<Body, wal::DeleteRow> ||
                      std::is_same_v<Body, wal::DeleteRows> || std::is_same_v<Body, wal::UpdateInPlace> ||
                      std::is_same_v<Body, wal::CompactLeaf> || std::is_same_v<Body, wal::Commit> ||
                      std::is_same_v<Body, wal::Abort> || std::is_same_v<Body, wal::Note> ||
                      std::is_same_v<Body, wal::Padding>) {
          return false;
        } else if constexpr (std::is_same_v<Body, wal::PageImage>) {
          return body.page >= db.page_count() || !db.free_map().covers(body.page) ||
                 !db.page_is_allocated(body.page);
        } else {
          return true;
        }
      },
      record.body);
}

// The replay target that notes which trees the records it considers name,
// those the pages no longer need included (a page the file holds newer),
// whether any says pages reached the file beside the log (a bulk build, a
// fold): the pool may hold older copies of those, and whether any may have
// changed which pages the trees use.
class NotingTrees final : public wal::Redo {
 public:
  NotingTrees(wal::Redo& target, ReplayedPast& noted, const pool::Database& db)
      : target_(target), noted_(noted), db_(db) {}
  Result<std::optional<std::uint64_t>> page_lsn(std::uint64_t page) override { return target_.page_lsn(page); }
  Result<void> redo(const wal::Record& record, const std::vector<bool>& needs) override {
    return target_.redo(record, needs);
  }
  void considered(const wal::Record& record) override {
    target_.considered(record);
    if (!noted_.pages_in_use_may_differ && may_change_the_pages_in_use(db_, record))
      noted_.pages_in_use_may_differ = true;
    std::visit(
        [&](const auto& body) {
          using Body = std::decay_t<decltype(body)>;
          if constexpr (requires { body.tree; }) {
            noted_.trees.insert(body.tree);
          } else if constexpr (std::is_same_v<Body, wal::PageImage>) {
            // The image of a tree's page changes that tree alone; any other
            // page (a value's extent, the free map) counts as another record.
            const std::optional<std::uint64_t> tree = tree_of_image(body.image);
            if (tree) noted_.imaged_trees.insert(*tree);
            else noted_.other_records = true;
          } else if constexpr (std::is_same_v<Body, wal::PageWritten> || std::is_same_v<Body, wal::BulkBuilt> ||
                               std::is_same_v<Body, wal::Checkpoint>) {
            noted_.beside_the_log = true;
          } else if constexpr (!std::is_same_v<Body, wal::Commit>) {
            noted_.other_records = true;
          }
        },
        record.body);
  }
  void replayed(const wal::RecoveryOutcome& outcome) override { target_.replayed(outcome); }

 private:
  wal::Redo& target_;
  ReplayedPast& noted_;
  const pool::Database& db_;
};

// Whether the data file holds no page past those the pool counts: the walk
// of the trees would then count no more pages either.
Result<bool> file_within_the_page_count(pool::Database& db) {
  auto size = db.pool().file().file_size();
  if (!size) return fail(size.error().into_db_error());
  return *size / std::max<std::uint64_t>(db.pool().page_size(), 1) <= db.page_count();
}

}  // namespace

Result<std::optional<ReplayedPast>> replay_past(const VfsRef& vfs, const DbPath& path, pool::Database& db,
                                                std::uint64_t lsn, std::uint64_t sequence, ParsedTables& parsed) {
  ReplayedPast out;
  {
    LearningRows rows(parsed);
    LogReplay replay(db, rows);
    NotingTrees noting(replay, out, db);
    wal::RecoveryStart start = txn::recovery_start(db.committed());
    start.start_lsn = lsn;
    start.start_sequence = sequence;
    QV_TRY(out.outcome, wal::recover::recover_keeping(*vfs, path, start, noting, false));
  }
  // The free map was settled against the trees' pages when the pool last
  // replayed the log: records that changed rows alone leave it as it is.
  bool settles = out.pages_in_use_may_differ;
  if (!settles) {
    QV_TRY(bool within, file_within_the_page_count(db));
    settles = !within;
  }
  if (settles) {
    QV_TRY(bool map_is_whole, settle_after_replay(*vfs, path, db, {}, parsed));
    (void)map_is_whole;
  }
  const std::uint64_t end = std::max<std::uint64_t>(out.outcome.end_lsn, 8);
  if (db.pool().high_water_lsn() >= end) return std::optional<ReplayedPast>();
  return std::optional<ReplayedPast>(std::move(out));
}

Result<std::optional<Recovered>> replay_for_reading(VfsRef vfs, const DbPath& path, std::uint64_t frames,
                                                    const std::set<std::uint64_t>& doubtful, bool read_only_file,
                                                    bool builds_on, ParsedTables* parsed) {
  ParsedTables own;
  ParsedTables& tables = parsed ? *parsed : own;
  // As recover does: a replay that meets a damaged page is made once more
  // with the catalog replayed whole first.
  auto first = replay_once(vfs, path, frames, doubtful, read_only_file, builds_on, false, tables);
  if (first || first.error().code() != PrimaryCode::Corrupt) return first;
  return replay_once(vfs, path, frames, doubtful, read_only_file, builds_on, true, tables);
}

Result<std::unique_ptr<txn::VersionedStore>> store_replayed_for_reading(VfsRef vfs, const DbPath& path,
                                                                        const txn::StoreOptions& options) {
  const std::set<std::uint64_t> doubtful = multi::doubtful_transactions(path.bytes());
  QV_TRY(std::optional<Recovered> replayed, replay_for_reading(std::move(vfs), path, options.frames, doubtful, true));
  if (!replayed)
    return fail(DbError::detailed(code::kReadonlyRecovery,
                                  "the file holds pages stamped past the end of its log: only an open that may "
                                  "write can resume the log"));
  txn::StoreOptions storage = options;
  storage.page_size = static_cast<std::uint32_t>(replayed->db->page_size());
  return txn::VersionedStore::assemble(MemoryVfs::create(), path, storage, std::move(replayed->db), replayed->outcome,
                                       replayed->resume_lsn, replayed->resume_sequence);
}

}  // namespace qv::engine::recovery
