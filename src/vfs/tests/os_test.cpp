#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>

#include <gtest/gtest.h>

#include "vfs/os.h"
#include "vfs/os/filelock.h"
#include "vfs/os/shm.h"
#include "vfs/testing/test_support.h"

namespace qv {
namespace {

using vfs_test::options;
using vfs_test::TempDir;
using vfs_test::text;

// Descriptors of this process open on `path`.
std::vector<int> descriptors_of(const std::string& path) {
  std::vector<int> out;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    auto target = std::filesystem::read_symlink(e.path(), ec);
    if (!ec && target.string() == path) out.push_back(std::stoi(e.path().filename().string()));
  }
  return out;
}

TEST(OsVfs, CreationSyncsTheDirectoryOnce) {
  TempDir dir;
  OsVfs vfs;
  DbPath p = dir.file("x.tvb");
  ASSERT_TRUE(vfs.open(p, options()));
  EXPECT_EQ(vfs.directory_syncs(), 1u);
  ASSERT_TRUE(vfs.open(p, options()));
  EXPECT_EQ(vfs.directory_syncs(), 1u);
  ASSERT_TRUE(vfs.open(dir.file("t.tmp"), options(FileKind::Transient)));
  EXPECT_EQ(vfs.directory_syncs(), 1u);  // temporary files get no directory sync
}

TEST(OsVfs, OpenFailures) {
  TempDir dir;
  OsVfs vfs;
  DbPath p = dir.file("x.tvb");
  ASSERT_TRUE(vfs.open(p, options()));
  OpenOptions ex = options();
  ex.exclusive = true;
  auto r = vfs.open(p, ex);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, code::kCantOpen);
  EXPECT_EQ(r.error().message.rfind("Open: ", 0), 0u);
  EXPECT_NE(r.error().message.find(p.display()), std::string::npos);
  r = vfs.open(dir.path(), options());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, code::kCantopenIsdir);
  r = vfs.open(dir.file("missing"), options(FileKind::MainDb, false));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, code::kCantOpen);
  OpenOptions ro = options();
  ro.read_only = true;
  EXPECT_FALSE(vfs.open(dir.file("never"), ro));  // a read-only open never creates
  EXPECT_FALSE(std::filesystem::exists(dir.file("never").bytes()));
}

TEST(OsVfs, ShortReadAndReadOnlyHandles) {
  TempDir dir;
  OsVfs vfs;
  DbPath p = dir.file("x.tvb");
  {
    auto f = *vfs.open(p, options());
    ByteVec page(4096, 0x5A);
    ASSERT_TRUE(f->write_all_at(0, page));
    ByteVec buf(100, 0xFF);
    auto r = f->read_exact_at(4090, buf);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, code::kIoerrShortRead);
    EXPECT_EQ(r.error().message, "read 6 of 100 bytes at 4090");
    for (int i = 0; i < 6; ++i) EXPECT_EQ(buf[i], 0x5A);
    for (int i = 6; i < 100; ++i) ASSERT_EQ(buf[i], 0) << i;
    ByteVec grown;
    auto r2 = f->read_exact_into(4000, grown, 200);
    ASSERT_FALSE(r2);
    EXPECT_EQ(grown.size(), 200u);
  }
  OpenOptions ro = options(FileKind::MainDb, false);
  ro.read_only = true;
  auto f = *vfs.open(p, ro);
  struct Case {
    VfsResult<void> r;
    const char* message;
  } cases[] = {{f->write_all_at(0, text("x")), "Write on a read-only handle"},
               {f->truncate(0), "Truncate on a read-only handle"},
               {f->sync(0), "Sync on a read-only handle"}};
  for (auto& c : cases) {
    ASSERT_FALSE(c.r);
    EXPECT_EQ(c.r.error().code, code::kReadOnly);
    EXPECT_EQ(c.r.error().message, c.message);
  }
}

TEST(OsVfs, DeleteAccessAndFullPathname) {
  TempDir dir;
  OsVfs vfs;
  DbPath p = dir.file("x.tvb");
  EXPECT_TRUE(vfs.delete_file(p, true));  // missing: success
  ASSERT_TRUE(vfs.open(p, options()));
  ::chmod(p.c_str(), 0444);
  EXPECT_TRUE(*vfs.access(p, AccessKind::Exists));
  EXPECT_TRUE(*vfs.access(p, AccessKind::ReadOnly));
  EXPECT_FALSE(*vfs.access(p, AccessKind::ReadWrite));
  std::uint64_t before = vfs.directory_syncs();
  ASSERT_TRUE(vfs.delete_file(p, true));
  EXPECT_EQ(vfs.directory_syncs(), before + 1);
  EXPECT_FALSE(*vfs.access(p, AccessKind::Exists));
  ::symlink(dir.str().c_str(), dir.file("link").c_str());
  EXPECT_EQ(vfs.full_pathname(dir.file("link/y")).value(), dir.file("link/y"));  // missing: unchanged
  EXPECT_EQ(vfs.full_pathname(dir.file("link")).value(), dir.path());
  auto rel = vfs.full_pathname(DbPath::from("no-such-file-here"));
  ASSERT_TRUE(rel);
  EXPECT_TRUE(rel->is_absolute());
}

TEST(OsVfs, RenameReplacesAndSyncs) {
  TempDir dir;
  OsVfs vfs;
  ASSERT_TRUE((*vfs.open(dir.file("a"), options()))->write_all_at(0, text("A")));
  ASSERT_TRUE((*vfs.open(dir.file("b"), options()))->write_all_at(0, text("BB")));
  std::uint64_t before = vfs.directory_syncs();
  ASSERT_TRUE(vfs.rename(dir.file("a"), dir.file("b")));
  EXPECT_EQ(vfs.directory_syncs(), before + 1);
  EXPECT_EQ(*(*vfs.open(dir.file("b"), options()))->file_size(), 1u);
  auto r = vfs.rename(dir.file("a"), dir.file("c"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, code::kIoErr);
}

TEST(OsVfs, TempNamesModesAndCloseOnExec) {
  TempDir dir;
  OsVfs vfs;
  DbPath t = *vfs.temp_path("spill");
  std::string name = t.bytes().substr(t.bytes().rfind('/') + 1);
  EXPECT_TRUE(std::regex_match(name, std::regex("spill00000001[0-9a-f]{16}\\.tmp"))) << name;
  EXPECT_NE(*vfs.temp_path("spill"), t);

  // Temporary and spill files may hold plaintext pages: owner only.
  auto tmp = *vfs.open(dir.file("spill.tmp"), options(FileKind::Transient));
  auto db = *vfs.open(dir.file("main.tvb"), options());
  struct stat st;
  ::stat(dir.file("spill.tmp").c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  for (const char* n : {"spill.tmp", "main.tvb"}) {
    auto fds = descriptors_of(dir.file(n).bytes());
    ASSERT_FALSE(fds.empty()) << n;
    for (int fd : fds) EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC) << n;
  }
}

TEST(OsVfs, DeleteOnCloseAndDeviceClaims) {
  TempDir dir;
  OsVfs vfs;
  OpenOptions o = options(FileKind::Transient);
  o.delete_on_close = true;
  auto f = *vfs.open(dir.file("gone"), o);
  EXPECT_EQ(f->device_characteristics(), DeviceCharacteristics{});
  EXPECT_EQ(f->device_characteristics().sector_size, 4096u);
  // The name goes at once, so a killed process leaves no file; the bytes
  // stay for the handle.
  EXPECT_FALSE(std::filesystem::exists(dir.file("gone").bytes()));
  const std::uint8_t bytes[] = {1, 2, 3};
  ASSERT_TRUE(f->write_all_at(10, bytes));
  std::uint8_t back[3] = {};
  ASSERT_TRUE(f->read_exact_at(10, back));
  EXPECT_EQ(back[2], 3);
  f.reset();
  EXPECT_FALSE(std::filesystem::exists(dir.file("gone").bytes()));
}

// The mapped view of a file's first bytes shows what any handle writes, as
// it lands; a longer view asked later maps anew and leaves the shorter one
// to its reader; a read-only handle maps too.
TEST(OsVfs, AMappedPrefixShowsEveryWriteAtOnce) {
  TempDir dir;
  OsVfs vfs;
  auto writer = *vfs.open(dir.file("m.db"), options());
  ASSERT_TRUE(writer->write_all_at(0, ByteVec(8192, 0)));
  OpenOptions read_only = options(FileKind::MainDb, false);
  read_only.read_only = true;
  auto reader = *vfs.open(dir.file("m.db"), read_only);
  const std::uint8_t* shorter = reader->mapped_prefix(4096);
  ASSERT_NE(shorter, nullptr);
  EXPECT_EQ(reader->mapped_prefix(100), shorter) << "a view at least as long is handed out again";
  for (std::uint8_t round = 1; round <= 3; ++round) {
    ASSERT_TRUE(writer->write_all_at(4000, ByteVec(96, round)));
    EXPECT_EQ(shorter[4000], round);
    EXPECT_EQ(shorter[4095], round);
  }
  const std::uint8_t* longer = reader->mapped_prefix(8192);
  ASSERT_NE(longer, nullptr);
  ASSERT_TRUE(writer->write_all_at(8000, text("late")));
  EXPECT_EQ(std::memcmp(longer + 8000, "late", 4), 0);
  ASSERT_TRUE(writer->write_all_at(4000, text("both")));
  EXPECT_EQ(std::memcmp(shorter + 4000, "both", 4), 0);
  EXPECT_EQ(std::memcmp(longer + 4000, "both", 4), 0);
  // Another process's write, through a descriptor of its own.
  const pid_t child = ::fork();
  if (child == 0) {
    auto own = vfs.open(dir.file("m.db"), options());
    ::_exit(own && (*own)->write_all_at(4000, text("fork")) ? 0 : 1);
  }
  int status = -1;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(std::memcmp(shorter + 4000, "fork", 4), 0);
  EXPECT_EQ(reader->mapped_prefix(0), nullptr);
}

TEST(OsFileLocks, OtherKindsTakeNoLocks) {
  TempDir dir;
  OsVfs vfs;
  auto wal = *vfs.open(dir.file("x-wal"), options(FileKind::Wal));
  ASSERT_TRUE(wal->lock(LockLevel::Exclusive));
  EXPECT_EQ(wal->lock_level(), LockLevel::None);
  EXPECT_FALSE(*wal->check_reserved_lock());
  EXPECT_FALSE(*wal->shared_memory());
}

TEST(OsFileLocks, HandlesOfOneProcess) {
  TempDir dir;
  OsVfs vfs;
  DbPath p = dir.file("x.tvb");
  auto a = *vfs.open(p, options());
  auto b = *vfs.open(p, options());
  auto c = *vfs.open(p, options());
  ASSERT_TRUE(a->lock(LockLevel::Shared));
  ASSERT_TRUE(b->lock(LockLevel::Shared));
  ASSERT_TRUE(a->lock(LockLevel::Reserved));
  EXPECT_TRUE(*b->check_reserved_lock());
  EXPECT_FALSE(*a->check_reserved_lock());
  auto r = b->lock(LockLevel::Reserved);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, code::kBusy);
  EXPECT_EQ(r.error().message, "cannot raise to Reserved");
  EXPECT_EQ(b->lock_level(), LockLevel::Shared);
  ASSERT_TRUE(a->unlock(LockLevel::Shared));

  r = a->lock(LockLevel::Exclusive);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "cannot raise to Exclusive");
  EXPECT_EQ(a->lock_level(), LockLevel::Pending);
  EXPECT_EQ(c->lock(LockLevel::Shared).error().code, code::kBusy);
  ASSERT_TRUE(b->unlock(LockLevel::None));
  ASSERT_TRUE(a->lock(LockLevel::Exclusive));
  r = a->unlock(LockLevel::Reserved);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, code::kMisuse);
  EXPECT_EQ(r.error().message, "illegal release Exclusive -> Reserved");
}

TEST(OsFileLocks, DescriptorsStayOpenWhileTheProcessHoldsLocks) {
  TempDir dir;
  OsVfs vfs;
  DbPath p = dir.file("x.tvb");
  auto a = *vfs.open(p, options());
  auto b = *vfs.open(p, options());
  ASSERT_TRUE(a->lock(LockLevel::Shared));
  ASSERT_TRUE(b->lock(LockLevel::Shared));
  EXPECT_EQ(descriptors_of(p.bytes()).size(), 2u);
  a.reset();
  EXPECT_EQ(descriptors_of(p.bytes()).size(), 2u);  // closing would drop b's kernel lock
  ASSERT_TRUE(b->unlock(LockLevel::None));
  b.reset();
  EXPECT_EQ(descriptors_of(p.bytes()).size(), 0u);
}

// The process-wide lock and shared-memory tables keep a file only while it is
// open or the process still holds something on it: opening many files over a
// process's life does not grow them.
TEST(OsFileLocks, TablesForgetFilesOnceTheirLastHandleCloses) {
  TempDir dir;
  OsVfs vfs;
  const std::size_t inodes = filelock::inode_entries();
  const std::size_t shms = FileShm::entries();
  for (int i = 0; i < 50; ++i) {
    auto f = *vfs.open(dir.file("f" + std::to_string(i) + ".tvb"), options());
    ASSERT_TRUE(f->lock(LockLevel::Exclusive));
    auto shm = *f->shared_memory();
    ASSERT_TRUE(shm->lock({2, 1, true, true}));
    EXPECT_EQ(filelock::inode_entries(), inodes + 1);
    EXPECT_EQ(FileShm::entries(), shms + 1);
  }
  EXPECT_EQ(filelock::inode_entries(), inodes);
  EXPECT_EQ(FileShm::entries(), shms);

  // A handle closed while another still holds a lock keeps the entry (and its
  // descriptor); the entry goes with the last handle.
  DbPath p = dir.file("x.tvb");
  auto a = *vfs.open(p, options());
  auto b = *vfs.open(p, options());
  ASSERT_TRUE(a->lock(LockLevel::Shared));
  ASSERT_TRUE(b->lock(LockLevel::Reserved));
  auto sa = *a->shared_memory();
  auto sb = *b->shared_memory();
  a.reset();
  sa.reset();
  EXPECT_EQ(filelock::inode_entries(), inodes + 1);
  EXPECT_EQ(FileShm::entries(), shms + 1);
  EXPECT_EQ(descriptors_of(p.bytes()).size(), 2u);
  // A region mapped from the shared memory keeps nothing of the entry alive.
  auto region = *sb->map(0, 32768, true);
  sb.reset();
  b.reset();
  EXPECT_EQ(filelock::inode_entries(), inodes);
  EXPECT_EQ(FileShm::entries(), shms);
  EXPECT_EQ(descriptors_of(p.bytes()).size(), 0u);

  // Opened again, the file starts from a fresh entry that works as before.
  auto c = *vfs.open(p, options());
  auto d = *vfs.open(p, options());
  ASSERT_TRUE(c->lock(LockLevel::Shared));
  ASSERT_TRUE(c->lock(LockLevel::Reserved));
  EXPECT_TRUE(*d->check_reserved_lock());
  EXPECT_EQ(filelock::inode_entries(), inodes + 1);
}

// A second process driven over pipes: it opens its own handle of the file and
// runs one command at a time, answering with the result code and message.
class Peer {
 public:
  explicit Peer(const DbPath& path) {
    int down[2], up[2];
    EXPECT_EQ(::pipe(down), 0);
    EXPECT_EQ(::pipe(up), 0);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(down[1]);
      ::close(up[0]);
      serve(path, down[0], up[1]);
      ::_exit(0);
    }
    ::close(down[0]);
    ::close(up[1]);
    to_ = down[1];
    from_ = up[0];
  }
  ~Peer() {
    std::uint8_t cmd[6] = {'Q'};
    (void)!::write(to_, cmd, sizeof cmd);
    ::close(to_);
    ::close(from_);
    int status;
    for (int i = 0; i < 2000 && ::waitpid(pid_, &status, WNOHANG) == 0; ++i) ::usleep(1000);
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, &status, 0);
  }

  struct Reply {
    std::int32_t code;
    std::string message;
  };
  Reply lock(LockLevel l) { return call('L', static_cast<std::uint8_t>(l)); }
  Reply unlock(LockLevel l) { return call('U', static_cast<std::uint8_t>(l)); }
  Reply check_reserved() { return call('C', 0); }
  Reply shm_lock(std::uint8_t slot, bool acquire, bool exclusive) { return call('H', slot, acquire, exclusive); }
  Reply shm_attach() { return call('A', 0); }
  Reply shm_detach() { return call('D', 0); }
  Reply mark_open() { return call('M', 0); }
  Reply marked_open_elsewhere() { return call('E', 0); }
  Reply waiting_elsewhere(std::uint8_t rank) { return call('W', rank); }

 private:
  Reply call(std::uint8_t op, std::uint8_t a, bool b = false, bool c = false) {
    std::uint8_t cmd[6] = {op, a, static_cast<std::uint8_t>(b), static_cast<std::uint8_t>(c), 0, 0};
    if (::write(to_, cmd, sizeof cmd) != sizeof cmd) return {-1, "peer gone"};
    char buf[260];
    std::size_t got = 0;
    while (got < sizeof buf) {
      struct pollfd pfd{from_, POLLIN, 0};
      if (::poll(&pfd, 1, 10000) <= 0) return {-1, "peer timed out"};
      ssize_t n = ::read(from_, buf + got, sizeof buf - got);
      if (n <= 0) return {-1, "peer gone"};
      got += static_cast<std::size_t>(n);
    }
    Reply r;
    std::memcpy(&r.code, buf, 4);
    r.message.assign(buf + 4, strnlen(buf + 4, 256));
    return r;
  }

  static void serve(const DbPath& path, int in, int out) {
    OsVfs vfs;
    auto file = vfs.open(path, options());
    std::shared_ptr<SharedMemory> shm;
    for (;;) {
      std::uint8_t cmd[6];
      std::size_t got = 0;
      while (got < sizeof cmd) {
        ssize_t n = ::read(in, cmd + got, sizeof cmd - got);
        if (n <= 0) return;
        got += static_cast<std::size_t>(n);
      }
      if (cmd[0] == 'Q' || !file) return;
      VfsResult<void> r;
      std::int32_t value = 0;
      auto level = static_cast<LockLevel>(cmd[1]);
      switch (cmd[0]) {
        case 'L': r = (*file)->lock(level); break;
        case 'U': r = (*file)->unlock(level); break;
        case 'C': {
          auto c = (*file)->check_reserved_lock();
          if (c) value = *c ? 1 : 0; else r = vfs_fail(c.error());
          break;
        }
        case 'A': {
          auto s = (*file)->shared_memory();
          if (s) shm = *s; else r = vfs_fail(s.error());
          break;
        }
        case 'D': shm.reset(); file->reset(); file = vfs.open(path, options()); break;
        case 'H': r = shm->lock(ShmLockRequest{cmd[1], 1, cmd[2] != 0, cmd[3] != 0}); break;
        case 'M': r = (*file)->mark_open(); break;
        case 'E': {
          auto e = (*file)->marked_open_elsewhere();
          if (e) value = *e ? 1 : 0; else r = vfs_fail(e.error());
          break;
        }
        case 'W': {
          auto w = (*file)->waiting_elsewhere(cmd[1]);
          if (w) value = *w ? 1 : 0; else r = vfs_fail(w.error());
          break;
        }
      }
      char buf[260] = {};
      std::int32_t code = r ? value : r.error().code;
      std::memcpy(buf, &code, 4);
      if (!r) std::strncpy(buf + 4, r.error().message.c_str(), 255);
      if (::write(out, buf, sizeof buf) != sizeof buf) return;
    }
  }

  pid_t pid_ = -1;
  int to_ = -1, from_ = -1;
};

// The open marker: seen by the other handles of this process and by other
// processes, never by the handle that set it; apart from the lock levels;
// kept while another handle of the file closes, gone with the marking one.
TEST(OsFileLocks, TheOpenMarkerIsSeenByEveryOtherHandle) {
  TempDir dir;
  DbPath p = dir.file("x.tvb");
  Peer peer(p);  // forked before this process touches the file's lock table
  OsVfs vfs;
  auto a = *vfs.open(p, options());
  auto b = *vfs.open(p, options());
  EXPECT_EQ(peer.marked_open_elsewhere().code, 0);
  ASSERT_TRUE(a->mark_open());
  ASSERT_TRUE(a->mark_open());  // twice is once
  EXPECT_FALSE(*a->marked_open_elsewhere());
  EXPECT_TRUE(*b->marked_open_elsewhere());
  EXPECT_EQ(peer.marked_open_elsewhere().code, 1);
  // No lock level: the peer takes the file's exclusive lock meanwhile.
  ASSERT_EQ(peer.lock(LockLevel::Exclusive).code, 0);
  ASSERT_EQ(peer.unlock(LockLevel::None).code, 0);
  b.reset();  // closing another handle must not drop the process's marker
  EXPECT_EQ(peer.marked_open_elsewhere().code, 1);
  a.reset();
  EXPECT_EQ(peer.marked_open_elsewhere().code, 0);
  ASSERT_EQ(peer.mark_open().code, 0);
  auto c = *vfs.open(p, options());
  EXPECT_TRUE(*c->marked_open_elsewhere());
}

// The writers' queue marks: another process sees a waiting handle's rank
// and every rank below it, never one above; the process keeps the highest
// rank of its handles; a mark goes with its handle; no lock level is touched.
TEST(OsFileLocks, WaitingMarksAreSeenByOtherProcessesByRank) {
  TempDir dir;
  DbPath p = dir.file("x.tvb");
  Peer peer(p);
  OsVfs vfs;
  auto a = *vfs.open(p, options());
  auto b = *vfs.open(p, options());
  auto seen = [&](std::uint8_t rank) { return peer.waiting_elsewhere(rank).code; };
  EXPECT_EQ(seen(0), 0);
  ASSERT_TRUE(a->mark_waiting(3));
  EXPECT_FALSE(*b->waiting_elsewhere(0));  // this process's own marks are not another's
  EXPECT_EQ(seen(0), 1);
  EXPECT_EQ(seen(3), 1);
  EXPECT_EQ(seen(4), 0);
  EXPECT_EQ(a->lock_level(), LockLevel::None);
  ASSERT_EQ(peer.lock(LockLevel::Exclusive).code, 0);
  ASSERT_EQ(peer.unlock(LockLevel::None).code, 0);
  ASSERT_TRUE(b->mark_waiting(7));
  ASSERT_TRUE(a->mark_waiting(5));  // a moves up: rank 3 is no one's now
  EXPECT_EQ(seen(7), 1);
  EXPECT_EQ(seen(8), 0);
  b.reset();
  EXPECT_EQ(seen(6), 0);
  EXPECT_EQ(seen(5), 1);
  ASSERT_TRUE(a->mark_waiting(std::nullopt));
  EXPECT_EQ(seen(0), 0);
  ASSERT_TRUE(a->mark_waiting(static_cast<std::uint8_t>(kWaitingRanks + 4)));  // ranks past the last count as the last
  EXPECT_EQ(seen(kWaitingRanks - 1), 1);
  a.reset();
  EXPECT_EQ(seen(0), 0);
}

// A child forked while this process marks the file open and reads it keeps
// a lock table of its own: its marker and its read lock are held in the
// kernel, and outlast this process's handles.
TEST(OsFileLocks, AChildForkedWhileTheFileIsLockedTakesItsOwnLocks) {
  TempDir dir;
  DbPath p = dir.file("x.tvb");
  OsVfs vfs;
  auto a = *vfs.open(p, options());
  ASSERT_TRUE(a->mark_open());
  ASSERT_TRUE(a->lock(LockLevel::Shared));
  Peer peer(p);  // forked with this process's lock table
  ASSERT_EQ(peer.mark_open().code, 0);
  ASSERT_EQ(peer.lock(LockLevel::Shared).code, 0);
  EXPECT_EQ(peer.marked_open_elsewhere().code, 1);
  a.reset();
  auto b = *vfs.open(p, options());
  EXPECT_TRUE(*b->marked_open_elsewhere()) << "the child's marker";
  ASSERT_TRUE(b->lock(LockLevel::Shared));
  ASSERT_TRUE(b->lock(LockLevel::Reserved));
  EXPECT_FALSE(b->lock(LockLevel::Exclusive)) << "the child's read lock";
  ASSERT_EQ(peer.unlock(LockLevel::None).code, 0);
  EXPECT_TRUE(b->lock(LockLevel::Exclusive));
}

TEST(OsFileLocks, AcrossProcesses) {
  TempDir dir;
  DbPath p = dir.file("x.tvb");
  Peer peer(p);  // forked before this process touches the file's lock table
  OsVfs vfs;
  auto a = *vfs.open(p, options());
  auto b = *vfs.open(p, options());

  ASSERT_EQ(peer.lock(LockLevel::Shared).code, 0);
  ASSERT_TRUE(a->lock(LockLevel::Shared));
  ASSERT_TRUE(a->lock(LockLevel::Reserved));
  EXPECT_EQ(peer.check_reserved().code, 1);
  auto reply = peer.lock(LockLevel::Reserved);
  EXPECT_EQ(reply.code, code::kBusy);
  EXPECT_EQ(reply.message, "another process holds RESERVED");

  // Our writer waits at Pending for the peer's reader; new readers are refused.
  auto r = a->lock(LockLevel::Exclusive);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "another process is still reading");
  EXPECT_EQ(a->lock_level(), LockLevel::Pending);
  ASSERT_EQ(peer.unlock(LockLevel::None).code, 0);
  reply = peer.lock(LockLevel::Shared);
  EXPECT_EQ(reply.code, code::kBusy);
  EXPECT_EQ(reply.message, "a writer holds PENDING");
  ASSERT_TRUE(a->lock(LockLevel::Exclusive));
  EXPECT_EQ(peer.lock(LockLevel::Shared).message, "a writer holds PENDING");

  // Dropping a handle of the file (b) must not drop the process's locks.
  b.reset();
  EXPECT_EQ(peer.lock(LockLevel::Shared).code, code::kBusy);
  ASSERT_TRUE(a->unlock(LockLevel::Shared));
  ASSERT_EQ(peer.lock(LockLevel::Shared).code, 0);
  EXPECT_EQ(peer.lock(LockLevel::Reserved).code, 0);
  EXPECT_TRUE(*a->check_reserved_lock());
  r = a->lock(LockLevel::Reserved);
  EXPECT_EQ(r.error().message, "another process holds RESERVED");
  a.reset();  // closing the last handle releases everything
  EXPECT_EQ(peer.lock(LockLevel::Exclusive).code, 0);
}

// A handle's read lock holds through every step up and down: a climb to the
// exclusive lock refused at Pending, the step back to Shared, and the step
// down from Exclusive, where the write lock on the shared range becomes a
// read lock in place. A writer's end gives up every lock byte at once.
TEST(OsFileLocks, AReadLockHoldsThroughEveryStepUpAndDown) {
  TempDir dir;
  DbPath p = dir.file("x.tvb");
  Peer peer(p);
  OsVfs vfs;
  auto a = *vfs.open(p, options());
  ASSERT_TRUE(a->lock(LockLevel::Shared));
  ASSERT_EQ(peer.lock(LockLevel::Shared).code, 0);
  auto r = a->lock(LockLevel::Exclusive);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "another process is still reading");
  ASSERT_EQ(a->lock_level(), LockLevel::Pending);
  ASSERT_EQ(peer.unlock(LockLevel::None).code, 0);
  EXPECT_EQ(peer.lock(LockLevel::Shared).message, "a writer holds PENDING");
  ASSERT_TRUE(a->unlock(LockLevel::Shared));
  ASSERT_EQ(peer.lock(LockLevel::Shared).code, 0);
  ASSERT_EQ(peer.lock(LockLevel::Reserved).code, 0);
  EXPECT_EQ(peer.lock(LockLevel::Exclusive).message, "another process is still reading");
  ASSERT_EQ(peer.unlock(LockLevel::None).code, 0);

  ASSERT_TRUE(a->lock(LockLevel::Exclusive));
  EXPECT_EQ(peer.lock(LockLevel::Shared).message, "a writer holds PENDING");
  ASSERT_TRUE(a->unlock(LockLevel::Shared));
  ASSERT_EQ(peer.lock(LockLevel::Shared).code, 0);
  EXPECT_EQ(peer.lock(LockLevel::Exclusive).message, "another process is still reading");
  ASSERT_EQ(peer.unlock(LockLevel::None).code, 0);

  for (LockLevel top : {LockLevel::Reserved, LockLevel::Exclusive}) {
    ASSERT_TRUE(a->lock(top));
    ASSERT_TRUE(a->unlock(LockLevel::None));
    EXPECT_EQ(peer.lock(LockLevel::Exclusive).code, 0) << lock_level_name(top);
    ASSERT_EQ(peer.unlock(LockLevel::None).code, 0);
  }
}

TEST(OsShm, HandlesShareOneObjectAndRegionsMap) {
  TempDir dir;
  OsVfs vfs;
  DbPath p = dir.file("x.tvb");
  // A stale index from processes that are gone is emptied on first attach.
  ASSERT_TRUE((*vfs.open(p.shm(), options(FileKind::Transient)))->write_all_at(0, ByteVec(100, 7)));
  auto a = *vfs.open(p, options());
  auto b = *vfs.open(p, options());
  auto sa = *a->shared_memory();
  EXPECT_EQ(*a->shared_memory(), sa);
  EXPECT_EQ(std::filesystem::file_size(p.shm().bytes()), 0u);
  auto sb = *b->shared_memory();
  EXPECT_EQ(descriptors_of(p.shm().bytes()).size(), 2u);  // the second is parked, not closed

  EXPECT_EQ(*sa->map(0, 32768, false), nullptr);
  auto r0 = *sa->map(0, 32768, true);
  EXPECT_EQ(std::filesystem::file_size(p.shm().bytes()), 32768u);
  auto r1 = *sb->map(1, 32768, true);
  ASSERT_TRUE(r1->write(0, text("second")));
  auto again = *sa->map(1, 32768, false);
  std::uint8_t buf[6];
  ASSERT_TRUE(again->read(0, buf));
  EXPECT_EQ(std::memcmp(buf, "second", 6), 0);
  std::uint8_t eight[8];
  auto w = r0->read(32764, eight);
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().code, code::kIoerrShmmap);
  EXPECT_EQ(w.error().message, "shm window out of range");
  EXPECT_EQ(r0->read(UINT64_MAX, eight).error().message, "shm window overflowed");

  ASSERT_TRUE(sa->lock({3, 1, true, false}));
  auto busy = sb->lock({3, 2, true, true});
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().message, "shared-memory slot 3 is held");
  EXPECT_EQ(sa->lock({3, 1, true, true}).error().message, "shared-memory slot 3 is held");
  EXPECT_EQ(sa->lock({6, 3, true, true}).error().code, code::kMisuse);
}

TEST(OsShm, SlotsAndResetSwitchAcrossProcesses) {
  TempDir dir;
  DbPath p = dir.file("x.tvb");
  Peer peer(p);
  OsVfs vfs;
  auto a = *vfs.open(p, options());
  auto sa = *a->shared_memory();
  ASSERT_TRUE(*sa->map(0, 4096, true) != nullptr);
  ASSERT_TRUE((*sa->map(0, 4096, false))->write(0, text("index")));
  ASSERT_TRUE(sa->lock({2, 1, true, false}));

  ASSERT_EQ(peer.shm_attach().code, 0);  // we are attached: no reset
  EXPECT_EQ(std::filesystem::file_size(p.shm().bytes()), 4096u);
  auto reply = peer.shm_lock(2, true, true);
  EXPECT_EQ(reply.code, code::kBusy);
  EXPECT_EQ(reply.message, "another process holds shared-memory slot 2");
  EXPECT_EQ(peer.shm_lock(2, true, false).code, 0);  // readers coexist
  EXPECT_EQ(peer.shm_lock(2, false, false).code, 0);
  ASSERT_EQ(peer.shm_lock(5, true, true).code, 0);
  EXPECT_EQ(sa->lock({5, 1, true, false}).error().message, "another process holds shared-memory slot 5");
  ASSERT_TRUE(sa->lock({2, 1, false, false}));

  // Our last object detaches: the peer's reset switch read lock remains, so the
  // next attach here does not empty the file; the peer's slot 5 is still held.
  sa.reset();
  a.reset();
  auto c = *vfs.open(p, options());
  auto sc = *c->shared_memory();
  EXPECT_EQ(std::filesystem::file_size(p.shm().bytes()), 4096u);
  EXPECT_EQ(sc->lock({5, 1, true, true}).error().code, code::kBusy);
  ASSERT_EQ(peer.shm_detach().code, 0);  // releases slot 5 and the switch
  EXPECT_TRUE(sc->lock({5, 1, true, true}));
}

// Interoperability with SQLite's own program on the same lock bytes.
class WithSqlite3 : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::access("/usr/bin/sqlite3", X_OK) != 0 && std::system("command -v sqlite3 >/dev/null 2>&1") != 0) {
      GTEST_SKIP() << "the sqlite3 program is not installed";
    }
  }
};

TEST_F(WithSqlite3, ExclusiveLocksExcludeEachOther) {
  TempDir dir;
  DbPath p = dir.file("s.db");
  ASSERT_EQ(std::system(("sqlite3 '" + p.bytes() + "' 'CREATE TABLE t(x);'").c_str()), 0);

  // sqlite3 holds BEGIN EXCLUSIVE: our Shared is busy.
  int in[2], out[2];
  ASSERT_EQ(::pipe(in), 0);
  ASSERT_EQ(::pipe(out), 0);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::close(in[1]);
    ::close(out[0]);
    ::execlp("sqlite3", "sqlite3", p.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  std::string script = "BEGIN EXCLUSIVE;\nSELECT 'holding';\n";
  ASSERT_EQ(::write(in[1], script.data(), script.size()), static_cast<ssize_t>(script.size()));
  std::string seen;
  while (seen.find("holding") == std::string::npos) {
    struct pollfd pfd{out[0], POLLIN, 0};
    ASSERT_GT(::poll(&pfd, 1, 10000), 0) << "sqlite3 did not answer";
    char buf[64];
    ssize_t n = ::read(out[0], buf, sizeof buf);
    ASSERT_GT(n, 0);
    seen.append(buf, static_cast<std::size_t>(n));
  }
  {
    OsVfs vfs;
    auto f = *vfs.open(p, options());
    auto r = f->lock(LockLevel::Shared);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, code::kBusy);
    EXPECT_TRUE(*f->check_reserved_lock());
  }
  ::close(in[1]);  // end of input: sqlite3 rolls back and exits
  int status;
  ::waitpid(pid, &status, 0);
  ::close(out[0]);

  // We hold Exclusive: sqlite3 cannot read.
  OsVfs vfs;
  auto f = *vfs.open(p, options());
  ASSERT_TRUE(f->lock(LockLevel::Exclusive));
  std::string cmd = "sqlite3 '" + p.bytes() + "' 'SELECT count(*) FROM t;' 2>&1";
  FILE* pipe = ::popen(cmd.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string output;
  char buf[256];
  while (std::fgets(buf, sizeof buf, pipe)) output += buf;
  int rc = ::pclose(pipe);
  EXPECT_NE(rc, 0);
  EXPECT_NE(output.find("locked"), std::string::npos) << output;
  ASSERT_TRUE(f->unlock(LockLevel::None));
  EXPECT_EQ(std::system(("sqlite3 '" + p.bytes() + "' 'SELECT count(*) FROM t;' >/dev/null 2>&1").c_str()), 0);
}

// Names of a listing, sorted, with a "/" after directories.
std::vector<std::string> listed(OsVfs& vfs, const DbPath& dir) {
  auto entries = vfs.list_directory(dir);
  EXPECT_TRUE(entries) << (entries ? "" : entries.error().message);
  std::vector<std::string> names;
  if (!entries) return names;
  for (const auto& e : *entries) names.push_back(e.name + (e.kind == EntryKind::Directory ? "/" : ""));
  std::sort(names.begin(), names.end());
  return names;
}

TEST(OsVfs, LinkStatusAndReadLinkDoNotFollowTheFinalLink) {
  TempDir dir;
  OsVfs vfs;
  const std::string base = dir.str();
  { std::ofstream(base + "/file") << "12345"; }
  std::filesystem::create_symlink("file", base + "/link");
  std::filesystem::create_symlink("nowhere", base + "/dangling");
  auto file = vfs.link_status(DbPath::from(base + "/file"));
  ASSERT_TRUE(file);
  EXPECT_TRUE(S_ISREG(file->mode));
  EXPECT_EQ(file->size, 5u);
  EXPECT_GT(file->mtime, 0);
  EXPECT_NE(file->inode, 0u);
  auto link = vfs.link_status(DbPath::from(base + "/link"));
  ASSERT_TRUE(link);
  EXPECT_TRUE(S_ISLNK(link->mode));
  EXPECT_NE(link->inode, file->inode);
  EXPECT_TRUE(S_ISLNK(vfs.link_status(DbPath::from(base + "/dangling"))->mode));
  EXPECT_EQ(*vfs.read_link(DbPath::from(base + "/link")), "file");
  EXPECT_EQ(*vfs.read_link(DbPath::from(base + "/dangling")), "nowhere");
  EXPECT_FALSE(vfs.read_link(DbPath::from(base + "/file")));
  auto missing = vfs.link_status(DbPath::from(base + "/missing"));
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().message.find("missing"), std::string::npos) << missing.error().message;
  EXPECT_TRUE(S_ISDIR(vfs.link_status(dir.path())->mode));
}

TEST(OsVfs, DirectoriesAreCreatedListedSyncedAndRemovedAsTrees) {
  TempDir dir;
  OsVfs vfs;
  DbPath index = dir.file("a/b/index");
  auto no_parents = vfs.create_directory(index, false);
  ASSERT_FALSE(no_parents);
  EXPECT_NE(no_parents.error().message.find("CreateDirectory: "), std::string::npos);
  ASSERT_TRUE(vfs.create_directory(index, true));
  ASSERT_TRUE(vfs.create_directory(index, true));  // already there
  DbPath gen = index.join("g000000000001");
  ASSERT_TRUE(vfs.create_directory(gen, false));
  ASSERT_TRUE(vfs.open(gen.join("store.bin"), options(FileKind::Transient)));
  ASSERT_TRUE(vfs.create_directory(gen.join("deeper"), false));
  ASSERT_TRUE(vfs.open(gen.join("deeper/x"), options(FileKind::Transient)));
  ASSERT_TRUE(vfs.open(index.join("current"), options(FileKind::Transient)));
  ::symlink(dir.str().c_str(), gen.join("link").c_str());  // must be unlinked, not followed
  EXPECT_EQ(listed(vfs, index), (std::vector<std::string>{"current", "g000000000001/"}));
  EXPECT_EQ(listed(vfs, gen), (std::vector<std::string>{"deeper/", "link", "store.bin"}));

  auto file_in_the_way = vfs.create_directory(index.join("current"), false);
  ASSERT_FALSE(file_in_the_way);
  auto not_a_dir = vfs.list_directory(index.join("current"));
  ASSERT_FALSE(not_a_dir);
  EXPECT_FALSE(vfs.list_directory(dir.file("missing")));

  std::uint64_t syncs = vfs.directory_syncs();
  ASSERT_TRUE(vfs.sync_directory(index));
  EXPECT_EQ(vfs.directory_syncs(), syncs + 1);

  ASSERT_TRUE(vfs.remove_tree(gen));
  EXPECT_EQ(listed(vfs, index), (std::vector<std::string>{"current"}));
  EXPECT_EQ(listed(vfs, dir.path()), (std::vector<std::string>{"a/"}));  // the link's target survived
  ASSERT_TRUE(vfs.remove_tree(gen));  // missing is fine
  ASSERT_TRUE(vfs.remove_tree(index.join("current")));  // a single file
  EXPECT_TRUE(listed(vfs, index).empty());
}

TEST(OsVfs, NamesStartingWithSharesTheListing) {
  TempDir dir;
  OsVfs vfs;
  ASSERT_TRUE(vfs.open(dir.file("db-wal.1"), options(FileKind::Transient)));
  ASSERT_TRUE(vfs.open(dir.file("db-wal.2"), options(FileKind::Transient)));
  ASSERT_TRUE(vfs.open(dir.file("other"), options(FileKind::Transient)));
  auto names = os::names_starting_with(dir.path(), "db-wal.");
  ASSERT_TRUE(names);
  std::sort(names->begin(), names->end());
  EXPECT_EQ(*names, (std::vector<std::string>{"db-wal.1", "db-wal.2"}));
}


mode_t mode_of(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
}

// A log segment or journal holds the database's rows: whatever the umask, it
// gets the database's own permission bits; a new database file follows the umask.
TEST(OsVfs, CompanionFilesTakeTheDatabasesModeUnderEveryUmask) {
  struct Case {
    mode_t umask;
    mode_t database;
  };
  for (const Case c : {Case{022, 0600}, Case{022, 0640}, Case{077, 0644}, Case{077, 0600}}) {
    TempDir dir;
    OsVfs vfs;
    const mode_t saved = ::umask(c.umask);
    const std::string db = dir.str() + "/m.qv";
    ASSERT_TRUE(vfs.open(DbPath::from(db), options()));
    EXPECT_EQ(mode_of(db), 0666 & ~c.umask);
    ::chmod(db.c_str(), c.database);
    for (const auto& [name, kind] : {std::pair{"-wal.0000000001", FileKind::Wal}, std::pair{"-wal", FileKind::Wal},
                                     std::pair{"-journal", FileKind::MainJournal}}) {
      ASSERT_TRUE(vfs.open(DbPath::from(db + name), options(kind)));
      EXPECT_EQ(mode_of(db + name), c.database) << name << " under umask " << c.umask;
    }
    ::umask(saved);
  }
}

// A link planted at a companion's name is never followed, dangling or not,
// and a path holding a NUL byte is refused before the system cuts it short.
TEST(OsVfs, PlantedLinksAndNulBytesAreRefused) {
  TempDir dir;
  OsVfs vfs;
  const std::string db = dir.str() + "/l.qv";
  ASSERT_TRUE(vfs.open(DbPath::from(db), options()));
  {
    std::ofstream(dir.str() + "/kept") << "kept";
  }
  std::filesystem::create_symlink(dir.str() + "/kept", db + "-wal.0000000001");
  std::filesystem::create_symlink(dir.str() + "/made", db + "-journal");
  EXPECT_FALSE(vfs.open(DbPath::from(db + "-wal.0000000001"), options(FileKind::Wal)));
  EXPECT_FALSE(vfs.open(DbPath::from(db + "-journal"), options(FileKind::MainJournal)));
  EXPECT_EQ(std::filesystem::file_size(dir.str() + "/kept"), 4u);
  EXPECT_FALSE(std::filesystem::exists(dir.str() + "/made"));
  // A new main file is made with O_EXCL: a dangling link at its name is not followed either.
  std::filesystem::create_symlink(dir.str() + "/made", dir.str() + "/new.qv");
  EXPECT_FALSE(vfs.open(DbPath::from(dir.str() + "/new.qv"), options()));
  EXPECT_FALSE(std::filesystem::exists(dir.str() + "/made"));

  const std::string with_nul = db + std::string("\0-evil", 6);
  auto opened = vfs.open(DbPath::from(with_nul), options());
  ASSERT_FALSE(opened);
  EXPECT_NE(opened.error().message.find("NUL"), std::string::npos) << opened.error().message;
}

}  // namespace
}  // namespace qv
