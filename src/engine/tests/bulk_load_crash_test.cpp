// Crash tests of a bulk INSERT ... SELECT into an empty indexed table large
// enough to pass the load's share of the cache, so that its trees are built
// from what it held and the rows after are put into them before the catalog
// names them: with rowids that rise throughout, that never rise, and that
// stop rising after the share. The file system fails the k-th write and then
// loses power; the reopened database must be whole (integrity_check says ok)
// and hold either no loaded row or all of them, in the table and in its
// index alike, and all of them once the load's commit was reported.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "base/testing/sqlite_oracle.h"
#include "engine/connect.h"
#include "engine/tests/engine_pair.h"
#include "vfs/testing/fault_vfs.h"

namespace qv::engine {
namespace {

const DbPath kPath = DbPath::from("bulk_load_crash.tvb");
constexpr std::int64_t kRows = 30000;
constexpr const char* kOk = "(TEXT 'ok');";

OpenOptions small_pool() {
  OpenOptions o;
  o.page_size = 8192;
  o.frames = 48;
  o.fold_after_bytes = 128 << 10;
  return o;
}

const char* const kSetup[] = {
    "CREATE TABLE t(a INTEGER PRIMARY KEY, b TEXT, c INTEGER)",
    "CREATE INDEX tb ON t(b)",
};
// Each row near 200 bytes: the load passes its 4 MiB share about a third of
// the way in. `rowid` is the rowid of row i (1..kRows), all distinct.
std::string load_with_rowids(const std::string& rowid) {
  return "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " + std::to_string(kRows) +
         ") INSERT INTO t SELECT " + rowid + ", printf('%06d', i * 7919 % 30011) || hex(zeroblob(95)), i FROM n";
}

struct LoadShape {
  const char* tag;
  std::string load;
};
void PrintTo(const LoadShape& shape, std::ostream* out) { *out << shape.tag; }

const LoadShape kShapes[] = {
    {"RisingRowids", load_with_rowids("i")},
    // 30011 is prime: the rowids are distinct and never rise for long.
    {"ScatteredRowids", load_with_rowids("i * 7919 % 30011")},
    {"RowidsFallingAfterTheShare", load_with_rowids("CASE WHEN i < 25000 THEN i ELSE 100000 - i END")},
};

std::string one(connect::Connection& c, const char* sql) {
  auto rows = c.query(sql);
  if (!rows) return "error: " + rows.error().to_string() + " (" + std::string(rows.error().detail()) + ")";
  const std::vector<oracle::Row> cells = testing::cells_of(rows->rows);
  std::string out;
  for (const oracle::Row& row : cells) out += oracle::show(row) + ";";
  return out;
}

struct LoadRun {
  bool ready = false;
  bool loaded = false;  // the load's commit was reported
};

LoadRun run_workload(const std::shared_ptr<qv::testing::FaultVfs>& vfs, const std::string& load,
                     const std::function<void()>& arm) {
  LoadRun run;
  auto db = connect::Database::open_on(vfs, kPath, small_pool());
  if (!db) return run;
  connect::Connection c = db->connect();
  for (const char* sql : kSetup)
    if (!c.execute_batch(sql)) return run;
  run.ready = true;
  arm();
  run.loaded = static_cast<bool>(c.execute_batch(load));
  return run;
}

// The reopened database's integrity, and its rows as the table and the index see them.
struct Seen {
  std::string integrity;
  std::string table;
  std::string index;
};

std::optional<Seen> reopen(const std::shared_ptr<qv::testing::FaultVfs>& vfs) {
  auto db = connect::Database::open_on(vfs, kPath, small_pool());
  EXPECT_TRUE(db) << db.error().to_string() << " (" << db.error().detail() << ")";
  if (!db) return std::nullopt;
  connect::Connection c = db->connect();
  return Seen{one(c, "PRAGMA integrity_check"), one(c, "SELECT count(*), sum(c) FROM t NOT INDEXED"),
              one(c, "SELECT count(*), sum(c) FROM t INDEXED BY tb WHERE b > ''")};
}

std::uint64_t fault_free_writes(const std::string& load) {
  auto vfs = qv::testing::FaultVfs::create();
  std::uint64_t armed_at = 0;
  const LoadRun run = run_workload(vfs, load, [&] { armed_at = vfs->writes(); });
  EXPECT_TRUE(run.loaded);
  const std::optional<Seen> seen = reopen(vfs);
  EXPECT_TRUE(seen);
  if (seen) {
    EXPECT_EQ(seen->integrity, kOk);
  }
  return vfs->writes() - armed_at;
}

// The short round by default; `--cut-points=all` on the test program's
// command line cuts at many more points.
struct Round {
  std::uint64_t spread = 0;       // points over the whole run
  std::uint64_t tail_stride = 0;  // every this many writes over its end
};
Round this_round() {
  for (const std::string& arg : ::testing::internal::GetArgvs())
    if (arg == "--cut-points=all") return Round{48, 8};
  return Round{4, 160};
}

void cut_through(const std::string& load) {
  const std::uint64_t writes = fault_free_writes(load);
  ASSERT_GT(writes, 20u);
  const std::string none = "(INTEGER 0, NULL);";
  const std::string all = "(INTEGER " + std::to_string(kRows) + ", INTEGER " + std::to_string(kRows * (kRows + 1) / 2) + ");";
  // Points spread over the whole run, and more in the fold after the load's
  // commit, where pages the load's puts changed reach the file.
  const Round round = this_round();
  std::vector<std::uint64_t> points;
  const std::uint64_t stride = std::max<std::uint64_t>(1, writes / round.spread);
  for (std::uint64_t k = 1; k <= writes; k += stride) points.push_back(k);
  constexpr std::uint64_t kTail = 1600;
  for (std::uint64_t k = writes > kTail ? writes - kTail : 1; k <= writes; k += round.tail_stride) points.push_back(k);
  for (const std::uint64_t k : points) {
    SCOPED_TRACE("write " + std::to_string(k) + " of " + std::to_string(writes));
    auto vfs = qv::testing::FaultVfs::create();
    const LoadRun run = run_workload(vfs, load, [&] {
      vfs->set_sticky(true);
      vfs->fail_write_after(k);
    });
    ASSERT_TRUE(run.ready);
    vfs->power_cut();
    vfs->clear_faults();
    const std::optional<Seen> seen = reopen(vfs);
    ASSERT_TRUE(seen);
    EXPECT_EQ(seen->integrity, kOk);
    if (run.loaded) {
      EXPECT_EQ(seen->table, all);
    } else {
      EXPECT_TRUE(seen->table == none || seen->table == all) << seen->table;
    }
    EXPECT_EQ(seen->index, seen->table);
    if (seen->integrity != kOk) return;
  }
}


class BulkLoadCrash : public ::testing::TestWithParam<LoadShape> {};

TEST_P(BulkLoadCrash, PowerCutsThroughTheLoadAndTheFoldAfterIt) { cut_through(GetParam().load); }

INSTANTIATE_TEST_SUITE_P(Shapes, BulkLoadCrash, ::testing::ValuesIn(kShapes),
                         [](const ::testing::TestParamInfo<LoadShape>& info) { return std::string(info.param.tag); });

}  // namespace
}  // namespace qv::engine
