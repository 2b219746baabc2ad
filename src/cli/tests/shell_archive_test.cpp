// .archive: options and their messages, the listing's mode text, the walk of
// directories, sqlar and ZIP round trips, and the refusal of entries that
// would be written outside the target directory.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "cli/archive.h"
#include "cli/shell.h"
#include "cli/tests/temp_dir.h"

namespace qv::cli {
namespace {

using testing::TempDir;

std::string read_file(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << file.rdbuf();
  return bytes.str();
}

class Archive : public ::testing::Test {
 protected:
  TempDir dir;
  Shell shell = std::move(*Shell::open(":memory:", false));
  std::string run(std::string_view text) { return shell.run_captured(text); }
  std::string at(std::string_view name) { return dir.file(std::string(name)); }
  // A directory d holding b, a (read only) and c/x.
  void make_tree() {
    std::filesystem::create_directories(dir.path / "d" / "c");
    dir.write("d/b", "bee");
    dir.write("d/a", "a");
    dir.write("d/c/x", "xx");
    ::chmod(at("d/a").c_str(), 0444);
  }
};

TEST_F(Archive, OptionsAndTheirMessages) {
  struct Case {
    std::string_view input;
    std::string_view output;
  };
  const Case cases[] = {
      {".ar", "Error: no such table: sqlar\n"},
      {".ar -t -t", "Error: only one of --create --update --insert --remove --list --extract\n"},
      {".ar --list -x", "Error: only one of --create --update --insert --remove --list --extract\n"},
      {".ar -cvq", "Error: unknown option: -q\n"},
      // A cluster replaces its mode without complaint, and a lone -f leaves the file unset.
      {".ar -ct -f", "Error: no such table: sqlar\n"},
      {".ar -rn a --b", "would remove a\nwould remove --b\n"},
      {".ar -cvn x y", "would add x\nwould add y\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(run(c.input), c.output) << c.input;
}

TEST_F(Archive, CollectsDirectoriesDepthFirstInByteOrder) {
  make_tree();
  dir.write("d/B", "");
  ArchiveEntries entries;
  collect_archive_entries(at("d"), "d", entries);
  const ArchiveEntries expected{{at("d"), "d"},         {at("d") + "/B", "d/B"},     {at("d") + "/a", "d/a"},
                                {at("d") + "/b", "d/b"}, {at("d") + "/c", "d/c"},     {at("d") + "/c/x", "d/c/x"}};
  EXPECT_EQ(entries, expected);
  // A link back to a directory on the walk's path is listed, not walked.
  std::filesystem::create_directory_symlink(at("d"), at("d/c/up"));
  entries.clear();
  collect_archive_entries(at("d"), "d", entries);
  EXPECT_EQ(entries.back(), (std::pair<std::string, std::string>{at("d") + "/c/x", "d/c/x"}));
  EXPECT_EQ(entries[entries.size() - 2].second, "d/c/up");
  entries.clear();
  collect_archive_entries(at("missing"), "missing", entries);
  EXPECT_EQ(entries.size(), 1u);
}

TEST_F(Archive, SqlarCreateListExtractRemove) {
  make_tree();
  const std::string d = dir.path.string();
  EXPECT_EQ(run(".ar -cv -C " + d + " d"), "d\nd/a\nd/b\nd/c\nd/c/x\n");
  EXPECT_EQ(run("SELECT name, mode, sz FROM sqlar ORDER BY name"),
            "d|16895|0\nd/a|33060|1\nd/b|33206|3\nd/c|16895|0\nd/c/x|33206|2\n");
  const std::string listing = run(".ar -tv");
  EXPECT_NE(listing.find("-r--r--r--          1  "), std::string::npos) << listing;
  EXPECT_NE(listing.find("drwxrwxrwx          0  "), std::string::npos) << listing;
  // Names given to a listing do not filter it; to an extraction they do, by component.
  EXPECT_EQ(run(".ar -t d/c"), "d\nd/a\nd/b\nd/c\nd/c/x\n");
  EXPECT_EQ(run(".ar -xv -C " + at("out") + " d/c"), "d/c\nd/c/x\n");
  EXPECT_EQ(read_file(at("out/d/c/x")), "xx");
  EXPECT_FALSE(std::filesystem::exists(at("out/d/a")));
  EXPECT_EQ(run(".ar -xnv -C " + at("out") + " d/b"), "would extract d/b\n");
  run("INSERT INTO sqlar VALUES('dx', 33206, 0, 0, x'')");
  EXPECT_EQ(run(".ar -xv -C " + at("only") + " d"), "d\nd/a\nd/b\nd/c\nd/c/x\n");
  EXPECT_EQ(run(".ar -r d\n.ar"), "dx\n");
  // Create empties the sqlar table; insert and update keep the others.
  EXPECT_EQ(run(".ar -c -C " + d + " d/b\n.ar -u -C " + d + " d/a\n.ar"), "d/a\nd/b\n");
}

TEST_F(Archive, ZipFilesBesideSqlite3AndUnzip) {
  make_tree();
  const std::string d = dir.path.string();
  EXPECT_EQ(run(".ar -c -C " + d + " -f " + at("ours.zip") + " d"), "");
  // Another --file writes to that file, not to the one before.
  EXPECT_EQ(run(".ar -c -C " + d + " -f " + at("other.zip") + " d/b\n.ar -f " + at("ours.zip")),
            "d/\nd/a\nd/b\nd/c/\nd/c/x\n");
  const std::string unzip = "cd " + d + " && unzip -qo ours.zip -d unzipped && cat unzipped/d/b unzipped/d/c/x";
  FILE* pipe = ::popen(unzip.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  char buffer[64] = {};
  const std::size_t n = std::fread(buffer, 1, sizeof buffer - 1, pipe);
  EXPECT_EQ(::pclose(pipe), 0);
  EXPECT_EQ(std::string(buffer, n), "beexx");
  const std::string theirs = "cd " + d + " && /usr/bin/sqlite3 :memory: '.ar -xf ours.zip -C sq' && cat sq/d/a sq/d/c/x"
                             " && /usr/bin/sqlite3 :memory: '.ar -cf theirs.zip d'";
  pipe = ::popen(theirs.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  const std::size_t m = std::fread(buffer, 1, sizeof buffer - 1, pipe);
  EXPECT_EQ(::pclose(pipe), 0);
  EXPECT_EQ(std::string(buffer, m), "axx");
  EXPECT_EQ(run(".ar -x -C " + at("back") + " -f " + at("theirs.zip")), "");
  EXPECT_EQ(read_file(at("back/d/b")), "bee");
  EXPECT_EQ(read_file(at("back/d/c/x")), "xx");
}

// Entries of a ZIP file from anywhere: an absolute name, a ".." component,
// and a link already in the target directory are refused, and nothing is
// written outside it.
TEST_F(Archive, EntriesLeadingOutsideAreRefused) {
  std::filesystem::create_directories(dir.path / "target");
  std::filesystem::create_directories(dir.path / "elsewhere");
  std::filesystem::create_directory_symlink(at("elsewhere"), at("target/link"));
  std::filesystem::create_symlink(at("elsewhere/file"), at("target/file"));
  struct Case {
    std::string name;
    std::filesystem::path outside;
  };
  const Case cases[] = {
      {"../x", dir.path / "x"},
      {"sub/../../y", dir.path / "y"},
      {at("abs"), dir.path / "abs"},
      {"link/z", dir.path / "elsewhere" / "z"},
      {"file", dir.path / "elsewhere" / "file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    const std::string zip = at("evil.zip");
    std::filesystem::remove(zip);
    EXPECT_EQ(run("CREATE VIRTUAL TABLE temp.evil USING zipfile('" + zip + "');"
                  "INSERT INTO temp.evil(name, mode, mtime, data) VALUES ('!ok', 33188, 0, 'fine'), ('" +
                  std::string(c.name) + "', 33188, 0, 'bad'); DROP TABLE temp.evil;"),
              "");
    const std::string output = run(".ar -x -C " + at("target") + " -f " + zip);
    EXPECT_EQ(output, "Error: the entry \"" + std::string(c.name) + "\" lies outside " + at("target") +
                          "; nothing was extracted for it\n");
    EXPECT_TRUE(shell.failed);
    shell.failed = false;
    EXPECT_FALSE(std::filesystem::exists(c.outside)) << c.outside;
    EXPECT_EQ(read_file(at("target/!ok")), "fine");
  }
  // Under --root the file and the target directory are confined too.
  std::filesystem::create_directories(dir.path / "jail");
  shell.root = *confine::Root::at(at("jail"));
  EXPECT_EQ(run(".ar -x -C " + at("target") + " -f " + at("jail/none.zip")),
            "Error: \"" + at("target") + "\" is outside " + at("jail") + ", which this server is confined to.\n");
  shell.root.reset();
  EXPECT_TRUE(leaves_target_directory("/etc/x"));
  EXPECT_TRUE(leaves_target_directory(".."));
  EXPECT_FALSE(leaves_target_directory("a..b/..c"));
}

}  // namespace
}  // namespace qv::cli
