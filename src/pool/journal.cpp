/*
 * Saves before-images of pages ahead of their being overwritten, and writes them back to the
 * database when a journal is left behind. In the file modes, save appends checksummed records and
 * raises the header's count, seal syncs them, and finish retires the journal by deleting,
 * truncating or zeroing it. The set of saved pages drives this: its size picks the next record
 * slot, and membership stops a page being saved twice. Replay trusts only what the header and the
 * record checksums confirm, so both sides share one layout and one salt.
 */
#include "pool/journal.h"

#include <algorithm>
#include <atomic>
#include <cctype>

#include "base/checksum.h"
#include "pool/busy.h"
#include "pool/meta.h"
#include "pool/pool.h"

namespace qv::pool {

namespace {

// Shared by all journals in the process, so fallback salts differ even for the same path.
std::atomic<std::uint64_t> g_salt_counter{0};

DbError from_vfs(const VfsError& e) { return e.into_db_error(); }

using pool_detail::sat_add;
using pool_detail::sat_mul;

// Records follow the header back to back, each a 16-byte head plus one page. With 4096-byte pages,
// record 0 starts at 40 and record 1 at 40 + 4112 = 4152. The saturating arithmetic pins an
// oversized offset at the maximum instead of wrapping it onto earlier bytes.
std::uint64_t record_offset(std::uint64_t index, std::uint64_t page_size) {
  return sat_add(journal_format::kHeaderSize, sat_mul(index, sat_add(page_size, journal_format::kRecordHead)));
}

}  // namespace

namespace journal_mode {

// Matches the whole text without trimming, so "WAL" gives Wal but " wal" gives nothing.
std::optional<JournalMode> named(std::string_view text) {
  std::string lower(text);
  // The cast to unsigned char matters because tolower is undefined for negative char values other
  // than EOF.
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower == "wal") return JournalMode::Wal;
  if (lower == "delete") return JournalMode::Delete;
  if (lower == "truncate") return JournalMode::Truncate;
  if (lower == "persist") return JournalMode::Persist;
  if (lower == "memory") return JournalMode::Memory;
  if (lower == "off" || lower == "none") return JournalMode::Off;
  return std::nullopt;
}

std::string_view name(JournalMode mode) {
  switch (mode) {
    case JournalMode::Wal: return "wal";
    case JournalMode::Delete: return "delete";
    case JournalMode::Truncate: return "truncate";
    case JournalMode::Persist: return "persist";
    case JournalMode::Memory: return "memory";
    case JournalMode::Off: return "off";
  }
  // Reached only by a value outside the enum; the switch has no default, which lets the compiler
  // warn when a new mode is not handled.
  return "off";
}

bool keeps_images(JournalMode mode) { return mode != JournalMode::Wal && mode != JournalMode::Off; }
bool on_file(JournalMode mode) {
  return mode == JournalMode::Delete || mode == JournalMode::Truncate || mode == JournalMode::Persist;
}

}  // namespace journal_mode

namespace journal {

// Mixing in the salt and page number means that an intact image left from an earlier round, or
// filed under another page, does not pass as a current record.
std::uint32_t record_crc(std::uint64_t salt, std::uint64_t page, ByteSpan image) {
  std::uint8_t head[16];
  bytes::store_le(head, 8, salt);
  bytes::store_le(head + 8, 8, page);
  return checksum::crc32_continue(checksum::crc32(head), image);
}

// Layout, little-endian: magic at 0, page size at 8, record count at 16, salt at 24, CRC at 32.
// Bytes 36 to 39 stay zero.
std::array<std::uint8_t, journal_format::kHeaderSize> header(std::uint64_t page_size, std::uint64_t records,
                                                             std::uint64_t salt) {
  std::array<std::uint8_t, journal_format::kHeaderSize> h{};
  std::copy(journal_format::kMagic.begin(), journal_format::kMagic.end(), h.begin());
  bytes::store_le(h.data() + 8, 8, page_size);
  bytes::store_le(h.data() + 16, 8, records);
  bytes::store_le(h.data() + 24, 8, salt);
  // The CRC covers the 32 bytes before it, so a changed count or salt needs the whole header
  // rebuilt.
  bytes::store_le(h.data() + 32, 4, checksum::crc32(ByteSpan(h.data(), 32)));
  return h;
}

}  // namespace journal

Journal::Journal(VfsRef vfs, const DbPath& database, JournalMode mode, std::uint64_t page_size)
    : path_(database.journal()), vfs_(std::move(vfs)), page_size_(page_size), mode_(mode) {}

bool Journal::holds(std::uint64_t page) const { return journal_mode::keeps_images(mode_) && saved_.contains(page); }
// Not the plain negation of holds: in Wal and Off modes both return false, since no image is ever
// kept.
bool Journal::wants(std::uint64_t page) const { return journal_mode::keeps_images(mode_) && !saved_.contains(page); }

// Falls back to the path's CRC mixed with a counter when the VFS gives no random bytes. Swapping
// the counter's halves puts small values above the 32-bit CRC: counter 1 becomes 1 << 32, so
// successive salts differ in their upper half.
std::uint64_t Journal::choose_salt() {
  std::uint8_t raw[8];
  if (vfs_->randomness(raw)) return bytes::load_le(raw, 8);
  std::string text = path_.display();
  std::uint64_t crc = checksum::crc32(ByteSpan(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  std::uint64_t n = g_salt_counter.fetch_add(1);
  return crc ^ ((n << 32) | (n >> 32));
}

// Needs an open file. It writes the current salt along with the count, so the header always
// matches the records saved under that salt.
Result<void> Journal::write_header(std::uint64_t records) {
  auto h = journal::header(page_size_, records, salt_);
  if (auto r = file_->write_all_at(0, h); !r) return fail(from_vfs(r.error()));
  return {};
}

// A repeated save of a page returns success and keeps the first image, which is the one from
// before any change in this round.
Result<void> Journal::save(std::uint64_t page, ByteSpan image) {
  if (!journal_mode::keeps_images(mode_) || saved_.contains(page)) return {};
  std::uint64_t index = saved_.size();
  if (mode_ == JournalMode::Memory) {
    memory_records_.emplace_back(page, ByteVec(image.begin(), image.end()));
    saved_.insert(page);
    return {};
  }
  // Picked once while nothing is saved, because all records counted by one header must share its
  // salt.
  if (index == 0) salt_ = choose_salt();
  ByteVec record(page_size_ + journal_format::kRecordHead, 0);
  bytes::store_le(record.data(), 8, page);
  // A short image is padded with zeros and a long one cut to the page size; the CRC is taken over
  // that final body, just as replay reads it.
  std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(image.size(), page_size_));
  std::copy_n(image.begin(), n, record.begin() + journal_format::kRecordHead);
  ByteSpan body(record.data() + journal_format::kRecordHead, page_size_);
  bytes::store_le(record.data() + 8, 4, journal::record_crc(salt_, page, body));
  if (!file_) {
    OpenOptions options;
    options.kind = FileKind::MainJournal;
    options.create = true;
    auto opened = vfs_->open(path_, options);
    if (!opened) return fail(from_vfs(opened.error()));
    file_ = std::move(*opened);
    // The count starts at 0, so a crash before the first record leaves a journal that names
    // nothing to replay. On failure the file is dropped, and the next save opens it and writes
    // this header again.
    if (auto r = write_header(0); !r) {
      file_.reset();
      return r;
    }
  }
  // The page joins `saved` only once its record and the header naming it are
  // written, so the gate never trusts a before-image that is not there; a
  // failed save leaves the next one to overwrite the same record slot.
  if (auto r = file_->write_all_at(record_offset(index, page_size_), record); !r) return fail(from_vfs(r.error()));
  QV_TRY_VOID(write_header(index + 1));
  saved_.insert(page);
  // Syncing is left to seal, so many saves can share one sync.
  unsynced_ = true;
  return {};
}

// Until this succeeds the records may exist only in the system's cache. A failed sync leaves the
// flag set, so a repeated call tries again.
Result<void> Journal::seal() {
  if (!journal_mode::on_file(mode_) || !unsynced_) return {};
  if (file_)
    if (auto r = file_->sync(1); !r) return fail(from_vfs(r.error()));
  unsynced_ = false;
  return {};
}

// Each error returns before the state below is cleared, so the saved pages still count as held and
// finish can be called again.
Result<void> Journal::finish() {
  switch (mode_) {
    case JournalMode::Delete:
      if (file_) {
        if (unsynced_)
          if (auto r = file_->sync(1); !r) return fail(from_vfs(r.error()));
        file_.reset();
      }
      if (auto r = vfs_->delete_file(path_, true); !r) return fail(from_vfs(r.error()));
      break;
    case JournalMode::Truncate:
      if (file_) {
        // The file stays open here and in Persist mode, so the next round's first save reuses the
        // handle.
        if (auto r = file_->truncate(0); !r) return fail(from_vfs(r.error()));
        if (auto r = file_->sync(1); !r) return fail(from_vfs(r.error()));
      }
      break;
    case JournalMode::Persist:
      if (file_) {
        // Zeroing the header wipes the magic and the count, which retires the records without
        // touching their bytes. Later rounds overwrite them in place under a new salt.
        std::array<std::uint8_t, journal_format::kHeaderSize> zeros{};
        if (auto r = file_->write_all_at(0, zeros); !r) return fail(from_vfs(r.error()));
        if (auto r = file_->sync(1); !r) return fail(from_vfs(r.error()));
      }
      break;
    default:
      break;
  }
  saved_.clear();
  memory_records_.clear();
  unsynced_ = false;
  return {};
}

// ---- hot journals

namespace journal {

bool a_hot_journal_is_beside(Vfs& vfs, const DbPath& database) {
  DbPath path = database.journal();
  auto exists = vfs.access(path, AccessKind::Exists);
  if (!exists || !*exists) return false;
  OpenOptions options;
  options.kind = FileKind::MainJournal;
  options.read_only = true;
  // A journal that is there and will not open or read may hold before-images
  // all the same: it counts as hot, so no reader takes the database as whole.
  auto file = vfs.open(path, options);
  if (!file) return true;
  std::uint8_t magic[8];
  // Fewer than 8 bytes cannot hold the magic, as with a file cut to length 0 by Truncate mode, so
  // that is not hot.
  if (auto r = (*file)->read_exact_at(0, magic); !r) return r.error().code != code::kIoerrShortRead;
  return std::equal(magic, magic + 8, journal_format::kMagic.begin());
}

bool a_journal_needs_replay(Vfs& vfs, const DbPath& database) {
  if (!a_hot_journal_is_beside(vfs, database)) return false;
  auto db = vfs.open(database, OpenOptions{.kind = FileKind::MainDb, .read_only = true});
  if (db) {
    // A held reserved lock means a writer is at work and the journal is its own. If the database
    // will not open or the check fails, the header decides.
    auto held = (*db)->check_reserved_lock();
    if (held && *held) return false;
  }
  auto file = vfs.open(database.journal(), OpenOptions{.kind = FileKind::MainJournal, .read_only = true});
  if (!file) return true;
  std::array<std::uint8_t, journal_format::kHeaderSize> head{};
  if (auto r = (*file)->read_exact_at(0, head); !r) return r.error().code != code::kIoerrShortRead;
  const std::uint64_t page_size = bytes::load_le(head.data() + 8, 8);
  // The magic was already compared by the call above, so only the CRC and the page size range
  // remain to be checked.
  const bool whole = bytes::load_le(head.data() + 32, 4) == checksum::crc32(ByteSpan(head.data(), 32)) &&
                     page_size >= 1 && page_size <= journal_format::kLargestPageSize;
  return whole && bytes::load_le(head.data() + 16, 8) > 0;
}

namespace {

// Gives both meta slots, pages 0 and 1, the chosen meta with its sequence raised by one. If the
// slots cannot be read or neither is chosen, it changes nothing and reports success.
Result<void> rewrite_meta_after_replay(VfsFile& db, std::uint64_t page_size) {
  ByteVec slot0(page_size, 0), slot1(page_size, 0);
  if (!db.read_exact_at(0, slot0) || !db.read_exact_at(page_size, slot1)) return {};
  auto chosen = Meta::choose(slot0, slot1);
  if (!chosen) return {};
  Meta meta = *chosen;
  meta.sequence = sat_add(meta.sequence, 1);
  ByteVec image(page_size, 0);
  QV_TRY_VOID(meta.encode(image));
  if (auto r = db.write_all_at(page_size, image); !r) return fail(from_vfs(r.error()));
  // Slot 0 is not touched until slot 1 is synced, so a crash does not catch both slots half
  // written.
  if (auto r = db.sync(1); !r) return fail(from_vfs(r.error()));
  if (auto r = db.write_all_at(0, image); !r) return fail(from_vfs(r.error()));
  if (auto r = db.sync(1); !r) return fail(from_vfs(r.error()));
  return {};
}

bool exists(Vfs& vfs, const DbPath& path) {
  auto r = vfs.access(path, AccessKind::Exists);
  return r && *r;
}

}  // namespace

// Takes the exclusive lock, checks the header, copies records back in order, syncs the database
// and only then deletes the journal. A crash before the deletion leaves the journal in place, and
// replaying it again writes the same images.
Result<bool> replay_hot_journal(Vfs& vfs, const DbPath& database) {
  DbPath path = database.journal();
  if (!exists(vfs, path)) return false;
  // A journal beside no database describes nothing that is left: replaying it
  // would create the database file from stale before-images.
  if (!exists(vfs, database)) {
    (void)vfs.delete_file(path, false);
    return false;
  }
  // A database or journal that is there and will not open is an error, never
  // "nothing to replay": the before-images stay for a later attempt, and the
  // database is not used as if the interrupted writes were whole.
  OpenOptions db_options;
  db_options.kind = FileKind::MainDb;
  auto opened = vfs.open(database, db_options);
  if (!opened) return fail(from_vfs(opened.error()));
  std::unique_ptr<VfsFile> db = std::move(*opened);
  // Used when the locks cannot be had or the journal has vanished: the result is "nothing
  // replayed" and the journal is not touched.
  auto give_up = [&]() -> Result<bool> {
    (void)db->unlock(LockLevel::None);
    return false;
  };
  if (!db->lock(LockLevel::Shared) || !db->lock(LockLevel::Reserved)) return give_up();
  if (db->lock_level() < LockLevel::Exclusive) {
    std::uint64_t budget = file::default_busy_millis();
    std::uint64_t waited = 0, sleep = 1;
    // Sleeps 1, 2, 4, 8, 16, 32 and then 50 ms between attempts. The budget is compared with the
    // sum of the sleeps asked for, not with a clock, and a budget of 0 allows one attempt.
    while (!db->lock(LockLevel::Exclusive)) {
      if (waited >= budget) return give_up();
      (void)vfs.sleep(sleep * 1000);
      waited = sat_add(waited, sleep);
      sleep = std::min<std::uint64_t>(sleep * 2, 50);
    }
  }
  // Another connection may have replayed and removed the journal while this one waited for the
  // lock.
  if (!exists(vfs, path)) return give_up();
  OpenOptions j_options;
  j_options.kind = FileKind::MainJournal;
  j_options.create = true;
  auto j_opened = vfs.open(path, j_options);
  if (!j_opened) {
    (void)db->unlock(LockLevel::None);
    return fail(from_vfs(j_opened.error()));
  }
  std::unique_ptr<VfsFile> jrnl = std::move(*j_opened);
  // Only a file too short to hold them ends the header or the records; any
  // other read failure says nothing about what the journal holds.
  auto read = [&](std::uint64_t offset, MutByteSpan into) -> Result<bool> {
    auto r = jrnl->read_exact_at(offset, into);
    if (r) return true;
    if (r.error().code == code::kIoerrShortRead) return false;
    (void)db->unlock(LockLevel::None);
    return fail(from_vfs(r.error()));
  };

  std::array<std::uint8_t, journal_format::kHeaderSize> head{};
  QV_TRY(bool valid, read(0, head));
  std::uint64_t page_size = 0, records = 0, salt = 0;
  if (valid) {
    page_size = bytes::load_le(head.data() + 8, 8);
    records = bytes::load_le(head.data() + 16, 8);
    salt = bytes::load_le(head.data() + 24, 8);
    // The page size limit also bounds the record buffer allocated below, to 1048576 + 16 bytes at
    // most.
    valid = std::equal(journal_format::kMagic.begin(), journal_format::kMagic.end(), head.begin()) &&
            bytes::load_le(head.data() + 32, 4) == checksum::crc32(ByteSpan(head.data(), 32)) && page_size >= 1 &&
            page_size <= journal_format::kLargestPageSize;
  }
  if (!valid) {
    (void)db->unlock(LockLevel::None);
    jrnl.reset();
    (void)vfs.delete_file(path, false);
    return false;
  }
  std::uint64_t written = 0;
  ByteVec record(page_size + journal_format::kRecordHead, 0);
  for (std::uint64_t i = 0; i < records; ++i) {
    QV_TRY(bool whole, read(record_offset(i, page_size), record));
    // Replay stops at the first short or mismatched record, keeping those already written back;
    // nothing after a damaged record is used.
    if (!whole) break;
    std::uint64_t page = bytes::load_le(record.data(), 8);
    std::uint32_t crc = static_cast<std::uint32_t>(bytes::load_le(record.data() + 8, 4));
    ByteSpan image(record.data() + journal_format::kRecordHead, page_size);
    if (crc != record_crc(salt, page, image)) break;
    // Page numbers count from 0, so page 3 with 4096-byte pages goes back to offset 12288.
    if (auto r = db->write_all_at(sat_mul(page, page_size), image); !r) return fail(from_vfs(r.error()));
    ++written;
  }
  // Must come before the journal is deleted, since until then the journal is the only durable copy
  // of these images.
  if (auto r = db->sync(1); !r) return fail(from_vfs(r.error()));
  if (written > 0) QV_TRY_VOID(rewrite_meta_after_replay(*db, page_size));
  (void)db->unlock(LockLevel::None);
  jrnl.reset();
  (void)vfs.delete_file(path, false);
  return written > 0;
}

}  // namespace journal
}  // namespace qv::pool
