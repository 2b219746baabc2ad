/*
 * Saves the old images of changed pages and uses them to undo a transaction, either in the running
 * process or after a crash. A transaction goes through begin(), record() for each page about to
 * change, prepare_commit() and commit_point(); to undo it, playback() is followed by discard().
 * The flag header_written_ ties these together: until the first record() sets it there is no
 * journal, and the later steps have nothing to finish or play. Recovery after a crash has no such
 * state and works from the journal file's bytes alone.
 */
#include "sqlite-journal/rollback_journal.h"

#include <algorithm>
#include <string>

#include "sqlite-btree/errors.h"
#include "sqlite-journal/super_journal.h"
#include "vfs/path.h"

namespace qv::sqlite {

using transaction::JournalMode;
using transaction::Synchronous;
using std::to_string;

RollbackJournal::RollbackJournal(VfsRef vfs, const DbPath& database, Synchronous synchronous, JournalMode mode)
    : vfs_(std::move(vfs)), path_(database.journal()), options_{mode, synchronous} {}

Result<void> RollbackJournal::set_mode(JournalMode mode) {
  // The mode decides where the journal lives and how it is finished, so it is fixed once a header
  // has been written.
  if (header_written_) return fail(misuse("the journal mode cannot change inside a transaction"));
  options_.mode = mode;
  return {};
}

std::string RollbackJournal::fmt() const {
  std::string medium = in_memory() ? "Memory(" + to_string(memory_ ? memory_->size() : 0) + " bytes)"
                                   : file_ ? "File(" + path_.display() + ")" : "None";
  return "RollbackJournal { vfs: " + vfs_->name() + ", path: \"" + path_.display() + "\", options: { mode: " +
         std::string(options_.mode.name()) + ", synchronous: " + std::string(options_.synchronous.name()) +
         " }, medium: " + medium + ", page_size: " + to_string(page_size_) + ", sector_size: " +
         to_string(sector_size_) + ", original_page_count: " + to_string(original_page_count_) +
         ", checksum_seed: " + to_string(checksum_seed_) + ", records: " + to_string(records_.size()) +
         ", next_offset: " + to_string(next_offset_) + ", stats: { records: " + to_string(stats_.records) +
         ", bytes_written: " + to_string(stats_.bytes_written) + ", syncs: " + to_string(stats_.syncs) +
         ", created: " + to_string(stats_.created) + ", finalized: " + to_string(stats_.finalized) +
         ", played_back: " + to_string(stats_.played_back) + " }, header_written: " +
         (header_written_ ? "true" : "false") + ", super_journal: " + (super_journal_ ? *super_journal_ : "none") +
         " }";
}

// Touches no file: the journal is created by the first record(), so a transaction that changes no
// page leaves none behind.
Result<void> RollbackJournal::begin(std::uint32_t page_size, std::uint32_t page_count) {
  page_size_ = page_size;
  original_page_count_ = page_count;
  records_.clear();
  header_written_ = false;
  next_offset_ = 0;
  stats_ = {};
  return {};
}

Result<void> RollbackJournal::write_at(std::uint64_t offset, ByteSpan bytes) {
  if (in_memory()) {
    // Grows the buffer with zeros to cover the write, as a file would grow; a rewrite of the
    // header at offset 0 leaves the length alone.
    if (memory_->size() < offset + bytes.size()) memory_->resize(offset + bytes.size(), 0);
    std::copy(bytes.begin(), bytes.end(), memory_->begin() + offset);
  } else {
    QV_TRY_VOID(file_->write_all_at(offset, bytes));
  }
  bump(stats_.bytes_written, bytes.size());
  return {};
}

Result<void> RollbackJournal::sync_journal() {
  if (in_memory() || options_.synchronous == Synchronous::Off) return {};
  QV_TRY_VOID(sync_file(*file_, options_.synchronous.sync_kind()));
  bump(stats_.syncs);
  return {};
}

// Keeps only the first image of a page in a transaction, because a second call would bring content
// the transaction itself has already changed. Off and Wal store nothing, so holds_records() stays
// false for them.
Result<void> RollbackJournal::record(std::uint32_t page, ByteSpan image) {
  if (options_.mode == JournalMode::Off || options_.mode == JournalMode::Wal) return {};
  if (records_.contains(page)) return {};
  if (!header_written_) {
    std::uint8_t random[4];
    QV_TRY_VOID(vfs_->randomness(MutByteSpan(random, 4)));
    // The seed enters each record's checksum, so a record left from a journal with another seed is
    // not taken for one of this journal's.
    checksum_seed_ = static_cast<std::uint32_t>(bytes::load_be(random, 4));
    if (in_memory()) {
      memory_ = ByteVec();
    } else {
      OpenOptions open;
      open.kind = FileKind::MainJournal;
      open.create = true;
      file_.reset();
      QV_TRY(file_, vfs_->open(path_, open));
      QV_TRY_VOID(file_->truncate(0));
    }
    // The header takes a whole sector, so the later rewrite of it does not share a sector with any
    // record. Its record count is 0 for now; prepare_commit() fills in the real one.
    ByteVec block(sector_size_, 0);
    const ByteVec head =
        encode_journal_header(JournalHeader{original_page_count_, page_size_, sector_size_, checksum_seed_, 0}, false);
    std::copy(head.begin(), head.end(), block.begin());
    QV_TRY_VOID(write_at(0, block));
    next_offset_ = sector_size_;
    header_written_ = true;
    bump(stats_.created);
  }
  if (image.size() != page_size_) {
    return fail(misuse("a " + to_string(image.size()) + " byte image was journalled for a " + to_string(page_size_) +
                       " byte page"));
  }
  // A record is the page number, the image and the checksum, with 4 bytes for each number. With
  // 4096-byte pages it takes 4104 bytes, so with a 512-byte sector the first record starts at 512
  // and the second at 4616.
  ByteVec rec(std::size_t{page_size_} + 8);
  bytes::store_be(rec.data(), 4, page);
  std::copy(image.begin(), image.end(), rec.begin() + 4);
  bytes::store_be(rec.data() + 4 + page_size_, 4, journal_record_checksum(checksum_seed_, image));
  QV_TRY_VOID(write_at(next_offset_, rec));
  next_offset_ += rec.size();
  records_.insert(page);
  bump(stats_.records);
  return {};
}

Result<void> RollbackJournal::prepare_commit() {
  if (!header_written_ || records_.empty()) return {};
  if (super_journal_) {
    if (!utf8::is_valid(*super_journal_)) {
      return fail(misuse("a super-journal whose name is not valid UTF-8 cannot be recorded"));
    }
    const ByteSpan name(reinterpret_cast<const std::uint8_t*>(super_journal_->data()), super_journal_->size());
    // Goes straight after the last record, because read_super_journal() looks for the block in the
    // file's final bytes. next_offset_ is not advanced, as the block is not a record.
    QV_TRY_VOID(write_at(next_offset_, super_journal_block(page_size_, name)));
  }
  // The records must be durable before the header counts them; in the other order a crash could
  // leave a header that vouches for records that never reached the disk. The second sync makes the
  // header itself durable before the database is written.
  QV_TRY_VOID(sync_journal());
  const ByteVec head = encode_journal_header(
      JournalHeader{original_page_count_, page_size_, sector_size_, checksum_seed_,
                    static_cast<std::uint32_t>(records_.size())},
      true);
  QV_TRY_VOID(write_at(0, head));
  QV_TRY_VOID(sync_journal());
  return {};
}

// Ends the transaction for a commit and, through discard(), also after a rollback. Delete,
// Truncate and Persist each leave no valid header on disk, by removing the file, emptying it or
// zeroing its header, so the journal is no longer hot.
Result<void> RollbackJournal::commit_point() {
  if (header_written_) {
    switch (options_.mode.value()) {
      case JournalMode::Delete:
        file_.reset();
        QV_TRY_VOID(vfs_->delete_file(path_, options_.synchronous.syncs_directory()));
        break;
      case JournalMode::Truncate:
        QV_TRY_VOID(file_->truncate(0));
        QV_TRY_VOID(sync_journal());
        break;
      case JournalMode::Persist: {
        const ByteVec zeros(kJournalHeaderBytes, 0);
        QV_TRY_VOID(write_at(0, zeros));
        QV_TRY_VOID(sync_journal());
        break;
      }
      // Only Memory gets here, since record() writes no header in Off or Wal mode and set_mode()
      // refuses a change once there is one.
      default: break;
    }
    bump(stats_.finalized);
  }
  if (options_.mode != JournalMode::Truncate && options_.mode != JournalMode::Persist) {
    file_.reset();
    memory_.reset();
  }
  records_.clear();
  next_offset_ = 0;
  header_written_ = false;
  return {};
}

Result<std::optional<std::uint32_t>> RollbackJournal::playback(VfsFile& database) {
  if (!header_written_) return std::optional<std::uint32_t>{};
  ByteVec whole;
  if (in_memory()) {
    whole = *memory_;
  } else {
    QV_TRY(const std::uint64_t size, file_->file_size());
    QV_TRY_VOID(file_->read_exact_into(0, whole, size));
  }
  const std::optional<JournalHeader> header = decode_journal(whole);
  // Without a decodable header no page is written back, and the page count given to begin() is
  // returned.
  if (!header) return std::optional<std::uint32_t>{original_page_count_};
  QV_TRY(const std::uint64_t n, apply_playback(whole, *header, database));
  bump(stats_.played_back, n);
  return std::optional<std::uint32_t>{header->start_page_count};
}

std::optional<DbPath> RollbackJournal::path() const {
  if (options_.mode == JournalMode::Memory || options_.mode == JournalMode::Off) return std::nullopt;
  return path_;
}

Result<bool> journal_is_hot(Vfs& vfs, const DbPath& database) {
  const DbPath path = database.journal();
  QV_TRY(const bool exists, vfs.access(path, AccessKind::Exists));
  if (!exists) return false;
  OpenOptions open;
  open.kind = FileKind::MainJournal;
  open.read_only = true;
  auto file = vfs.open(path, open);
  if (!file) {
    // Deleted between the two calls: it was finished by its writer.
    QV_TRY(const bool still, vfs.access(path, AccessKind::Exists));
    if (!still) return false;
    return fail(file.error().into_db_error());
  }
  QV_TRY(const std::uint64_t size, (*file)->file_size());
  ByteVec head;
  // Reads no more than the header, so an empty or short file yields a short buffer instead of a
  // read error.
  QV_TRY_VOID((*file)->read_exact_into(0, head, std::min<std::uint64_t>(size, kJournalHeaderBytes)));
  return decode_journal(head).has_value();
}

Result<std::optional<std::uint32_t>> recover_hot_journal(Vfs& vfs, const DbPath& database, VfsFile& file,
                                                         Synchronous synchronous) {
  const DbPath path = database.journal();
  QV_TRY(const bool exists, vfs.access(path, AccessKind::Exists));
  if (!exists) return std::optional<std::uint32_t>{};
  QV_TRY(const ByteVec journal, read_whole_file(vfs, path, FileKind::MainJournal));
  const std::optional<JournalHeader> header = decode_journal(journal);
  // A journal without a valid header has nothing to play back; it is deleted and reported as not
  // played.
  if (!header) {
    QV_TRY_VOID(vfs.delete_file(path, false));
    return std::optional<std::uint32_t>{};
  }
  const std::optional<ByteVec> super = read_super_journal(journal);
  DbPath super_path;
  if (super) {
    super_path = DbPath::from(utf8::lossy(std::string_view(reinterpret_cast<const char*>(super->data()), super->size())));
    QV_TRY(const bool pending, vfs.access(super_path, AccessKind::Exists));
    if (!pending) {
      // The commit across databases completed before the crash.
      QV_TRY_VOID(vfs.delete_file(path, false));
      return std::optional<std::uint32_t>{};
    }
  }
  // Playback, truncation and sync all come before the delete. A crash in between leaves the
  // journal in place, and the next recovery can write the same images again.
  QV_TRY_VOID(apply_playback(journal, *header, file));
  // Pages added by the lost transaction have no old image and are cut off instead: with 10
  // starting pages of 4096 bytes, a file of 49152 bytes shrinks to 40960. The product is taken in
  // 64 bits because it can pass 4 GiB.
  const std::uint64_t length = std::uint64_t{header->start_page_count} * header->page_size;
  QV_TRY(const std::uint64_t size, file.file_size());
  if (size > length) QV_TRY_VOID(file.truncate(length));
  QV_TRY_VOID(sync_file(file, synchronous.sync_kind()));
  QV_TRY_VOID(vfs.delete_file(path, synchronous.syncs_directory()));
  // Runs after this database's journal is gone, since the check would otherwise find that journal
  // still naming the super journal. A failure is ignored because the database is already restored.
  if (super) (void)remove_unneeded_super_journal(vfs, super_path, *super);
  return std::optional<std::uint32_t>{header->start_page_count};
}

Result<void> HotJournalRecovery::recover(VfsFile& database) {
  QV_TRY_VOID(recover_hot_journal(*vfs_, database_, database, synchronous_));
  return {};
}

}  // namespace qv::sqlite
