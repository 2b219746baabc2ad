#pragma once
// Log recovery: reads the segment chain from a start point, finds where the
// valid log ends, learns which transactions committed, and redoes, in log
// order, every record a page still needs under the page-lsn rule.
//
// The scan makes two passes over the segments, streaming each segment's bytes
// from its file: the first learns the end and the committed set, the second
// redoes. Only a torn tail of the newest segment is cut: damage that a later
// segment of this database follows (damaged or zeroed records, a damaged
// header, a missing or truncated segment), or that lies below pages the data
// file holds, was durable, and is refused with CORRUPT before anything is
// applied, so the caller cuts nothing. So is damage the file system itself
// finds below the point a segment was synced to (an encrypted segment keeps
// that point in its header): its read failure ends recovery as it is. An
// encrypted segment also records in its header that its successor was
// begun: the successor missing or unreadable, or damage in the segment that
// records it, is refused the same way.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/result.h"
#include "vfs/contract.h"
#include "wal/record.h"

namespace qv::wal {

struct RecoveryOutcome;

// The replay target recovery drives.
class Redo {
 public:
  virtual ~Redo() = default;
  // The lsn stamped on the page, or none when the file does not hold the page
  // yet. A page it holds damaged (a torn write) is a CORRUPT failure: recovery
  // then rebuilds it from the log's next whole image of it, and fails with
  // that error when the log has none.
  virtual Result<std::optional<std::uint64_t>> page_lsn(std::uint64_t page) = 0;
  // Applies the record; `needs` has one answer per page of Record::pages.
  virtual Result<void> redo(const Record& record, const std::vector<bool>& needs) = 0;
  // Told of every record the replay considers (a finished transaction's, or
  // one of no transaction), before the pages are asked whether they need it.
  virtual void considered(const Record&) {}
  // Told once the replay is over, before recovery returns: what it found.
  virtual void replayed(const RecoveryOutcome&) {}
};

// A target that applies nothing and lists the lsn of every record handed to it.
class DryRun final : public Redo {
 public:
  Result<std::optional<std::uint64_t>> page_lsn(std::uint64_t) override { return std::nullopt; }
  Result<void> redo(const Record& record, const std::vector<bool>&) override {
    lsns.push_back(record.lsn);
    return {};
  }
  std::vector<std::uint64_t> lsns;
};

struct RecoveryStart {
  std::array<std::uint8_t, 16> identity{};
  std::uint64_t start_lsn = 0;
  std::uint64_t start_sequence = 0;  // 0 is taken as 1
  std::uint64_t highest_commit = 0;
  std::set<std::uint64_t> ignored_commits;
  // The highest page stamp the data file is known to hold (the meta's
  // high_water_lsn): the log below it was durable, so damage there is refused.
  std::uint64_t high_water_lsn = 0;
};

// The last segment of the chain, left open for the writer.
struct KeptSegment {
  std::unique_ptr<VfsFile> file;
  std::uint64_t sequence = 0;
  bool writable = false;
};

struct RecoveryOutcome {
  std::optional<std::pair<std::uint64_t, std::uint64_t>> checkpoint;
  std::optional<std::string> stop;
  std::uint64_t end_lsn = 0;
  std::uint64_t end_sequence = 0;
  std::uint64_t highest_commit = 0;
  std::uint64_t records_scanned = 0;
  std::uint64_t records_applied = 0;
  std::uint64_t records_dropped = 0;
  std::uint64_t transactions_committed = 0;
  std::uint64_t transactions_discarded = 0;
  // Of the committed transactions, those that logged page images alone (the
  // images a fold logs of pages already in the file).
  std::uint64_t image_only_commits = 0;
  std::uint64_t highest_txn = 0;
  // The first record of the oldest transaction the log holds records of but
  // no Commit or Abort (lsn, segment sequence): a later replay of the same
  // log that resumes there misses none of its records, should it end.
  std::optional<std::pair<std::uint64_t, std::uint64_t>> unfinished_from;
  bool note_applied = false;
  // Every record the replay had to consider (a finished transaction's, or
  // one of no transaction) was a whole page image, a commit, a checkpoint or
  // a note: nothing in the log changes what the trees use.
  bool redoes_only_images = true;
  // The database's folder as the search for later segments listed it, when
  // it did: later steps of the same open that look beside the database may
  // take it instead of listing the folder again.
  std::optional<std::vector<DirectoryEntry>> folder;
  KeptSegment kept;
};

namespace recover {

// With `keep` the caller is about to build on the log (append past its end,
// fold it, start a segment after it): the segments it read are synced first,
// since what a killed process wrote may be in the page cache alone.
Result<RecoveryOutcome> recover_keeping(Vfs& vfs, const DbPath& database, RecoveryStart start, Redo& target,
                                        bool keep);
Result<RecoveryOutcome> recover(Vfs& vfs, const DbPath& database, RecoveryStart start, Redo& target);
// Everything but applying: records_applied counts what would be handed over.
Result<RecoveryOutcome> inspect(Vfs& vfs, const DbPath& database, RecoveryStart start);
// Cuts the end segment at end_lsn and deletes every segment after it.
Result<void> truncate_after(Vfs& vfs, const DbPath& database, const RecoveryOutcome& outcome);

}  // namespace recover
}  // namespace qv::wal
