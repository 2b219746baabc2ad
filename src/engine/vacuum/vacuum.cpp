// VACUUM of the main database and VACUUM INTO a new file.
//
// VACUUM INTO builds the copy under a scratch name beside the target and
// renames it to the target once it is whole and durable, so a crash never
// leaves a half-built file at the target's path.
//
// VACUUM builds the copy under "<path>.vacuum-<n>", then, holding the
// database's write lock throughout, writes the before-image of every page
// of the database file into its rollback journal and syncs it, removes the
// database's (folded) log segments, writes the rebuilt pages over the file,
// cuts it to the rebuilt length, syncs it and deletes the journal. A crash
// before the journal is deleted leaves a hot journal that the next open
// replays, giving back the old file whole; after it the new file is whole.
// The database file is never replaced, so another connection waiting for it
// finds the rebuilt content in the same file. The connection is then
// reopened on the file, keeping what belongs to it rather than to the file.
#include <cctype>
#include <chrono>
#include <string>
#include <vector>

#include "engine/encryption.h"
#include "engine/errors.h"
#include "engine/vacuum/vacuum.h"
#include "pool/busy.h"
#include "pool/journal.h"
#include "pool/meta.h"
#include "vfs/confine.h"
#include "vfs/crypt/file.h"
#include "vfs/memory.h"
#include "wal/segment.h"

namespace qv::engine::vacuum {
namespace {

DbError vfs_failure(std::string_view what, const DbPath& path, const VfsError& error) {
  return misuse_error(std::string(what) + " " + path.display() + ": " + std::string(error.into_db_error().message()));
}

std::string error_text(const DbError& error) {
  return std::string(error.detail().empty() ? error.message() : error.detail());
}

// The name a new database file is built under before it takes its path.
DbPath creating_path(const DbPath& path) { return pool::Database::staging_path(path); }

// An encrypted segment that records its successor would, once the successor
// is deleted, read as a log someone took a segment from: a cut to its own
// size drops the claim, durably, and keeps every byte.
void drop_successor_claim(Vfs& vfs, const DbPath& segment) {
  ::qv::OpenOptions options;
  options.kind = FileKind::Wal;
  auto file = vfs.open(segment, options);
  if (!file || !wal::segment::records_successor(**file)) return;
  if (auto size = (*file)->file_size()) (void)(*file)->truncate(*size);
}

// Deletes the log segment files of the path up to the last sequence number
// in use and 16 more past it, newest first: a crash part of the way leaves
// the oldest ones, the start of the chain the old file's record names, never
// a later segment past a missing one. Each segment's claim on the next goes
// before the next does.
void remove_log_segments(Vfs& vfs, const DbPath& path, std::uint64_t last_sequence = 0) {
  // Sequence numbers only grow, and folded segments below the open one are
  // gone already: every number up to the last one in use is tried, then 16
  // more past it.
  std::vector<DbPath> present;
  std::uint64_t missed = 0;
  for (std::uint64_t sequence = 0; sequence <= last_sequence || missed < 16; ++sequence) {
    DbPath segment = wal::writer::segment_path(path, std::nullopt, sequence);
    auto exists = vfs.access(segment, AccessKind::Exists);
    if (exists && *exists) {
      present.push_back(std::move(segment));
      missed = 0;
    } else {
      ++missed;
    }
  }
  for (std::size_t i = present.size(); i-- > 0;) {
    if (i > 0) drop_successor_claim(vfs, present[i - 1]);
    (void)vfs.delete_file(present[i], false);
  }
}

// A name beside the path no other VACUUM of this process or another uses.
DbPath scratch_path(const DbPath& path, std::string_view infix) {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const long long nanos = std::max<long long>(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count(), 0);
  return path.with_suffix(std::string(infix) + std::to_string(nanos));
}

// The rebuilt file and its companions go.
void remove_scratch(Vfs& vfs, const DbPath& scratch) {
  (void)vfs.delete_file(scratch, false);
  (void)vfs.delete_file(scratch.journal(), false);
  (void)vfs.delete_file(creating_path(scratch), false);
}

bool is_rebuild_of(std::string_view name, std::string_view database_name) {
  const std::string prefix = std::string(database_name) + ".vacuum-";
  if (!name.starts_with(prefix) || name.size() == prefix.size()) return false;
  return std::isdigit(static_cast<unsigned char>(name[prefix.size()])) != 0;
}

Result<bool> path_exists(Vfs& vfs, const DbPath& path) {
  auto found = vfs.access(path, AccessKind::Exists);
  if (!found) return false;  // a path that cannot be tested counts as missing
  return *found;
}

Result<Outcome> vacuum_into(DatabaseState& db, const std::string& target_text) {
  const DbPath target = DbPath::from(target_text);
  QV_TRY(bool exists, path_exists(*db.file_system(), target));
  if (exists) return fail(engine_error("output file already exists"));
  QV_TRY_VOID(db.checkpoint());
  QV_TRY_VOID(copy_beside_and_rename(db.file_system(), db, target));
  return Outcome{};
}

}  // namespace

Result<void> admit_new_file(const Vfs& vfs, const DbPath& path) {
  if (dynamic_cast<const MemoryVfs*>(&vfs) != nullptr) return {};
  if (VfsResult<void> admitted = confine::authorize(path); !admitted) return fail(admitted.error().into_db_error());
  return {};
}

Result<void> copy_beside_and_rename(VfsRef vfs, DatabaseState& source, const DbPath& target) {
  QV_TRY_VOID(admit_new_file(*vfs, target));
  const DbPath scratch = scratch_path(target, ".vacuum-");
  remove_scratch(*vfs, scratch);
  Result<void> built = copy_into_rebuilt(vfs, source, scratch, static_cast<std::uint32_t>(source.database().page_size()),
                                         source.database().pool().frame_total());
  if (!built) {
    remove_scratch(*vfs, scratch);
    return fail(std::move(built.error()));
  }
  // Whole and folded: its log holds nothing the file lacks.
  remove_log_segments(*vfs, scratch);
  // The copy holds the database's rows: it is as private as the database.
  if (!source.memory())
    if (auto kept = vfs->copy_permissions(source.path(), scratch); !kept) {
      remove_scratch(*vfs, scratch);
      return fail(vfs_failure("VACUUM could not write its copy to", target, kept.error()));
    }
  if (auto renamed = vfs->rename(scratch, target); !renamed) {
    remove_scratch(*vfs, scratch);
    return fail(vfs_failure("VACUUM could not write its copy to", target, renamed.error()));
  }
  return {};
}

Result<void> export_to(DatabaseState& source, const DbPath& path, std::optional<EncryptionKey> key) {
  // A key not handed on is wiped as it goes out of scope.
  QV_TRY(bool exists, path_exists(*source.file_system(), path));
  if (exists) return fail(misuse_error("output file already exists"));
  QV_TRY_VOID(source.checkpoint());
  VfsRef plain = source.file_system();
  if (CryptVfs* crypt = plain->as_encrypting()) plain = crypt->inner();
  QV_TRY(VfsRef target_vfs, vfs_for_key_over(plain, std::move(key), source.database().page_size()));
  return copy_beside_and_rename(std::move(target_vfs), source, path);
}

void remove_stale_rebuilds(Vfs& vfs, pool::Database& file) {
  const std::optional<DbPath> directory = file.path().containing_directory();
  if (!directory) return;
  auto listed = vfs.list_directory(*directory);
  if (!listed) return;
  remove_stale_rebuilds(vfs, file, *listed);
}

void remove_stale_rebuilds(Vfs& vfs, pool::Database& file, const std::vector<DirectoryEntry>& folder) {
  const DbPath& path = file.path();
  if (!path.containing_directory()) return;
  const std::size_t slash = path.bytes().rfind('/');
  const std::string own = slash == std::string::npos ? path.bytes() : path.bytes().substr(slash + 1);
  std::vector<std::string> stale;
  for (const DirectoryEntry& entry : folder)
    if (entry.kind == EntryKind::File && is_rebuild_of(entry.name, own)) stale.push_back(entry.name);
  if (stale.empty()) return;
  // Held for writing while they go, as a VACUUM at work holds it.
  const LockLevel level = file.lock_level();
  VfsFile& handle = file.pool().file();
  const bool held = level >= LockLevel::Reserved || ((level >= LockLevel::Shared || handle.lock(LockLevel::Shared)) &&
                                                     handle.lock(LockLevel::Reserved));
  // Named as the database is: beside it, through the same folder text.
  const std::optional<DbPath> parent = path.parent();
  if (held)
    for (const std::string& name : stale)
      (void)vfs.delete_file(parent && !parent->empty() ? parent->join(name) : DbPath::from(name), false);
  if (handle.lock_level() > level) (void)handle.unlock(level);
}

Result<Outcome> run_vacuum(DatabaseState& db, const sql::BoundDirective::Vacuum& vacuum) {
  if (db.in_explicit_batch() || db.batch().txn) return fail(engine_error("cannot VACUUM from within a transaction"));
  if (vacuum.database == 1) {
    // The temporary database is rebuilt in its own state; one not made yet
    // has nothing to rebuild.
    if (vacuum.into_text || vacuum.into_literal) return fail(with_feature("VACUUM INTO of a database other than main"));
    DatabaseState* temp = db.database_at(1);
    if (temp) QV_TRY_VOID(temp->vacuum());
    return Outcome{};
  }
  if (vacuum.database != 0) return fail(with_feature("VACUUM of a database other than main or temp"));
  if (vacuum.into_text) return fail(with_feature("VACUUM INTO an expression that is not a text literal"));
  if (vacuum.into_literal) return vacuum_into(db, *vacuum.into_literal);
  QV_TRY_VOID(db.vacuum());
  return Outcome{};
}

}  // namespace qv::engine::vacuum

namespace qv::engine {

Result<void> DatabaseState::write_back_rebuilt(const DbPath& rebuilt) {
  pool::Database& file_db = database();
  pool::Pool& pool = file_db.pool();
  const std::uint64_t page_size = file_db.page_size();
  ::qv::OpenOptions read_options;
  read_options.kind = FileKind::MainDb;
  read_options.read_only = true;
  auto opened = vfs_->open(rebuilt, read_options);
  if (!opened) return fail(vacuum::vfs_failure("VACUUM could not reopen the rebuilt file,", rebuilt, opened.error()));
  std::unique_ptr<VfsFile> source = std::move(*opened);
  auto new_size = source->file_size();
  if (!new_size) return fail(vacuum::vfs_failure("VACUUM could not reopen the rebuilt file,", rebuilt, new_size.error()));
  VfsFile& file = pool.file();
  auto old_size = file.file_size();
  if (!old_size) return fail(old_size.error().into_db_error());

  // The old pages first, durable before any of them is overwritten.
  pool::Journal journal(vfs_, path_, pool::JournalMode::Delete, page_size);
  ByteVec page(page_size, 0);
  for (std::uint64_t number = 0; number * page_size < *old_size; ++number) {
    std::fill(page.begin(), page.end(), 0);
    const std::uint64_t length = std::min<std::uint64_t>(page_size, *old_size - number * page_size);
    if (auto read = file.read_exact_at(number * page_size, MutByteSpan(page.data(), length)); !read)
      return fail(read.error().into_db_error());
    QV_TRY_VOID(journal.save(number, page));
  }
  QV_TRY_VOID(journal.seal());
  // Everything the log held is in the file: its segments would be read
  // against the new file's record at the next open.
  vacuum::remove_log_segments(*vfs_, path_, storage_->wal().sequence());
  auto give_back = [&](DbError error) -> Result<void> {
    // The journal stays: the next open puts the old pages back.
    return fail(std::move(error));
  };
  for (std::uint64_t offset = 0; offset < *new_size; offset += page_size) {
    const std::uint64_t length = std::min<std::uint64_t>(page_size, *new_size - offset);
    if (auto read = source->read_exact_at(offset, MutByteSpan(page.data(), length)); !read)
      return give_back(read.error().into_db_error());
    if (auto written = file.write_all_at(offset, ByteSpan(page.data(), length)); !written)
      return give_back(written.error().into_db_error());
  }
  if (*new_size < *old_size)
    if (auto cut = file.truncate(*new_size); !cut) return give_back(cut.error().into_db_error());
  if (auto synced = file.sync(1); !synced) return give_back(synced.error().into_db_error());
  QV_TRY_VOID(journal.finish());
  return {};
}

Result<void> DatabaseState::reopen_in_place() {
  OpenOptions options;
  options.page_size = static_cast<std::uint32_t>(database().page_size());
  options.frames = database().pool().frame_total();
  options.synchronous = storage_->wal().synchronous();
  options.fold_after_bytes = fold_after_bytes_;
  const std::uint64_t busy = database().busy_millis();  // the connection's busy timeout
  // The old handles go first: the file's locks belong to the process, and
  // the new open must take them afresh.
  plans_->clear();
  catalog_trees_.close_trees();
  catalog_trees_.set_snapshot(nullptr);
  storage_.reset();
  Result<std::unique_ptr<DatabaseState>> reopened = open_existing(vfs_, path_, options);
  if (!reopened) {
    closed_ = true;
    return fail(misuse_error("VACUUM could not reopen the database it replaced, " + path_.display() + ": " +
                             vacuum::error_text(reopened.error())));
  }
  DatabaseState& fresh = **reopened;
  storage_ = std::move(fresh.storage_);
  catalog_trees_.set_catalog_tree(fresh.catalog_trees_.take_catalog_tree());
  catalog_trees_.entries() = std::move(fresh.catalog_trees_.entries());
  next_entry_id_ = fresh.next_entry_id_;
  next_tree_id_ = fresh.next_tree_id_;
  folded_at_ = fresh.folded_at_;
  database().set_busy_millis(busy);
  // The fresh state holds nothing of the file now: its close writes nothing.
  fresh.memory_ = true;
  return load_schemas();
}

Result<void> DatabaseState::vacuum() {
  QV_TRY_VOID(refuse_if_closed());
  if (batch_.txn) return fail(engine_error("cannot VACUUM from within a transaction"));
  if (!imposters_.empty())
    return fail(misuse_error(
        "cannot VACUUM a connection with an imposter table declared - every index gets a fresh tree below"));
  // An in-memory database has no file to rebuild.
  if (!on_disk()) return {};
  QV_TRY_VOID(checkpoint());
  pool::Database& file_db = database();
  QV_TRY(bool caught_up, file_db.begin_write());
  if (caught_up) QV_TRY_VOID(reload_catalog());
  vacuum::remove_stale_rebuilds(*vfs_, file_db);
  const DbPath rebuilt = vacuum::scratch_path(path_, ".vacuum-");
  vacuum::remove_scratch(*vfs_, rebuilt);
  Result<void> built = vacuum::copy_into_rebuilt(vfs_, *this, rebuilt, static_cast<std::uint32_t>(file_db.page_size()),
                                                 file_db.pool().frame_total());
  if (!built) {
    vacuum::remove_scratch(*vfs_, rebuilt);
    return fail(std::move(built.error()));
  }
  vacuum::remove_log_segments(*vfs_, rebuilt);
  // The copy read the file as this connection last saw it; a change by
  // another connection since then ends the VACUUM, the file untouched.
  Result<bool> changed = file_db.begin_write();
  if (changed && !*changed && file_db.lock_level() < LockLevel::Exclusive)
    if (auto locked = file_db.pool().lock_within(LockLevel::Exclusive, file_db.busy_millis()); !locked)
      changed = fail(std::move(locked.error()));
  if (!changed || *changed || !file_db.disk_record_is_as_last_read()) {
    vacuum::remove_scratch(*vfs_, rebuilt);
    if (!changed) return fail(std::move(changed.error()));
    if (*changed) QV_TRY_VOID(reload_catalog());
    return fail(DbError::with_text(code::kBusy, "database is locked"));
  }
  Result<void> written = write_back_rebuilt(rebuilt);
  vacuum::remove_scratch(*vfs_, rebuilt);
  if (!written) {
    // The journal, when one was written, puts the old pages back at the
    // open; a reopen that fails leaves the connection refusing statements.
    (void)reopen_in_place();
    return fail(std::move(written.error()));
  }
  return reopen_in_place();
}

}  // namespace qv::engine
