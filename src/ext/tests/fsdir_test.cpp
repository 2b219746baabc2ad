// fsdir through the test host over the operating system's files: order and
// levels, joins with the directory argument, links (to files, dangling, into
// directories, cycles), FIFOs, the depth limit and the errors.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "ext/testing/test_host.h"
#include "ext/vtab/fsdir.h"
#include "vfs/os.h"

namespace qv::ext::testing {
namespace {

namespace fs = std::filesystem;

// Owns a fresh directory for one test and removes it with everything inside when the test ends,
// also after a failed ASSERT, which returns early.
struct Dir {
  std::string path;
  Dir() {
    // `mkdtemp` replaces the X characters in place, so the template must be a writable array and
    // not a string literal.
    char templ[] = "/tmp/qv_fsdir_XXXXXX";
    // The path is made canonical so that the expected names contain no link from the system's own
    // temporary path.
    path = fs::canonical(mkdtemp(templ)).string();
  }
  // `remove_all` deletes links without following them, so the links to "." made below cannot lead
  // it in circles.
  ~Dir() { fs::remove_all(path); }
};

struct Lister {
  TestHost host;
  vtab::FsDirModule module{OsVfs::create()};
  std::unique_ptr<vtab::VirtualTable> table = *host.eponymous(module);

  Result<ScanResult> run(std::vector<Value> args) { return call_function(host, *table, args); }
  // Reduces each row to its name and level, columns 0 and 4. A failed scan is recorded as a test
  // failure and gives an empty list, so the caller's comparison can still run.
  std::vector<std::pair<std::string, std::int64_t>> names(std::vector<Value> args) {
    auto rows = run(std::move(args));
    EXPECT_TRUE(rows) << rows.error().to_string();
    std::vector<std::pair<std::string, std::int64_t>> out;
    if (rows) {
      for (const auto& r : rows->rows) out.emplace_back(std::string(r[0].bytes().view()), r[4].as_integer());
    }
    return out;
  }
};

Value t(std::string_view s) { return *Value::owned_text(s); }

TEST(FsDir, ListsTreesInOrderWithLevelsAndData) {
  Dir dir;
  const std::string d = dir.path + "/d";
  fs::create_directories(d + "/a");
  std::ofstream(d + "/a/x") << "xx";
  std::ofstream(d + "/b") << "bee";
  Lister l;
  using Rows = std::vector<std::pair<std::string, std::int64_t>>;
  // A directory comes before its contents, and a whole subtree before the next sibling: a, then
  // a/x, then b. The path given is level 1.
  EXPECT_EQ(l.names({t(d)}), (Rows{{d, 1}, {d + "/a", 2}, {d + "/a/x", 3}, {d + "/b", 2}}));
  // Names are built from the path as typed, so "d/" plus a separator gives "d//a", and the
  // directory argument never shows in them.
  EXPECT_EQ(l.names({t("d/"), t(dir.path)}), (Rows{{"d/", 1}, {"d//a", 2}, {"d//a/x", 3}, {"d//b", 2}}));
  EXPECT_EQ(l.names({t("b"), t(d + "/")}), (Rows{{"b", 1}}));
  EXPECT_EQ(l.names({t(d + "/b"), t("/nonexistent")}), (Rows{{d + "/b", 1}}));  // an absolute path ignores dir
  auto rows = l.run({t(d + "/b")});
  ASSERT_TRUE(rows);
  EXPECT_EQ(rows->rows[0][3].bytes().view(), "bee");
  // The mask keeps the POSIX file type bits and drops the permissions; 0100000 is a regular file.
  EXPECT_EQ(rows->rows[0][1].as_integer() & 0170000, 0100000);
  EXPECT_GT(rows->rows[0][2].as_integer(), 0);
  auto top = l.run({t(d)});
  EXPECT_TRUE(top->rows[0][3].is_null());  // a directory has no data

  // The integer 5 is refused and not turned into the text "5", and NULL is an error here, where
  // `chunk_text` answers it with no rows.
  for (const Value& bad : {Value::null(), Value::integer(5)}) {
    auto refused = l.run({bad});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code(), PrimaryCode::Misuse);
    EXPECT_EQ(refused.error().detail(), "fsdir() takes the path to walk");
  }
  auto none = l.host.scan(*l.table, {});
  ASSERT_FALSE(none);
  auto missing = l.run({t("no-such-file"), t(dir.path)});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().detail(), "cannot stat file: no-such-file");
  EXPECT_TRUE(l.module.direct_only());
}

TEST(FsDir, LinksCyclesAndSpecialFiles) {
  Dir dir;
  const std::string d = dir.path + "/d";
  fs::create_directories(d + "/sub");
  std::ofstream(d + "/sub/f") << "data";
  fs::create_symlink("sub/f", d + "/file_link");
  fs::create_symlink("nowhere", d + "/dangling");
  // With two such links, following them would offer both again at every level, so the number of
  // paths would double with each step down.
  fs::create_directory_symlink(".", d + "/dot1");
  fs::create_directory_symlink(".", d + "/dot2");
  fs::create_directory_symlink("sub", d + "/sub_link");
  ASSERT_EQ(::mkfifo((d + "/fifo").c_str(), 0644), 0);
  Lister l;
  auto rows = l.run({t(d)});
  ASSERT_TRUE(rows) << rows.error().to_string();
  std::map<std::string, std::vector<Value>> by_name;
  for (const auto& r : rows->rows) by_name[std::string(r[0].bytes().view())] = r;
  // Each directory is entered once: the links to "." and to sub list no further rows.
  EXPECT_EQ(rows->rows.size(), 9u);
  EXPECT_TRUE(by_name.contains(d + "/dot1"));
  EXPECT_FALSE(by_name.contains(d + "/dot1/sub"));
  EXPECT_TRUE(by_name.contains(d + "/sub/f"));
  EXPECT_FALSE(by_name.contains(d + "/sub_link/f"));
  const auto& link = by_name[d + "/file_link"];
  // The mode describes the link itself (0120000), while the data column is read through it from
  // sub/f.
  EXPECT_EQ(link[1].as_integer() & 0170000, 0120000);
  EXPECT_EQ(link[3].bytes().view(), "data");
  // A link without a target is no error: it keeps its row and has NULL data.
  EXPECT_TRUE(by_name[d + "/dangling"][3].is_null());
  EXPECT_EQ(by_name[d + "/dangling"][1].as_integer() & 0170000, 0120000);
  EXPECT_TRUE(by_name[d + "/fifo"][3].is_null());  // never read: a FIFO would block
  EXPECT_EQ(by_name[d + "/fifo"][1].as_integer() & 0170000, 0010000);
  // A link to a directory given as the path is not walked.
  EXPECT_EQ(l.names({t(d + "/sub_link")}).size(), 1u);
}

TEST(FsDir, DepthStopsAtLevel63) {
  Dir dir;
  std::string p = dir.path + "/c";
  const std::string top = p;
  // This makes 71 nested directories, c and 70 below it. With c at level 1, level 63 is the one 62
  // steps down, and the eight deeper ones are left out without an error.
  for (int i = 0; i < 70; ++i) p += "/n";
  fs::create_directories(p);
  Lister l;
  auto rows = l.run({t(top)});
  ASSERT_TRUE(rows);
  EXPECT_EQ(rows->rows.size(), 63u);
  EXPECT_EQ(rows->rows.back()[4].as_integer(), 63);
}

}  // namespace
}  // namespace qv::ext::testing
