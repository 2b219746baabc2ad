/*
 * Keeps the index changes still pending in memory and lets them be taken back to nested
 * savepoints. Each mark logs differences only: lists of appended rowids and dropped rows, or a
 * term's whole earlier value where those lists do not suffice. Rolling back undoes the newest mark
 * first; releasing folds a mark's log into the one below it. note_change has to run before a term
 * is altered, because it saves what the pending layer holds at that moment.
 */
#include "ext/fts5/state.h"

#include <algorithm>
#include <utility>

namespace qv::vtab::fts5 {
namespace {

// The list must be sorted, so callers pass the result of appended_rowids() and not the raw log.
bool appended_since(const std::vector<std::int64_t>& appended, std::int64_t rowid) {
  return std::binary_search(appended.begin(), appended.end(), rowid);
}

// Brings the pending layer back to what the level saw at its mark.
void undo_level(PendingMap& pending, UndoLevel& level) {
  for (auto& [name, saved] : level.whole) {
    if (saved) {
      pending.insert_or_assign(name, std::move(*saved));
    } else {
      pending.erase(name);
    }
  }
  // This refers to the level's own list, which is why the lists are cleared only after the loop.
  const std::vector<std::int64_t>& appended = level.appended_rowids();
  for (auto it = pending.begin(); it != pending.end(); ++it) {
    if (level.whole.contains(it->first)) continue;
    if (it->second.born >= level.serial) {
      pending.erase(it);
      continue;
    }
    if (it->second.added_last && appended_since(appended, *it->second.added_last)) {
      it->second = without_appended(std::move(it->second), appended);
    }
    if (!level.dropped.empty()) it->second = without_dropped(std::move(it->second), level, it->first);
  }
  // An emptied log lets rollback_to keep the mark and roll back to it again.
  level.whole.clear();
  level.appended.clear();
  level.appended_sorted = true;
  level.dropped.clear();
}

}  // namespace

// Sorting waits until a lookup needs it, so that logging an append stays a plain push_back.
const std::vector<std::int64_t>& UndoLevel::appended_rowids() {
  if (!appended_sorted) {
    std::sort(appended.begin(), appended.end());
    appended.erase(std::unique(appended.begin(), appended.end()), appended.end());
    appended_sorted = true;
  }
  return appended;
}

// Cuts entries off the tail only, stopping at the first rowid that was not appended. With entries
// 3, 5, 9 and appended rowids 9, 12, the bytes end after entry 5 and added_last becomes 5.
PendingTerm without_appended(PendingTerm term, const std::vector<std::int64_t>& appended) {
  if (!term.added_last || !appended_since(appended, *term.added_last)) return term;
  std::vector<index::RawEntry> entries;
  if (!index::raw_entries(term.added, entries)) {
    // Damaged bytes: cut through the decoded entries.
    std::vector<index::DoclistEntry> decoded = index::decode_doclist(term.added);
    while (!decoded.empty() && appended_since(appended, decoded.back().rowid)) decoded.pop_back();
    term.added = index::encode_doclist(decoded);
    term.added_last = decoded.empty() ? std::nullopt : std::optional(decoded.back().rowid);
    return term;
  }
  std::size_t keep = entries.size();
  while (keep > 0 && appended_since(appended, entries[keep - 1].rowid)) --keep;
  // An entry's bytes begin where the one before it ends.
  term.added.resize(keep == 0 ? 0 : entries[keep - 1].body_end);
  term.added_last = keep == 0 ? std::nullopt : std::optional(entries[keep - 1].rowid);
  return term;
}

PendingTerm without_dropped(PendingTerm term, const UndoLevel& level, std::string_view name) {
  const auto at = level.dropped.find(name);
  if (at == level.dropped.end()) return term;
  // The log holds rowids in the order they were dropped, and the level is const, so a copy is
  // sorted for the binary search.
  std::vector<std::int64_t> gone = at->second;
  std::sort(gone.begin(), gone.end());
  std::erase_if(term.removed, [&](std::int64_t r) { return std::binary_search(gone.begin(), gone.end(), r); });
  return term;
}

// Only the first call per term and mark saves anything. An empty saved value means the term did
// not exist at the mark, and a rollback then erases it.
void Fts5State::note_change(std::string_view term) {
  if (undo.empty()) return;
  UndoLevel& top = undo.back();
  if (top.whole.contains(term)) return;
  const auto now = pending.find(term);
  std::optional<PendingTerm> saved;
  if (now != pending.end() && now->second.born < top.serial) {
    saved = without_dropped(without_appended(now->second, top.appended_rowids()), top, term);
  }
  // The saved value already has these drops taken out, so the whole copy replaces the list.
  if (const auto at = top.dropped.find(term); at != top.dropped.end()) top.dropped.erase(at);
  top.whole.emplace(std::string(term), std::move(saved));
}

void Fts5State::drop_stored_row(std::string_view term, std::int64_t rowid) {
  auto it = pending.find(term);
  if (it == pending.end()) {
    // Born after every mark: a rollback drops the whole term.
    it = pending.emplace(std::string(term), PendingTerm{.born = serial}).first;
  }
  std::vector<std::int64_t>& removed = it->second.removed;
  const auto at = std::lower_bound(removed.begin(), removed.end(), rowid);
  // A repeated drop must not be logged: if the rowid was removed before the mark, undoing the
  // repeat would lose that earlier removal.
  if (at != removed.end() && *at == rowid) return;
  removed.insert(at, rowid);
  if (undo.empty() || it->second.born >= undo.back().serial) return;
  UndoLevel& top = undo.back();
  if (top.whole.contains(term)) return;
  auto dropped = top.dropped.find(term);
  if (dropped == top.dropped.end()) dropped = top.dropped.emplace(std::string(term), std::vector<std::int64_t>{}).first;
  dropped->second.push_back(rowid);
}

void Fts5State::note_append(std::int64_t rowid) {
  if (undo.empty()) return;
  UndoLevel& top = undo.back();
  if (!top.appended.empty()) {
    // One row appends to many terms in a run, so its repeats are skipped here.
    if (top.appended.back() == rowid) return;
    if (top.appended.back() > rowid) top.appended_sorted = false;
  }
  top.appended.push_back(rowid);
}

void Fts5State::note_pending_row(std::int64_t rowid) {
  if (!pending_rows.empty() && pending_rows.back() == rowid) return;  // the row's next term
  if (pending_rows.empty() || pending_rows.back() < rowid) {
    pending_rows.push_back(rowid);
    return;
  }
  const auto at = std::lower_bound(pending_rows.begin(), pending_rows.end(), rowid);
  // The last element is larger than rowid at this point, so the search cannot return end().
  if (*at != rowid) pending_rows.insert(at, rowid);
}

// False is a definite no, while true may be a false alarm: once the list is not known to be
// complete, the answer is true for every rowid.
bool Fts5State::may_have_pending_entries(std::int64_t rowid) const {
  return !pending_rows_whole || std::binary_search(pending_rows.begin(), pending_rows.end(), rowid);
}

void Fts5State::note_all() {
  if (undo.empty()) return;
  for (const auto& [term, value] : pending) note_change(term);
}

// Does for a batch of terms what note_change does for one, but reads the values from the batch
// instead of the pending layer and moves them out, so the caller must not rely on them afterwards.
void Fts5State::note_taken(std::vector<std::pair<std::string, PendingTerm>>& taken) {
  if (undo.empty()) return;
  UndoLevel& top = undo.back();
  const std::vector<std::int64_t>& appended = top.appended_rowids();
  for (auto& [term, value] : taken) {
    if (top.whole.contains(term)) continue;
    std::optional<PendingTerm> saved;
    if (value.born < top.serial) saved = without_dropped(without_appended(std::move(value), appended), top, term);
    if (const auto at = top.dropped.find(term); at != top.dropped.end()) top.dropped.erase(at);
    // The name is moved last because the lines above still look it up.
    top.whole.emplace(std::move(term), std::move(saved));
  }
}

// Takes no lock itself; rollback_to and discard_all call it with the mutex held.
void Fts5State::forget_segments() {
  segments.reset();
  pages.clear();
}

void Fts5State::savepoint(std::int32_t level) {
  std::lock_guard lock(mutex);
  while (!undo.empty() && undo.back().level >= level) undo.pop_back();
  UndoLevel mark;
  mark.level = level;
  // A term is stamped with the serial current at its creation, so born < mark.serial means it
  // predates the mark. If serial goes from 3 to 4 here, a term born at 3 is older and one born at
  // 4 is newer.
  mark.serial = ++serial;
  mark.pending_bytes = pending_bytes;
  mark.totals = totals;
  mark.totals_changed = totals_changed;
  undo.push_back(std::move(mark));
}

void Fts5State::release(std::int32_t level) {
  std::lock_guard lock(mutex);
  while (!undo.empty() && undo.back().level >= level) {
    UndoLevel top = std::move(undo.back());
    undo.pop_back();
    // With no mark below, nothing can be rolled back any more and the log is simply dropped.
    if (undo.empty()) continue;
    UndoLevel& below = undo.back();
    // A term the level above saved whole was, at the mark below, that value
    // less what was appended between the two marks.
    for (auto& [term, saved] : top.whole) {
      // The lower mark's copy is older and therefore wins.
      if (below.whole.contains(term)) continue;
      std::optional<PendingTerm> earlier;
      if (saved && saved->born < below.serial) {
        earlier = without_dropped(without_appended(std::move(*saved), below.appended_rowids()), below, term);
      }
      below.dropped.erase(term);
      below.whole.emplace(term, std::move(earlier));
    }
    // Drops since the upper mark count from the lower one too, unless that
    // level holds the term whole.
    for (auto& [term, rowids] : top.dropped) {
      if (below.whole.contains(term)) continue;
      std::vector<std::int64_t>& into = below.dropped[term];
      into.insert(into.end(), rowids.begin(), rowids.end());
    }
    if (top.appended.empty()) continue;
    if (!top.appended_sorted || (!below.appended.empty() && below.appended.back() >= top.appended.front())) {
      below.appended_sorted = false;
    }
    // Joined last, because the loop above needs the lower list to hold only the appends made
    // between the two marks.
    below.appended.insert(below.appended.end(), top.appended.begin(), top.appended.end());
  }
}

bool Fts5State::rollback_to(std::int32_t level) {
  std::lock_guard lock(mutex);
  // Cached values may reflect writes that are being rolled back, so they go even when no mark
  // matches.
  largest_rowid.reset();
  layout.reset();
  forget_segments();
  while (!undo.empty() && undo.back().level > level) {
    UndoLevel top = std::move(undo.back());
    undo.pop_back();
    undo_level(pending, top);
    pending_bytes = top.pending_bytes;
    totals = std::move(top.totals);
    totals_changed = top.totals_changed;
  }
  // Terms brought back may hold rows a flush since the mark took off the list.
  pending_rows_whole = false;
  if (undo.empty() || undo.back().level != level) return false;
  UndoLevel& mark = undo.back();
  undo_level(pending, mark);
  pending_bytes = mark.pending_bytes;
  // Copied, not moved, since this mark stays for another rollback.
  totals = mark.totals;
  totals_changed = mark.totals_changed;
  return true;
}

void Fts5State::discard_all() {
  std::lock_guard lock(mutex);
  largest_rowid.reset();
  layout.reset();
  forget_segments();
  totals.reset();
  totals_changed = false;
  pending.clear();
  pending_bytes = 0;
  pending_rows.clear();
  // With nothing pending, the empty list is complete again.
  pending_rows_whole = true;
  undo.clear();
}

}  // namespace qv::vtab::fts5
