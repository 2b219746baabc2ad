// Under an address-space cap (ulimit -v), over-long values are refused as
// too big before they are built, memory the system refuses is reported as
// out of memory, a key file is read only up to its size cap, and a recursive
// CTE holds only the rows it has not yet fed back.

#include <gtest/gtest.h>

#include "fixture.h"

namespace qv::front::testing {
namespace {

// quorvandel run by a shell that caps its address space first.
Finished run_capped(std::vector<std::string> words, const ScratchDir& dir, std::uint64_t kilobytes) {
  if (!kMemoryCapsApply) return run_quorvandel(std::move(words), dir);
  Launch launch = quorvandel({}, dir);
  launch.program = "/bin/sh";
  launch.args = {"-c", "ulimit -v " + std::to_string(kilobytes) + " && exec \"$0\" \"$@\"", kProgram};
  launch.args.insert(launch.args.end(), words.begin(), words.end());
  return run(launch);
}

TEST(MemoryLimit, OverLongValuesAreRefusedBeforeTheyAreBuilt) {
  ScratchDir dir;
  const char* too_long[] = {
      "SELECT length(zeroblob(2000000000))",
      "SELECT length(randomblob(2000000000))",
      "SELECT length(printf('%.*c', 2000000000, 'x'))",
      "SELECT length(printf('%.*c%.*c', 600000000, 'x', 600000000, 'x'))",
      "SELECT length(replace(printf('%.*c', 100000000, 'x'), 'x', 'abcdefghijk'))",
  };
  for (const char* sql : too_long) {
    SCOPED_TRACE(sql);
    const Finished got = run_capped({"query", sql}, dir, 3'000'000);
    EXPECT_EQ(got.status, 1);
    EXPECT_EQ(got.err, "Error [too_big]: string or blob too big\n");
  }
  if (!kMemoryCapsApply) return;
  // Within the length limit but past what the cap leaves.
  const Finished refused = run_capped({"query", "SELECT length(printf('%.*c', 900000000, 'x'))"}, dir, 1'000'000);
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.err, "Error [too_big]: out of memory\n");
}

// The rows of a recursive CTE stream: two million of them read under a cap
// of 200 MB, which holding them all does not fit in, whether the CTE is the
// statement's source, a FROM subquery's or a join's outer side.
TEST(MemoryLimit, AnEndlessRecursionReadUntilItsReaderStopsStaysSmall) {
  ScratchDir dir;
  const Finished got = run_capped({"query", "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) "
                                            "SELECT x FROM c WHERE x = 2000000 LIMIT 1"},
                                  dir, 200'000);
  EXPECT_EQ(got.status, 0) << got.err;
  EXPECT_NE(got.out.find("2000000"), std::string::npos) << got.out;
  // Read through a FROM subquery or as the outer side of a join, a recursion
  // of six million rows, which held whole do not fit either, stops at the
  // reader's row too.
  const std::string counted = "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 6000000) ";
  for (const std::string& sql : {counted + "SELECT x FROM (SELECT x FROM c) WHERE x = 2000000 LIMIT 1",
                                 counted + "SELECT c.x FROM c LEFT JOIN (SELECT 1 AS y) ON y = c.x "
                                           "WHERE c.x = 2000000 LIMIT 1"}) {
    SCOPED_TRACE(sql);
    const Finished read = run_capped({"query", sql}, dir, 200'000);
    EXPECT_EQ(read.status, 0) << read.err;
    EXPECT_NE(read.out.find("2000000"), std::string::npos) << read.out;
  }
}

TEST(MemoryLimit, KeyFilesAreReadUpToTheirCap) {
  ScratchDir dir;
  for (const char* file : {"/dev/zero", "big.key"}) {
    if (std::string(file) == "big.key") dir.write(file, std::string(70000, 'k'));
    const Finished got = run_capped({"--key-file", file, "query", "SELECT 1"}, dir, 1'000'000);
    EXPECT_EQ(got.status, 2) << file;
    EXPECT_EQ(got.err, "the key file " + std::string(file) + " is larger than 65536 bytes\n");
  }
}

}  // namespace
}  // namespace qv::front::testing
