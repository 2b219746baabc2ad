#pragma once
// A write transaction over several SQLite-format databases committed as one,
// in SQLite's order: a super journal lists every rollback journal that holds
// changes, each journal names it and is made durable, the database files are
// written, the super journal is deleted (the commit point), and the journals
// are finished.

#include <span>

#include "base/result.h"
#include "sqlite-btree/pager.h"
#include "vfs/contract.h"

namespace qv::sqlite::transaction {

// The first pager's database names the super journal. A failure before the
// commit point rolls every pager back; the super journal is removed after
// that, and kept when a rollback fails, so that recovery rolls every database
// back rather than keeping some of the changes.
Result<void> commit_together(VfsRef vfs, std::span<Pager* const> pagers);

}  // namespace qv::sqlite::transaction
