// What the engine state answers about its trees and its buffer pool: the
// catalog's names and tree ids, a table's tree by its exact name, the pool's
// figures, and a warm-up that reads every leaf.

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "engine/accessors.h"
#include "engine/connect.h"
#include "vfs/memory.h"

namespace qv::engine {
namespace {

void run(connect::Connection& c, const std::string& sql) {
  auto done = c.execute_batch(sql);
  ASSERT_TRUE(done) << sql << ": " << done.error().to_string();
}

TEST(StateAccessors, TreeIdentifiersAndTableRootFollowTheCatalog) {
  auto db = connect::Database::open("");
  ASSERT_TRUE(db) << db.error().to_string();
  connect::Connection c = db->connect();
  DatabaseState& state = db->state();
  EXPECT_TRUE(state.catalog_trees().tree_identifiers().empty());
  EXPECT_FALSE(state.catalog_trees().table_root("t"));
  run(c, "CREATE TABLE t(a PRIMARY KEY, b); CREATE VIEW v AS SELECT a FROM t; CREATE TABLE \"Caf\xC3\xA9\"(x)");

  const std::vector<std::pair<std::string, std::uint64_t>> ids = state.catalog_trees().tree_identifiers();
  std::vector<std::string> names;
  for (const auto& [name, id] : ids) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"t", "sqlite_autoindex_t_1", "v", "Caf\xC3\xA9"}));
  EXPECT_EQ(ids[2].second, 0u);  // a view has no tree

  const std::optional<std::uint64_t> t = state.catalog_trees().table_root("t");
  ASSERT_TRUE(t);
  EXPECT_EQ(*t, ids[0].second);
  EXPECT_TRUE(state.catalog_trees().leaf_count(*t, state.database().pool()));
  EXPECT_EQ(state.catalog_trees().table_root("Caf\xC3\xA9"), ids[3].second);
  // Exact bytes: no case folding, an index or a view is no table.
  EXPECT_FALSE(state.catalog_trees().table_root("T"));
  EXPECT_FALSE(state.catalog_trees().table_root("sqlite_autoindex_t_1"));
  EXPECT_FALSE(state.catalog_trees().table_root("v"));
  run(c, "DROP TABLE t");
  EXPECT_FALSE(state.catalog_trees().table_root("t"));
}

// The pool holds fewer frames than the table has leaves, so the leaves the
// open read are gone again and the walk must read each of them.
TEST(StateAccessors, WarmReadsEveryLeafIntoThePool) {
  std::shared_ptr<MemoryVfs> vfs = MemoryVfs::create();
  const DbPath path = DbPath::from("warm.tvb");
  OpenOptions options;
  options.frames = 64;
  {
    auto db = connect::Database::open_on(vfs, path, options);
    ASSERT_TRUE(db) << db.error().to_string();
    connect::Connection c = db->connect();
    run(c, "CREATE TABLE t(a INTEGER PRIMARY KEY, b TEXT);"
           "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 3000) "
           "INSERT INTO t SELECT i, printf('%0600d', i) FROM n");
  }
  auto db = connect::Database::open_on(vfs, path, options);
  ASSERT_TRUE(db) << db.error().to_string();
  DatabaseState& state = db->state();
  const std::optional<std::uint64_t> t = state.catalog_trees().table_root("t");
  ASSERT_TRUE(t);
  const std::uint64_t leaves = state.catalog_trees().leaf_count(*t, state.database().pool()).value_or(0);
  ASSERT_GT(leaves, 200u);
  const pool::PoolStats before = pool_stats(state);
  ASSERT_TRUE(warm(state));
  const pool::PoolStats after = pool_stats(state);
  EXPECT_GE(after.hits + after.misses, before.hits + before.misses + leaves);
  EXPECT_GE(after.misses, before.misses + leaves - 64);
  EXPECT_LE(frames_resident(state), 64u);
  EXPECT_EQ(dirty_pages(state), 0u);  // reading writes nothing
  // A write leaves its pages dirty until the commit's fold.
  connect::Connection c = db->connect();
  auto begun = c.begin();
  ASSERT_TRUE(begun);
  ASSERT_TRUE(begun->execute("UPDATE t SET b = 'x' WHERE a = 1"));
  EXPECT_GT(dirty_pages(state), 0u);
  ASSERT_TRUE(std::move(*begun).rollback());
}

}  // namespace
}  // namespace qv::engine
