/*
 * Writes and deletes the file that joins several journals into one commit, and reads both that
 * list and the block in each journal that points back to it. A writer calls create(), add() for
 * each journal, sync(), then commit() or abandon(). Recovery goes the other way, from a journal's
 * block to the super journal and from there to its children.
 */
#include "sqlite-journal/super_journal.h"

#include <algorithm>
#include <cstdio>
#include <string_view>

#include "sqlite-journal/journal_format.h"
#include "sqlite-btree/errors.h"

namespace qv::sqlite {

namespace transaction {

Result<SuperJournal> SuperJournal::create(VfsRef vfs, const DbPath& database) {
  std::uint8_t random[4];
  QV_TRY_VOID(vfs->randomness(MutByteSpan(random, 4)));
  char digits[16];
  // The number is padded to 8 digits: 0x1a2b gives "-mj00001a2b".
  std::snprintf(digits, sizeof digits, "-mj%08x", static_cast<unsigned>(bytes::load_be(random, 4)));
  DbPath path = database.with_suffix(digits);
  OpenOptions open;
  open.kind = FileKind::MasterJournal;
  open.create = true;
  // A clash with an existing name fails the open, so another commit's list is not overwritten.
  open.exclusive = true;
  QV_TRY(std::unique_ptr<VfsFile> file, vfs->open(path, open));
  QV_TRY_VOID(file->truncate(0));
  return SuperJournal(std::move(path), std::move(vfs), std::move(file));
}

Result<void> SuperJournal::add(const DbPath& journal) {
  // children_of() skips names that are not valid UTF-8, so such a journal would be missed when
  // deciding whether the super journal is still needed.
  if (!utf8::is_valid(journal.bytes())) {
    return fail(misuse("a journal whose name is not valid UTF-8 cannot join a multi-database commit"));
  }
  ByteVec entry(journal.bytes().begin(), journal.bytes().end());
  entry.push_back(0);
  QV_TRY_VOID(file_->write_all_at(next_offset_, entry));
  next_offset_ += entry.size();
  return {};
}

Result<void> SuperJournal::sync() {
  QV_TRY_VOID(file_->sync(1));
  return {};
}

Result<void> SuperJournal::commit() {
  file_.reset();
  // This delete is the commit itself, so it asks for the directory to be synced; abandon() does
  // not.
  QV_TRY_VOID(vfs_->delete_file(path_, true));
  return {};
}

void SuperJournal::abandon() {
  file_.reset();
  (void)vfs_->delete_file(path_, false);
}

}  // namespace transaction

Result<std::vector<DbPath>> children_of(Vfs& vfs, const DbPath& super_journal) {
  std::vector<DbPath> out;
  QV_TRY(const bool exists, vfs.access(super_journal, AccessKind::Exists));
  if (!exists) return out;
  QV_TRY(const ByteVec bytes, read_whole_file(vfs, super_journal, FileKind::MasterJournal));
  std::size_t start = 0;
  while (start < bytes.size()) {
    const auto zero = std::find(bytes.begin() + start, bytes.end(), std::uint8_t{0});
    const std::size_t end = static_cast<std::size_t>(zero - bytes.begin());
    const std::string_view piece(reinterpret_cast<const char*>(bytes.data()) + start, end - start);
    if (!piece.empty() && utf8::is_valid(piece)) out.push_back(DbPath::from(piece));
    // Steps over the zero byte. A last name without one ends at the file's end, and start then
    // passes the size and stops the loop.
    start = end + 1;
  }
  return out;
}

// Parses backwards from the end: 8 bytes of magic, 4 of checksum, 4 of length, then the name. In a
// 1000-byte journal with a 20-byte name, the length is at 984 and the name at 964.
std::optional<ByteVec> read_super_journal(ByteSpan journal) {
  if (journal.size() < 16) return std::nullopt;
  const std::size_t end = journal.size();
  if (!std::equal(kJournalMagic.begin(), kJournalMagic.end(), journal.begin() + (end - 8))) return std::nullopt;
  const auto length = bytes::load_be(&journal[end - 16], 4);
  const auto checksum = static_cast<std::uint32_t>(bytes::load_be(&journal[end - 12], 4));
  // Must precede the subspan, whose start would wrap below zero for a length larger than the file.
  if (length == 0 || journal.size() < length + 16) return std::nullopt;
  const ByteSpan name = journal.subspan(end - 16 - length, length);
  if (super_journal_checksum(name) != checksum) return std::nullopt;
  return ByteVec(name.begin(), name.end());
}

// The page that holds the byte at 1 GiB, which SQLite keeps for locks and never uses for data:
// 262145 for 4096-byte pages. No real record can carry this number.
std::uint32_t super_journal_page(std::uint32_t page_size) { return 1073741824u / std::max(page_size, 1u) + 1; }

std::uint32_t super_journal_checksum(ByteSpan name) {
  std::uint32_t sum = 0;
  for (const std::uint8_t b : name) sum += b;
  return sum;
}

ByteVec super_journal_block(std::uint32_t page_size, ByteSpan name) {
  ByteVec out(4 + name.size() + 16);
  bytes::store_be(out.data(), 4, super_journal_page(page_size));
  std::copy(name.begin(), name.end(), out.begin() + 4);
  std::uint8_t* tail = out.data() + 4 + name.size();
  bytes::store_be(tail, 4, name.size());
  bytes::store_be(tail + 4, 4, super_journal_checksum(name));
  std::copy(kJournalMagic.begin(), kJournalMagic.end(), tail + 8);
  return out;
}

Result<bool> remove_unneeded_super_journal(Vfs& vfs, const DbPath& super_journal, ByteSpan name) {
  QV_TRY(const std::vector<DbPath> children, children_of(vfs, super_journal));
  for (const DbPath& child : children) {
    QV_TRY(const bool exists, vfs.access(child, AccessKind::Exists));
    if (!exists) continue;
    QV_TRY(const ByteVec journal, read_whole_file(vfs, child, FileKind::MainJournal));
    const std::optional<ByteVec> named = read_super_journal(journal);
    // One journal that still names the super journal is enough to keep it, because that database
    // has yet to be rolled back.
    if (named && std::equal(named->begin(), named->end(), name.begin(), name.end())) return false;
  }
  QV_TRY_VOID(vfs.delete_file(super_journal, true));
  return true;
}

}  // namespace qv::sqlite
