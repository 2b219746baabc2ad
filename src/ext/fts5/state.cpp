#include "ext/fts5/state.h"

#include <algorithm>
#include <utility>

namespace qv::vtab::fts5 {
namespace {

// The term's value when only appends followed the mark.
PendingTerm cut_back(PendingTerm term, const AppendMark& mark) {
  term.added.resize(std::min(term.added.size(), mark.added_length));
  term.added_last = mark.added_last;
  return term;
}

void restore(PendingMap& pending, const std::string& name, SavedTerm saved) {
  if (const auto* mark = std::get_if<AppendMark>(&saved)) {
    auto it = pending.find(name);
    if (it != pending.end()) it->second = cut_back(std::move(it->second), *mark);
    return;
  }
  auto& value = std::get<std::optional<PendingTerm>>(saved);
  if (value) {
    pending.insert_or_assign(name, std::move(*value));
  } else {
    pending.erase(name);
  }
}

}  // namespace

void Fts5State::note_change(std::string_view term, bool append) {
  if (undo.empty()) return;
  UndoLevel& top = undo.back();
  auto saved = top.terms.find(term);
  const auto now = pending.find(term);
  if (saved == top.terms.end()) {
    if (append && now != pending.end()) {
      top.terms.emplace(std::string(term), AppendMark{now->second.added.size(), now->second.added_last});
    } else {
      top.terms.emplace(std::string(term), now == pending.end() ? std::optional<PendingTerm>{} : std::optional{now->second});
    }
    return;
  }
  if (append) return;
  if (const auto* mark = std::get_if<AppendMark>(&saved->second)) {
    std::optional<PendingTerm> whole;
    if (now != pending.end()) whole = cut_back(now->second, *mark);
    saved->second = std::move(whole);
  }
}

void Fts5State::note_all() {
  if (undo.empty()) return;
  for (const auto& [term, value] : pending) note_change(term, false);
}

void Fts5State::savepoint(std::int32_t level) {
  std::lock_guard lock(mutex);
  while (!undo.empty() && undo.back().level >= level) undo.pop_back();
  undo.push_back(UndoLevel{level, {}, pending_bytes, totals, totals_changed});
}

void Fts5State::release(std::int32_t level) {
  std::lock_guard lock(mutex);
  while (!undo.empty() && undo.back().level >= level) {
    UndoLevel top = std::move(undo.back());
    undo.pop_back();
    if (undo.empty()) continue;
    UndoLevel& below = undo.back();
    for (auto& [term, saved] : top.terms) {
      auto mine = below.terms.find(term);
      if (mine == below.terms.end()) {
        below.terms.emplace(term, std::move(saved));
        continue;
      }
      // An append mark below stays right only while the level above appended too.
      const auto* mark = std::get_if<AppendMark>(&mine->second);
      auto* whole = std::get_if<std::optional<PendingTerm>>(&saved);
      if (mark && whole) {
        std::optional<PendingTerm> earlier;
        if (*whole) earlier = cut_back(std::move(**whole), *mark);
        mine->second = std::move(earlier);
      }
    }
  }
}

bool Fts5State::rollback_to(std::int32_t level) {
  std::lock_guard lock(mutex);
  largest_rowid.reset();
  layout.reset();
  segments.reset();
  while (!undo.empty() && undo.back().level > level) {
    UndoLevel top = std::move(undo.back());
    undo.pop_back();
    for (auto& [term, saved] : top.terms) restore(pending, term, std::move(saved));
    pending_bytes = top.pending_bytes;
    totals = std::move(top.totals);
    totals_changed = top.totals_changed;
  }
  if (undo.empty() || undo.back().level != level) return false;
  UndoLevel& mark = undo.back();
  for (auto& [term, saved] : mark.terms) restore(pending, term, std::move(saved));
  mark.terms.clear();
  pending_bytes = mark.pending_bytes;
  totals = mark.totals;
  totals_changed = mark.totals_changed;
  return true;
}

void Fts5State::discard_all() {
  std::lock_guard lock(mutex);
  largest_rowid.reset();
  layout.reset();
  segments.reset();
  totals.reset();
  totals_changed = false;
  pending.clear();
  pending_bytes = 0;
  undo.clear();
}

}  // namespace qv::vtab::fts5
