// Savepoints over the batch's marks. Each savepoint names a position in the
// undo lists of the batch's transactions ("\x02savepoint <n>", a name no
// statement mark or user name can equal); the user's name lives in the
// state's stack of marks (state/savepoints.h), A-Z lowered.
#include "engine/savepoints.h"

#include "engine/vtab/modules.h"

#include <limits>

#include "engine/errors.h"
#include "engine/plan_cache.h"
#include "engine/state.h"
#include "engine/state/savepoints.h"

namespace qv::engine {
namespace {

std::string folded_name(std::string_view name) {
  std::string out(name);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

DbError no_such_savepoint(std::string_view name) {
  return DbError::with_text(code::kError, "no such savepoint: " + std::string(name));
}

std::int32_t event_index(std::size_t index) {
  return index > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())
             ? std::numeric_limits<std::int32_t>::max()
             : static_cast<std::int32_t>(index);
}

// Where virtual-table modules hear of each savepoint operation, with the
// mark's index.
Result<void> notify_modules_of_savepoint(DatabaseState& db, SavepointEvent event, std::int32_t index) {
  // Modules that hold rows of this batch write them out first, so that the
  // mark's undo covers them; ROLLBACK TO then undoes their shadow rows and
  // tells them to forget what they cached since.
  switch (event) {
    case SavepointEvent::Savepoint:
      if (db.modules().begun) QV_TRY_VOID(vtab::commit_modules(db));
      return vtab::notify_modules(db, vtab::ModuleEvent::Savepoint, index);
    case SavepointEvent::Release: return vtab::notify_modules(db, vtab::ModuleEvent::Release, index);
    case SavepointEvent::RollbackTo: return vtab::notify_modules(db, vtab::ModuleEvent::RollbackTo, index);
  }
  return {};
}

}  // namespace

std::optional<std::size_t> SavepointStack::find(std::string_view name) const {
  const std::string folded = folded_name(name);
  for (std::size_t i = marks_.size(); i-- > 0;)
    if (marks_[i].folded == folded) return i;
  return std::nullopt;
}

namespace statements {
bool controls_transaction(const CompiledStatement& compiled) {
  if (compiled.kind != CompiledStatement::Kind::Directive) return false;
  using Kind = sql::BoundDirective::Kind;
  switch (compiled.bound.directive()->kind()) {
    case Kind::Begin:
    case Kind::Commit:
    case Kind::Rollback:
    case Kind::Savepoint:
    case Kind::Release:
    case Kind::Vacuum:  // runs outside every transaction
      return true;
    default: return false;
  }
}

Result<Outcome> run_savepoint_directive(DatabaseState& db, const sql::BoundDirective& directive) {
  using Directive = sql::BoundDirective;
  if (const auto* s = directive.as<Directive::Savepoint>()) QV_TRY_VOID(db.savepoint(s->name));
  else if (const auto* r = directive.as<Directive::Release>()) QV_TRY_VOID(db.release(r->name));
  else if (const auto* b = directive.as<Directive::Rollback>(); b && b->savepoint) QV_TRY_VOID(db.rollback_to(*b->savepoint));
  else return fail(internal_error("not a savepoint statement"));
  return Outcome{};
}
}  // namespace statements

Result<void> DatabaseState::savepoint(std::string_view name) {
  const bool opens = !batch_.explicit_batch;
  if (opens) QV_TRY_VOID(begin_batch());
  const std::int32_t index = event_index(savepoints_.size());
  if (auto told = notify_modules_of_savepoint(*this, SavepointEvent::Savepoint, index); !told) {
    if (opens) (void)rollback_batch();
    return told;
  }
  const pool::Meta& meta = database().meta();
  SavepointMark mark{folded_name(name), "\x02savepoint " + std::to_string(batch_.next_mark++), meta.user_version,
                     meta.application_id, meta.auto_vacuum, meta.schema_version};
  if (auto set = set_mark(mark.undo_name); !set) {
    if (opens) (void)rollback_batch();
    return set;
  }
  savepoints_.push(std::move(mark), opens);
  return {};
}

Result<void> DatabaseState::release(std::string_view name) {
  const std::optional<std::size_t> found = savepoints_.find(name);
  if (!found) return fail(no_such_savepoint(name));
  // The last mark of a batch SAVEPOINT opened: its release is the commit,
  // and a commit that fails (a deferred foreign key) keeps every mark.
  if (*found == 0 && savepoints_.opened_batch()) {
    Result<void> told = notify_modules_of_savepoint(*this, SavepointEvent::Release, 0);
    QV_TRY_VOID(commit_batch());
    return told;
  }
  Result<void> told = notify_modules_of_savepoint(*this, SavepointEvent::Release, event_index(*found));
  Result<void> dropped = release_mark(savepoints_.at(*found).undo_name);
  savepoints_.keep(*found);
  if (!dropped) return dropped;
  return told;
}

Result<void> DatabaseState::rollback_to(std::string_view name) {
  const std::optional<std::size_t> found = savepoints_.find(name);
  if (!found) return fail(no_such_savepoint(name));
  Result<void> told = notify_modules_of_savepoint(*this, SavepointEvent::RollbackTo, event_index(*found));
  // The mark stays; newer ones go with the changes they held.
  savepoints_.keep(*found + 1);
  Result<void> undone = undo_to_mark(savepoints_.at(*found).undo_name);
  if (!undone) return undone;
  pool::Meta& meta = database().meta();
  const SavepointMark& mark = savepoints_.at(*found);
  meta.user_version = mark.user_version;
  meta.application_id = mark.application_id;
  meta.auto_vacuum = mark.auto_vacuum;
  meta.schema_version = mark.schema_version;
  return told;
}

}  // namespace qv::engine
