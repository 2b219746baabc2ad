// The shell's INSERT batching: single-row INSERTs inside a transaction are
// collected while their shape stays the same and run over all their rows in
// one pass, counted as the rows run one by one; anything else flushes them
// first, and a failing batch runs again statement by statement so that each
// error names its own line.
#include <gtest/gtest.h>

#include <string>

#include "cli/shell.h"

namespace qv::cli {
namespace {

class Batching : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(run("CREATE TABLE t(a INTEGER PRIMARY KEY, b); CREATE TABLE u(x);"), ""); }
  Shell shell = std::move(*Shell::open(":memory:", false));
  std::string run(std::string_view text) { return shell.run_captured(text); }
  std::size_t pending_rows() const { return shell.pending ? shell.pending->rows.size() : 0; }
};

TEST_F(Batching, InsertsInATransactionRunTogetherAndCountAsOneByOne) {
  shell.submit("BEGIN");
  shell.submit("INSERT INTO t VALUES (1, 'one')");
  shell.submit("INSERT INTO t VALUES (2, 2.5)");
  shell.submit("INSERT INTO t VALUES (3, 'it''s')");
  EXPECT_EQ(pending_rows(), 3u);
  EXPECT_EQ(run("SELECT count(*) FROM t;"), "3\n");  // a query flushes the batch first
  EXPECT_EQ(pending_rows(), 0u);
  shell.submit("INSERT INTO t VALUES (4, 'four')");
  shell.submit("INSERT INTO t VALUES (5, 7)");
  EXPECT_EQ(pending_rows(), 2u);
  shell.submit("COMMIT");
  // As sqlite3 counts the same statements run one by one.
  EXPECT_EQ(run("SELECT changes(), total_changes(), last_insert_rowid();"), "1|5|5\n");
  EXPECT_EQ(run("SELECT a, quote(b) FROM t;"), "1|'one'\n2|2.5\n3|'it''s'\n4|'four'\n5|7\n");
}

TEST_F(Batching, WhatIsNotCollected) {
  shell.submit("INSERT INTO t VALUES (1, 1)");  // no transaction open
  EXPECT_EQ(pending_rows(), 0u);
  shell.submit("BEGIN");
  shell.submit("INSERT INTO t VALUES (2, 2)");
  EXPECT_EQ(pending_rows(), 1u);
  shell.submit("INSERT INTO u VALUES (2)");  // another shape flushes the first
  EXPECT_EQ(pending_rows(), 1u);
  EXPECT_EQ(shell.pending->insert_text.find("INSERT INTO u"), 0u) << shell.pending->insert_text;
  shell.submit("INSERT INTO u SELECT 3");  // not lifted: flushed, then run at once
  EXPECT_EQ(pending_rows(), 0u);
  for (bool* setting : {&shell.echo, &shell.timer, &shell.changes, &shell.stats, &shell.eqp, &shell.auth_trace}) {
    *setting = true;
    (void)run("INSERT INTO u VALUES (4);");
    EXPECT_EQ(pending_rows(), 0u);
    *setting = false;
  }
  shell.scanstats = "on";
  shell.submit("INSERT INTO u VALUES (5)");
  EXPECT_EQ(pending_rows(), 0u);
  shell.scanstats = "off";
  shell.submit("COMMIT");
  EXPECT_EQ(run("SELECT count(*) FROM t; SELECT count(*) FROM u;"), "2\n9\n");
}

TEST_F(Batching, AFailingBatchNamesEachStatementsOwnLine) {
  const std::string out = run(
      "BEGIN;\nINSERT INTO t VALUES (1, 'a');\nINSERT INTO t VALUES (1, 'again');\nINSERT INTO t VALUES (2, 'b');\n"
      "COMMIT;\nSELECT a, b FROM t;");
  EXPECT_NE(out.find("near line 3"), std::string::npos) << out;
  EXPECT_NE(out.find("UNIQUE constraint failed: t.a"), std::string::npos) << out;
  EXPECT_TRUE(out.ends_with("1|a\n2|b\n")) << out;
  // With bail on, the failed batch keeps the statement after it from running.
  shell.bail = true;
  shell.failed = false;
  const std::string bailed = run("BEGIN;\nINSERT INTO t VALUES (3, 'c');\nINSERT INTO t VALUES (3, 'c');\nSELECT 'ran';");
  EXPECT_EQ(bailed.find("ran"), std::string::npos) << bailed;
}

// A batch runs once its rows and statement texts hold 4 MiB: rows of a
// 1,000-byte text each hold at least 2,000 bytes (the text in the statement
// and as a value), so the batch runs before its 2,098th row.
TEST_F(Batching, ABatchRunsOnceItHoldsFourMebibytes) {
  const std::string text(1000, 'x');
  shell.submit("BEGIN");
  int ran_at = 0;
  for (int i = 1; i <= 3000 && ran_at == 0; ++i) {
    shell.submit("INSERT INTO u VALUES ('" + text + "')");
    if (pending_rows() == 0) ran_at = i;
  }
  EXPECT_GT(ran_at, 1000);  // many rows still run together
  EXPECT_LE(ran_at, 2098);
  shell.submit("INSERT INTO u VALUES (0)");
  EXPECT_EQ(pending_rows(), 1u);
  shell.submit("COMMIT");
  EXPECT_EQ(run("SELECT count(*), total_changes(), sum(length(x)) FROM u;"),
            std::to_string(ran_at + 1) + "|" + std::to_string(ran_at + 1) + "|" + std::to_string(ran_at * 1000 + 1) +
                "\n");
}

}  // namespace
}  // namespace qv::cli
