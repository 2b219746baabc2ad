/*
 * Implements the file system on POSIX calls: OsVfs works on paths and OsFile on one open
 * descriptor. Most path operations first pass through place or place_unfollowed, which give the
 * path to use and the confinement root, if the process has one; with a root the call goes to
 * os::confined, otherwise straight to the system. OsVfs::open then makes the descriptor, takes the
 * file's device and inode as its identity and hands both to an OsFile, whose LockState works with
 * the entry for that identity. Creating and renaming also sync the directory that holds the name.
 */
#include "vfs/os.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <optional>
#include <utility>

#include "vfs/confine.h"
#include "vfs/os/confined.h"
#include "vfs/os/open_file.h"
#include "vfs/withheld.h"
#include "vfs/os/shm.h"

namespace qv {

namespace {

// Counts for the whole process, not per OsVfs, because lock tables tell handles apart by this
// number alone and two OsVfs objects may open the same file.
std::atomic<HandleId> g_next_handle{1};

bool is_temporary(FileKind k) { return k == FileKind::TempDb || k == FileKind::Transient; }

// The confinement root and the path to use under it (resolved), or the path as given.
struct Placed {
  // Null when the process is not confined; the helpers below test this to choose between the
  // confined and the plain call.
  std::shared_ptr<const DbPath> root;
  DbPath path;
};

VfsResult<Placed> place(const DbPath& path) {
  // C calls end a path at its first NUL byte, so such a path is refused before it can name another
  // file than the one written.
  QV_TRY_VOID(os::refuse_nul_byte(path));
  auto root = confine::process_root();
  if (!root) return Placed{nullptr, path};
  QV_TRY(DbPath resolved, confine::admit_for_os(*root, path));
  return Placed{std::move(root), std::move(resolved)};
}

// As place, but the last component stays as written (a link there is not
// resolved): its directory is admitted, then the name joined to it.
VfsResult<Placed> place_unfollowed(const DbPath& path) {
  QV_TRY_VOID(os::refuse_nul_byte(path));
  auto root = confine::process_root();
  if (!root) return Placed{nullptr, path};
  const std::string& bytes = path.bytes();
  std::size_t end = bytes.size();
  while (end > 1 && bytes[end - 1] == '/') --end;
  // With "/data/x" the slash is at 5, the leaf is "x" and the directory "/data". An empty path
  // searches from 0, since end - 1 would wrap.
  const std::size_t slash = bytes.rfind('/', end == 0 ? 0 : end - 1);
  const std::string leaf = bytes.substr(slash == std::string::npos ? 0 : slash + 1, end - (slash == std::string::npos ? 0 : slash + 1));
  // A path with no plain last name, or one with a trailing slash such as "a/b/", is resolved in
  // full, links included.
  if (leaf.empty() || leaf == "." || leaf == ".." || end != bytes.size()) return place(path);
  const DbPath directory = slash == std::string::npos ? DbPath::from(".") : DbPath::from(slash == 0 ? "/" : bytes.substr(0, slash));
  QV_TRY(DbPath resolved, confine::admit_for_os(*root, directory));
  return Placed{std::move(root), resolved.join(leaf)};
}

std::expected<PathState, int> state_of(const Placed& p) {
  if (!p.root) return os::path_state(p.path);
  auto st = os::confined::stat(*p.root, p.path);
  if (!st) {
    // Both errors mean that nothing is at the path, the second because a component above it is not
    // a directory. They are a state here, not a failure.
    if (st.error() == ENOENT || st.error() == ENOTDIR) return PathState::absent();
    return std::unexpected(st.error());
  }
  PathState s;
  s.present = true;
  // True only when nobody has a write bit: 0444 & 0222 is 0, while 0644 & 0222 is 0200.
  s.read_only = (st->st_mode & 0222) == 0;
  s.regular_file = S_ISREG(st->st_mode);
  s.directory = S_ISDIR(st->st_mode);
  return s;
}

// The files beside a database that hold its rows: its log segments and journals.
bool is_companion(FileKind k) { return k == FileKind::Wal || k == FileKind::MainJournal; }

// The database a companion file belongs to, by its name: "<db>-wal.<n>",
// "<db>-wal" or "<db>-journal".
std::optional<std::string> database_of_companion(const std::string& name) {
  const std::size_t slash = name.rfind('/');
  const std::size_t base = slash == std::string::npos ? 0 : slash + 1;
  for (std::string_view suffix : {"-journal", "-wal"}) {
    // The name must be longer than the suffix, so "/d/-wal" belongs to no database.
    if (name.size() > base + suffix.size() && name.ends_with(suffix)) return name.substr(0, name.size() - suffix.size());
  }
  const std::size_t infix = name.rfind("-wal.");
  // "/d/app.db-wal.3" gives "/d/app.db". In "/x-wal.d/file" the match at 2 lies before the base at
  // 9, in a directory's name, and does not count.
  if (infix != std::string::npos && infix > base) return name.substr(0, infix);
  return std::nullopt;
}

// The permission bits of the file, links followed; none when it is not there.
std::optional<mode_t> permission_bits(const Placed& file) {
  struct stat st;
  if (file.root) {
    auto got = os::confined::stat(*file.root, file.path);
    // Any failure of stat gives no bits, not just a missing file.
    if (!got) return std::nullopt;
    st = *got;
  } else if (::stat(file.path.c_str(), &st) != 0) {
    return std::nullopt;
  }
  return static_cast<mode_t>(st.st_mode & 0777);
}

// The permission bits of the database a companion belongs to; none when it has none.
std::optional<mode_t> mode_of_database(const Placed& companion) {
  const std::optional<std::string> database = database_of_companion(companion.path.bytes());
  if (!database) return std::nullopt;
  return permission_bits(Placed{companion.root, DbPath::from(*database)});
}

// Like the helpers below, returns 0 or an errno value, so callers need not know which of the two
// calls was made.
int unlink_placed(const std::shared_ptr<const DbPath>& root, const DbPath& path) {
  if (root) return os::confined::unlink(*root, path);
  return ::unlink(path.c_str()) == 0 ? 0 : errno;
}

int mkdir_placed(const Placed& p) {
  if (p.root) return os::confined::mkdir(*p.root, p.path);
  return os::make_directory_at(AT_FDCWD, p.path.bytes());
}

// Creates the directory, first its missing parents when asked to.
int make_directories(const Placed& p, bool parents) {
  int err = mkdir_placed(p);
  // ENOENT means a parent is missing. For /a/b/c where only /a exists, the first try fails, the
  // recursion makes /a/b, and the last call makes c.
  if (err != ENOENT || !parents) return err;
  auto up = p.path.parent();
  // The climb ends at a path with no parent of its own or at the confinement root, and the first
  // error is returned.
  if (!up || *up == p.path || (p.root && !confine::starts_with_components(*up, *p.root))) return err;
  if (int e = make_directories(Placed{p.root, *up}, true); e != 0) return e;
  return mkdir_placed(p);
}

// The caller owns the descriptor it gets and must close it. An empty path stands for the current
// directory.
std::expected<int, int> open_directory_placed(const Placed& p) {
  if (p.root) return os::confined::open_directory(*p.root, p.path);
  return os::open_directory_at(AT_FDCWD, p.path.empty() ? std::string(".") : p.path.bytes());
}

// Pads with zeros but never cuts: hex(10, 8) is "0000000a", and a value wider than width keeps all
// its digits.
std::string hex(std::uint64_t v, int width) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%0*" PRIx64, width, v);
  return buf;
}

}  // namespace

std::string OsVfs::debug() const {
  return "OsVfs { name: \"unix\", temp_counter: " + std::to_string(temp_counter_.load()) +
         ", directory_syncs: " + std::to_string(directory_syncs_.load()) + " }";
}

// A name that was just made, moved or removed may be lost in a power failure until its directory
// is synced, even if the file's own bytes are on disk. The counter goes up before the open, so it
// counts attempts.
VfsResult<void> OsVfs::sync_directory_of(const DbPath& path, const DbPath* root) {
  auto dir = path.containing_directory();
  if (!dir) return {};
  directory_syncs_.fetch_add(1);
  int fd;
  if (root != nullptr) {
    auto r = os::confined::open_parent(*root, path);
    if (!r) return vfs_fail(VfsError::from_io(VfsOperation::DirSync, r.error()));
    fd = *r;
  } else {
    fd = ::open(dir->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return vfs_fail(VfsError::from_io(VfsOperation::DirSync, errno));
  }
  // Closes the descriptor on both returns below.
  Descriptor guard(fd);
  if (int err = os::whole_file_sync(fd); err != 0) return vfs_fail(VfsError::from_io(VfsOperation::DirSync, err));
  return {};
}

VfsResult<std::unique_ptr<VfsFile>> OsVfs::open(const DbPath& path, OpenOptions options) {
  QV_TRY(Placed placed, place(path));
  int flags = O_CLOEXEC;
  // A read-only handle never creates a file, even when create or exclusive is set.
  const bool creates = !options.read_only && (options.create || options.exclusive);
  flags |= options.read_only ? O_RDONLY : O_RDWR;
  // A log or journal holds the database's rows: it takes the database's
  // permission bits, and is never reached through a link planted at its name.
  const bool companion = is_companion(options.kind);
  // Looked up before the open because the mode is needed when the file is made. An existing
  // companion keeps the bits it has.
  const std::optional<mode_t> database_mode = companion && creates ? mode_of_database(placed) : std::nullopt;
  // Temporary and spill files may hold plaintext pages: only the owner may read them.
  const mode_t mode = is_temporary(options.kind) ? 0600 : database_mode.value_or(0666);

  const auto open_with = [&](int with) -> std::expected<int, int> {
    if (placed.root) return os::confined::open(*placed.root, placed.path, with, mode, !companion);
    int fd;
    // An open interrupted by a signal has not failed, so it is tried again.
    do {
      fd = ::open(placed.path.c_str(), with | (companion ? O_NOFOLLOW : 0), mode);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return std::unexpected(errno);
    return fd;
  };
  // A file that is new is made with O_EXCL and O_NOFOLLOW: a link planted at
  // its name is refused, never followed.
  bool is_new = false;
  std::expected<int, int> opened = std::unexpected(ENOENT);
  if (creates) {
    // Trying O_EXCL first tells in one step whether this call made the file. Checking beforehand
    // would leave a gap in which another process could make it.
    opened = open_with(flags | O_CREAT | O_EXCL | O_NOFOLLOW);
    is_new = opened.has_value();
    // The file was there already, so it is opened without O_CREAT. If it disappears in between,
    // the caller gets the ENOENT error.
    if (!opened && opened.error() == EEXIST && !options.exclusive) opened = open_with(flags);
  } else {
    opened = open_with(flags);
  }
  const int fd = opened.value_or(-1);
  if (fd < 0) {
    const int err = opened.error();
    // Errors without a code of their own, ENOENT and EEXIST among them, are reported as kCantOpen.
    std::int32_t c = code::kCantOpen;
    if (err == ENOSPC) {
      c = code::kFull;
    } else if (err == EISDIR) {
      c = code::kCantopenIsdir;
    } else if (err == EPERM || err == EACCES) {
      c = code::kPerm;
    }
    return vfs_fail(c, "Open: " + os_error_text(err) + " (" + path.display() + ")");
  }
  // The umask does not narrow or widen a companion's bits: they are the database's.
  if (is_new && database_mode.has_value()) (void)::fchmod(fd, mode);
  // A transient file made here and deleted at its close loses its name at
  // once: the descriptor keeps its bytes, and a process that is killed leaves
  // nothing behind.
  if (is_new && options.kind == FileKind::Transient && options.delete_on_close &&
      unlink_placed(placed.root, placed.path) == 0) {
    // The name is gone already. Left set, the flag would make the destructor unlink whatever file
    // had taken that path since.
    options.delete_on_close = false;
  }
  // Temporary files need not outlive a crash, so their directory is not synced.
  if (is_temporary(options.kind)) is_new = false;
  // The descriptor has an owner from here on, so the error returns below close it.
  auto file = std::make_shared<Descriptor>(fd);
  if (is_new) QV_TRY_VOID(sync_directory_of(placed.path, placed.root.get()));

  HandleId handle = g_next_handle.fetch_add(1);
  struct stat st;
  // Asks the descriptor, not the path, so the identity is that of the file really opened even if
  // the name has since moved to another.
  if (::fstat(fd, &st) != 0) return vfs_fail(VfsError::from_io(VfsOperation::FileSize, errno));
  // A key file the process read at start-up is served to nothing it runs.
  if (withheld::is_withheld(static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)))
    return vfs_fail(code::kPerm, "Open: this file holds the process's key and is not served (" + path.display() + ")");
  FileIdentity id{static_cast<std::uint64_t>(st.st_dev), static_cast<unsigned __int128>(st.st_ino)};
  // Keyed by device and inode rather than by path, so two names of one file lead to the same key.
  auto entry = filelock::inode_entry(id);
  return std::unique_ptr<VfsFile>(
      new OsFile(std::move(file), placed.path, options, id, std::move(entry), handle, std::move(placed.root)));
}

VfsResult<void> OsVfs::delete_file(const DbPath& path, bool sync_directory) {
  QV_TRY(Placed placed, place(path));
  int err = unlink_placed(placed.root, placed.path);
  // A file that is already gone counts as deleted, and with nothing changed the directory is not
  // synced.
  if (err == ENOENT) return {};
  if (err != 0) return vfs_fail(VfsError::from_io(VfsOperation::Delete, err));
  if (sync_directory) return sync_directory_of(placed.path, placed.root.get());
  return {};
}

VfsResult<void> OsVfs::rename(const DbPath& from, const DbPath& to) {
  QV_TRY(Placed f, place(from));
  QV_TRY(Placed t, place(to));
  int err;
  if (f.root) {
    err = os::confined::rename(*f.root, f.path, t.path);
  } else {
    err = ::rename(f.path.c_str(), t.path.c_str()) == 0 ? 0 : errno;
  }
  if (err != 0) return vfs_fail(VfsError::from_io(VfsOperation::Rename, err));
  // An error from this sync comes after the rename took place, so callers must not read a failure
  // as proof that the old name is still there.
  return sync_directory_of(t.path, t.root.get());
}

VfsResult<bool> OsVfs::access(const DbPath& path, AccessKind kind) {
  auto placed = place(path);
  // A path that cannot be placed is answered with false rather than an error, as is one the system
  // denies looking at.
  if (!placed) return false;
  auto st = state_of(*placed);
  if (!st) {
    if (st.error() == EACCES || st.error() == EPERM) return false;
    return vfs_fail(VfsError::from_io(VfsOperation::Access, st.error()));
  }
  if (!st->present) return false;
  if (kind == AccessKind::ReadWrite) {
    if (st->read_only) return false;
    // The mode bits say someone may write it; whether this user may (a file
    // or folder of another user) only the system can tell.
    if (!placed->root) return ::access(placed->path.c_str(), R_OK | W_OK | (st->directory ? X_OK : 0)) == 0;
  }
  return true;
}

VfsResult<DbPath> OsVfs::full_pathname(const DbPath& path) {
  // realpath resolves links but needs the whole path to exist. For a file not made yet, an
  // absolute path comes back unchanged and a relative one is joined to the current directory,
  // links unresolved.
  if (char* r = ::realpath(path.c_str(), nullptr)) {
    std::string out = utf8::lossy(r);
    ::free(r);
    if (out.rfind("\\\\?\\", 0) == 0) out.erase(0, 4);
    return DbPath::from(out);
  }
  if (path.is_absolute()) return path;
  std::string buf(4096, '\0');
  // Doubles the buffer while the directory's name does not fit: it starts at 4096 bytes, and the
  // last try is made with 2 MiB.
  while (::getcwd(buf.data(), buf.size()) == nullptr) {
    if (errno != ERANGE || buf.size() > (1u << 20)) return vfs_fail(VfsError::from_io(VfsOperation::FullPathname, errno));
    buf.resize(buf.size() * 2);
  }
  // Cuts the buffer at the NUL that getcwd wrote; otherwise the zeros after it would become part
  // of the path.
  buf.resize(std::char_traits<char>::length(buf.c_str()));
  return DbPath::from(utf8::lossy(buf)).join(path.bytes());
}

VfsResult<void> OsVfs::randomness(MutByteSpan buffer) { return platform::system_randomness(buffer); }

VfsResult<WallTime> OsVfs::current_time() { return platform::wall_clock(); }

VfsResult<DbPath> OsVfs::temp_path(std::string_view prefix) {
  DbPath dir;
  if (auto root = confine::process_root()) {
    // Under confinement temporary files go into the root itself, and TMPDIR is not consulted.
    dir = *root;
  } else {
    const char* t = ::getenv("TMPDIR");
    dir = DbPath::from(t != nullptr && *t != '\0' ? t : "/tmp");
  }
  for (int attempt = 0; attempt < 10000; ++attempt) {
    // The counter keeps names from this OsVfs apart, and the random part keeps apart those of
    // other processes. Prefix "t" with counter 5 gives "t00000005", 16 random digits and ".tmp".
    std::uint64_t n = temp_counter_.fetch_add(1);
    std::uint8_t rb[8];
    QV_TRY_VOID(platform::system_randomness(rb));
    std::uint64_t r = bytes::load_le(rb, 8);
    DbPath p = dir.join(std::string(prefix) + hex(n, 8) + hex(r, 16) + ".tmp");
    struct stat st;
    // Any stat failure counts as a free name. Nothing is created, so only an exclusive open by the
    // caller claims it.
    if (::stat(p.c_str(), &st) != 0) return p;
  }
  return vfs_fail(code::kIoerrGettemppath, "exhausted temporary names");
}

VfsResult<void> OsVfs::sleep(std::uint64_t microseconds) {
  struct timespec ts;
  ts.tv_sec = static_cast<time_t>(microseconds / 1000000);
  // The remainder keeps tv_nsec below one second, as nanosleep demands: 1500000 microseconds
  // become 1 s and 500000000 ns.
  ts.tv_nsec = static_cast<long>((microseconds % 1000000) * 1000);
  // After a signal nanosleep stores the time left in ts, so the loop sleeps only the rest.
  while (::nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
  return {};
}

VfsResult<void> OsVfs::create_directory(const DbPath& path, bool parents) {
  QV_TRY(Placed placed, place(path));
  if (int err = make_directories(placed, parents); err != 0) {
    return vfs_fail(VfsError::from_io(VfsOperation::CreateDirectory, err).about(path.display()));
  }
  return {};
}

VfsResult<std::vector<DirectoryEntry>> OsVfs::list_directory(const DbPath& path) {
  QV_TRY(Placed placed, place(path));
  auto fd = open_directory_placed(placed);
  if (!fd) return vfs_fail(VfsError::from_io(VfsOperation::ListDirectory, fd.error()).about(path.display()));
  // Keeps the descriptor open while the entries are read and closes it on every return after that.
  Descriptor guard(*fd);
  auto entries = os::entries_of(*fd);
  if (!entries) return vfs_fail(VfsError::from_io(VfsOperation::ListDirectory, entries.error()).about(path.display()));
  return std::move(*entries);
}

VfsResult<void> OsVfs::remove_tree(const DbPath& path) {
  QV_TRY(Placed placed, place(path));
  int err = placed.root ? os::confined::remove_tree(*placed.root, placed.path)
                        : os::remove_tree_at(AT_FDCWD, placed.path.bytes());
  if (err != 0) return vfs_fail(VfsError::from_io(VfsOperation::RemoveDirectory, err).about(path.display()));
  return {};
}

VfsResult<void> OsVfs::sync_directory(const DbPath& path) {
  QV_TRY(Placed placed, place(path));
  // Counts in the same total as sync_directory_of, again before the open can fail.
  directory_syncs_.fetch_add(1);
  auto fd = open_directory_placed(placed);
  if (!fd) return vfs_fail(VfsError::from_io(VfsOperation::DirSync, fd.error()).about(path.display()));
  Descriptor guard(*fd);
  if (int err = os::whole_file_sync(*fd); err != 0) return vfs_fail(VfsError::from_io(VfsOperation::DirSync, err));
  return {};
}

VfsResult<LinkStatus> OsVfs::link_status(const DbPath& path) {
  // The last name is kept as written, so lstat describes a link itself and not what it points to.
  QV_TRY(Placed placed, place_unfollowed(path));
  struct stat st;
  if (placed.root) {
    auto got = os::confined::lstat(*placed.root, placed.path);
    if (!got) return vfs_fail(VfsError::from_io(VfsOperation::LinkStatus, got.error()).about(path.display()));
    st = *got;
  } else if (::lstat(placed.path.c_str(), &st) != 0) {
    return vfs_fail(VfsError::from_io(VfsOperation::LinkStatus, errno).about(path.display()));
  }
  LinkStatus out;
  out.mode = static_cast<std::uint32_t>(st.st_mode);
  out.size = static_cast<std::uint64_t>(st.st_size);
  // Times before 1970 are reported as 0.
  out.mtime = st.st_mtime < 0 ? 0 : static_cast<std::int64_t>(st.st_mtime);
  out.device = static_cast<std::uint64_t>(st.st_dev);
  out.inode = static_cast<std::uint64_t>(st.st_ino);
  return out;
}

VfsResult<std::string> OsVfs::read_link(const DbPath& path) {
  QV_TRY(Placed placed, place_unfollowed(path));
  if (placed.root) {
    auto got = os::confined::readlink(*placed.root, placed.path);
    if (!got) return vfs_fail(VfsError::from_io(VfsOperation::ReadLink, got.error()).about(path.display()));
    return std::move(*got);
  }
  std::string target(256, '\0');
  for (;;) {
    const ssize_t n = ::readlink(placed.path.c_str(), target.data(), target.size());
    if (n < 0) return vfs_fail(VfsError::from_io(VfsOperation::ReadLink, errno).about(path.display()));
    // readlink cuts a long target without an error and adds no NUL. A result that fills the buffer
    // may therefore be cut: exactly 256 bytes lead to a second try with 512.
    if (static_cast<std::size_t>(n) < target.size()) {
      target.resize(static_cast<std::size_t>(n));
      return target;
    }
    target.resize(target.size() * 2);
  }
}

// file_ takes a copy of the shared descriptor and LockState the argument itself, so file_ has to
// be initialised before locks_ moves it away.
OsFile::OsFile(SharedFd file, DbPath path, OpenOptions options, FileIdentity identity,
               std::shared_ptr<InodeEntry> entry, HandleId handle, std::shared_ptr<const DbPath> root)
    : file_(file),
      path_(std::move(path)),
      options_(options),
      identity_(identity),
      locks_(std::make_unique<LockState>(std::move(entry), std::move(file), handle, options.kind == FileKind::MainDb)),
      root_(std::move(root)) {}

OsFile::~OsFile() {
  (void)locks_->unlock(LockLevel::None);
  // Unlinks by name while the descriptor is still open, which POSIX allows. A destructor cannot
  // report errors, so the result is dropped.
  if (options_.delete_on_close) (void)unlink_placed(root_, path_);
  locks_.reset();
  std::lock_guard<std::mutex> guard(shm_mutex_);
  shm_.reset();
}

std::string OsFile::debug() const {
  return "OsFile { path: " + path_.display() + ", options: " + options_.debug() + ", locks: " + locks_->debug() + " }";
}

VfsResult<void> OsFile::read_exact_at(std::uint64_t offset, MutByteSpan buffer) {
  if (buffer.empty()) return {};
  std::size_t got = 0;
  // pread may return fewer bytes than asked, so it is called again from where it stopped until the
  // buffer is full or the file ends.
  while (got < buffer.size()) {
    std::uint64_t at;
    if (__builtin_add_overflow(offset, got, &at)) return vfs_fail(code::kIoerrRead, "read offset overflowed");
    // off_t is signed, so a larger offset would turn negative in the cast below.
    if (at > static_cast<std::uint64_t>(INT64_MAX)) {
      return vfs_fail(VfsError::from_io_text(VfsOperation::Read, 0, "a read offset past what off_t holds"));
    }
    ssize_t n = ::pread(file_->fd(), buffer.data() + got, buffer.size() - got, static_cast<off_t>(at));
    if (n < 0) {
      if (errno == EINTR) continue;
      return vfs_fail(VfsError::from_io(VfsOperation::Read, errno));
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got < buffer.size()) {
    // As in MemoryFile::read_exact_at, the part past the end of the file is zeroed and the short
    // read is still an error.
    std::memset(buffer.data() + got, 0, buffer.size() - got);
    return vfs_fail(short_read(got, buffer.size(), offset));
  }
  return {};
}

VfsResult<void> OsFile::write_all_at(std::uint64_t offset, ByteSpan data) {
  if (options_.read_only) return vfs_fail(code::kReadOnly, "Write on a read-only handle");
  std::size_t done = 0;
  // pwrite may take only part of the data. An error after the first round leaves the bytes already
  // written in the file, and empty data succeeds without a call.
  while (done < data.size()) {
    std::uint64_t at;
    if (__builtin_add_overflow(offset, done, &at) || at > static_cast<std::uint64_t>(INT64_MAX)) {
      return vfs_fail(code::kIoerrWrite, "write offset overflowed");
    }
    ssize_t n = ::pwrite(file_->fd(), data.data() + done, data.size() - done, static_cast<off_t>(at));
    if (n < 0) {
      if (errno == EINTR) continue;
      return vfs_fail(VfsError::from_io(VfsOperation::Write, errno));
    }
    // No progress and no errno would make this loop run forever, so it is reported as a full disk.
    if (n == 0) return vfs_fail(code::kFull, "write stalled at " + std::to_string(at));
    done += static_cast<std::size_t>(n);
  }
  return {};
}

VfsResult<std::uint64_t> OsFile::file_size() {
  struct stat st;
  if (::fstat(file_->fd(), &st) != 0) return vfs_fail(VfsError::from_io(VfsOperation::FileSize, errno));
  return static_cast<std::uint64_t>(st.st_size);
}

VfsResult<void> OsFile::truncate(std::uint64_t size) {
  if (options_.read_only) return vfs_fail(code::kReadOnly, "Truncate on a read-only handle");
  // Refused before the cast to off_t could make the size negative. Smaller sizes may also grow the
  // file, with zeros.
  if (size > static_cast<std::uint64_t>(INT64_MAX)) return vfs_fail(VfsError::from_io(VfsOperation::Truncate, EFBIG));
  while (::ftruncate(file_->fd(), static_cast<off_t>(size)) != 0) {
    if (errno != EINTR) return vfs_fail(VfsError::from_io(VfsOperation::Truncate, errno));
  }
  return {};
}

VfsResult<void> OsFile::sync(std::uint8_t mode) {
  if (options_.read_only) return vfs_fail(code::kReadOnly, "Sync on a read-only handle");
#ifdef F_FULLFSYNC
  // On Apple systems F_FULLFSYNC also asks the drive to empty its own cache. A file system without
  // it answers ENOTSUP and gets the ordinary sync below.
  if (mode == 1) {
    if (::fcntl(file_->fd(), F_FULLFSYNC) == 0) return {};
    if (errno != ENOTSUP) return vfs_fail(VfsError::from_io(VfsOperation::Sync, errno));
  }
#else
  (void)mode;
#endif
  if (int err = os::whole_file_sync(file_->fd()); err != 0) return vfs_fail(VfsError::from_io(VfsOperation::Sync, err));
  return {};
}

DeviceCharacteristics OsFile::device_characteristics() const {
  DeviceCharacteristics d;
  // Promises no atomic writes, in contrast to MemoryVfs::device, because nothing is known here
  // about the disk underneath.
  d.atomic_write_size = 0;
  d.sector_size = 4096;
  return d;
}

const std::uint8_t* OsFile::mapped_prefix(std::uint64_t length) {
  if (length == 0 || length > static_cast<std::uint64_t>(INT64_MAX)) return nullptr;
  std::lock_guard<std::mutex> guard(mappings_mutex_);
  // A mapping is added only when it is longer than the last, so the last is the longest and the
  // only one to check. After 1 MiB and 4 MiB, a request for 2 MiB gets the 4 MiB one.
  if (!mappings_.empty() && mappings_.back().length() >= length) return mappings_.back().bytes();
  std::optional<os::ReadMapping> mapped = os::ReadMapping::of_prefix(file_->fd(), static_cast<std::size_t>(length));
  // Null is not an error: the caller has to read the bytes by another way.
  if (!mapped) return nullptr;
  // Earlier mappings stay in the list, because callers may still hold pointers into them.
  mappings_.push_back(std::move(*mapped));
  return mappings_.back().bytes();
}

VfsResult<std::shared_ptr<SharedMemory>> OsFile::shared_memory() {
  if (options_.kind != FileKind::MainDb) return std::shared_ptr<SharedMemory>();
  std::lock_guard<std::mutex> guard(shm_mutex_);
  // Made at the first request and then reused by this handle. If creation fails, shm_ stays empty
  // and the next call tries again.
  if (!shm_) {
    QV_TRY(auto created, FileShm::create(path_.shm(), root_.get()));
    shm_ = std::move(created);
  }
  return shm_;
}

VfsResult<void> OsVfs::copy_permissions(const DbPath& from, const DbPath& to) {
  QV_TRY(Placed source, place(from));
  // Links are followed for the source but not for the target, so a link at the target's name is
  // refused and the file behind it keeps its bits.
  QV_TRY(Placed target, place_unfollowed(to));
  const std::optional<mode_t> bits = permission_bits(source);
  if (!bits) return vfs_fail(VfsError::from_io(VfsOperation::Access, ENOENT));
  int fd;
  if (target.root) {
    auto r = os::confined::open(*target.root, target.path, O_RDONLY, 0, false);
    if (!r) return vfs_fail(VfsError::from_io(VfsOperation::Access, r.error()));
    fd = *r;
  } else {
    fd = ::open(target.path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return vfs_fail(VfsError::from_io(VfsOperation::Access, errno));
  }
  Descriptor guard(fd);
  // Sets the bits on the opened descriptor, so they reach that very file even if the name changes
  // meanwhile. The umask has no part in fchmod: 0640 arrives as 0640.
  if (::fchmod(fd, *bits) != 0) return vfs_fail(VfsError::from_io(VfsOperation::Access, errno));
  return {};
}

}  // namespace qv
