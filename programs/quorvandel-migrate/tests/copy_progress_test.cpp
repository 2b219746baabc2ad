// Where a copy stage starts: the manifest's progress lines, and the rows a
// batch committed before its line was written.

#include "copy_progress.h"

#include <gtest/gtest.h>

namespace qv::migrate_program {
namespace {

TEST(ResumePoint, LargestReadablePositionOfTheStage) {
  struct Case {
    std::vector<std::string> copied;
    std::string stage;
    std::uint64_t point;
  };
  // The largest position counts, not the last: 1300 wins over 1024 and 512, and lines of another
  // stage are passed over. The stage has to match as a whole word, so "documents 900" gives
  // nothing, nor do a missing number, x, -5 or 1e3. Extra blanks and a plus sign are accepted, and
  // a number past 64 bits is dropped while the readable 3 beside it is kept.
  const std::vector<Case> cases = {
      {{}, "document", 0},
      {{"document 512", "document 1024", "chunk 2048", "document 1300"}, "document", 1300},
      {{"document 512", "chunk 2048"}, "chunk", 2048},
      {{"document 512"}, "search", 0},
      {{"document", "documents 900", "document x", "document -5", "document 1e3"}, "document", 0},
      {{"document  +77 \t", "document 18446744073709551615"}, "document", 18446744073709551615ull},
      {{"document 18446744073709551616", "document 3"}, "document", 3},
      {{"indexed 5000", "search 4096"}, "search", 4096},
  };
  for (const auto& c : cases) EXPECT_EQ(resume_point(c.copied, c.stage), c.point) << ::testing::PrintToString(c.copied);
}

TEST(ResumePoint, AStageStartsPastRowsAlreadyCommitted) {
  auto database = connect::Database::open(":memory:", {});
  ASSERT_TRUE(database);
  auto connection = database->connect();
  ASSERT_TRUE(connection.prepare("CREATE TABLE document(id INTEGER PRIMARY KEY)")->step());
  const std::string next = "SELECT max(id) + 1 FROM document";
  // max(id) over an empty table is NULL, which counts as 0, so the manifest's position decides.
  EXPECT_EQ(stage_start(connection, 0, next), 0u);
  EXPECT_EQ(stage_start(connection, 512, next), 512u);
  // A batch committed and its line never written: the table holds 0..1023
  // while the manifest says 512.
  ASSERT_TRUE(connection.prepare("WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 1023) "
                                 "INSERT INTO document SELECT i FROM n")
                  ->step());
  // The larger of the two positions wins: ids up to 1023 give 1024, and starting at 512 would
  // insert rows that are already there.
  EXPECT_EQ(stage_start(connection, 512, next), 1024u);
  // A manifest position beyond the table's rows is kept as it is.
  EXPECT_EQ(stage_start(connection, 2000, next), 2000u);
  auto failed = stage_start(connection, 0, "SELECT max(id) + 1 FROM nowhere");
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().starts_with("SELECT max(id) + 1 FROM nowhere: ")) << failed.error();
}

}  // namespace
}  // namespace qv::migrate_program
