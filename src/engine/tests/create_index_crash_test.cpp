// Crash tests of the schema changes that bulk-build trees: bulk INSERT ...
// SELECTs (one whose rowids stop rising part way), CREATE INDEX (plain,
// UNIQUE, partial), REINDEX, ADD COLUMN and DROP INDEX run over a file
// system that fails or tears the k-th write and
// then loses power, with a small pool and frequent folds. The reopened
// database must hold the tables, catalog rows and index entries of the last
// commit reported (or of the one after it); SQLite, running the same
// statements, gives each state. Each index is read through INDEXED BY, so a
// half-built index tree would show.
//
// QV_CRASH_POINTS sets how many write positions are tried (default 30).

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "engine/connect.h"
#include "engine/schema/index_build.h"
#include "engine/schema/index_runs.h"
#include "engine/tests/table_dump.h"
#include "vfs/testing/fault_vfs.h"

namespace qv::engine {
namespace {

using testing::Dump;

const DbPath kPath = DbPath::from("index_crash.tvb");

OpenOptions small_pool() {
  OpenOptions o;
  o.page_size = 8192;
  o.frames = 48;
  o.fold_after_bytes = 128 << 10;
  return o;
}

struct Step {
  std::string sql;
  bool commits = false;
};

std::vector<Step> workload_steps() {
  return {
      {"CREATE TABLE t(a INTEGER PRIMARY KEY, b TEXT, c INTEGER)", true},
      {"WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1500) "
       "INSERT INTO t SELECT i, printf('%05d-', i * 7919 % 1500) || substr('abcdefghijklmnopqrstuvwxyz', 1 + i % 26), "
       "i * 3 FROM n",
       true},
      // A load into an indexed table whose rowids stop rising part way.
      {"CREATE TABLE u(a INTEGER PRIMARY KEY, b INTEGER, c TEXT)", true},
      {"CREATE INDEX ub ON u(b)", true},
      {"WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 3000) "
       "INSERT INTO u SELECT CASE WHEN i <= 2000 THEN i ELSE 10000 - i END, i % 97, printf('%04d', i) FROM n",
       true},
      {"CREATE INDEX tb ON t(b)", true},
      {"CREATE UNIQUE INDEX tc ON t(c DESC)", true},
      {"BEGIN", false},
      {"INSERT INTO t(b, c) VALUES('late', -1)", false},
      {"CREATE INDEX td ON t(c, b) WHERE c > 2000", false},
      {"COMMIT", true},
      {"REINDEX tb", true},
      {"ALTER TABLE t ADD COLUMN d DEFAULT 4", true},
      {"DROP INDEX tc", true},
      {"INSERT INTO t(b, c) VALUES('last', 0)", true},
  };
}

// The index reads, each through its index; an index not there is skipped.
const std::pair<const char*, const char*> kIndexReads[] = {
    {"tb", "SELECT b, a FROM t INDEXED BY tb ORDER BY b, a"},
    {"ub", "SELECT b, a FROM u INDEXED BY ub ORDER BY b, a"},
    {"tc", "SELECT c, a FROM t INDEXED BY tc ORDER BY c DESC"},
    {"td", "SELECT c, b FROM t INDEXED BY td WHERE c > 2000 ORDER BY c, b"},
};
constexpr const char* kCatalog = "SELECT type, name, sql FROM sqlite_schema ORDER BY name";

template <class Query>
Dump full_dump(Dump tables, Query query) {
  Dump out = std::move(tables);
  const std::vector<oracle::Row> catalog = query(kCatalog);
  testing::add_sorted(out, catalog);
  for (const auto& [name, sql] : kIndexReads) {
    const bool present = std::ranges::any_of(catalog, [&](const oracle::Row& r) { return r[1].bytes == name; });
    if (!present) continue;
    out.push_back(std::string("index ") + name);
    for (const oracle::Row& row : query(sql)) out.push_back(oracle::show(row));
  }
  return out;
}

Dump dump_of(oracle::Database& db) {
  return full_dump(testing::dump_of(db), [&](const char* sql) { return db.query(sql).rows; });
}

std::optional<Dump> dump_of(connect::Connection& c) {
  std::optional<Dump> tables = testing::dump_of(c);
  if (!tables) return std::nullopt;
  bool failed = false;
  Dump out = full_dump(std::move(*tables), [&](const char* sql) {
    auto rows = c.query(sql);
    if (!rows) {
      ADD_FAILURE() << sql << ": " << rows.error().to_string();
      failed = true;
      return std::vector<oracle::Row>{};
    }
    return testing::cells_of(rows->rows);
  });
  if (failed) return std::nullopt;
  return out;
}

struct Run {
  std::vector<Dump> states;
  std::size_t reported = 0;
  bool ready = false;
  bool finished = false;
  std::string failed_at;  // the statement the fault stopped
};

// The states after each commit, as SQLite gives them, made once.
const std::vector<Dump>& sqlite_states() {
  static const std::vector<Dump> states = [] {
    std::vector<Dump> out;
    oracle::Database sqlite;
    out.push_back(dump_of(sqlite));
    for (const Step& step : workload_steps()) {
      EXPECT_TRUE(sqlite.execute(step.sql).ok()) << step.sql;
      if (step.commits) out.push_back(dump_of(sqlite));
    }
    return out;
  }();
  return states;
}

template <class Arm>
Run run_workload(const std::shared_ptr<qv::testing::FaultVfs>& vfs, Arm arm) {
  Run run;
  run.states = sqlite_states();
  auto db = connect::Database::open_on(vfs, kPath, small_pool());
  if (!db) return run;
  connect::Connection c = db->connect();
  run.ready = true;
  arm();
  for (const Step& step : workload_steps()) {
    if (!c.execute_batch(step.sql)) {
      run.failed_at = step.sql.substr(0, 40);
      return run;
    }
    if (step.commits) ++run.reported;
  }
  run.finished = true;
  return run;
}

std::optional<Dump> reopen(const std::shared_ptr<qv::testing::FaultVfs>& vfs) {
  auto db = connect::Database::open_on(vfs, kPath, small_pool());
  EXPECT_TRUE(db) << db.error().to_string() << " (" << db.error().detail() << ")";
  if (!db) return std::nullopt;
  connect::Connection c = db->connect();
  return dump_of(c);
}

std::uint64_t fault_free_writes() {
  auto vfs = qv::testing::FaultVfs::create();
  std::uint64_t armed_at = 0;
  const Run run = run_workload(vfs, [&] { armed_at = vfs->writes(); });
  EXPECT_TRUE(run.finished);
  const auto got = reopen(vfs);
  EXPECT_TRUE(got && *got == run.states.back());
  return vfs->writes() - armed_at;
}

void crash_everywhere(bool tear, bool keep_some) {
  const std::uint64_t writes = fault_free_writes();
  ASSERT_GT(writes, 20u);
  const char* points = std::getenv("QV_CRASH_POINTS");
  const std::uint64_t tries = points ? std::strtoull(points, nullptr, 10) : 30;
  const std::uint64_t stride = std::max<std::uint64_t>(1, writes / std::max<std::uint64_t>(tries, 1));
  std::size_t past_index = 0;
  for (std::uint64_t k = 1; k <= writes; k += stride) {
    SCOPED_TRACE("write " + std::to_string(k) + (tear ? " torn" : " failed"));
    auto vfs = qv::testing::FaultVfs::create();
    const Run run = run_workload(vfs, [&] {
      vfs->set_sticky(true);
      if (tear) vfs->tear_write_after(k);
      else vfs->fail_write_after(k);
    });
    ASSERT_TRUE(run.ready);
    if (keep_some) vfs->power_cut_keeping_some(k);
    else vfs->power_cut();
    vfs->clear_faults();
    const auto got = reopen(vfs);
    ASSERT_TRUE(got) << "stopped in " << run.failed_at;
    const bool at_reported = *got == run.states[run.reported];
    const bool one_after = run.reported + 1 < run.states.size() && *got == run.states[run.reported + 1];
    EXPECT_TRUE(at_reported || one_after) << "recovered " << got->size() << " lines after " << run.reported
                                          << " reported commits, stopped in " << run.failed_at;
    if (!at_reported && !one_after) return;
    if (run.reported > 2) ++past_index;
  }
  EXPECT_GT(past_index, 0u);
}

TEST(SchemaCrash, FailedWriteAnywhere) { crash_everywhere(false, false); }
TEST(SchemaCrash, PowerCutKeepingSomeWrites) { crash_everywhere(true, true); }
// The same with each index's entries sorted in runs of 4 KiB spilled to a
// temporary file and merged into the tree.
TEST(SchemaCrash, PowerCutWhileIndexesBuildFromSpilledRuns) {
  const schema::ScopedIndexRunBytes small_runs(4096);
  const std::uint64_t runs_before = schema::index_runs_written();
  crash_everywhere(true, true);
  EXPECT_GT(schema::index_runs_written(), runs_before + 2);
}

}  // namespace
}  // namespace qv::engine
