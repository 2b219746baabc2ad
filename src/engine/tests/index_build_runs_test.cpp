// Index builds whose entries outgrow the bound they are held in: the runs
// written to a temporary file (or, for a database with no file, kept in
// memory) and merged into the tree make the same leaves, byte for byte and
// on the same pages, as the build that sorts every entry where it is held,
// for every kind of key; a UNIQUE collision between entries of different runs
// fails as SQLite fails, before a page is written; REINDEX takes the same
// road; and SQLite reads the same rows through the indexes built so.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "engine/connect.h"
#include "engine/schema/index_build.h"
#include "engine/schema/index_runs.h"
#include "engine/tests/engine_pair.h"

namespace qv::engine {
namespace {

using testing::EnginePair;

connect::Database open_memory() {
  auto db = connect::Database::open(":memory:");
  EXPECT_TRUE(db) << db.error().to_string();
  return std::move(*db);
}

// A database in memory, or in a new file of `dir` when `dir` is not empty.
connect::Database open_in(const std::string& dir, const std::string& name) {
  if (dir.empty()) return open_memory();
  auto db = connect::Database::open(dir + "/" + name);
  EXPECT_TRUE(db) << db.error().to_string();
  return std::move(*db);
}

void run(connect::Connection& c, const std::string& sql) {
  auto done = c.query(sql);
  ASSERT_TRUE(done) << sql << ": " << done.error().to_string();
}

std::int64_t number(connect::Connection& c, const std::string& sql) {
  auto rows = c.query(sql);
  EXPECT_TRUE(rows) << sql << ": " << rows.error().to_string();
  return rows && !rows->rows.empty() ? rows->rows[0].at(0).view().as_integer() : -1;
}

// The bytes of every leaf of the index, in key order.
std::vector<std::string> leaves_of(connect::Connection& c, const std::string& index) {
  auto chain = c.query("SELECT pageno FROM dbstat WHERE name = '" + index + "' ORDER BY path");
  EXPECT_TRUE(chain) << chain.error().to_string();
  std::vector<std::string> leaves;
  if (!chain) return leaves;
  for (const tree::OwnedRow& row : chain->rows) {
    const std::string page = std::to_string(row.at(0).view().as_integer());
    auto data = c.query("SELECT data FROM sqlite_dbpage WHERE pgno = " + page);
    EXPECT_TRUE(data && data->rows.size() == 1) << "page " << page;
    if (!data || data->rows.size() != 1) return leaves;
    const tree::Datum bytes = data->rows[0].at(0).view();
    leaves.emplace_back(reinterpret_cast<const char*>(bytes.bytes().data()), bytes.bytes().size());
  }
  return leaves;
}

std::string integrity(connect::Connection& c) {
  auto rows = c.query("PRAGMA integrity_check");
  if (!rows) return rows.error().to_string();
  std::string out;
  for (const tree::OwnedRow& row : rows->rows) {
    const tree::Datum text = row.at(0).view();
    out.append(reinterpret_cast<const char*>(text.bytes().data()), text.bytes().size());
  }
  return out;
}

// Mixed values: integers, reals, texts differing in case and trailing
// blanks, blobs and NULLs, every 3000 rows in an order their keys do not
// follow.
constexpr const char* kTable =
    "CREATE TABLE t(a INTEGER PRIMARY KEY, b INT, r REAL, e TEXT, d, w TEXT)";
constexpr const char* kRows =
    "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 3000) "
    "INSERT INTO t SELECT i, i * 7919 % 1000, (i % 97) * 0.25 - 3, "
    "CASE i % 4 WHEN 0 THEN 'Apple' || (i % 50) WHEN 1 THEN 'apple' || (i % 50) "
    "WHEN 2 THEN 'apple' || (i % 50) || '  ' ELSE NULL END, "
    "CASE i % 5 WHEN 0 THEN NULL WHEN 1 THEN i * 13 % 211 WHEN 2 THEN 'x' || (i % 300) "
    "WHEN 3 THEN x'0102' || zeroblob(i % 7) ELSE i * 1.5 END, "
    "printf('%.*c', 200 + i % 300, 'w') || (i * 31 % 3000) FROM n";

struct Case {
  const char* name;
  const char* index;
};

const Case kCases[] = {
    {"integers", "CREATE INDEX i ON t(b)"},
    {"reals descending", "CREATE INDEX i ON t(r DESC, b)"},
    {"nocase texts", "CREATE INDEX i ON t(e COLLATE NOCASE)"},
    {"rtrim texts and a descending integer", "CREATE INDEX i ON t(e COLLATE RTRIM, b DESC)"},
    {"mixed values, blobs and NULLs", "CREATE INDEX i ON t(d DESC)"},
    {"long texts", "CREATE INDEX i ON t(w)"},
    {"expressions", "CREATE INDEX i ON t(length(w) + a % 3, lower(e))"},
    {"partial", "CREATE INDEX i ON t(d) WHERE r > 10"},
    {"unique with NULLs", "CREATE UNIQUE INDEX i ON t(d, a)"},
    {"unique descending", "CREATE UNIQUE INDEX i ON t(w DESC)"},
};

TEST(IndexBuildRuns, SpilledBuildsMakeTheSamePagesAsHeldOnes) {
  char dir_template[] = "/tmp/qv_index_runs_pages_XXXXXX";
  ASSERT_NE(mkdtemp(dir_template), nullptr);
  const std::string files = dir_template;
  std::int32_t opened = 0;
  // In memory the runs stay where they were sorted; on a file they go to a spill file.
  for (const std::string& dir : {std::string(), files}) {
    for (const Case& c : kCases) {
      SCOPED_TRACE(std::string(c.name) + (dir.empty() ? " in memory" : " on a file"));
      connect::Database held_db = open_in(dir, std::to_string(++opened) + ".qv");
      connect::Connection held = held_db.connect();
      run(held, kTable);
      run(held, kRows);
      const std::uint64_t runs_before = schema::index_runs_written();
      run(held, c.index);
      EXPECT_EQ(schema::index_runs_written(), runs_before) << "the default bound holds 3000 entries";
      const std::vector<std::string> expected = leaves_of(held, "i");
      ASSERT_FALSE(expected.empty());
      ASSERT_EQ(integrity(held), "ok");

      // 4 KiB: runs of a few dozen entries (from a file merged two at a time
      // over several passes); 64 KiB: a few runs (from a file four at a time).
      for (const std::uint64_t bound : {std::uint64_t{4096}, std::uint64_t{64} << 10}) {
        SCOPED_TRACE(bound);
        connect::Database db = open_in(dir, std::to_string(++opened) + ".qv");
        connect::Connection spilled = db.connect();
        run(spilled, kTable);
        run(spilled, kRows);
        const std::uint64_t before = schema::index_runs_written();
        {
          const schema::ScopedIndexRunBytes small(bound);
          run(spilled, c.index);
        }
        EXPECT_GT(schema::index_runs_written(), before + 1) << "several runs";
        EXPECT_EQ(integrity(spilled), "ok");
        // The same leaves on the same pages: the same entries in the same order.
        const std::vector<std::string> leaves = leaves_of(spilled, "i");
        ASSERT_EQ(leaves.size(), expected.size());
        for (std::size_t l = 0; l < leaves.size(); ++l) EXPECT_TRUE(leaves[l] == expected[l]) << "leaf " << l;
      }
    }
  }
  std::filesystem::remove_all(files);
}

// Equal keys far apart in rowid order fall in different runs: only the merge
// sees them side by side. The build fails with SQLite's text and leaves the
// file as it was; REINDEX of an index built so rebuilds it the same way.
TEST(IndexBuildRuns, UniqueCollisionsAcrossRunsAndReindexMatchSqlite) {
  EnginePair pair = testing::memory_pair();
  testing::run_script(pair, {
                                "CREATE TABLE u(a INTEGER PRIMARY KEY, v INT, s TEXT COLLATE NOCASE)",
                                "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 3000) "
                                "INSERT INTO u SELECT i, CASE WHEN i % 7 = 0 THEN NULL ELSE i END, 's' || i FROM n",
                                "UPDATE u SET v = 1 WHERE a = 3000",
                                "UPDATE u SET s = 'S1' WHERE a = 2999",
                            });
  const std::int64_t pages = number(pair.connection, "PRAGMA page_count");
  const schema::ScopedIndexRunBytes small(4096);
  const std::uint64_t before = schema::index_runs_written();
  testing::run_script(pair, {
                                "CREATE UNIQUE INDEX uv ON u(v)",
                                "CREATE UNIQUE INDEX us ON u(s)",
                                "CREATE UNIQUE INDEX ue ON u(v * 2)",
                            });
  EXPECT_GT(schema::index_runs_written(), before + 1);
  EXPECT_EQ(number(pair.connection, "PRAGMA page_count"), pages) << "a failed build takes no page";
  testing::run_script(pair, {
                                "UPDATE u SET v = 3000 WHERE a = 3000",
                                "CREATE UNIQUE INDEX uvs ON u(v, s)",
                                "CREATE UNIQUE INDEX uv ON u(v)",
                                "CREATE INDEX us ON u(s DESC)",
                                "SELECT v, a FROM u INDEXED BY uv WHERE v > 2900 ORDER BY v",
                                "SELECT s, a FROM u INDEXED BY us WHERE s > 's29' ORDER BY s DESC",
                                "REINDEX u",
                                "SELECT count(*) FROM u INDEXED BY uv WHERE v > 0",
                                "SELECT v, s FROM u INDEXED BY uvs WHERE v < 30 ORDER BY v, s",
                                "SELECT s, a FROM u INDEXED BY us WHERE s < 's11' ORDER BY s DESC",
                                "INSERT INTO u VALUES(4000, 17, 'x')",
                                "INSERT INTO u VALUES(4001, 5000, 'S20')",
                                "PRAGMA integrity_check",
                            });
}

// Many runs of NULLs, duplicate keys, texts equal but for case, descending
// columns, merged in memory and from a file: the indexes read back as
// SQLite's, and a UNIQUE index over duplicates fails as SQLite's does.
TEST(IndexBuildRuns, RunsMergedInMemoryAndFromAFileMatchSqlite) {
  char dir_template[] = "/tmp/qv_index_runs_pair_XXXXXX";
  ASSERT_NE(mkdtemp(dir_template), nullptr);
  const std::string dir = dir_template;
  for (const bool on_file : {false, true}) {
    SCOPED_TRACE(on_file ? "on a file" : "in memory");
    EnginePair pair = on_file ? EnginePair(open_in(dir, "pair.qv")) : testing::memory_pair();
    testing::run_script(pair, {
                                  "CREATE TABLE g(a INTEGER PRIMARY KEY, v INT, s TEXT, r REAL)",
                                  ("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 20000) "
                                   "INSERT INTO g SELECT i, CASE WHEN i % 11 = 0 THEN NULL ELSE i * 7919 % 500 END, "
                                   "CASE i % 3 WHEN 0 THEN 'Key' || (i % 97) WHEN 1 THEN 'kEY' || (i % 89) ELSE NULL "
                                   "END, (i % 41) * 0.5 FROM n"),
                              });
    const schema::ScopedIndexRunBytes small(std::uint64_t{64} << 10);
    const std::uint64_t before = schema::index_runs_written();
    testing::run_script(pair, {
                                  "CREATE UNIQUE INDEX gu ON g(s COLLATE NOCASE)",
                                  "CREATE UNIQUE INDEX gu ON g(v)",
                                  "CREATE INDEX gs ON g(s COLLATE NOCASE DESC, v)",
                                  "CREATE INDEX gv ON g(v DESC, r)",
                                  "CREATE UNIQUE INDEX ga ON g(v, a DESC)",
                                  ("SELECT s, v, a FROM g INDEXED BY gs WHERE s IS NOT NULL "
                                   "ORDER BY s COLLATE NOCASE DESC, v, a"),
                                  "SELECT count(*), sum(a) FROM g INDEXED BY gs WHERE s IS NULL",
                                  "SELECT v, r, a FROM g INDEXED BY gv WHERE v > 440 ORDER BY v DESC, r, a",
                                  "SELECT count(*) FROM g INDEXED BY gv WHERE v IS NULL",
                                  "SELECT v, a FROM g INDEXED BY ga WHERE v < 3 ORDER BY v, a DESC",
                                  "PRAGMA integrity_check",
                              });
    EXPECT_GT(schema::index_runs_written(), before + 4) << "several runs for each index";
  }
  std::filesystem::remove_all(dir);
}

// Builds from many runs killed at random moments: the database reopens
// sound, and an index it names holds every row of its table.
[[noreturn]] void build_forever(const std::string& path, int report_fd) {
  const schema::ScopedIndexRunBytes small(4096);
  auto db = connect::Database::open(path);
  if (!db) _exit(2);
  connect::Connection c = db->connect();
  for (std::int32_t n = 0;; ++n) {
    const std::string sql = n % 3 == 0   ? "CREATE INDEX k ON t(e COLLATE NOCASE, w)"
                            : n % 3 == 1 ? "REINDEX k"
                                         : "DROP INDEX k";
    if (!c.query(sql)) _exit(3);
    if (write(report_fd, &n, sizeof n) != sizeof n) _exit(4);
  }
}

TEST(IndexBuildRuns, KilledBuildsLeaveASoundDatabase) {
  char dir_template[] = "/tmp/qv_index_runs_kill_XXXXXX";
  ASSERT_NE(mkdtemp(dir_template), nullptr);
  const std::string dir = dir_template;
  const std::string path = dir + "/runs.tvb";
  {
    auto db = connect::Database::open(path);
    ASSERT_TRUE(db) << db.error().to_string();
    connect::Connection c = db->connect();
    run(c, kTable);
    run(c, kRows);
  }
  std::mt19937_64 rng(41);
  std::int32_t builds = 0;
  for (int round = 0; round < 6; ++round) {
    SCOPED_TRACE(round);
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      close(fds[0]);
      build_forever(path, fds[1]);
    }
    close(fds[1]);
    std::int32_t done = -1;
    const auto started = std::chrono::steady_clock::now();
    if (read(fds[0], &done, sizeof done) == sizeof done) ++builds;
    // The kill comes at a random moment of the builds after the first,
    // however long a build takes on this machine (a sanitizer's build, a
    // loaded one).
    const auto first = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    const std::uint64_t span = std::max<std::uint64_t>(300, 3 * static_cast<std::uint64_t>(first.count()));
    std::this_thread::sleep_for(std::chrono::milliseconds(rng() % span));
    kill(child, SIGKILL);
    while (read(fds[0], &done, sizeof done) == sizeof done) ++builds;
    close(fds[0]);
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the child ended by itself with " << WEXITSTATUS(status);

    auto db = connect::Database::open(path);
    ASSERT_TRUE(db) << db.error().to_string();
    connect::Connection c = db->connect();
    EXPECT_EQ(integrity(c), "ok");
    if (number(c, "SELECT count(*) FROM sqlite_schema WHERE name = 'k'") == 1) {
      EXPECT_EQ(number(c, "SELECT count(*) FROM t INDEXED BY k WHERE e IS NULL OR e IS NOT NULL"), 3000);
      run(c, "DROP INDEX k");
    }
  }
  EXPECT_GT(builds, 6) << "the children built too few indexes to test";
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace qv::engine
