/*
 * Commits several pagers as one by running phase one on each, deleting a shared super journal,
 * then running phase two on the pagers that asked for it. Fewer than two file journals with
 * records need no super journal and take the plain two-phase path.
 */
#include "sqlite-journal/multi_commit.h"

#include <vector>

#include "sqlite-journal/super_journal.h"

namespace qv::sqlite::transaction {

Result<void> commit_together(VfsRef vfs, std::span<Pager* const> pagers) {
  std::vector<Pager*> journalled;
  for (Pager* p : pagers) {
    if (p->wal() == nullptr && p->journal() != nullptr && p->journal()->holds_records() && p->journal_path()) {
      journalled.push_back(p);
    }
  }
  if (journalled.size() < 2) {
    std::vector<Pager*> second;
    for (Pager* p : pagers) {
      QV_TRY(const bool needed, p->commit_phase_one());
      if (needed) second.push_back(p);
    }
    for (Pager* p : second) QV_TRY_VOID(p->commit_phase_two());
    return {};
  }
  QV_TRY(SuperJournal super, SuperJournal::create(vfs, pagers.front()->path()));
  Result<std::vector<Pager*>> prepared = [&]() -> Result<std::vector<Pager*>> {
    for (Pager* p : journalled) QV_TRY_VOID(super.add(*p->journal_path()));
    QV_TRY_VOID(super.sync());
    const std::string name = super.path().bytes();
    std::vector<Pager*> second;
    for (Pager* p : pagers) {
      // The name is set before phase one because prepare_commit() writes it into the journal only
      // if it is already there.
      p->set_super_journal(name);
      QV_TRY(const bool needed, p->commit_phase_one());
      if (needed) second.push_back(p);
    }
    return second;
  }();
  if (!prepared) {
    bool rolled_back = true;
    for (Pager* p : pagers) {
      p->set_super_journal(std::nullopt);
      // rollback() stands left of && so that it still runs on the remaining pagers after one has
      // failed.
      rolled_back = p->rollback().has_value() && rolled_back;
    }
    if (rolled_back) super.abandon();
    return fail(std::move(prepared).error());
  }
  QV_TRY_VOID(super.commit());
  for (Pager* p : pagers) p->set_super_journal(std::nullopt);
  for (Pager* p : *prepared) QV_TRY_VOID(p->commit_phase_two());
  return {};
}

}  // namespace qv::sqlite::transaction
