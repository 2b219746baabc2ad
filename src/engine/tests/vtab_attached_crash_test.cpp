// A commit over the main file and an attached one, each with an fts5 table
// written in the batch, killed after each step of the multi-database commit:
// both files reopen (from another working directory) with the batch in both
// or in neither, and each fts5 table's index agrees with its rows.

#include <gtest/gtest.h>

#include <filesystem>

#include "engine/connect.h"
#include "engine/tests/two_files.h"

namespace qv::engine {
namespace {

using testing::fresh_dir;
using testing::integer_of;

TEST(VtabAttachedCrash, KilledAfterEachCommitStepBothFilesAndIndexesAgree) {
  const testing::TwoFiles files = testing::two_files("vtab_attached_kill_");
  {
    auto db = connect::Database::open(files.main_path);
    ASSERT_TRUE(db) << db.error().to_string();
    connect::Connection c = db->connect();
    ASSERT_TRUE(c.execute_batch("ATTACH '" + files.aux_path + "' AS aux;"
                                "CREATE VIRTUAL TABLE aux.docs USING fts5(body);"
                                "CREATE VIRTUAL TABLE docs USING fts5(body)"));
  }
  const std::string elsewhere = fresh_dir("vtab_attached_elsewhere_");
  std::int64_t expected = 0;
  for (const testing::CommitStep& step : testing::kCommitSteps) {
    const std::string n = std::to_string(expected + 1);
    const std::string body = "('common word" + n + " " + std::string(2000, 'x') + "')";
    ASSERT_TRUE(testing::killed_after(files, step,
                                      "BEGIN; INSERT INTO t VALUES(" + n + ", 1); INSERT INTO aux.docs VALUES" + body +
                                          "; INSERT INTO main.docs VALUES" + body + "; COMMIT"));
    if (step.committed) ++expected;

    const std::filesystem::path here = std::filesystem::current_path();
    std::filesystem::current_path(elsewhere);
    {
      auto db = connect::Database::open(files.main_path);
      ASSERT_TRUE(db) << db.error().to_string();
      connect::Connection c = db->connect();
      ASSERT_TRUE(c.execute_batch("ATTACH '" + files.aux_path + "' AS aux"));
      const std::string at = std::string(" after ") + step.name + " " + std::to_string(step.nth);
      EXPECT_EQ(integer_of(c, "SELECT count(*) FROM t"), expected) << at;
      for (const char* table : {"aux.docs", "main.docs"}) {
        const std::string t(table);
        EXPECT_EQ(integer_of(c, "SELECT count(*) FROM " + t), expected) << t << at;
        EXPECT_EQ(integer_of(c, "SELECT count(*) FROM " + t + " WHERE docs MATCH 'common'"), expected) << t << at;
        EXPECT_EQ(integer_of(c, "SELECT count(*) FROM " + t + " WHERE docs MATCH 'word" + std::to_string(expected) +
                                    "'"),
                  expected > 0 ? 1 : 0)
            << t << at;
        auto checked = c.execute_batch("INSERT INTO " + t + "(docs) VALUES('integrity-check')");
        EXPECT_TRUE(checked) << t << at << ": " << checked.error().to_string();
      }
    }
    std::filesystem::current_path(here);
  }
  std::filesystem::remove_all(files.dir);
  std::filesystem::remove_all(elsewhere);
}

}  // namespace
}  // namespace qv::engine
