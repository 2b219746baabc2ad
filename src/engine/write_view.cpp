/*
 * Finds the database and log that a tree's writes go through, and gathers the statement's counts
 * and the work it puts off to its end.
 */
#include "engine/write_view.h"

#include <algorithm>
#include <limits>

#include "engine/errors.h"

namespace qv::engine {
namespace {

// b must not be negative, or the limit test itself would overflow; the counts passed here never
// are.
std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
  return a > std::numeric_limits<std::int64_t>::max() - b ? std::numeric_limits<std::int64_t>::max() : a + b;
}

}  // namespace

Result<exec::dml::WriteParts> WriteView::parts_for(std::uint32_t tree_id) {
  if (DatabaseState* owner = db_->owner_of_tree(tree_id)) {
    // The attached database's transaction, begun on its first write; one
    // undone whole meanwhile (a nested statement failed) is begun anew.
    QV_TRY(txn::Transaction * txn, owner->writing());
    AttachedLog& log = attached_logs_[owner];
    if (!log.log || log.txn != txn) log = AttachedLog{txn, std::make_unique<WalLog>(*txn)};
    return exec::dml::WriteParts{&owner->database(), this, log.log.get()};
  }
  return exec::dml::WriteParts{&db_->database(), this, &log_};
}

void WriteView::add_changes(std::uint32_t count) {
  changes_ = saturating_add(changes_, count);
  // One call is one write however many changes it carries, so a count of 0 still adds 1 here.
  writes_ = saturating_add(writes_, 1);
}

exec::dml::Counters WriteView::counters() {
  const SessionCounters& session = db_->counters();
  return {changes_, saturating_add(session.total_changes, writes_),
          last_insert_rowid_ ? last_insert_rowid_ : std::optional<std::int64_t>(session.last_insert_rowid)};
}

bool WriteView::defer_key_check(std::string_view identity, bool top_level) {
  // Immediate mode affects top-level checks only; nested ones are still deferred.
  if (top_level && immediate_) return false;
  // An identity asked for twice is kept once, at its first place.
  if (std::ranges::find(deferred_, identity) == deferred_.end()) deferred_.emplace_back(identity);
  return true;
}

Result<void> WriteView::defer_module_write(exec::dml::ModuleWrite request) {
  module_writes_.push_back(std::move(request));
  return {};
}

}  // namespace qv::engine
