#pragma once
// The mutable state one full-text table shares with its cursors behind one
// mutex: the largest-rowid, layout-stamp, segment-list and totals caches, and the pending
// layer of term changes not yet written to the dictionary, with an undo per
// savepoint level.
//
// A pending term holds its changes over the stored doclist rather than the
// whole doclist: the entries added since the last flush (a doclist of their
// own, ascending) and the rowids removed from the stored doclist. Reads and
// flushes merge the two with the stored doclist, so a delete touching a long
// doclist neither decodes nor re-encodes it.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <string>
#include <utility>
#include <vector>

#include "base/bytes.h"
#include "ext/fts5/doclist.h"
#include "ext/fts5/layout.h"
#include "ext/fts5/pending_map.h"

namespace qv::vtab::fts5 {

// The bytes of new entries past which an insert flushes the pending layer.
inline constexpr std::uint64_t kPendingLimit = 8'388'608;

struct PendingTerm {
  ByteVec added;                        // new entries, a doclist of their own
  std::optional<std::int64_t> added_last;  // the rowid of its last entry
  std::vector<std::int64_t> removed;    // sorted rowids dropped from the stored doclist
  // The stored doclist's rowids, read once a delete needed them (sorted).
  std::optional<std::vector<std::int64_t>> stored_rowids;
  // The savepoint serial current when the term became pending: a mark of a
  // later serial did not see it.
  std::uint64_t born = 0;
};

// What a savepoint mark must bring back. Appending an entry of a new row,
// by far the commonest change, records only the row's rowid (once per row,
// not per term): a rollback cuts from every pending term the entries at its
// end whose rowids were appended since the mark, and drops the terms born
// after it. Any other change of a term (a delete, an entry placed before the
// last one, a flush) saves the term's whole value as it was at the mark.
// This holds because entries are appended only for a row new to the index:
// a row that had entries (an update, a rebuild) lost them first, and that
// removal saved every term that held it.
struct UndoLevel {
  std::int32_t level = 0;
  std::uint64_t serial = 0;
  std::map<std::string, std::optional<PendingTerm>, std::less<>> whole;  // none: the term was not pending
  std::vector<std::int64_t> appended;  // rowids appended since the mark
  bool appended_sorted = true;         // ascending and without repeats
  // By term (of one not saved whole, pending before the mark), the stored
  // rowids its `removed` took since the mark: what a delete of a row with
  // no pending entries changes, so the term need not be copied.
  std::map<std::string, std::vector<std::int64_t>, std::less<>> dropped;
  std::uint64_t pending_bytes = 0;
  std::optional<index::Totals> totals;
  bool totals_changed = false;

  // The rowids appended since the mark, ascending and without repeats.
  const std::vector<std::int64_t>& appended_rowids();
};

// One page of a dictionary segment as a lookup finds it: its last term and
// the `%_data` row that holds its bytes (none: its dictionary row holds them).
struct SegmentPage {
  std::string last;
  std::optional<std::int64_t> block;
};
// A segment's pages in term order.
using SegmentPages = std::vector<SegmentPage>;

// The pending terms, unordered: a flush and a prefix read sort what they take.
using PendingMap = TermTable<std::pair<const std::string, PendingTerm>>;

// The term as it was before the rows `appended` (sorted) were appended to
// it: the entries at its end with those rowids cut off.
PendingTerm without_appended(PendingTerm term, const std::vector<std::int64_t>& appended);
// The term without the drops of stored rowids a level recorded for it.
PendingTerm without_dropped(PendingTerm term, const UndoLevel& level, std::string_view name);

struct Fts5State {
  std::mutex mutex;
  std::optional<std::int64_t> largest_rowid;
  std::optional<LayoutStamp> layout;
  // The dictionary's segment ids, oldest first, once read.
  std::optional<std::vector<std::int64_t>> segments;
  // By segment id, the pages of the segments read or written since.
  std::map<std::int64_t, std::shared_ptr<const SegmentPages>> pages;
  std::optional<index::Totals> totals;
  bool totals_changed = false;
  PendingMap pending;
  std::uint64_t pending_bytes = 0;  // bytes of entries added since the last flush
  // The rowids given entries since the last flush, ascending (a rollback may
  // leave rows whose entries it took away): a change to a row among them, or
  // below the last of them, may meet entries in the middle of a pending doclist.
  // A rollback that brings back terms a flush had taken leaves the list short
  // until the next flush: it is then not `pending_rows_whole`, and any row may
  // have pending entries.
  std::vector<std::int64_t> pending_rows;
  bool pending_rows_whole = true;

  // Whether row `rowid` may have entries in the pending layer. Mutex held.
  bool may_have_pending_entries(std::int64_t rowid) const;

  // Notes that row `rowid` is given entries. Mutex held.
  void note_pending_row(std::int64_t rowid);
  std::vector<UndoLevel> undo;      // innermost savepoint last
  std::uint64_t serial = 0;         // of the newest savepoint mark

  // Records, before a change of `term` other than an append of a new row's
  // entry, what the innermost level must bring back. Mutex held.
  void note_change(std::string_view term);
  // Records that row `rowid`'s entries are being appended to terms. Mutex held.
  void note_append(std::int64_t rowid);
  // Adds stored row `rowid` to the rows the term drops (making the term
  // pending), recording only the rowid for the innermost level. Mutex held.
  void drop_stored_row(std::string_view term, std::int64_t rowid);
  // Notes every pending term before the map is emptied. Mutex held.
  void note_all();
  // Notes the terms a flush took from the pending layer and wrote, as they
  // were when taken (their values move into the innermost level). Mutex held.
  void note_taken(std::vector<std::pair<std::string, PendingTerm>>& taken);

  // Forgets the segment list and the segments' pages. Mutex held.
  void forget_segments();

  void savepoint(std::int32_t level);
  void release(std::int32_t level);
  // False when no level `level` is kept (the caller then drops the pending layer).
  bool rollback_to(std::int32_t level);
  // Forgets the pending layer, the caches and every level.
  void discard_all();
};

}  // namespace qv::vtab::fts5
