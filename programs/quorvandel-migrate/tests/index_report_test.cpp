// The end of an index migration: the report rendered from manifest lines,
// and publishing that never writes over a database.

#include "index_report.h"

#include "temp_dir.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace qv::migrate_program {
namespace {

namespace fs = std::filesystem;
using Lines = std::vector<std::pair<std::string, std::string>>;

// Pins down what the user gets at the end of a migration, comparing whole texts so that a changed
// blank or line break shows. render_report turns ordered key and value pairs into Markdown,
// publish_staged and write_report act on real files in a temporary directory, and print_summary
// splits its text over two streams and returns the exit status. The headings here are shared by
// the full and the empty report, which both contain all four sections.
const std::string kHeadings[] = {
    "\n## Source sections\n\n| file | bytes | sha256 |\n|---|---:|---|\n",
    "\n## Target tables\n\n| table | rows | digest |\n|---|---:|---|\n",
    "\n## Verification\n\n| check | verdict | detail |\n|---|---|---|\n",
    "\n## Rollback\n\nThe source was neither modified nor removed. To go back, point the\n"
    "application at the source path above; nothing has to be undone, because\nnothing was done to it.\n",
};

TEST(IndexReport, RendersTheLastValuesAndEveryRow) {
  // Single values take the last line with their key, so commit sequence 5 replaces 4, while file,
  // table and verify lines add rows in their order, even when other keys stand between them. A
  // file line is split at blanks: a missing digest gives an empty cell and words after the digest
  // are dropped. For a check, the rest of the line is the detail. Only the exact word "ok" passes;
  // "okay" and "OK" count as failures, and "lonely", with no verdict, gives no row.
  const Lines lines = {
      {"manifest", "1"},
      {"source.path", "/src/idx"},
      {"source.generation", "gen-7"},
      {"source.file", "config.bin 12 abcd"},
      {"source.file", "graph.bin 0"},
      {"source.file", "store.bin 5 ef extra words"},
      {"destination.staging", "/d/x.db.migrating"},
      {"target.table", "document 3 d1"},
      {"target.commit_sequence", "4"},
      {"verify", "reopen ok opened twice, 3 rows"},
      {"verify", "digest.chunk okay differs"},
      {"verify", "counts.search OK"},
      {"verify", "lonely"},
      {"verify", "probe.lexical fail"},
      {"target.table", "chunk 9 c|`1"},
      {"target.commit_sequence", "5"},
      {"destination.published", "/d/x.db"},
  };
  const std::string expected = "# Migration report\n\n- source: `/src/idx`\n- source generation: `gen-7`\n"
                               "- staging destination: `/d/x.db.migrating`\n- published to: `/d/x.db`\n"
                               "- target commit sequence: `5`\n" +
                               kHeadings[0] + "| `config.bin` | 12 | `abcd` |\n| `graph.bin` | 0 | `` |\n" +
                               "| `store.bin` | 5 | `ef` |\n" + kHeadings[1] +
                               "| `document` | 3 | `d1` |\n| `chunk` | 9 | `c|`1` |\n" + kHeadings[2] +
                               "| `reopen` | pass | opened twice, 3 rows |\n| `digest.chunk` | **FAIL** | differs |\n"
                               "| `counts.search` | **FAIL** |  |\n| `probe.lexical` | **FAIL** |  |\n" +
                               kHeadings[3];
  EXPECT_EQ(render_report(lines), expected);
  // Without any lines the path bullets disappear, the missing destination is stated outright and
  // the tables keep their headings.
  EXPECT_EQ(render_report({}), "# Migration report\n\n- **not published**\n" + kHeadings[0] + kHeadings[1] +
                                   kHeadings[2] + kHeadings[3]);
}


class Publishing : public testing::TempDirTest {
 protected:
  static std::string read(const fs::path& path) { return testing::read_file(path); }
};

TEST_F(Publishing, NeverWritesOverADestination) {
  const fs::path staging = dir_ / "x.db.migrating", destination = dir_ / "x.db";
  std::ofstream(staging) << "staged";
  std::ofstream(destination) << "someone else's";
  // A refusal must leave both files as they were: the destination is not ours, and the staged copy
  // is still needed for another attempt.
  auto refused = publish_staged(staging, destination);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), destination.string() + " appeared while the migration was running; nothing was published");
  EXPECT_EQ(read(destination), "someone else's");
  EXPECT_EQ(read(staging), "staged");

  fs::remove(destination);
  ASSERT_TRUE(publish_staged(staging, destination));
  EXPECT_EQ(read(destination), "staged");
  // Publishing moves the file, so the staging name is gone afterwards.
  EXPECT_FALSE(fs::exists(staging));

  // Here the destination is free and the staging file is absent, so the message names both paths
  // and ends with the system's reason.
  auto missing = publish_staged(dir_ / "gone.migrating", dir_ / "gone.db");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "cannot publish " + (dir_ / "gone.migrating").string() + " as " +
                                 (dir_ / "gone.db").string() + ": No such file or directory");
}

TEST_F(Publishing, TheReportReplacesItsFileOrNamesTheFailure) {
  const fs::path report = dir_ / "x.db.migration-report.md";
  ASSERT_TRUE(write_report(report, "a longer first text\n"));
  // The second text is shorter on purpose: if the file were not cut first, the tail of the longer
  // text would remain.
  ASSERT_TRUE(write_report(report, "second\n"));
  EXPECT_EQ(read(report), "second\n");
  // The directory "no" does not exist, and write_report reports that instead of creating it.
  auto failed = write_report(dir_ / "no" / "r.md", "x");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "cannot write " + (dir_ / "no" / "r.md").string() + ": No such file or directory");
}

}  // namespace
}  // namespace qv::migrate_program

namespace qv::migrate_program {
namespace {

TEST(IndexSummary, CountsChecksAndTheFinalLine) {
  using remote::failed_check;
  using remote::passed_check;
  const std::string head = "copied 3 documents and 17 chunks\n";
  struct Case {
    std::vector<remote::MigrationCheck> checks;
    bool published;
    std::string out, err;
    int status;
  };
  // Status 0 needs passed checks, not publication: a verified run that was not published also
  // returns 0. One failed check gives 1, and so does an empty list, because no checks means
  // nothing was verified. The manifest's path is printed in every case, so a failed run can be
  // looked into.
  const std::vector<Case> cases = {
      {{passed_check("reopen", "twice")}, true, "  pass reopen twice\n\nmanifest: d/x.db.migration-manifest\npublished: d/x.db\n", "", 0},
      {{passed_check("reopen", "twice"), passed_check("counts.search", "17")},
       false,
       "  pass reopen twice\n  pass counts.search 17\n\nmanifest: d/x.db.migration-manifest\nverified, not published\n",
       "",
       0},
      {{passed_check("reopen", "twice"), failed_check("digest.chunk", "differs")},
       false,
       "  pass reopen twice\n  FAIL digest.chunk differs\n\nmanifest: d/x.db.migration-manifest\n",
       "verification failed; nothing was published\n",
       1},
      {{}, false, "\nmanifest: d/x.db.migration-manifest\n", "verification failed; nothing was published\n", 1},
  };
  for (const auto& c : cases) {
    IndexMigrationOutcome outcome{3, 17, c.checks, "d/x.db.migration-manifest", "d/x.db", c.published};
    std::ostringstream out, err;
    EXPECT_EQ(print_summary(outcome, out, err), c.status);
    // The failure sentence goes to the error stream alone, while counts and check lines stay on
    // the normal output; comparing both streams in full catches text that lands in the wrong one.
    EXPECT_EQ(out.str(), head + c.out);
    EXPECT_EQ(err.str(), c.err);
  }
}

}  // namespace
}  // namespace qv::migrate_program
