#include "txn/undo.h"

#include <algorithm>

namespace qv::txn {
namespace {

DbError no_such_savepoint(std::string_view name) {
  return DbError::detailed(code::kMisuse, "no such savepoint: " + std::string(name));
}

}  // namespace

void UndoBuffer::record(std::uint64_t tree, ByteSpan key, std::optional<ByteVec> before) {
  entries_.push_back(UndoChange{ByteVec(key.begin(), key.end()), std::move(before), tree});
}

void UndoBuffer::savepoint(std::string_view name) { savepoints_.emplace_back(std::string(name), entries_.size()); }

std::vector<std::string> UndoBuffer::savepoints() const {
  std::vector<std::string> names;
  for (const auto& [name, mark] : savepoints_) names.push_back(name);
  return names;
}

std::optional<std::size_t> UndoBuffer::find(std::string_view name) const {
  for (std::size_t i = savepoints_.size(); i-- > 0;)
    if (savepoints_[i].first == name) return i;
  return std::nullopt;
}

Result<std::vector<UndoChange>> UndoBuffer::rollback_to(std::string_view name) {
  auto found = find(name);
  if (!found) return fail(no_such_savepoint(name));
  const std::size_t mark = std::min(savepoints_[*found].second, entries_.size());
  savepoints_.resize(*found + 1);
  std::vector<UndoChange> out(std::make_move_iterator(entries_.begin() + static_cast<std::ptrdiff_t>(mark)),
                              std::make_move_iterator(entries_.end()));
  entries_.resize(mark);
  std::reverse(out.begin(), out.end());
  return out;
}

Result<void> UndoBuffer::release(std::string_view name) {
  auto found = find(name);
  if (!found) return fail(no_such_savepoint(name));
  savepoints_.resize(*found);
  return {};
}

std::vector<UndoChange> UndoBuffer::take_all() {
  std::vector<UndoChange> out = std::move(entries_);
  entries_.clear();
  savepoints_.clear();
  std::reverse(out.begin(), out.end());
  return out;
}

std::vector<Publication> UndoBuffer::take_for_publication() {
  std::vector<Publication> out;
  out.reserve(entries_.size());
  for (UndoChange& e : entries_) out.push_back(Publication{std::move(e.key), e.tree, std::move(e.before)});
  entries_.clear();
  savepoints_.clear();
  return out;
}

void UndoBuffer::put_back(std::vector<UndoChange> newest_first) {
  for (auto it = newest_first.rbegin(); it != newest_first.rend(); ++it) entries_.push_back(std::move(*it));
}

Result<void> RefuseUndo::restore(const UndoChange& change) {
  return fail(DbError::detailed(code::kMisuse, "rolling back a change to tree " + std::to_string(change.tree) +
                                                   " needs a tree to restore into"));
}

}  // namespace qv::txn
