/*
 * Tests that file access stays inside one root directory, at three levels: the decision on a path,
 * the confinement of a whole process as `OsVfs` applies it, and the low-level open and unlink that
 * must hold even if a link changes after the decision. Each test builds real directories and links
 * with `Tree`. The process tests run in a forked child, since confinement lasts for the process
 * and would otherwise reach the other tests. The child returns 0 on success and a different number
 * for each failed step, so the exit code names the step.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "vfs/confine.h"
#include "vfs/os.h"
#include "vfs/os/confined.h"
#include "vfs/testing/test_support.h"

namespace qv {
namespace {

using vfs_test::in_child;
using vfs_test::options;
using vfs_test::TempDir;

// Layout: <tmp>/db (the root), <tmp>/db2, <tmp>/other, and db/out -> other.
struct Tree {
  // Its path is canonical, so the tests can compare resolved paths with it as plain text even
  // where the temporary directory is reached through a link.
  TempDir tmp;
  std::string root, other;
  Tree() {
    root = tmp.str() + "/db";
    other = tmp.str() + "/other";
    std::filesystem::create_directories(root + "/sub");
    std::filesystem::create_directories(tmp.str() + "/db2");
    std::filesystem::create_directories(other);
    std::filesystem::create_directory_symlink(other, root + "/out");
    // The counterpart of `out`: a link whose target, db/sub, stays inside the root.
    std::filesystem::create_directory_symlink(root + "/sub", root + "/in");
  }
};

TEST(ConfineRoot, AdmitsAndRefuses) {
  Tree t;
  auto root = *confine::Root::at(t.root);
  // A relative name is taken from the root, and the file need not exist.
  EXPECT_EQ(root.admit("a.tvb")->bytes(), t.root + "/a.tvb");
  // The admitted path is the resolved one, with the link already replaced by its target.
  EXPECT_EQ(root.admit("in/a.tvb")->bytes(), t.root + "/sub/a.tvb");
  // The empty name and ":memory:" come back unchanged, without the root in front.
  EXPECT_EQ(root.admit("")->bytes(), "");
  EXPECT_EQ(root.admit(":memory:")->bytes(), ":memory:");
  // The message says "resolves to" only where the resolved path differs from the one asked for.
  // The db2 case guards against comparing bare text: "<tmp>/db2/a.tvb" begins with "<tmp>/db" but
  // is not under it.
  struct Case {
    std::string asked;
    std::string message;
  } cases[] = {
      {"../x.tvb", "\"../x.tvb\" resolves to " + t.tmp.str() + "/x.tvb, which is outside " + t.root +
                       ", which this server is confined to."},
      {t.root + "/out/a.tvb", "\"" + t.root + "/out/a.tvb\" resolves to " + t.other + "/a.tvb, which is outside " +
                                  t.root + ", which this server is confined to."},
      {t.tmp.str() + "/db2/a.tvb",
       "\"" + t.tmp.str() + "/db2/a.tvb\" is outside " + t.root + ", which this server is confined to."},
      {"sub/../../other", "\"sub/../../other\" resolves to " + t.other + ", which is outside " + t.root +
                              ", which this server is confined to."},
  };
  for (const auto& c : cases) {
    auto r = root.admit(c.asked);
    ASSERT_FALSE(r) << c.asked;
    EXPECT_EQ(r.error().message(), c.message);
    EXPECT_EQ(r.error().into_vfs_error().code, code::kPerm);
  }
  // Missing parent directories do not prevent admission, though the root itself must exist, as the
  // next check shows.
  EXPECT_TRUE(root.admits(DbPath::from(t.root + "/new/deeper")));
  EXPECT_EQ(confine::Root::at(t.root + "/missing").error().message, "--root " + t.root + "/missing is not a directory");
}

TEST(ConfineProcess, OnceAndThenEnforcedByTheUnixFileSystem) {
  Tree t;
  ::close(::open((t.other + "/secret").c_str(), O_CREAT | O_WRONLY, 0644));
  int rc = in_child([&]() -> int {
    if (!confine::confine_process(t.root)) return 10;
    // Repeating the same root succeeds; a different one is refused as misuse, even a parent of the
    // first.
    if (!confine::confine_process(t.root)) return 11;
    auto again = confine::confine_process(t.tmp.str());
    if (again || again.error().code != code::kMisuse ||
        again.error().message != "this process is already confined to " + t.root) return 12;
    if (!confine::authorize(DbPath::from(":memory:")) || !confine::authorize(DbPath())) return 13;
    OsVfs vfs;
    auto out = vfs.open(DbPath::from(t.other + "/a.tvb"), options());
    if (out || out.error().code != code::kPerm) return 14;
    // An outside file is reported as absent rather than as an error, although it was created
    // above.
    if (*vfs.access(DbPath::from(t.other + "/secret"), AccessKind::Exists)) return 15;
    if (!vfs.open(DbPath::from(t.root + "/in/ok.tvb"), options())) return 16;
    // Shows that the open went through the link and made the file at its target.
    if (!std::filesystem::exists(t.root + "/sub/ok.tvb")) return 17;
    if (vfs.delete_file(DbPath::from(t.other + "/secret"), false)) return 18;
    // The source is inside the root, so this refusal rests on the destination alone.
    if (vfs.rename(DbPath::from(t.root + "/sub/ok.tvb"), DbPath::from(t.other + "/stolen"))) return 19;
    auto tmp = vfs.temp_path("spill");
    // Temporary files have to land under the root too. The slash keeps a sibling such as db2 from
    // matching, and `rfind` from position 0 accepts a match only at the start.
    if (!tmp || tmp->bytes().rfind(t.root + "/", 0) != 0) return 20;
    // ":memory:" is an ordinary name to the unix file system: with the current
    // directory outside the root it is refused, never created outside.
    if (::chdir(t.other.c_str()) != 0) return 21;
    if (vfs.open(DbPath::from(":memory:"), options())) return 22;
    if (std::filesystem::exists(t.other + "/:memory:")) return 23;
    return 0;
  });
  // A child that was killed or ran out of time gives -1, which fails here as well.
  EXPECT_EQ(rc, 0);
}

TEST(ConfineProcess, DirectoryOperationsStayUnderTheRoot) {
  Tree t;
  std::filesystem::create_directories(t.other + "/victim/inner");
  int rc = in_child([&]() -> int {
    if (!confine::confine_process(t.root)) return 10;
    OsVfs vfs;
    // `index` does not exist yet, so this has to make both levels.
    if (!vfs.create_directory(DbPath::from(t.root + "/index/g000000000001"), true)) return 11;
    if (!std::filesystem::is_directory(t.root + "/index/g000000000001")) return 12;
    auto outside = vfs.create_directory(DbPath::from(t.other + "/made"), true);
    if (outside || outside.error().code != code::kPerm) return 13;
    if (std::filesystem::exists(t.other + "/made")) return 14;
    // Through a link that leaves the root: refused as well.
    if (vfs.create_directory(DbPath::from(t.root + "/out/made"), true)) return 15;
    if (std::filesystem::exists(t.other + "/made")) return 16;
    if (vfs.list_directory(DbPath::from(t.other))) return 17;
    if (vfs.list_directory(DbPath::from(t.root + "/out"))) return 18;
    auto inside = vfs.list_directory(DbPath::from(t.root + "/in"));  // a link that stays inside
    // Empty because nothing in this test puts a file in db/sub, where the link leads.
    if (!inside || !inside->empty()) return 19;
    if (vfs.remove_tree(DbPath::from(t.other + "/victim"))) return 20;
    if (vfs.remove_tree(DbPath::from(t.root + "/out/victim"))) return 21;
    // Checked after both attempts, the direct one and the one through the link, to show that
    // neither removed anything before failing.
    if (!std::filesystem::exists(t.other + "/victim/inner")) return 22;
    if (vfs.remove_tree(DbPath::from(t.root))) return 23;  // never the root itself
    if (!vfs.sync_directory(DbPath::from(t.root + "/index"))) return 24;
    // Link status and link targets: inside the root only, the final link unfollowed.
    auto in_link = vfs.link_status(DbPath::from(t.root + "/in"));
    if (!in_link || !S_ISLNK(in_link->mode)) return 28;
    auto out_link = vfs.link_status(DbPath::from(t.root + "/out"));  // the link itself lies inside
    if (!out_link || !S_ISLNK(out_link->mode)) return 33;
    if (vfs.link_status(DbPath::from(t.other + "/victim"))) return 29;
    // Here `out` is a middle component and has to be followed, which leads outside; as the final
    // component above it was only looked at.
    if (vfs.link_status(DbPath::from(t.root + "/out/victim"))) return 30;
    auto target = vfs.read_link(DbPath::from(t.root + "/in"));
    // The target comes back as the text `Tree` stored in the link.
    if (!target || *target != t.root + "/sub") return 31;
    if (vfs.read_link(DbPath::from(t.other))) return 32;
    if (vfs.sync_directory(DbPath::from(t.other))) return 25;
    if (!vfs.remove_tree(DbPath::from(t.root + "/index"))) return 26;
    if (std::filesystem::exists(t.root + "/index")) return 27;
    return 0;
  });
  EXPECT_EQ(rc, 0);
}

TEST(ConfineProcess, LinkSwappedInAfterTheCheckIsNotFollowedOutside) {
  Tree t;
  ::close(::open((t.other + "/victim.tvb").c_str(), O_CREAT | O_WRONLY, 0644));
  int rc = in_child([&]() -> int {
    if (!confine::confine_process(t.root)) return 10;
    auto root = *confine::process_root();
    // The check saw a plain directory; then it became a link to outside.
    DbPath checked = *confine::admit_for_os(root, DbPath::from(t.root + "/swap/victim.tvb"));
    // `swap` did not exist when the path was admitted, so admission had no link to resolve. The
    // calls below reuse that admitted path and have to notice the link by themselves.
    std::filesystem::create_directory_symlink(t.other, t.root + "/swap");
    auto fd = os::confined::open(root, checked, O_RDWR, 0644);
    if (fd) return 11;
    if (fd.error() != EACCES) return 12;
    // Unlink returns the error number directly, while open returns a result that holds a
    // descriptor or an error number. The victim must still exist afterwards.
    if (os::confined::unlink(root, checked) != EACCES) return 13;
    if (!std::filesystem::exists(t.other + "/victim.tvb")) return 14;
    // A link that stays inside the root is followed, also as the last component.
    std::filesystem::create_symlink("sub/target.tvb", t.root + "/alias.tvb");
    // With O_CREAT the missing target is created, at sub/target.tvb, and the descriptor is the
    // caller's to close.
    auto in = os::confined::open(root, DbPath::from(t.root + "/alias.tvb"), O_RDWR | O_CREAT, 0644);
    if (!in) return 15;
    ::close(*in);
    if (!std::filesystem::exists(t.root + "/sub/target.tvb")) return 16;
    // Relative to db/sub, this target is <tmp>/other/victim.tvb. That file exists, so the refusal
    // cannot come from a missing file, and EACCES is what tells the two apart.
    std::filesystem::create_symlink("../../other/victim.tvb", t.root + "/sub/escape");
    auto esc = os::confined::open(root, DbPath::from(t.root + "/sub/escape"), O_RDWR, 0);
    if (esc || esc.error() != EACCES) return 17;
    return 0;
  });
  EXPECT_EQ(rc, 0);
}

}  // namespace
}  // namespace qv
