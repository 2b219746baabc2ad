#include "ext/fts5/index.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <utility>

#include "base/varint.h"
#include "ext/fts5/segments.h"
#include "scalar/json/utf8.h"

namespace qv::vtab::fts5::index {
namespace {

constexpr unsigned __int128 kLargestNs = ~static_cast<unsigned __int128>(0);

thread_local BuildStages g_stages;


bool holds(const std::vector<std::int64_t>& sorted, std::int64_t rowid) {
  return std::binary_search(sorted.begin(), sorted.end(), rowid);
}

// Entries of `stored` not removed, merged by rowid with `added` (which wins
// on a tie), moved as bytes; none when either doclist is damaged.
std::optional<ByteVec> merge_bytes(const ByteVec& stored, const std::vector<std::int64_t>& removed,
                                   const ByteVec& added) {
  std::vector<RawEntry> old_entries;
  std::vector<RawEntry> new_entries;
  if (!raw_entries(stored, old_entries) || !raw_entries(added, new_entries)) return std::nullopt;
  ByteVec out;
  out.reserve(stored.size() + added.size());
  std::int64_t previous = 0;
  const auto emit = [&](const ByteVec& from, const RawEntry& e) {
    const auto delta = static_cast<std::uint64_t>(e.rowid) - static_cast<std::uint64_t>(previous);
    if (delta < 0x80) {
      out.push_back(static_cast<std::uint8_t>(delta));
    } else {
      varint::append(out, delta);
    }
    out.insert(out.end(), from.begin() + static_cast<std::ptrdiff_t>(e.body_start),
               from.begin() + static_cast<std::ptrdiff_t>(e.body_end));
    previous = e.rowid;
  };
  // Stored entries in ascending order walk the removed rowids alongside.
  const bool ascending = std::is_sorted(old_entries.begin(), old_entries.end(),
                                        [](const RawEntry& x, const RawEntry& y) { return x.rowid < y.rowid; });
  auto next_removed = removed.begin();
  const auto is_removed = [&](std::int64_t rowid) {
    if (!ascending) return holds(removed, rowid);
    while (next_removed != removed.end() && *next_removed < rowid) ++next_removed;
    return next_removed != removed.end() && *next_removed == rowid;
  };
  std::size_t a = 0;
  for (const RawEntry& entry : old_entries) {
    if (is_removed(entry.rowid)) continue;
    while (a < new_entries.size() && new_entries[a].rowid < entry.rowid) emit(added, new_entries[a++]);
    if (a < new_entries.size() && new_entries[a].rowid == entry.rowid) continue;
    emit(stored, entry);
  }
  while (a < new_entries.size()) emit(added, new_entries[a++]);
  return out;
}

// As merge_bytes, through the decoded entries (for damaged doclists).
ByteVec merge_entries(std::vector<DoclistEntry> stored, const std::vector<std::int64_t>& removed,
                      std::vector<DoclistEntry> added) {
  std::vector<DoclistEntry> out;
  out.reserve(stored.size() + added.size());
  std::size_t a = 0;
  for (DoclistEntry& entry : stored) {
    if (holds(removed, entry.rowid)) continue;
    while (a < added.size() && added[a].rowid < entry.rowid) out.push_back(std::move(added[a++]));
    if (a < added.size() && added[a].rowid == entry.rowid) continue;
    out.push_back(std::move(entry));
  }
  while (a < added.size()) out.push_back(std::move(added[a++]));
  return encode_doclist(out);
}

std::optional<std::int64_t> first_rowid(const ByteVec& doclist) {
  auto decoded = varint::decode(doclist);
  if (!decoded) return std::nullopt;
  return static_cast<std::int64_t>(decoded->value);
}

// The doclist with row `rowid`'s entry put in its place by rowid (taking the
// place of the row's own entry), its bytes moved rather than decoded: only
// the delta of the entry after it changes. None when the doclist is damaged.
std::optional<ByteVec> splice_entry(const ByteVec& doclist, std::int64_t rowid, std::span<const ColumnHits> hits) {
  std::vector<RawEntry> entries;
  if (!raw_entries(doclist, entries)) return std::nullopt;
  const auto at = std::lower_bound(entries.begin(), entries.end(), rowid,
                                   [](const RawEntry& e, std::int64_t r) { return e.rowid < r; });
  thread_build_stages().pending_entries_rewritten += entries.size();
  const std::size_t begin = at == entries.begin() ? 0 : (at - 1)->body_end;
  const std::int64_t previous = at == entries.begin() ? 0 : (at - 1)->rowid;
  ByteVec out;
  out.reserve(doclist.size() + 16);
  out.insert(out.end(), doclist.begin(), doclist.begin() + static_cast<std::ptrdiff_t>(begin));
  append_entry(out, previous, rowid, hits);
  auto rest = at;
  if (rest != entries.end() && rest->rowid == rowid) ++rest;  // the row's own entry is replaced
  if (rest != entries.end()) {
    varint::append(out, static_cast<std::uint64_t>(rest->rowid) - static_cast<std::uint64_t>(rowid));
    out.insert(out.end(), doclist.begin() + static_cast<std::ptrdiff_t>(rest->body_start), doclist.end());
  }
  return out;
}


// A pending term as the new segment holds it: its new entries and, for each
// stored row it dropped that no new entry replaces, a delete marker.
ByteVec segment_doclist(const PendingTerm& pending) {
  if (pending.removed.empty()) return pending.added;
  std::vector<RawEntry> added;
  if (!raw_entries(pending.added, added)) {
    added.clear();
    std::vector<DoclistEntry> decoded = decode_doclist(pending.added);
    ByteVec clean = encode_doclist(decoded);
    PendingTerm copy = pending;
    copy.added = std::move(clean);
    return segment_doclist(copy);
  }
  ByteVec out;
  out.reserve(pending.added.size() + pending.removed.size() * 2);
  std::int64_t previous = 0;
  std::size_t a = 0;
  const auto emit_added = [&](const RawEntry& e) {
    varint::append(out, static_cast<std::uint64_t>(e.rowid) - static_cast<std::uint64_t>(previous));
    out.insert(out.end(), pending.added.begin() + static_cast<std::ptrdiff_t>(e.body_start),
               pending.added.begin() + static_cast<std::ptrdiff_t>(e.body_end));
    previous = e.rowid;
  };
  for (const std::int64_t rowid : pending.removed) {
    while (a < added.size() && added[a].rowid < rowid) emit_added(added[a++]);
    if (a < added.size() && added[a].rowid == rowid) continue;  // the new entry replaces it
    append_delete_marker(out, previous, rowid);
    previous = rowid;
  }
  while (a < added.size()) emit_added(added[a++]);
  return out;
}

}  // namespace

DbError unreadable_doclist(std::string_view term) {
  DbError error = DbError::with_text(code::kCorrupt, "the full-text index has a dictionary row whose doclist cannot be read");
  error.context_mut().detail =
      "the full-text term " + json::utf8::repair(term) + " has a dictionary row whose doclist cannot be read";
  return error;
}

BuildStages build_stages() { return g_stages; }
void reset_build_stages() { g_stages = BuildStages{}; }
BuildStages& thread_build_stages() { return g_stages; }

std::uint64_t monotonic_ns() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count());
}

void add_ns(unsigned __int128& field, std::uint64_t since) {
  const std::uint64_t now = monotonic_ns();
  const unsigned __int128 spent = now > since ? now - since : 0;
  field = field > kLargestNs - spent ? kLargestNs : field + spent;
}

std::optional<DoclistCell> doclist_cell(const shadow::Row& row) {
  if (row.size() < 3) return std::nullopt;
  const Value& cell = row[2];
  if (cell.is_blob()) {
    const ByteSpan bytes = cell.bytes().span();
    return DoclistCell(ByteVec(bytes.begin(), bytes.end()));
  }
  if (cell.is_text()) {
    const encoding::CowBytes utf8 = cell.as_text().utf8_bytes();
    const ByteSpan bytes = utf8.span();
    return DoclistCell(ByteVec(bytes.begin(), bytes.end()));
  }
  if (cell.is_integer()) return DoclistCell(cell.as_integer());
  return std::nullopt;
}

Result<std::optional<ByteVec>> resolve_doclist(shadow::ShadowStore& store, const shadow::ShadowTables& shadow,
                                               const shadow::Row& row) {
  std::optional<DoclistCell> cell = doclist_cell(row);
  if (!cell) return std::optional<ByteVec>{};
  if (auto* bytes = std::get_if<ByteVec>(&*cell)) return std::optional<ByteVec>(std::move(*bytes));
  QV_TRY(const std::uint32_t root, shadow.root_id("data"));
  QV_TRY(const std::optional<shadow::Row> block, store.read_row(root, std::get<std::int64_t>(*cell)));
  if (!block || block->size() < 2 || !(*block)[1].is_blob()) return std::optional<ByteVec>{};
  const ByteSpan bytes = (*block)[1].bytes().span();
  return std::optional<ByteVec>(ByteVec(bytes.begin(), bytes.end()));
}

Result<ByteVec> dictionary_doclist(shadow::ShadowStore& store, const shadow::ShadowTables& shadow,
                                   std::string_view term, const shadow::Row& row) {
  QV_TRY(std::optional<ByteVec> doclist, resolve_doclist(store, shadow, row));
  if (!doclist) return fail(unreadable_doclist(term));
  return std::move(*doclist);
}

ByteVec merged_doclist(const std::optional<ByteVec>& stored, const PendingTerm& pending) {
  if (!stored || stored->empty()) return pending.added;
  if (pending.removed.empty()) {
    if (pending.added.empty()) return *stored;
    const std::optional<std::int64_t> last = last_rowid(*stored);
    const std::optional<std::int64_t> first = first_rowid(pending.added);
    if (last && first && *first > *last) {
      // Every new entry follows the stored ones: only the first delta changes.
      ByteVec out = *stored;
      out.reserve(out.size() + pending.added.size() + varint::kMaxLength);
      varint::append(out, static_cast<std::uint64_t>(*first) - static_cast<std::uint64_t>(*last));
      const std::size_t skip = varint::encoded_length(static_cast<std::uint64_t>(*first));
      out.insert(out.end(), pending.added.begin() + static_cast<std::ptrdiff_t>(skip), pending.added.end());
      return out;
    }
  }
  if (std::optional<ByteVec> merged = merge_bytes(*stored, pending.removed, pending.added)) return std::move(*merged);
  return merge_entries(decode_doclist(*stored), pending.removed, decode_doclist(pending.added));
}

Result<std::optional<ByteVec>> term_doclist(shadow::ShadowStore& store, const shadow::ShadowTables& shadow,
                                            Fts5State& state, std::string_view term) {
  std::optional<PendingTerm> pending;
  {
    std::lock_guard lock(state.mutex);
    auto it = state.pending.find(term);
    if (it != state.pending.end()) pending = it->second;
  }
  QV_TRY(std::optional<ByteVec> stored, stored_doclist(store, shadow, state, term));
  if (!pending) return stored;
  return std::optional<ByteVec>(merged_doclist(stored, *pending));
}

namespace {

// Takes row `rowid`'s entry out of the doclist's bytes (the entry after it
// given the delta from the one before), keeping `last` its last rowid;
// false when the doclist is damaged.
bool cut_entry(ByteVec& doclist, std::optional<std::int64_t>& last, std::int64_t rowid) {
  std::vector<RawEntry> entries;
  if (!raw_entries(doclist, entries)) return false;
  thread_build_stages().pending_entries_rewritten += entries.size();
  const auto at = std::lower_bound(entries.begin(), entries.end(), rowid,
                                   [](const RawEntry& e, std::int64_t r) { return e.rowid < r; });
  if (at == entries.end() || at->rowid != rowid) return true;
  const std::size_t begin = at == entries.begin() ? 0 : (at - 1)->body_end;
  const std::int64_t previous = at == entries.begin() ? 0 : (at - 1)->rowid;
  ByteVec out;
  out.reserve(doclist.size());
  out.insert(out.end(), doclist.begin(), doclist.begin() + static_cast<std::ptrdiff_t>(begin));
  const auto next = at + 1;
  if (next != entries.end()) {
    varint::append(out, static_cast<std::uint64_t>(next->rowid) - static_cast<std::uint64_t>(previous));
    out.insert(out.end(), doclist.begin() + static_cast<std::ptrdiff_t>(next->body_start), doclist.end());
  } else {
    last = at == entries.begin() ? std::nullopt : std::optional((at - 1)->rowid);
  }
  doclist = std::move(out);
  return true;
}

// Counts what an addition grew the term's new entries by; true.
bool finish_add(Fts5State& state, const PendingTerm& p, std::size_t before) {
  const std::uint64_t grew = p.added.size() > before ? p.added.size() - before : 0;
  thread_build_stages().pending_bytes_added += grew;
  state.pending_bytes =
      state.pending_bytes > std::numeric_limits<std::uint64_t>::max() - grew ? std::numeric_limits<std::uint64_t>::max()
                                                                              : state.pending_bytes + grew;
  return true;
}

}  // namespace

bool add_pending(Fts5State& state, std::string_view term, std::int64_t rowid, std::span<const ColumnHits> hits) {
  // One probe finds the term or makes it; a term made here was not pending
  // at any mark, so only the append is noted.
  const auto [it, made] = state.pending.try_emplace(term, PendingTerm{.born = state.serial});
  const bool appends = made || !it->second.added_last || *it->second.added_last < rowid;
  if (appends) {
    state.note_append(rowid);
  } else {
    state.note_change(term);
  }
  state.note_pending_row(rowid);
  PendingTerm& p = it->second;
  const std::size_t before = p.added.size();
  if (appends) {
    append_entry(p.added, p.added_last.value_or(0), rowid, hits);
    p.added_last = rowid;
  } else {
    // The slower path, timed here so that the common one reads no clock.
    const std::uint64_t slow = monotonic_ns();
    if (std::optional<ByteVec> spliced = splice_entry(p.added, rowid, hits)) {
      p.added = std::move(*spliced);
      add_ns(thread_build_stages().slow_terms_ns, slow);
      return finish_add(state, p, before);
    }
    std::vector<DoclistEntry> entries = decode_doclist(p.added);
    thread_build_stages().pending_entries_rewritten += entries.size();
    auto at = std::lower_bound(entries.begin(), entries.end(), rowid,
                               [](const DoclistEntry& e, std::int64_t r) { return e.rowid < r; });
    if (at != entries.end() && at->rowid == rowid) {
      at->hits.assign(hits.begin(), hits.end());
    } else {
      entries.insert(at, DoclistEntry{rowid, std::vector<ColumnHits>(hits.begin(), hits.end())});
    }
    p.added = encode_doclist(entries);
    p.added_last = entries.back().rowid;
    add_ns(thread_build_stages().slow_terms_ns, slow);
  }
  return finish_add(state, p, before) && !appends;
}

Result<void> remove_pending(shadow::ShadowStore& store, const shadow::ShadowTables& shadow, Fts5State& state,
                            const std::string& term, std::int64_t rowid, bool row_stored) {
  const auto drop_stored = [](PendingTerm& p, std::int64_t r) {
    const auto at = std::lower_bound(p.removed.begin(), p.removed.end(), r);
    if (at == p.removed.end() || *at != r) p.removed.insert(at, r);
  };
  std::optional<std::vector<std::int64_t>> stored_rowids;
  for (bool read = false;; read = true) {
    std::unique_lock lock(state.mutex);
    if (row_stored && !state.may_have_pending_entries(rowid)) {
      // The row's entries are all stored: its marker needs no look at the doclist.
      state.drop_stored_row(term, rowid);
      return {};
    }
    auto it = state.pending.find(term);
    if (!read && (it == state.pending.end() || !it->second.stored_rowids)) {
      // The stored doclist's rowids, read once per term with the mutex released.
      lock.unlock();
      const std::uint64_t reading = monotonic_ns();
      QV_TRY(const std::optional<ByteVec> stored, stored_doclist(store, shadow, state, term));
      if (stored) stored_rowids = doclist_rowids(*stored);
      add_ns(thread_build_stages().dictionary_read_ns, reading);
      continue;
    }
    if (it == state.pending.end() && !stored_rowids) return {};  // nothing holds the term
    state.note_change(term);
    if (it == state.pending.end()) it = state.pending.emplace(std::string(term), PendingTerm{.born = state.serial}).first;
    PendingTerm& p = it->second;
    if (!p.stored_rowids) {
      p.stored_rowids = stored_rowids ? std::move(*stored_rowids) : std::vector<std::int64_t>{};
      std::sort(p.stored_rowids->begin(), p.stored_rowids->end());
    }
    // Only a row given entries since the last flush can be among the added ones.
    if (p.added_last && rowid <= *p.added_last && state.may_have_pending_entries(rowid) &&
        !cut_entry(p.added, p.added_last, rowid)) {
      std::vector<DoclistEntry> entries = decode_doclist(p.added);
      thread_build_stages().pending_entries_rewritten += entries.size();
      const auto gone = std::remove_if(entries.begin(), entries.end(), [&](const DoclistEntry& e) { return e.rowid == rowid; });
      if (gone != entries.end()) {
        entries.erase(gone, entries.end());
        p.added = encode_doclist(entries);
        p.added_last = entries.empty() ? std::nullopt : std::optional(entries.back().rowid);
      }
    }
    // A marker only over a stored entry: one over nothing would read as a row without hits.
    if (holds(*p.stored_rowids, rowid)) drop_stored(p, rowid);
    // A term left without rows stays pending while it drops stored rows: the
    // next segment holds their delete markers, and the merge that meets the
    // entries they cover drops both. One that holds nothing goes.
    if (!p.added_last && p.removed.empty()) state.pending.erase(it);
    return {};
  }
}

bool pending_over_limit(Fts5State& state) {
  std::lock_guard lock(state.mutex);
  return state.pending_bytes > kPendingLimit;
}

Result<void> flush_pending(shadow::ShadowStore& store, const shadow::ShadowTables& shadow, Fts5State& state) {
  const std::uint64_t started = monotonic_ns();
  BuildStages& stages = thread_build_stages();
  std::vector<std::pair<std::string, PendingTerm>> taken;
  std::vector<std::int64_t> rows;
  bool rows_whole = true;
  // With a savepoint open, the terms' values go to its level once written
  // (note_taken), so the segment copies them; else it takes them.
  bool keep = false;
  {
    std::lock_guard lock(state.mutex);
    keep = !state.undo.empty();
    PendingMap all;
    all.swap(state.pending);
    state.pending_bytes = 0;
    rows.swap(state.pending_rows);
    rows_whole = std::exchange(state.pending_rows_whole, true);
    taken.reserve(all.size());
    for (auto& [term, changes] : all) taken.emplace_back(term, std::move(changes));
  }
  if (!taken.empty()) ++stages.flushes;
  // The new segment holds each term's new entries and a delete marker for
  // every stored row it dropped, its rows written in key order (the terms
  // sorted by place, not moved).
  struct Place {
    std::uint64_t head;
    std::string_view term;
    std::size_t index;
  };
  std::vector<Place> order;
  order.reserve(taken.size());
  for (std::size_t i = 0; i < taken.size(); ++i) order.push_back(Place{term_head(taken[i].first), taken[i].first, i});
  std::sort(order.begin(), order.end(), [](const Place& a, const Place& b) {
    return a.head != b.head ? a.head < b.head : a.term < b.term;
  });
  const std::uint64_t writing = monotonic_ns();
  std::vector<PageEntry> segment;
  std::vector<std::size_t> moved_from;  // by entry of the segment, the term whose bytes it took
  segment.reserve(taken.size());
  for (const auto& [head, term, i] : order) {
    PendingTerm& changes = taken[i].second;
    const bool take = !keep && changes.removed.empty();
    ByteVec doclist = take ? std::move(changes.added) : segment_doclist(changes);
    if (doclist.empty()) continue;
    segment.push_back(PageEntry{taken[i].first, std::move(doclist)});
    if (take) moved_from.push_back(i);
  }
  Result<void> outcome = write_segment(store, shadow, state, segment);
  if (outcome) {
    std::lock_guard lock(state.mutex);
    state.note_taken(taken);
  } else if (!keep) {
    // The bytes the segment took go back to their terms.
    std::size_t k = 0;
    for (PageEntry& entry : segment) {
      if (k < moved_from.size() && taken[moved_from[k]].first == entry.term) {
        taken[moved_from[k++]].second.added = std::move(entry.doclist);
      }
    }
  }
  if (!outcome) {
    // The terms go back, so a later flush still writes them.
    std::lock_guard lock(state.mutex);
    state.forget_segments();
    for (const std::int64_t r : rows) state.note_pending_row(r);
    state.pending_rows_whole = state.pending_rows_whole && rows_whole;
    for (auto& [term, changes] : taken) {
      state.pending_bytes += changes.added.size();
      state.pending.insert_or_assign(term, std::move(changes));
    }
  }
  add_ns(stages.flush_write_ns, writing);
  if (!outcome) {
    add_ns(stages.flush_ns, started);
    return outcome;
  }
  std::optional<Totals> totals;
  {
    std::lock_guard lock(state.mutex);
    if (state.totals_changed) {
      state.totals_changed = false;
      totals = state.totals;
    }
  }
  if (totals) {
    Result<void> written = write_totals(store, shadow, *totals);
    if (!written) {
      std::lock_guard lock(state.mutex);
      state.totals_changed = true;
      add_ns(stages.flush_ns, started);
      return written;
    }
  }
  add_ns(stages.flush_ns, started);
  return {};
}

void discard_pending(Fts5State& state) {
  std::lock_guard lock(state.mutex);
  state.note_all();
  state.pending.clear();
  state.pending_bytes = 0;
  state.pending_rows.clear();
  state.pending_rows_whole = true;
}

Result<void> flush_before_change(shadow::ShadowStore& store, const shadow::ShadowTables& shadow, Fts5State& state,
                                 std::int64_t rowid, PendingChange change) {
  {
    std::lock_guard lock(state.mutex);
    const std::vector<std::int64_t>& rows = state.pending_rows;
    if (state.pending_bytes <= kRewriteLimit) return {};
    // A removal meets pending entries only of a row that has them; an
    // addition goes in the middle of any pending doclist that has later rows.
    if (change == PendingChange::Removal && !state.may_have_pending_entries(rowid)) return {};
    if (change == PendingChange::Addition && state.pending_rows_whole && (rows.empty() || rowid > rows.back())) {
      return {};
    }
  }
  return flush_pending(store, shadow, state);
}

Totals load_totals(shadow::ShadowStore& store, const shadow::ShadowTables& shadow, Fts5State& state,
                   std::size_t columns) {
  {
    std::lock_guard lock(state.mutex);
    if (state.totals) return *state.totals;
  }
  Totals totals = empty_totals(columns);
  if (auto root = shadow.root_id("data")) {
    if (auto row = store.read_row(*root, kTotalsRowid); row && *row && (*row)->size() >= 2 && (**row)[1].is_blob()) {
      totals = decode_totals((**row)[1].bytes().span());
    }
  }
  std::lock_guard lock(state.mutex);
  if (!state.totals) state.totals = totals;
  return *state.totals;
}

void store_totals(Fts5State& state, Totals totals) {
  std::lock_guard lock(state.mutex);
  state.totals = std::move(totals);
  state.totals_changed = true;
}

Result<void> write_totals(shadow::ShadowStore& store, const shadow::ShadowTables& shadow, const Totals& totals) {
  QV_TRY(const std::uint32_t root, shadow.root_id("data"));
  QV_TRY(Value blob, Value::owned_blob(encode_totals(totals)));
  return store.write_row(root, kTotalsRowid, shadow::Row{Value::null(), std::move(blob)});
}

Result<std::vector<ByteVec>> IndexSource::doclist_parts(const expr::Term& term) {
  bool pending = false;
  {
    std::lock_guard lock(state_.mutex);
    pending = state_.pending.find(term.text) != state_.pending.end();
  }
  if (term.prefix || pending) return doclists(term);
  QV_TRY(std::vector<ByteVec> parts, stored_doclists_by_segment(store_, shadow_, state_, term.text));
  std::erase_if(parts, [](const ByteVec& part) { return part.empty(); });
  return parts;
}

Result<std::vector<ByteVec>> IndexSource::doclists(const expr::Term& term) {
  std::vector<ByteVec> out;
  if (!term.prefix) {
    // A term whose rows are all deleted (its entries covered by delete markers) is not there.
    QV_TRY(std::optional<ByteVec> doclist, term_doclist(store_, shadow_, state_, term.text));
    if (doclist && !doclist->empty()) out.push_back(std::move(*doclist));
    return out;
  }
  // Every stored term beginning with the prefix, then the pending ones merged in by term.
  std::map<std::string, std::optional<ByteVec>, std::less<>> found;
  QV_TRY(auto stored, stored_prefix(store_, shadow_, state_, term.text));
  for (auto& [name, doclist] : stored) found.emplace(std::move(name), std::move(doclist));
  std::vector<std::pair<std::string, PendingTerm>> pending;
  {
    std::lock_guard lock(state_.mutex);
    for (const auto& [name, changes] : state_.pending) {
      if (name.starts_with(term.text)) pending.emplace_back(name, changes);
    }
  }
  for (auto& [name, changes] : pending) {
    auto at = found.find(name);
    const std::optional<ByteVec> stored = at == found.end() ? std::nullopt : std::move(at->second);
    found.insert_or_assign(name, merged_doclist(stored, changes));
  }
  for (auto& [name, doclist] : found) {
    if (doclist && !doclist->empty()) out.push_back(std::move(*doclist));
  }
  return out;
}

}  // namespace qv::vtab::fts5::index
