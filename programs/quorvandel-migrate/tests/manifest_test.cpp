// The migration journal: reading lines back, appending them synced, the
// resume decision, and the names of the files kept beside a destination.

#include "manifest.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "remote/migration_report.h"
#include "temp_dir.h"

namespace qv::migrate_program {
namespace {

namespace fs = std::filesystem;
using Lines = std::vector<std::pair<std::string, std::string>>;


class ManifestFile : public testing::TempDirTest {
 protected:
  // Opening without append truncates, and the temporary stream closes at the end of the statement,
  // so a read on the next line sees exactly this text.
  void write(const std::string& text) { std::ofstream(path(), std::ios::binary) << text; }
  std::string contents() const { return testing::read_file(path()); }
  fs::path path() const { return dir_ / "dest.db.migration-manifest"; }
};

TEST_F(ManifestFile, ReadingSplitsKeysAndKeepsInnerSpaces) {
  struct Case {
    std::string text;
    Lines lines;
  };
  // The first space ends the key and later ones belong to the value, so "key  leading space" gives
  // " leading space", and a line that starts with a space has an empty key. White space at the end
  // of a line goes, the \r of a CRLF included. In the last case one byte that is not UTF-8 empties
  // the whole result, the good line before it too.
  const std::vector<Case> cases = {
      {"", {}},
      {"# only a comment\n\n   \n#stage schema\n", {}},
      {"stage schema\r\ncopied document 512\n", {{"stage", "schema"}, {"copied", "document 512"}}},
      {"verify digest.chunk fail two  words here \t\n", {{"verify", "digest.chunk fail two  words here"}}},
      {"key  leading space\n", {{"key", " leading space"}}},
      {"lonely\n", {{"lonely", ""}}},
      {" starts with space\n", {{"", "starts with space"}}},
      {"last line without feed", {{"last", "line without feed"}}},
      // U+3000 (ideographic space) and U+00A0 at the end are white space.
      {"k v\xe3\x80\x80\xc2\xa0\n", {{"k", "v"}}},
      {"k v\n\xff bad\n", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    write(c.text);
    EXPECT_EQ(Manifest::read(path()).lines(), c.lines);
  }
  // A missing file and a directory both read as an empty journal, not as an error.
  EXPECT_TRUE(Manifest::read(dir_ / "missing").lines().empty());
  EXPECT_TRUE(Manifest::read(dir_).lines().empty());
}

TEST_F(ManifestFile, AppendingFlattensLineBreaksAndReadsBack) {
  // \r and \n each become one space, so \r\n leaves two, as between a and b.
  EXPECT_EQ(flatten_line_breaks("a\r\nb\nc\rd"), "a  b c d");
  write("# kept\n");
  auto manifest = Manifest::read(path());
  ASSERT_TRUE(manifest.append("stage", "schema"));
  ASSERT_TRUE(manifest.append("verify", "probe.lexical fail rank 3\nwas 4"));
  ASSERT_TRUE(manifest.append("stage", "verify"));
  EXPECT_EQ(contents(), "# kept\nstage schema\nverify probe.lexical fail rank 3 was 4\nstage verify\n");
  const Lines expected = {{"stage", "schema"}, {"verify", "probe.lexical fail rank 3 was 4"}, {"stage", "verify"}};
  // The lines held in memory must equal those read back from disk, so append records the flattened
  // value and not the one passed in.
  EXPECT_EQ(manifest.lines(), expected);
  EXPECT_EQ(Manifest::read(path()).lines(), expected);
  EXPECT_EQ(manifest.values("stage"), (std::vector<std::string>{"schema", "verify"}));
  EXPECT_TRUE(manifest.has_stage("verify"));
  // The whole value must match; the start of a recorded stage does not count.
  EXPECT_FALSE(manifest.has_stage("verif"));
  EXPECT_FALSE(manifest.has_stage("build"));

  // Missing directories are made; a manifest that cannot be opened is the
  // error, and the line is not recorded.
  auto nested = Manifest::read(dir_ / "a" / "b" / "m");
  ASSERT_TRUE(nested.append("tool", "quorvandel-migrate"));
  EXPECT_TRUE(fs::exists(dir_ / "a" / "b" / "m"));
  // This path is a directory: reading it gives an empty journal, and the failure shows only when
  // append opens it for writing.
  auto blocked = Manifest::read(dir_ / "a");
  auto failed = blocked.append("stage", "schema");
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().starts_with("cannot open " + (dir_ / "a").string() + ": ")) << failed.error();
  EXPECT_TRUE(blocked.lines().empty());
}

TEST_F(ManifestFile, ResumesOnlyOverTheSameFiles) {
  const std::vector<std::string> files = {"config.bin 10 aa", "graph.bin 0 bb", "lexical.bin 3 cc"};
  auto fresh = Manifest::read(path());
  // Comparing with false demands a held value of false, which is distinct from a refusal held as
  // the error.
  EXPECT_EQ(resumes(fresh, files), false);
  const std::string refusal = "the source has changed since this migration started; the manifest at " +
                              path().string() +
                              " describes a different generation. Migrate into a new destination rather than resuming.";
  struct Case {
    std::string text;
    std::expected<bool, std::string> decision;
  };
  // Without a source.file line there is nothing to compare, so the answer is false even with a
  // stage recorded. With such lines the order is free but the set must match: a missing file, size
  // 11 for 10 or digest cd for cc refuses.
  const std::vector<Case> cases = {
      {"# comments only\n\n", false},
      {"stage schema\n", false},
      {"source.file lexical.bin 3 cc\nsource.file config.bin 10 aa\nsource.file graph.bin 0 bb\n", true},
      {"source.file config.bin 10 aa\nsource.file graph.bin 0 bb\n", std::unexpected(refusal)},
      {"source.file config.bin 11 aa\nsource.file graph.bin 0 bb\nsource.file lexical.bin 3 cc\n",
       std::unexpected(refusal)},
      {"source.file config.bin 10 aa\nsource.file graph.bin 0 bb\nsource.file lexical.bin 3 cd\n",
       std::unexpected(refusal)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    write(c.text);
    EXPECT_EQ(resumes(Manifest::read(path()), files), c.decision);
  }
}

TEST(SiblingPath, NamesBesideTheDestination) {
  // A path without a usable last part, such as ".." or "dir/", takes "database" as its name;
  // "dir/.." keeps dir and gives "dir/database.migrating".
  const std::vector<std::pair<fs::path, fs::path>> cases = {
      {"dir/dest.db", "dir/dest.db.migrating"},
      {"dest.db", "dest.db.migrating"},
      {"/abs/dir/d", "/abs/dir/d.migrating"},
      {"dir/..", "dir/database.migrating"},
      {"..", "database.migrating"},
      {"dir/", "dir/database.migrating"},
  };
  for (const auto& [path, sibling] : cases) EXPECT_EQ(remote::sibling_path(path, ".migrating"), sibling) << path;
  EXPECT_EQ(remote::report_path("dir/x.db"), fs::path("dir/x.db.migration-report.md"));
}

}  // namespace
}  // namespace qv::migrate_program
