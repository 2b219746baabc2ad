/*
 * Resolves paths to directory descriptors below a root and runs each file operation relative to
 * such a descriptor, so that no full path is resolved again by name. Opening tries the kernel's
 * openat2 first and falls back to a walk in user space; the other operations use that walk
 * directly. The walk opens one directory after another, and on meeting a link it splices the
 * target into the remaining components and starts again from the root. Opening and stat also
 * follow a link in last place, whereas removal, renaming, lstat and readlink act on the link
 * itself.
 */
#include "vfs/os/confined.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>

#include <deque>
#include <vector>

#include "vfs/confine.h"

namespace qv::os::confined {

namespace {

// The limit stops link cycles: with a pointing to b and b to a, the 41st link met ends the walk
// with ELOOP.
constexpr int kMaxLinks = 40;

// Where a walk ended: the directory holding the last component, and that component.
struct Located {
  SharedFd parent;
  std::vector<std::string> names;  // components from the root to the parent
  // Not resolved, so it may be a link or not exist. It is "." when no name is left over, as for
  // the root itself or a path ending in "..".
  std::string leaf;
};

std::expected<std::string, int> read_link(int dir, const std::string& name) {
  std::string buf(256, '\0');
  for (;;) {
    ssize_t n = ::readlinkat(dir, name.c_str(), buf.data(), buf.size());
    if (n < 0) return std::unexpected(errno);
    // readlinkat cuts a long target silently and adds no terminator, so only a result shorter than
    // the buffer is surely complete. A target of exactly 256 bytes fills the first buffer and is
    // read again with 512.
    if (static_cast<std::size_t>(n) < buf.size()) {
      buf.resize(static_cast<std::size_t>(n));
      return buf;
    }
    // Sizes double from 256, so the last attempt uses 131072 bytes before the target is given up
    // as too long.
    if (buf.size() > 65536) return std::unexpected(ENAMETOOLONG);
    buf.resize(buf.size() * 2);
  }
}

// The components of `path` below `root`, or EACCES when it is not under it.
std::expected<std::deque<std::string>, int> below_root(const DbPath& root, const std::string& path) {
  DbPath p = DbPath::from(path);
  // The comparison goes by whole components, so /srv/database is not taken to lie under /srv/data.
  // With root /srv/data, the path /srv/data/a/b leaves a and b, and the root itself leaves
  // nothing.
  if (!confine::starts_with_components(p, root)) return std::unexpected(EACCES);
  auto pc = confine::split_components(path);
  auto rc = confine::split_components(root.bytes());
  return std::deque<std::string>(pc.begin() + static_cast<std::ptrdiff_t>(rc.size()), pc.end());
}

// Splices a link's target in place of the link: relative targets continue from
// the link's directory, absolute ones restart at the root (and must lie under it).
std::expected<std::deque<std::string>, int> splice(const DbPath& root, const std::vector<std::string>& at,
                                                   const std::string& target, std::deque<std::string> rest) {
  std::deque<std::string> out;
  if (!target.empty() && target[0] == '/') {
    auto below = below_root(root, target);
    if (!below) return std::unexpected(below.error());
    out = std::move(*below);
  } else {
    // With the link in directory a, target ../c and f still to walk, the result is a, .., c, f.
    // The ".." stays in, so that walk can check it against the root.
    out.assign(at.begin(), at.end());
    for (auto& c : confine::split_components(target)) out.push_back(std::move(c));
  }
  for (auto& c : rest) out.push_back(std::move(c));
  return out;
}

class Walker {
 public:
  explicit Walker(const DbPath& root) : root_(root) {}

  // Walks every component but the last, resolving links inside the root.
  std::expected<Located, int> walk(std::deque<std::string> comps) {
    int rfd = ::open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (rfd < 0) return std::unexpected(errno);
    // The stack always holds one descriptor more than `names` has entries, the root's being at the
    // bottom; both must be pushed and popped together.
    std::vector<SharedFd> stack{std::make_shared<Descriptor>(rfd)};
    std::vector<std::string> names;
    for (;;) {
      // Drop "." and resolve ".." eagerly so that the last component is a name.
      while (!comps.empty() && (comps.front() == "." || comps.front() == "..")) {
        if (comps.front() == "..") {
          // Only the root is left on the stack, so this ".." would climb out of it. Elsewhere ".."
          // returns to the directory the walk came from, without asking the file system.
          if (stack.size() == 1) return std::unexpected(EACCES);
          stack.pop_back();
          names.pop_back();
        }
        comps.pop_front();
      }
      if (comps.empty()) return Located{stack.back(), names, "."};
      if (comps.size() == 1) return Located{stack.back(), names, comps.front()};
      std::string c = comps.front();
      comps.pop_front();
      int dir = stack.back()->fd();
      // O_NOFOLLOW keeps the kernel from following a link here; the open fails instead and the
      // target is examined below.
      int fd = ::openat(dir, c.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (fd >= 0) {
        stack.push_back(std::make_shared<Descriptor>(fd));
        names.push_back(c);
        continue;
      }
      int err = errno;
      if (err != ELOOP && err != ENOTDIR) return std::unexpected(err);
      auto target = read_link(dir, c);
      // A plain file in the middle of the path also fails with ENOTDIR, but is no link to read;
      // the caller then gets the error of the open, not that of readlinkat.
      if (!target) return std::unexpected(err);
      if (++links_ > kMaxLinks) return std::unexpected(ELOOP);
      auto next = splice(root_, names, *target, std::move(comps));
      if (!next) return std::unexpected(next.error());
      // The spliced components count from the root, so the walk starts afresh there. links_
      // carries over, which also bounds the depth of this recursion.
      return walk(std::move(*next));
    }
  }

  // Walks to `path`, then runs op on the last component; when op reports that the
  // last component is a link (follow returns its target), the walk continues there.
  template <class Op>
  auto resolve_final(const DbPath& path, Op&& op, bool follow_final = true) -> decltype(op(std::declval<Located&>())) {
    auto comps = below_root(root_, path.bytes());
    if (!comps) return std::unexpected(comps.error());
    std::deque<std::string> current = std::move(*comps);
    for (;;) {
      auto loc = walk(current);
      if (!loc) return std::unexpected(loc.error());
      auto r = op(*loc);
      // ELOOP is the signal by which op says that the last component is a link; success and other
      // errors end the loop here.
      if (r || r.error() != ELOOP || !follow_final) return r;
      auto target = read_link(loc->parent->fd(), loc->leaf);
      if (!target) return r;
      if (++links_ > kMaxLinks) return r;
      auto next = splice(root_, loc->names, *target, {});
      if (!next) return std::unexpected(next.error());
      current = std::move(*next);
    }
  }

 private:
  // Held by reference, so the root path must outlive the Walker.
  const DbPath& root_;
  // Counts over the whole life of the Walker, across restarts and links in last place alike, and
  // is never reset.
  int links_ = 0;
};

}  // namespace

namespace {

// Whether the kernel answers openat2; cleared on the first ENOSYS.
std::atomic<bool> g_openat2_known{true};

// The kernel's own walk: every component, links included, must stay beneath
// the root's descriptor. None when the kernel lacks it or the walk needs what
// it refuses (an absolute link inside the root): the component walk decides.
std::optional<std::expected<int, int>> open_beneath(const DbPath& root, const DbPath& path, int flags, mode_t mode,
                                                    bool follow_final) {
  // Relaxed order is enough, as the flag guards no other data: a thread that sees an old value
  // merely makes one more call that ends in ENOSYS.
  if (!g_openat2_known.load(std::memory_order_relaxed)) return std::nullopt;
  auto comps = below_root(root, path.bytes());
  if (!comps) return std::unexpected(comps.error());
  std::string relative;
  for (const std::string& c : *comps) {
    if (!relative.empty()) relative += '/';
    relative += c;
  }
  // The path is the root itself; openat2 rejects an empty name, while "." names the directory of
  // the descriptor.
  if (relative.empty()) relative.push_back('.');
  const int rfd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (rfd < 0) return std::unexpected(errno);
  Descriptor guard(rfd);
  struct open_how how {};
  how.flags = static_cast<std::uint64_t>(flags | O_CLOEXEC | (follow_final ? 0 : O_NOFOLLOW));
  how.mode = (flags & (O_CREAT | O_TMPFILE)) != 0 ? mode : 0;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  long fd;
  do {
    fd = ::syscall(SYS_openat2, rfd, relative.c_str(), &how, sizeof how);
  } while (fd < 0 && (errno == EINTR || errno == EAGAIN));
  if (fd >= 0) return static_cast<int>(fd);
  const int err = errno;
  if (err == ENOSYS) {
    g_openat2_known.store(false, std::memory_order_relaxed);
    return std::nullopt;
  }
  // EXDEV also covers absolute links whose target lies inside the root, so it is no final verdict;
  // the component walk tells them from real escapes.
  if (err == EXDEV || err == ELOOP) return std::nullopt;
  return std::unexpected(err);
}

}  // namespace

std::expected<int, int> open(const DbPath& root, const DbPath& path, int flags, mode_t mode, bool follow_final) {
  // An error held in the optional is final too: ENOENT from the kernel, for example, is returned
  // without a second walk.
  if (auto beneath = open_beneath(root, path, flags, mode, follow_final)) return *beneath;
  Walker w(root);
  return w.resolve_final(
      path,
      [&](Located& loc) -> std::expected<int, int> {
        // O_NOFOLLOW is added even when follow_final is set, since the kernel would follow a link
        // out of the root; resolve_final has to check the target first.
        int fd = ::openat(loc.parent->fd(), loc.leaf.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
        if (fd < 0) return std::unexpected(errno);
        return fd;
      },
      follow_final);
}

std::expected<struct stat, int> stat(const DbPath& root, const DbPath& path) {
  Walker w(root);
  return w.resolve_final(path, [&](Located& loc) -> std::expected<struct stat, int> {
    struct stat st;
    if (::fstatat(loc.parent->fd(), loc.leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return std::unexpected(errno);
    // Reported as ELOOP so that resolve_final follows the link, which gives the result of stat
    // rather than lstat.
    if (S_ISLNK(st.st_mode)) return std::unexpected(ELOOP);
    return st;
  });
}

int unlink(const DbPath& root, const DbPath& path) {
  auto comps = below_root(root, path.bytes());
  if (!comps) return comps.error();
  Walker w(root);
  auto loc = w.walk(std::move(*comps));
  if (!loc) return loc.error();
  if (loc->leaf == ".") return EISDIR;
  return ::unlinkat(loc->parent->fd(), loc->leaf.c_str(), 0) == 0 ? 0 : errno;
}

int rename(const DbPath& root, const DbPath& from, const DbPath& to) {
  auto fc = below_root(root, from.bytes());
  if (!fc) return fc.error();
  auto tc = below_root(root, to.bytes());
  if (!tc) return tc.error();
  // Each path gets its own Walker and so its own allowance of links. Both parents are open before
  // renameat runs, so a failed walk changes nothing.
  Walker wf(root), wt(root);
  auto lf = wf.walk(std::move(*fc));
  if (!lf) return lf.error();
  auto lt = wt.walk(std::move(*tc));
  if (!lt) return lt.error();
  if (lf->leaf == "." || lt->leaf == ".") return EBUSY;
  return ::renameat(lf->parent->fd(), lf->leaf.c_str(), lt->parent->fd(), lt->leaf.c_str()) == 0 ? 0 : errno;
}

int mkdir(const DbPath& root, const DbPath& path) {
  auto comps = below_root(root, path.bytes());
  if (!comps) return comps.error();
  Walker w(root);
  auto loc = w.walk(std::move(*comps));
  if (!loc) return loc.error();
  return make_directory_at(loc->parent->fd(), loc->leaf);
}

int remove_tree(const DbPath& root, const DbPath& path) {
  auto comps = below_root(root, path.bytes());
  if (!comps) return comps.error();
  Walker w(root);
  auto loc = w.walk(std::move(*comps));
  // A missing directory on the way means there is nothing to remove, which counts as success;
  // other errors are passed on.
  if (!loc) return loc.error() == ENOENT ? 0 : loc.error();
  if (loc->leaf == ".") return EBUSY;
  return remove_tree_at(loc->parent->fd(), loc->leaf);
}

std::expected<struct stat, int> lstat(const DbPath& root, const DbPath& path) {
  auto comps = below_root(root, path.bytes());
  if (!comps) return std::unexpected(comps.error());
  Walker w(root);
  auto loc = w.walk(std::move(*comps));
  if (!loc) return std::unexpected(loc.error());
  struct stat st;
  if (::fstatat(loc->parent->fd(), loc->leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return std::unexpected(errno);
  return st;
}

std::expected<std::string, int> readlink(const DbPath& root, const DbPath& path) {
  auto comps = below_root(root, path.bytes());
  if (!comps) return std::unexpected(comps.error());
  Walker w(root);
  auto loc = w.walk(std::move(*comps));
  if (!loc) return std::unexpected(loc.error());
  return read_link(loc->parent->fd(), loc->leaf);
}

std::expected<int, int> open_directory(const DbPath& root, const DbPath& path) {
  return open(root, path, O_RDONLY | O_DIRECTORY, 0);
}

// For the root itself the walk ends in the root with leaf ".", so the descriptor returned is the
// root's and not that of the directory above it.
std::expected<int, int> open_parent(const DbPath& root, const DbPath& path) {
  auto comps = below_root(root, path.bytes());
  if (!comps) return std::unexpected(comps.error());
  Walker w(root);
  auto loc = w.walk(std::move(*comps));
  if (!loc) return std::unexpected(loc.error());
  // The walk's descriptor belongs to `loc` and goes with it, so the caller receives a duplicate
  // that it must close.
  int fd = ::dup(loc->parent->fd());
  if (fd < 0) return std::unexpected(errno);
  ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  return fd;
}

}  // namespace qv::os::confined
