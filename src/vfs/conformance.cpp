/*
 * Runs a fixed table of behavioural checks against a Vfs, using files in a given directory, and
 * collects the outcomes in a report. A check returns no value when it passes and otherwise a text,
 * which outcome_of turns into a failure or, after a "skip:" prefix, a skip. The CK, CKV and
 * SCRATCH macros leave a check at its first failing step with the step's name in the text. Each
 * check uses file names of its own and starts by removing leftovers, so checks do not depend on
 * one another or on an earlier run. File handles are closed by destroying them, and several checks
 * depend on the moment that happens.
 */
#include "vfs/conformance.h"

#include <algorithm>
#include <cstring>
#include <set>

namespace qv {

// Skipped checks count neither here nor in failures, so the two numbers need not add up to the
// number of results.
std::uint64_t ConformanceReport::passed() const {
  return static_cast<std::uint64_t>(std::count_if(results.begin(), results.end(), [](const CheckResult& r) {
    return r.outcome.kind == CheckOutcome::Kind::Pass;
  }));
}

// The pointers refer to elements of results, so they hold only while the report lives and that
// vector is not changed.
std::vector<const CheckResult*> ConformanceReport::failures() const {
  std::vector<const CheckResult*> out;
  for (const auto& r : results) {
    if (r.outcome.kind == CheckOutcome::Kind::Fail) out.push_back(&r);
  }
  return out;
}

// Skips do not spoil a clean report, and a report without results is clean too.
bool ConformanceReport::is_clean() const { return failures().empty(); }

std::string ConformanceReport::to_text() const {
  std::string out = "vfs: " + vfs_name + "\n";
  for (const auto& r : results) {
    std::string line(r.name);
    // Pads the name to 44 columns so the outcomes line up. The space added next keeps a longer
    // name apart from its outcome.
    if (line.size() < 44) line.append(44 - line.size(), ' ');
    line += ' ';
    switch (r.outcome.kind) {
      case CheckOutcome::Kind::Pass: line += "pass"; break;
      case CheckOutcome::Kind::Fail: line += "FAIL (" + r.outcome.reason + ")"; break;
      case CheckOutcome::Kind::Skip: line += "skip (" + r.outcome.reason + ")"; break;
    }
    out += line + "\n";
  }
  return out;
}

namespace conformance {

// "skip: this VFS has no shared memory" becomes a Skip with the reason "this VFS has no shared
// memory". The prefix counts only at the very start; other text, even an empty one, is a failure.
CheckOutcome outcome_of(const std::optional<std::string>& reason) {
  if (!reason) return {CheckOutcome::Kind::Pass, {}};
  std::string_view r = *reason;
  if (r.starts_with("skip:")) {
    r.remove_prefix(5);
    auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
    while (!r.empty() && ws(r.front())) r.remove_prefix(1);
    while (!r.empty() && ws(r.back())) r.remove_suffix(1);
    return {CheckOutcome::Kind::Skip, std::string(r)};
  }
  return {CheckOutcome::Kind::Fail, *reason};
}

namespace {

using Reason = std::optional<std::string>;
using File = std::unique_ptr<VfsFile>;

std::string step_failure(std::string_view step, const VfsError& e) {
  return std::string(step) + ": " + std::to_string(e.code) + " (" + e.message + ")";
}

// Evaluates a VfsResult; on error the check fails with "{step}: {code} ({message})".
#define CK(step, expr)                                               \
  do {                                                               \
    auto ck_r_ = (expr);                                             \
    if (!ck_r_) return step_failure(step, ck_r_.error());            \
  } while (0)
// Like CK, but moves the value into lhs, which may be a declaration. It expands to several
// statements so that the declared name stays visible afterwards, and therefore cannot be the
// unbraced body of an if or a loop. The temporary is named after the line, so one line can hold
// only one use.
#define CKV(lhs, step, expr)                                         \
  auto QV_CONCAT_(ck_v_, __LINE__) = (expr);                         \
  if (!QV_CONCAT_(ck_v_, __LINE__)) return step_failure(step, QV_CONCAT_(ck_v_, __LINE__).error()); \
  lhs = std::move(*QV_CONCAT_(ck_v_, __LINE__))

std::string byte_list(ByteSpan b) {
  std::string s = "[";
  for (std::size_t i = 0; i < b.size(); ++i) {
    if (i) s += ", ";
    s += std::to_string(b[i]);
  }
  return s + "]";
}

// A view without a copy or a terminating zero: text("hello") is five bytes, and the characters
// must outlive it.
ByteSpan text(std::string_view s) { return ByteSpan(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()); }

// Without the exclusive flag these options also open a file that is already there, which is how
// checks get a second handle on a scratch file.
OpenOptions main_create() {
  OpenOptions o;
  o.kind = FileKind::MainDb;
  o.create = true;
  return o;
}

// A tag such as "truncate" names the file "truncate.db" in the directory, so checks must use
// different tags to stay independent.
struct Ctx {
  Vfs& vfs;
  DbPath dir;
  DbPath path(std::string_view tag) const { return dir.join(std::string(tag) + ".db"); }
};

// Deletes and creates the scratch file of a tag.
std::expected<File, std::string> scratch(Ctx& c, std::string_view tag) {
  // Deleting first gives the check an empty file whatever an earlier run left. It relies on
  // delete_file succeeding for a missing file, so a VFS that reports an error there fails every
  // check that starts here.
  DbPath p = c.path(tag);
  if (auto d = c.vfs.delete_file(p, false); !d) return std::unexpected(step_failure("delete", d.error()));
  auto f = c.vfs.open(p, main_create());
  if (!f) return std::unexpected(step_failure("open", f.error()));
  return std::move(*f);
}

// The error from scratch is already a finished text, so it is returned as it is.
#define SCRATCH(lhs, ctx, tag)                                      \
  auto QV_CONCAT_(sc_, __LINE__) = scratch(ctx, tag);               \
  if (!QV_CONCAT_(sc_, __LINE__)) return QV_CONCAT_(sc_, __LINE__).error(); \
  lhs = std::move(*QV_CONCAT_(sc_, __LINE__))

// The first handle is closed before the reopen, so the bytes must have reached the file and not
// just a buffer of that handle.
Reason open_create_and_reopen(Ctx& c) {
  SCRATCH(File f, c, "open-create");
  CK("write", f->write_all_at(0, text("hello")));
  f.reset();
  CKV(File g, "reopen", c.vfs.open(c.path("open-create"), main_create()));
  std::uint8_t buf[5] = {};
  CK("read", g->read_exact_at(0, buf));
  if (std::memcmp(buf, "hello", 5) != 0) return "reopened file held " + byte_list(buf);
  return std::nullopt;
}

// The delete makes sure the file is missing, and the later access call catches a VFS that reports
// an error but creates the file all the same.
Reason open_missing_without_create(Ctx& c) {
  DbPath p = c.path("open-missing");
  CK("delete", c.vfs.delete_file(p, false));
  OpenOptions o;
  o.kind = FileKind::MainDb;
  if (c.vfs.open(p, o)) return "opening a missing file without create succeeded";
  CKV(bool exists, "access", c.vfs.access(p, AccessKind::Exists));
  if (exists) return "a failed open created the file anyway";
  return std::nullopt;
}

// The scratch file is closed but still exists, so the exclusive create must fail; which error it
// gives is not checked.
Reason open_exclusive_refuses_existing(Ctx& c) {
  SCRATCH(File f, c, "open-exclusive");
  f.reset();
  OpenOptions o = main_create();
  o.exclusive = true;
  if (c.vfs.open(c.path("open-exclusive"), o)) return "an exclusive create succeeded on an existing file";
  return std::nullopt;
}

// Reads 16 bytes from a 4-byte file. The call must fail with kIoerrShortRead and still deliver
// bytes 0 to 3 and zeroes in 4 to 15. The buffer starts as 0xFF, so a tail the VFS leaves
// untouched is noticed.
Reason short_read_zero_fills(Ctx& c) {
  SCRATCH(File f, c, "short-read");
  const std::uint8_t four[4] = {0xAB, 0xAB, 0xAB, 0xAB};
  CK("write", f->write_all_at(0, four));
  std::uint8_t buf[16];
  std::memset(buf, 0xFF, sizeof buf);
  auto r = f->read_exact_at(0, buf);
  if (r) return "reading past the end succeeded";
  if (r.error().code != code::kIoerrShortRead) return "wrong code " + std::to_string(r.error().code);
  for (int i = 0; i < 4; ++i) {
    if (buf[i] != 0xAB) return "the readable prefix was lost";
  }
  for (int i = 4; i < 16; ++i) {
    if (buf[i] != 0) return "the tail was not zero-filled";
  }
  return std::nullopt;
}

// Four bytes written at offset 8 of an empty file must give a size of 12, with bytes 0 to 7
// reading as zero.
Reason write_extends_with_zeroes(Ctx& c) {
  SCRATCH(File f, c, "write-extend");
  CK("write", f->write_all_at(8, text("tail")));
  CKV(std::uint64_t size, "size", f->file_size());
  if (size != 12) return "file is " + std::to_string(size) + " bytes, expected 12";
  std::uint8_t buf[12];
  std::memset(buf, 0xFF, sizeof buf);
  CK("read", f->read_exact_at(0, buf));
  for (int i = 0; i < 8; ++i) {
    if (buf[i] != 0) return "the gap was not zero-filled";
  }
  return std::nullopt;
}

// The file goes from 64 bytes of 'Z' to 16 and then to 32. Bytes 16 to 31 must be zero; a VFS that
// only moves its end marker would show the old 'Z' bytes there again.
Reason truncate_shrinks_and_grows(Ctx& c) {
  SCRATCH(File f, c, "truncate");
  ByteVec z(64, 'Z');
  CK("write", f->write_all_at(0, z));
  CK("shrink", f->truncate(16));
  CKV(std::uint64_t size, "size", f->file_size());
  if (size != 16) return "shrink did not take effect";
  CK("grow", f->truncate(32));
  std::uint8_t buf[32];
  std::memset(buf, 0xFF, sizeof buf);
  CK("read", f->read_exact_at(0, buf));
  for (int i = 16; i < 32; ++i) {
    if (buf[i] != 0) return "the grown region was not zero";
  }
  return std::nullopt;
}

// Checks that each mode is accepted, not that the data would survive a crash.
Reason sync_in_every_mode(Ctx& c) {
  SCRATCH(File f, c, "sync");
  CK("write", f->write_all_at(0, text("durable")));
  for (std::uint8_t mode : {0, 1, 2}) CK("sync", f->sync(mode));
  return std::nullopt;
}

// The content is written through an ordinary handle, which is closed before the read-only open.
// The last read shows that the refused truncate left at least five bytes in place; their values
// are not compared.
Reason readonly_refuses_writes(Ctx& c) {
  SCRATCH(File f, c, "read-only");
  CK("write", f->write_all_at(0, text("fixed")));
  f.reset();
  OpenOptions o;
  o.kind = FileKind::MainDb;
  o.read_only = true;
  CKV(File g, "open", c.vfs.open(c.path("read-only"), o));
  if (g->write_all_at(0, text("nope"))) return "a read-only handle accepted a write";
  if (g->truncate(0)) return "a read-only handle accepted a truncate";
  std::uint8_t buf[5];
  CK("read", g->read_exact_at(0, buf));
  return std::nullopt;
}

// The file is closed first, so a VFS that cannot delete open files is not failed here. The second
// delete meets a missing file and must succeed, which scratch depends on as well.
Reason delete_is_idempotent(Ctx& c) {
  SCRATCH(File f, c, "delete");
  f.reset();
  DbPath p = c.path("delete");
  CK("delete", c.vfs.delete_file(p, false));
  CK("delete again", c.vfs.delete_file(p, false));
  CKV(bool exists, "access", c.vfs.access(p, AccessKind::Exists));
  if (exists) return "the file survived deletion";
  return std::nullopt;
}

// All three kinds must say yes for a file just created for writing. The second name is deleted
// first, so a leftover cannot make it look present.
Reason access_reports_existence(Ctx& c) {
  SCRATCH(File f, c, "access");
  for (AccessKind k : {AccessKind::Exists, AccessKind::ReadOnly, AccessKind::ReadWrite}) {
    CKV(bool yes, "access", c.vfs.access(c.path("access"), k));
    if (!yes) return std::string(access_kind_name(k)) + " said no for a file that exists";
  }
  DbPath missing = c.path("access-missing");
  CK("delete", c.vfs.delete_file(missing, false));
  CKV(bool exists, "access", c.vfs.access(missing, AccessKind::Exists));
  if (exists) return "a missing file reported as present";
  return std::nullopt;
}

Reason fullpath_absolute_and_stable(Ctx& c) {
  SCRATCH(File f, c, "fullpath");
  CKV(DbPath a, "fullpath", c.vfs.full_pathname(c.path("fullpath")));
  CKV(DbPath b, "fullpath", c.vfs.full_pathname(c.path("fullpath")));
  if (a != b) return "resolving twice gave two answers";
  if (!a.is_absolute()) return a.display() + " is not absolute";
  return std::nullopt;
}

// All three handles stay open until the identities are compared, so a file system that reuses the
// identity of a deleted file cannot disturb the result.
Reason identity_stable_across_handles(Ctx& c) {
  SCRATCH(File f, c, "identity");
  CKV(File g, "open", c.vfs.open(c.path("identity"), main_create()));
  SCRATCH(File other, c, "identity-other");
  CKV(FileIdentity a, "identity", f->file_identity());
  CKV(FileIdentity b, "identity", g->file_identity());
  CKV(FileIdentity o, "identity", other->file_identity());
  if (a != b) return "two handles on one file reported different identities";
  if (a == o) return "two different files reported the same identity";
  return std::nullopt;
}

// Both handles belong to one process, so the VFS has to keep lock state per handle and not only
// per process.
Reason lock_shared_is_shared(Ctx& c) {
  SCRATCH(File a, c, "lock-shared");
  CKV(File b, "open", c.vfs.open(c.path("lock-shared"), main_create()));
  CK("lock a", a->lock(LockLevel::Shared));
  CK("lock b", b->lock(LockLevel::Shared));
  if (a->lock_level() != LockLevel::Shared || b->lock_level() != LockLevel::Shared) {
    return "a reader did not record its level";
  }
  return std::nullopt;
}

// The third handle takes SHARED after RESERVED has been granted: a reserved lock shuts out a
// second writer but must still let new readers in.
Reason lock_reserved_is_exclusive(Ctx& c) {
  SCRATCH(File s, c, "lock-reserved");
  CKV(File a, "open", c.vfs.open(c.path("lock-reserved"), main_create()));
  CKV(File b, "open", c.vfs.open(c.path("lock-reserved"), main_create()));
  CK("lock a", a->lock(LockLevel::Shared));
  CK("lock b", b->lock(LockLevel::Shared));
  CK("reserve a", a->lock(LockLevel::Reserved));
  if (b->lock(LockLevel::Reserved)) return "two connections held RESERVED at once";
  CK("lock c", s->lock(LockLevel::Shared));
  return std::nullopt;
}

// The observer holds no lock itself and asks before, during and after. Dropping to SHARED, without
// letting go of the file entirely, must already end the reservation.
Reason lock_reserved_is_visible(Ctx& c) {
  SCRATCH(File observer, c, "lock-visible");
  CKV(File other, "open", c.vfs.open(c.path("lock-visible"), main_create()));
  CKV(bool before, "check", observer->check_reserved_lock());
  if (before) return "RESERVED was reported before anyone took it";
  CK("lock", other->lock(LockLevel::Shared));
  CK("reserve", other->lock(LockLevel::Reserved));
  CKV(bool during, "check", observer->check_reserved_lock());
  if (!during) return "RESERVED was invisible to another handle";
  CK("unlock", other->unlock(LockLevel::Shared));
  CKV(bool after, "check", observer->check_reserved_lock());
  if (after) return "RESERVED stayed visible after it was released";
  return std::nullopt;
}

// The writer asks for EXCLUSIVE straight from SHARED. After the refusal it is not unlocked, so the
// second attempt must succeed from whatever level the first one left, once the reader is gone.
Reason lock_exclusive_waits_for_readers(Ctx& c) {
  SCRATCH(File w, c, "lock-exclusive");
  CKV(File r, "open", c.vfs.open(c.path("lock-exclusive"), main_create()));
  CK("lock w", w->lock(LockLevel::Shared));
  CK("lock r", r->lock(LockLevel::Shared));
  if (w->lock(LockLevel::Exclusive)) return "EXCLUSIVE was granted while a reader was present";
  CK("unlock r", r->unlock(LockLevel::None));
  CK("lock w", w->lock(LockLevel::Exclusive));
  return std::nullopt;
}

// The refused request is the point of the test: it must leave a mark that keeps new readers out
// while the existing reader finishes. Without that, a steady stream of readers could starve the
// writer.
Reason lock_pending_blocks_new_readers(Ctx& c) {
  SCRATCH(File s, c, "lock-pending");
  CKV(File w, "open", c.vfs.open(c.path("lock-pending"), main_create()));
  CKV(File r, "open", c.vfs.open(c.path("lock-pending"), main_create()));
  CK("lock w", w->lock(LockLevel::Shared));
  CK("lock r", r->lock(LockLevel::Shared));
  if (w->lock(LockLevel::Exclusive)) return "EXCLUSIVE was granted while a reader was present";
  if (s->lock(LockLevel::Shared)) return "a new reader arrived while a writer was waiting";
  return std::nullopt;
}

// The reported level might be mere bookkeeping, so a second handle then takes SHARED to show that
// the exclusive lock is really gone.
Reason lock_downgrade_restores_reader(Ctx& c) {
  SCRATCH(File f, c, "lock-downgrade");
  CK("lock", f->lock(LockLevel::Shared));
  CK("lock", f->lock(LockLevel::Exclusive));
  CK("write", f->write_all_at(0, text("committed")));
  CK("downgrade", f->unlock(LockLevel::Shared));
  if (f->lock_level() != LockLevel::Shared) return "the level did not drop to SHARED";
  CKV(File g, "open", c.vfs.open(c.path("lock-downgrade"), main_create()));
  CK("lock", g->lock(LockLevel::Shared));
  return std::nullopt;
}

// Closes without unlocking. The new handle goes all the way to EXCLUSIVE because even a leftover
// SHARED lock would block that.
Reason lock_close_releases(Ctx& c) {
  SCRATCH(File f, c, "lock-close");
  CK("lock", f->lock(LockLevel::Shared));
  CK("lock", f->lock(LockLevel::Exclusive));
  f.reset();
  CKV(File g, "open", c.vfs.open(c.path("lock-close"), main_create()));
  CK("lock", g->lock(LockLevel::Shared));
  CK("lock", g->lock(LockLevel::Exclusive));
  return std::nullopt;
}

// None of the names is turned into a file, so the VFS cannot avoid repeats by looking at what
// exists; the names themselves must differ.
Reason temp_path_is_fresh(Ctx& c) {
  std::set<DbPath> seen;
  for (int i = 0; i < 8; ++i) {
    CKV(DbPath p, "temp", c.vfs.temp_path("quorvandel-conformance-"));
    CKV(bool exists, "access", c.vfs.access(p, AccessKind::Exists));
    if (exists) return p.display() + " already exists";
    if (!seen.insert(p).second) return "temp_path repeated a name";
  }
  return std::nullopt;
}

// The temporary path is only a name, so the open needs create. The existence test has to come
// after the handle is destroyed, as that is what triggers the deletion.
Reason temp_delete_on_close(Ctx& c) {
  CKV(DbPath p, "temp", c.vfs.temp_path("quorvandel-transient-"));
  OpenOptions o;
  o.kind = FileKind::Transient;
  o.create = true;
  o.delete_on_close = true;
  CKV(File f, "open", c.vfs.open(p, o));
  CK("write", f->write_all_at(0, text("scratch")));
  f.reset();
  CKV(bool exists, "access", c.vfs.access(p, AccessKind::Exists));
  if (exists) return "a delete-on-close file survived";
  return std::nullopt;
}

// Two honest 32-byte results match with a chance of 1 in 2^256. If both calls give zeroes the
// comparison reports it first; the second test covers a zero first buffer followed by something
// else.
Reason random_is_not_constant(Ctx& c) {
  std::uint8_t a[32], b[32];
  CK("random", c.vfs.randomness(a));
  CK("random", c.vfs.randomness(b));
  if (std::memcmp(a, b, 32) == 0) return "two randomness calls returned the same bytes";
  if (std::all_of(std::begin(a), std::end(a), [](std::uint8_t x) { return x == 0; })) return "randomness returned zeroes";
  return std::nullopt;
}

// Equal readings pass, since a coarse clock may not advance between two calls. Testing the first
// reading against the epoch is enough because the second is not earlier.
Reason clock_monotonic_enough(Ctx& c) {
  CKV(WallTime a, "clock", c.vfs.current_time());
  CKV(WallTime b, "clock", c.vfs.current_time());
  if (b < a) return "the clock went backwards";
  if (a.seconds < 0) return "the clock is before the epoch";
  return std::nullopt;
}

// Tries to delete the file while it is open and compares the result with the reported flag. A
// mismatch in either direction fails, so the check suits both kinds of platform.
Reason device_claims_are_true(Ctx& c) {
  SCRATCH(File f, c, "device-claims");
  DeviceCharacteristics d = f->device_characteristics();
  auto del = c.vfs.delete_file(c.path("device-claims"), false);
  if (d.undeletable_when_open && del) return "the VFS claims files cannot be deleted while open, but one was";
  if (!d.undeletable_when_open && !del) return "the VFS claims files can be deleted while open, but one could not";
  // Once the handle is closed the delete must succeed in both cases: it removes the file, or finds
  // it already gone.
  f.reset();
  CK("cleanup", c.vfs.delete_file(c.path("device-claims"), false));
  return std::nullopt;
}

// One handle creates region 0 and the other maps it without extending, so the region must be
// shared by file and not kept per handle.
Reason shm_round_trips(Ctx& c) {
  SCRATCH(File f, c, "shm-round-trip");
  CKV(auto a, "shm", f->shared_memory());
  CKV(File g, "open", c.vfs.open(c.path("shm-round-trip"), main_create()));
  CKV(auto b, "shm", g->shared_memory());
  // A null result that is not an error means the VFS does not offer shared memory, which is a skip
  // and not a failure.
  if (!a || !b) return "skip: this VFS has no shared memory";
  CKV(auto ra, "map", a->map(0, 32768, true));
  if (!ra) return "mapping region 0 with extend returned nothing";
  CKV(auto rb, "map", b->map(0, 32768, false));
  if (!rb) return "region 0 was invisible to the second handle";
  // The write goes through one mapping and the read through the other, with barriers between them;
  // two private copies would fail the comparison.
  CK("write", ra->write(64, text("wal-index")));
  a->barrier();
  b->barrier();
  std::uint8_t buf[9];
  CK("read", rb->read(64, buf));
  if (std::memcmp(buf, "wal-index", 9) != 0) return "shared memory held " + byte_list(buf);
  CK("unmap", a->unmap(false));
  return std::nullopt;
}

// In these requests the third value takes or releases the lock and the fourth chooses exclusive or
// shared. While one handle holds the slot exclusively, the other must be refused both ways.
Reason shm_locks_exclude(Ctx& c) {
  SCRATCH(File f, c, "shm-locks");
  CKV(auto a, "shm", f->shared_memory());
  CKV(File g, "open", c.vfs.open(c.path("shm-locks"), main_create()));
  CKV(auto b, "shm", g->shared_memory());
  if (!a || !b) return "skip: this VFS has no shared memory";
  CK("write lock", a->lock(ShmLockRequest{1, 1, true, true}));
  if (b->lock(ShmLockRequest{1, 1, true, true})) return "two handles held the same slot exclusively";
  if (b->lock(ShmLockRequest{1, 1, true, false})) return "a reader took a slot another handle holds exclusively";
  CK("release", a->lock(ShmLockRequest{1, 1, false, true}));
  // This is the request that was refused above; its success shows that the release took effect and
  // that the slot was not simply refusing the second handle.
  CK("read lock", b->lock(ShmLockRequest{1, 1, true, false}));
  (void)b->lock(ShmLockRequest{1, 1, false, false});
  return std::nullopt;
}

struct Check {
  std::string_view name;
  Reason (*run)(Ctx&);
};

// A check runs only if it is listed here, and the order of the entries is the order of the report.
constexpr Check kChecks[] = {
    {"vfs.open.create-and-reopen", open_create_and_reopen},
    {"vfs.open.missing-without-create", open_missing_without_create},
    {"vfs.open.exclusive-refuses-existing", open_exclusive_refuses_existing},
    {"vfs.read.short-read-zero-fills", short_read_zero_fills},
    {"vfs.write.extends-with-zeroes", write_extends_with_zeroes},
    {"vfs.truncate.shrinks-and-grows", truncate_shrinks_and_grows},
    {"vfs.sync.succeeds-in-every-mode", sync_in_every_mode},
    {"vfs.readonly.refuses-writes", readonly_refuses_writes},
    {"vfs.delete.is-idempotent", delete_is_idempotent},
    {"vfs.access.reports-existence", access_reports_existence},
    {"vfs.fullpath.is-absolute-and-stable", fullpath_absolute_and_stable},
    {"vfs.identity.is-stable-across-handles", identity_stable_across_handles},
    {"vfs.lock.shared-is-shared", lock_shared_is_shared},
    {"vfs.lock.reserved-is-exclusive", lock_reserved_is_exclusive},
    {"vfs.lock.reserved-is-visible", lock_reserved_is_visible},
    {"vfs.lock.exclusive-waits-for-readers", lock_exclusive_waits_for_readers},
    {"vfs.lock.pending-blocks-new-readers", lock_pending_blocks_new_readers},
    {"vfs.lock.downgrade-restores-reader", lock_downgrade_restores_reader},
    {"vfs.lock.close-releases", lock_close_releases},
    {"vfs.temp.path-is-fresh", temp_path_is_fresh},
    {"vfs.temp.delete-on-close", temp_delete_on_close},
    {"vfs.random.is-not-constant", random_is_not_constant},
    {"vfs.clock.is-monotonic-enough", clock_monotonic_enough},
    {"vfs.device.claims-are-true", device_claims_are_true},
    {"vfs.shm.round-trips", shm_round_trips},
    {"vfs.shm.locks-exclude", shm_locks_exclude},
};

}  // namespace

// The directory is not created here, and scratch files stay in it unless a check deletes its own.
ConformanceReport run(Vfs& vfs, const DbPath& directory) {
  ConformanceReport report;
  Ctx ctx{vfs, directory};
  for (const Check& check : kChecks) {
    // Stays without a value, meaning a pass, unless the check returns a text or throws. An
    // exception derived from std::exception becomes a failure of that check alone, and the
    // remaining checks still run.
    Reason reason;
    try {
      reason = check.run(ctx);
    } catch (const std::exception& e) {
      reason = std::string("the check raised an exception: ") + e.what();
    }
    report.results.push_back(CheckResult{check.name, outcome_of(reason)});
  }
  report.vfs_name = vfs.name();
  return report;
}

}  // namespace conformance

}  // namespace qv
