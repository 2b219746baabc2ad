#pragma once
// The super journal of a commit over several SQLite-format databases: a file
// listing the rollback journals of every database in the commit. Each of
// those journals names it in a block at its end; deleting the super journal
// is the one step that commits all the databases at once.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/result.h"
#include "vfs/contract.h"

namespace qv::sqlite {

namespace transaction {

class SuperJournal {
 public:
  // Draws a name (the database path, "-mj" and 8 hex digits) and creates the file, which must not exist.
  static Result<SuperJournal> create(VfsRef vfs, const DbPath& database);
  Result<void> add(const DbPath& journal);
  Result<void> sync();
  // Deletes the file: from then on every member journal is committed.
  Result<void> commit();
  void abandon();
  const DbPath& path() const { return path_; }

 private:
  SuperJournal(DbPath path, VfsRef vfs, std::unique_ptr<VfsFile> file)
      : path_(std::move(path)), vfs_(std::move(vfs)), file_(std::move(file)) {}

  DbPath path_;
  VfsRef vfs_;
  std::unique_ptr<VfsFile> file_;
  std::uint64_t next_offset_ = 0;
};

}  // namespace transaction

// The journals a super journal lists; none when it does not exist.
Result<std::vector<DbPath>> children_of(Vfs& vfs, const DbPath& super_journal);
// The name in the block at the end of a whole journal file; none when the block is absent or damaged.
std::optional<ByteVec> read_super_journal(ByteSpan journal);
std::uint32_t super_journal_page(std::uint32_t page_size);
std::uint32_t super_journal_checksum(ByteSpan name);
// The block that names a super journal at the end of a rollback journal.
ByteVec super_journal_block(std::uint32_t page_size, ByteSpan name);
// Deletes the super journal when no journal it lists still names it; true when deleted.
Result<bool> remove_unneeded_super_journal(Vfs& vfs, const DbPath& super_journal, ByteSpan name);

}  // namespace qv::sqlite
