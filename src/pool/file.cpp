#include "pool/file.h"

#include <algorithm>
#include <cstring>

#include "pool/busy.h"
#include "pool/page.h"

namespace qv::pool {

namespace {

using pool_detail::sat_add;
using pool_detail::sat_mul;

DbError corrupt(std::string detail) { return DbError::detailed(code::kCorrupt, std::move(detail)); }
DbError misuse(std::string detail) { return DbError::detailed(code::kMisuse, std::move(detail)); }
// An error whose message and detail are both the text.
DbError spoken(std::int32_t code, const std::string& text) {
  DbError e = DbError::with_text(code, text);
  e.context_mut().detail = text;
  return e;
}

constexpr std::uint64_t kLargestHeaderPageSize = 1048576;
// How often an allocation grows the free map before it gives up; a run past
// the new chain pages and the reserved pages fits within a few.
constexpr int kGrowthRounds = 8;
constexpr std::uint8_t kSqliteHeader[16] = {'S', 'Q', 'L', 'i', 't', 'e', ' ', 'f',
                                            'o', 'r', 'm', 'a', 't', ' ', '3', 0};

// What the first 16 bytes of a file say. Nothing in them is trusted before
// a slot's checksum holds: they only say where to look first.
struct HeaderPeek {
  bool magic = false;
  std::uint32_t page_size = 0;
  bool sqlite = false;
  bool plausible() const {
    return magic && page_size >= meta::kMinSlotSize && page_size <= kLargestHeaderPageSize;
  }
};

std::optional<HeaderPeek> read_header(VfsFile& file) {
  std::uint8_t head[16];
  if (!file.read_exact_at(0, head)) return std::nullopt;
  HeaderPeek h;
  h.magic = std::equal(meta::kMagic.begin(), meta::kMagic.end(), head);
  h.page_size = static_cast<std::uint32_t>(bytes::load_le(head + meta::kPageSizeOffset, 4));
  h.sqlite = std::memcmp(head, kSqliteHeader, 16) == 0;
  return h;
}

// Whether the s bytes at `offset` are a whole meta slot of a file of page size s.
bool whole_slot_at(VfsFile& file, std::uint64_t offset, std::uint64_t s) {
  ByteVec slot(s, 0);
  if (!file.read_exact_at(offset, slot)) return false;
  return meta::is_whole(slot) && bytes::load_le(slot.data() + meta::kPageSizeOffset, 4) == s;
}

DbError sqlite_file_error() {
  DbError e = spoken(code::kMisuse,
                     "this is a SQLite database, and this engine writes its own format; `quorvandel migrate <file> "
                     "--destination <new.tvb>` reads it and writes one");
  e.context_mut().feature = "opening a SQLite database in place";
  return e;
}

Result<Meta> choose_from_file(VfsFile& file, std::uint32_t s, ByteVec& halves) {
  halves.assign(2 * static_cast<std::size_t>(s), 0);
  if (auto r = file.read_exact_at(0, halves); !r) {
    DbError e = r.error().into_db_error();
    // A file shorter than its two meta pages is damaged, not unreadable.
    if (e.extended_code == code::kIoerrShortRead)
      return fail(corrupt("the file is shorter than its two meta pages of " + std::to_string(s) + " bytes"));
    return fail(std::move(e));
  }
  QV_TRY(Meta chosen, Meta::choose(ByteSpan(halves.data(), s), ByteSpan(halves.data() + s, s)));
  return chosen;
}

// The busy error for a lock wait that ran out of time.
DbError busy_refusal(VfsFile& file, LockLevel wanted, std::uint64_t waited, std::uint64_t timeout) {
  auto reserved = file.check_reserved_lock();
  const char* other = (!reserved || *reserved) ? "writing" : "reading";
  const char* want = wanted > LockLevel::Shared ? "writing" : "reading";
  return spoken(code::kBusy,
                pool_detail::fmt("another process holds the file for {}; this connection wanted it for {}, and waited "
                                 "{} ms of the {} ms PRAGMA busy_timeout",
                                 other, want, waited, timeout));
}

}  // namespace

Database::Database(VfsRef vfs, DbPath path, std::unique_ptr<Pool> pool)
    : vfs_(std::move(vfs)), path_(std::move(path)), pool_(std::move(pool)) {
  pool_->set_sleeper([v = vfs_](std::uint64_t ms) { (void)v->sleep(ms * 1000); });
}

// ---- waiting for locks

DbError Database::busy_error(LockLevel wanted, std::uint64_t waited, std::uint64_t timeout) {
  return busy_refusal(pool_->file(), wanted, waited, timeout);
}

Result<void> Database::wait_for(LockLevel level, std::uint64_t timeout) {
  VfsFile& file = pool_->file();
  if (file.lock_level() >= level) return {};
  std::uint64_t waited = 0, sleep = 1;
  while (!file.lock(level)) {
    if (waited >= timeout) return fail(busy_error(level, waited, timeout));
    sleep_millis(sleep);
    waited = sat_add(waited, sleep);
    sleep = std::min<std::uint64_t>(sleep * 2, 50);
  }
  return {};
}

void Database::release_lock_quietly() {
  if (pool_->lock_level() != LockLevel::None) (void)pool_->file().unlock(LockLevel::None);
}

// ---- opening

namespace {

// The open file before its pool exists: the same waits, on a bare handle.
struct Opening {
  VfsRef vfs;
  std::unique_ptr<VfsFile> file;

  Result<void> wait_shared(std::uint64_t timeout) {
    std::uint64_t waited = 0, sleep = 1;
    while (!file->lock(LockLevel::Shared)) {
      if (waited >= timeout) return fail(busy_refusal(*file, LockLevel::Shared, waited, timeout));
      (void)vfs->sleep(sleep * 1000);
      waited = sat_add(waited, sleep);
      sleep = std::min<std::uint64_t>(sleep * 2, 50);
    }
    return {};
  }

  // A page size D for which the D bytes at offset D are a whole slot 1.
  std::optional<std::uint32_t> scan_slot_one() {
    auto size = file->file_size();
    if (!size) return std::nullopt;
    for (std::uint64_t d = 256; d <= 65536 && 2 * d <= *size; d *= 2)
      if (whole_slot_at(*file, d, d)) return static_cast<std::uint32_t>(d);
    return std::nullopt;
  }

  // The page size of a whole slot: the header's when slot 0 or slot 1 is
  // whole at it, else the one the slot-1 scan finds.
  std::optional<std::uint32_t> size_of_a_whole_slot(const std::optional<HeaderPeek>& h) {
    if (h && h->plausible() &&
        (whole_slot_at(*file, 0, h->page_size) || whole_slot_at(*file, h->page_size, h->page_size)))
      return h->page_size;
    return scan_slot_one();
  }

  // The page size at which the meta slots are to be read, waiting while no
  // meta page is readable. A version is believed only from a whole slot, so a
  // damaged slot 0 never reads as a newer format while slot 1 is intact.
  Result<std::uint32_t> locked_page_size(std::uint64_t timeout) {
    QV_TRY_VOID(wait_shared(timeout));
    std::optional<HeaderPeek> h = read_header(*file);
    if (h && h->sqlite) return fail(sqlite_file_error());
    std::uint64_t elapsed = 0;
    while (true) {
      if (auto s = size_of_a_whole_slot(h)) return *s;
      // Both slots damaged under a header that names a page size: reading
      // them reports slot 0's damage.
      if (h && h->plausible()) return h->page_size;
      if (elapsed >= timeout) return fail(corrupt("neither meta page is readable"));
      (void)file->unlock(LockLevel::None);
      (void)vfs->sleep(5000);
      QV_TRY_VOID(wait_shared(timeout));
      elapsed = sat_add(elapsed, 5);
      h = read_header(*file);
    }
  }
};

// The meta record the file's two slots choose, the page size they were read
// at, and the two pages read. With `peek`, a header whose page size the
// slots confirm is believed without the shared lock.
struct ChosenMeta {
  Meta meta;
  std::uint32_t page_size = 0;
  ByteVec halves;
};

Result<ChosenMeta> choose_meta(Opening& o, bool peek, std::uint64_t timeout) {
  ChosenMeta chosen;
  if (peek) {
    if (auto h = read_header(*o.file); h && h->plausible()) {
      auto m = choose_from_file(*o.file, h->page_size, chosen.halves);
      if (m && m->page_size == h->page_size) {
        chosen.meta = *m;
        chosen.page_size = h->page_size;
        return chosen;
      }
    }
  }
  QV_TRY(chosen.page_size, o.locked_page_size(timeout));
  QV_TRY(chosen.meta, choose_from_file(*o.file, chosen.page_size, chosen.halves));
  if (chosen.meta.page_size != chosen.page_size) return fail(corrupt("the meta pages disagree about the page size"));
  return chosen;
}

Result<Opening> open_main_file(VfsRef vfs, const DbPath& path, bool read_only) {
  OpenOptions options;
  options.kind = FileKind::MainDb;
  options.read_only = read_only;
  auto opened = vfs->open(path, options);
  if (!opened) return fail(opened.error().into_db_error());
  return Opening{std::move(vfs), std::move(*opened)};
}

}  // namespace

Result<void> Database::check_readable(VfsRef vfs, const DbPath& path) {
  QV_TRY(Opening o, open_main_file(std::move(vfs), path, true));
  QV_TRY(ChosenMeta chosen, choose_meta(o, true, file::default_busy_millis()));
  (void)chosen;
  return {};
}

Result<std::unique_ptr<Database>> Database::open_with(VfsRef vfs, const DbPath& path, std::uint64_t frames,
                                                      bool read_only, bool peek) {
  QV_TRY(Opening o, open_main_file(vfs, path, read_only));
  std::uint64_t timeout = file::default_busy_millis();
  // Open until the pool closes: a replacer of the file sees it in use even
  // while no statement holds a lock.
  if (auto marked = o.file->mark_open(); !marked) return fail(marked.error().into_db_error());

  QV_TRY(ChosenMeta read, choose_meta(o, peek, timeout));
  const Meta& chosen = read.meta;
  const ByteVec& halves = read.halves;
  const std::uint32_t s = read.page_size;
  QV_TRY(std::unique_ptr<Pool> pool, Pool::make(std::move(o.file), s, frames, chosen.page_count));
  std::unique_ptr<Database> db(new Database(std::move(vfs), path, std::move(pool)));
  db->meta_ = db->committed_ = chosen;
  // A close's mark speaks of the file as it lies; what this handle writes
  // carries it only when its own close asks for it.
  db->meta_.closed_clean = false;
  db->pool_->note_high_water_lsn(chosen.high_water_lsn);
  std::array<std::uint8_t, kShadowRecordBytes> record{};
  std::copy_n(halves.begin() + s, std::min<std::size_t>(kShadowRecordBytes, s), record.begin());
  db->last_record_ = record;
  db->record_state_ = 0;
  // Both slots were read whole: the file holds them.
  db->map_the_shadow_record();
  db->busy_millis_ = timeout;
  db->read_only_ = read_only;
  db->pool_->set_writable(!read_only);
  db->free_map_ = db->pool_->new_free_map();
  return db;
}

Result<std::unique_ptr<Database>> Database::open(VfsRef vfs, const DbPath& path, std::uint64_t frames) {
  QV_TRY(std::unique_ptr<Database> db, open_with(std::move(vfs), path, frames, false, false));
  QV_TRY_VOID(db->load_free_map());
  return db;
}

Result<std::unique_ptr<Database>> Database::open_read_only(VfsRef vfs, const DbPath& path, std::uint64_t frames,
                                                           bool peek) {
  return open_with(std::move(vfs), path, frames, true, peek);
}

Result<std::unique_ptr<Database>> Database::open_before_recovery(VfsRef vfs, const DbPath& path,
                                                                 std::uint64_t frames, bool peek) {
  return open_with(std::move(vfs), path, frames, false, peek);
}

// ---- creating

Result<std::unique_ptr<Database>> Database::create(VfsRef vfs, const DbPath& path, std::uint32_t page_size,
                                                   std::uint64_t frames) {
  if (!PageSize::is_valid(page_size)) return fail(PageSize::make(page_size).error());
  OpenOptions options;
  options.kind = FileKind::MainDb;
  options.create = true;
  // Only a path that does not exist yet becomes a new database: opening an
  // existing file and emptying it could wipe a database another process made.
  options.exclusive = true;
  auto opened = vfs->open(path, options);
  if (!opened) return fail(opened.error().into_db_error());
  return make_new_in(std::move(vfs), path, std::move(*opened), page_size, frames, std::nullopt);
}

Result<std::unique_ptr<Database>> Database::create_staged(VfsRef vfs, const DbPath& path, std::uint32_t page_size,
                                                          std::uint64_t frames) {
  if (!PageSize::is_valid(page_size)) return fail(PageSize::make(page_size).error());
  const DbPath staging = staging_path(path);
  OpenOptions options;
  options.kind = FileKind::MainDb;
  options.create = true;
  auto opened = vfs->open(staging, options);
  if (!opened) return fail(opened.error().into_db_error());
  return make_new_in(std::move(vfs), staging, std::move(*opened), page_size, frames, path);
}

Result<std::unique_ptr<Database>> Database::make_new_in(VfsRef vfs, const DbPath& path,
                                                        std::unique_ptr<VfsFile> file, std::uint32_t page_size,
                                                        std::uint64_t frames, std::optional<DbPath> staged_as) {
  std::uint64_t timeout = file::default_busy_millis();
  QV_TRY(std::unique_ptr<Pool> pool, Pool::make(std::move(file), page_size, frames, 2));
  std::unique_ptr<Database> db(new Database(vfs, path, std::move(pool)));
  for (LockLevel level : {LockLevel::Shared, LockLevel::Reserved, LockLevel::Exclusive})
    QV_TRY_VOID(db->wait_for(level, timeout));
  if (staged_as) {
    // Under the staging file's lock no other creator builds; a database at
    // the path is one that a creator before us finished.
    auto there = vfs->access(*staged_as, AccessKind::Exists);
    if (!there) return fail(there.error().into_db_error());
    if (*there) {
      // The staging file this opener made or found is nobody's now.
      db.reset();
      (void)vfs->delete_file(path, false);
      return fail(DbError::detailed(code::kCantOpen, staged_as->display() + " was made by another connection"));
    }
    // What a creator that died left here is begun again.
    if (auto r = db->pool_->file().truncate(0); !r) return fail(r.error().into_db_error());
    if (auto r = vfs->delete_file(staged_as->journal(), false); !r) return fail(r.error().into_db_error());
    db->staged_as_ = std::move(staged_as);
  }
  // A journal left beside the path belongs to a database that is gone.
  if (auto r = vfs->delete_file(path.journal(), false); !r) return fail(r.error().into_db_error());

  Meta meta;
  if (auto r = vfs->randomness(meta.identity); !r) return fail(r.error().into_db_error());
  meta.page_size = page_size;
  meta.page_count = 2;
  meta.sequence = 1;
  ByteVec image(page_size, 0);
  QV_TRY_VOID(meta.encode(image));
  QV_TRY_VOID(db->pool_->write_meta_slot(0, image));
  QV_TRY_VOID(db->pool_->write_meta_slot(1, image));
  db->map_the_shadow_record();

  db->free_map_ = db->pool_->new_free_map();
  db->busy_millis_ = timeout;
  db->committed_ = meta;
  db->record_state_ = 2;
  std::uint64_t end = db->pool_->page_count();
  QV_TRY_VOID(db->free_map_.ensure(2, end));
  db->pool_->set_page_count(end);
  meta.page_count = end;
  meta.free_map_head = db->free_map_.head();
  db->meta_ = meta;
  for (const auto& [page, map_image] : db->free_map_.pages()) QV_TRY_VOID(db->pool_->install(page, map_image));
  db->creating_ = true;
  return db;
}

Result<void> Database::finish_new_file() {
  for (const auto& [page, image] : free_map_.pages()) QV_TRY_VOID(pool_->install(page, image));
  meta_.page_count = pool_->page_count();
  meta_.free_map_head = free_map_.head();
  meta_.sequence = sat_add(meta_.sequence, 1);
  QV_TRY_VOID(pool_->hold_for_writing());
  QV_TRY_VOID(pool_->flush());
  Meta record = meta_;
  record.high_water_lsn = std::max(record.high_water_lsn, pool_->high_water_lsn());
  ByteVec image(pool_->page_size(), 0);
  QV_TRY_VOID(record.encode(image));
  // Slot 1 is made durable before slot 0 is written, so a crash between them
  // leaves one complete record.
  VfsFile& file = pool_->file();
  if (auto r = file.write_all_at(pool_->page_size(), image); !r) return fail(r.error().into_db_error());
  QV_TRY_VOID(pool_->sync_data_file());
  if (auto r = file.write_all_at(0, image); !r) return fail(r.error().into_db_error());
  QV_TRY_VOID(pool_->sync_data_file());
  meta_ = committed_ = record;
  if (staged_as_) {
    // Whole and durable: the file takes its place at the path. The rename
    // is the moment the database exists for every other opener.
    if (auto r = vfs_->rename(path_, *staged_as_); !r) return fail(r.error().into_db_error());
    path_ = *std::exchange(staged_as_, std::nullopt);
  }
  if (creating_) {
    creating_ = false;
    QV_TRY_VOID(pool_->unlock(LockLevel::None));
  }
  return {};
}

// ---- access

Result<std::optional<Meta>> Database::meta_on_disk() {
  QV_TRY(auto slots, pool_->read_meta_slots(pool_->page_size()));
  map_the_shadow_record();
  record_state_ = 0;
  if (slots[1].size() >= kShadowRecordBytes) {
    std::array<std::uint8_t, kShadowRecordBytes> record{};
    std::copy_n(slots[1].begin(), kShadowRecordBytes, record.begin());
    last_record_ = record;
  } else {
    last_record_.reset();
  }
  auto chosen = Meta::choose(slots[0], slots[1]);
  if (!chosen) return std::optional<Meta>();
  return std::optional<Meta>(*chosen);
}

bool Database::disk_record_is_as_last_read() {
  if (record_state_ == 2) {
    if (!last_record_) {
      record_state_ = 0;
    } else if (mapped_record_ != nullptr && mapped_page_size_ == pool_->page_size()) {
      record_state_ = std::equal(last_record_->begin(), last_record_->end(), mapped_record_) ? 1 : 0;
    } else {
      auto now = pool_->read_shadow_record(pool_->page_size());
      record_state_ = (now && std::equal(now->begin(), now->end(), last_record_->begin())) ? 1 : 0;
    }
  }
  return record_state_ == 1;
}

void Database::map_the_shadow_record() {
  const std::uint64_t size = pool_->page_size();
  if (mapped_record_ != nullptr && mapped_page_size_ == size) return;
  const std::uint8_t* view = pool_->file().mapped_prefix(size + kShadowRecordBytes);
  mapped_record_ = view == nullptr ? nullptr : view + size;
  mapped_page_size_ = view == nullptr ? 0 : size;
}

Result<bool> Database::catch_up() {
  if (disk_record_is_as_last_read()) return false;
  QV_TRY(std::optional<Meta> disk, meta_on_disk());
  if (!disk || disk->sequence <= meta_.sequence) return false;
  if (journal_attached_) {
    QV_TRY_VOID(pool_->abandon_all());
    pool_->note_high_water_lsn(disk->high_water_lsn);
  } else {
    if (std::uint64_t n = pool_->dirty_pages(); n > 0)
      return fail(spoken(code::kBusy,
                         pool_detail::fmt("another process has written this file and this connection still holds {} "
                                     "uncheckpointed pages",
                                     n)));
    QV_TRY_VOID(pool_->discard_all());
  }
  pool_->set_page_count(disk->page_count);
  meta_ = committed_ = *disk;
  meta_.closed_clean = false;
  QV_TRY_VOID(load_free_map());
  return true;
}

Result<bool> Database::begin_read() {
  if (lock_level() != LockLevel::None) return false;
  QV_TRY_VOID(wait_for(LockLevel::Shared, busy_millis_));
  return catch_up();
}

Result<bool> Database::begin_write_within(bool restart) {
  if (read_only_) return fail(spoken(code::kReadOnly, "this connection is read only and cannot write the database"));
  LockLevel target = writes_need_only_reserved_ ? LockLevel::Reserved : LockLevel::Exclusive;
  if (lock_level() >= target) return false;
  if (!restart) {
    LockLevel previous = lock_level();
    QV_TRY_VOID(wait_for(LockLevel::Shared, busy_millis_));
    QV_TRY_VOID(wait_for(LockLevel::Reserved, busy_millis_));
    if (!writes_need_only_reserved_) QV_TRY_VOID(wait_for(LockLevel::Exclusive, busy_millis_));
    if (previous != LockLevel::None) return false;
    return catch_up();
  }
  std::uint64_t elapsed = 0, sleep = 1;
  VfsFile& file = pool_->file();
  while (true) {
    access_mark_ = false;
    record_state_ = 2;
    bool round_ok = true;
    if (lock_level() != LockLevel::None && !file.unlock(LockLevel::None)) round_ok = false;
    if (round_ok) {
      for (LockLevel level : {LockLevel::Shared, LockLevel::Reserved, LockLevel::Exclusive}) {
        if (level == LockLevel::Exclusive && writes_need_only_reserved_) break;
        if (lock_level() >= level) continue;
        if (!file.lock(level)) {
          round_ok = false;
          break;
        }
      }
    }
    if (round_ok)
      if (auto changed = catch_up(); changed) return *changed;
    if (elapsed >= busy_millis_) {
      release_lock_quietly();
      return fail(busy_error(target, elapsed, busy_millis_));
    }
    release_lock_quietly();
    sleep_millis(sleep);
    elapsed = sat_add(elapsed, sleep);
    sleep = std::min<std::uint64_t>(sleep * 2, 50) + elapsed % 3;
  }
}

bool Database::try_hold_for_writing(std::uint64_t timeout_ms) {
  VfsFile& file = pool_->file();
  LockLevel level = file.lock_level();
  if (level == LockLevel::None || level == LockLevel::Exclusive) return true;
  if (level == LockLevel::Shared && !file.lock(LockLevel::Reserved)) return false;
  std::uint64_t waited = 0, sleep = 1;
  while (!file.lock(LockLevel::Exclusive)) {
    if (waited >= timeout_ms) return false;
    sleep_millis(sleep);
    waited = sat_add(waited, sleep);
    sleep = std::min<std::uint64_t>(sleep * 2, 50);
  }
  return true;
}

Result<void> Database::end_access() {
  record_state_ = 2;
  access_mark_ = false;
  if (lock_level() != LockLevel::None)
    if (auto r = pool_->file().unlock(LockLevel::None); !r) return fail(r.error().into_db_error());
  return {};
}

// ---- pages

Result<std::uint64_t> Database::allocate(std::uint64_t n) {
  if (n == 0) return fail(misuse("an allocation of no pages"));
  QV_TRY_VOID(free_released_pages());
  auto found = [&](std::uint64_t first) {
    pool_->set_page_count(std::max(pool_->page_count(), sat_add(first, n)));
    return first;
  };
  QV_TRY(std::optional<std::uint64_t> first, free_map_.allocate_run(n));
  if (first) return found(*first);
  // The map grows by chain pages laid at its end, one after the other. A run
  // can take none of them, nor a reserved page, so it starts past both; when
  // the pages made for it land where it was to start, it moves past them and
  // the map grows again.
  std::uint64_t end = std::max<std::uint64_t>({pool_->page_count(), free_map_.capacity(), 2});
  std::uint64_t target = sat_add(free_map_.clear_of_reserved(end, n), n);
  for (int round = 0; round < kGrowthRounds; ++round) {
    QV_TRY_VOID(free_map_.ensure(target, end));
    pool_->set_page_count(std::max(pool_->page_count(), end));
    QV_TRY(first, free_map_.allocate_run(n));
    if (first) return found(*first);
    target = sat_add(free_map_.clear_of_reserved(end, n), n);
  }
  return fail(misuse("the free map grew and still had no room"));
}

Result<FreeMap::Run> Database::allocate_up_to(std::uint64_t least, std::uint64_t most) {
  if (least == 0 || most < least) return fail(misuse("an allocation of no pages"));
  QV_TRY_VOID(free_released_pages());
  QV_TRY(std::optional<FreeMap::Run> run, free_map_.allocate_run_up_to(least, most));
  if (run) {
    pool_->set_page_count(std::max(pool_->page_count(), sat_add(run->first, run->count)));
    return *run;
  }
  QV_TRY(std::uint64_t first, allocate(least));
  return FreeMap::Run{first, least};
}

Result<void> Database::release(std::uint64_t first, std::uint64_t n) {
  QV_TRY_VOID(free_released_pages());
  // An open transaction may still be cut short, and its released pages then
  // hold the committed state: they are not handed out again until it ends.
  const std::uint64_t open = pool_->uncommitted_lsn();
  for (std::uint64_t i = 0; i < n; ++i) {
    const std::uint64_t page = sat_add(first, i);
    if (open == kNoLsn) {
      QV_TRY_VOID(free_map_.free(page));
    } else {
      QV_TRY_VOID(free_map_.may_free(page));
      released_in_transaction_.emplace_back(page, open);
    }
  }
  return {};
}

Result<void> Database::free_released_pages() {
  // A transaction is known by its uncommitted lsn: pages held for another
  // one than the open one (or for any, when none is open) are free now.
  const std::uint64_t open = pool_->uncommitted_lsn();
  auto ended = std::stable_partition(released_in_transaction_.begin(), released_in_transaction_.end(),
                                     [&](const auto& held) { return held.second == open; });
  for (auto it = ended; it != released_in_transaction_.end(); ++it) QV_TRY_VOID(free_map_.free(it->first));
  released_in_transaction_.erase(ended, released_in_transaction_.end());
  return {};
}

Result<void> Database::claim(std::uint64_t page) {
  std::erase_if(released_in_transaction_, [&](const auto& held) { return held.first == page; });
  if (page >= free_map_.capacity()) {
    std::uint64_t end = std::max(pool_->page_count(), free_map_.capacity());
    QV_TRY_VOID(free_map_.ensure(sat_add(page, 1), end));
    pool_->set_page_count(std::max(pool_->page_count(), end));
  }
  pool_->set_page_count(std::max(pool_->page_count(), sat_add(page, 1)));
  return free_map_.allocate_at(page);
}

std::uint64_t Database::free_pages() const { return free_map_.free_count_below(pool_->page_count()); }

Result<void> Database::load_free_map() {
  QV_TRY(FreeMap map, free_map::load(*pool_, meta_.free_map_head));
  free_map_ = std::move(map);
  released_in_transaction_.clear();
  return {};
}

Result<Database::Settled> Database::settle_free_map(std::span<const std::uint64_t> in_use) {
  Settled out;
  // A page in use lies in the file or among the pages the replay installed;
  // one past both is a damaged reference, not a page to make room for.
  auto size = pool_->file().file_size();
  if (!size) return fail(size.error().into_db_error());
  const std::uint64_t end = std::max(pool_->page_count(), *size / std::max<std::uint64_t>(pool_->page_size(), 1));
  for (std::uint64_t page : in_use)
    if (page >= end)
      return fail(corrupt(pool_detail::fmt("page {} is in use but lies past the end of the data file ({} pages)",
                                           page, end)));
  // Chain pages the claims add are laid past every page in use.
  for (std::uint64_t page : in_use) pool_->set_page_count(std::max(pool_->page_count(), sat_add(page, 1)));
  for (std::uint64_t page : in_use) {
    if (free_map_.covers(page) && free_map_.is_allocated(page)) continue;
    QV_TRY_VOID(claim(page));
    ++out.claimed;
  }
  // The chain the claims may have grown is listed only now.
  const std::uint64_t count = pool_->page_count();
  std::vector<bool> kept(static_cast<std::size_t>(count), false);
  for (std::uint64_t page : in_use)
    if (page < count) kept[static_cast<std::size_t>(page)] = true;
  for (const auto& chain : free_map_.pages())
    if (chain.first < count) kept[static_cast<std::size_t>(chain.first)] = true;
  for (std::uint64_t page = 2; page < count; ++page) {
    if (kept[static_cast<std::size_t>(page)] || free_map_.is_reserved(page) || !free_map_.covers(page) ||
        !free_map_.is_allocated(page))
      continue;
    QV_TRY_VOID(free_map_.free(page));
    ++out.freed;
  }
  released_in_transaction_.clear();
  return out;
}

// ---- checkpoint and recovery support

Result<void> Database::checkpoint() {
  QV_TRY_VOID(free_released_pages());
  // Only the map pages that changed are written. An unchanged page written
  // again gains nothing, and a crash that tears that write leaves a page no
  // log gives back (on an encrypting file system every write differs, even
  // of the same bytes).
  for (const auto& [page, image] : free_map_.pages()) {
    if (auto held = pool_->fetch(page)) {
      const ByteSpan bytes = held->bytes();
      if (std::equal(bytes.begin(), bytes.end(), image.begin(), image.end())) continue;
    }
    QV_TRY_VOID(pool_->install(page, image));
  }
  return checkpoint_after_free_map();
}

Result<void> Database::checkpoint_keeping_the_map_on_disk() {
  QV_TRY_VOID(free_released_pages());
  // The meta names the chain the file holds, not one this handle grew.
  return fold_naming_the_map_at(committed_.free_map_head);
}

Result<void> Database::checkpoint_after_free_map() { return fold_naming_the_map_at(free_map_.head()); }

Result<void> Database::fold_naming_the_map_at(std::uint64_t head) {
  if (read_only_) return fail(spoken(code::kReadOnly, "this connection is read only and cannot checkpoint"));
  meta_.page_count = pool_->page_count();
  meta_.free_map_head = head;
  meta_.sequence = sat_add(meta_.sequence, 1);
  Meta record = meta_;
  QV_TRY_VOID(pool_->checkpoint(record));
  meta_ = committed_ = record;
  return {};
}

Result<void> Database::adopt_from_file(const Meta& record) {
  QV_TRY_VOID(pool_->abandon_all());
  pool_->set_page_count(record.page_count);
  pool_->note_high_water_lsn(record.high_water_lsn);
  meta_ = committed_ = record;
  free_map_ = pool_->new_free_map();
  released_in_transaction_.clear();
  return {};
}

Result<bool> Database::has_an_unclaimed_tail() {
  auto size = pool_->file().file_size();
  if (!size) return fail(size.error().into_db_error());
  return *size > sat_mul(pool_->page_count(), pool_->page_size());
}

Result<void> Database::give_back_the_unclaimed_tail() {
  QV_TRY(bool tail, has_an_unclaimed_tail());
  if (!tail) return {};
  QV_TRY_VOID(pool_->hold_for_writing());
  if (auto r = pool_->file().truncate(pool_->page_count() * pool_->page_size()); !r)
    return fail(r.error().into_db_error());
  return {};
}

Result<void> Database::refuse_a_page_count_that_cannot_be_addressed() const {
  std::uint64_t size = pool_->page_size() == 0 ? 1 : pool_->page_size();
  std::uint64_t count = pool_->page_count();
  if (count != 0 && count > UINT64_MAX / size)
    return fail(spoken(code::kCorrupt, pool_detail::fmt("the header claims {} pages of {} bytes, which is longer than any "
                                                   "file",
                                                   count, pool_->page_size())));
  return {};
}

}  // namespace qv::pool
