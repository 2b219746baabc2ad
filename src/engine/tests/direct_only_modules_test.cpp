// The modules only top-level SQL may name are listed once: databases on the
// built-in modules share one list, a database that registers a module of its
// own gets a list of its own from then on (also after statements ran with
// the old one), and schema SQL naming that module is refused at once.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "engine/connect.h"
#include "engine/state.h"
#include "engine/vtab/modules.h"
#include "ext/vtab/fsdir.h"
#include "vfs/os.h"

namespace qv::engine {
namespace {

connect::Database in_memory() {
  auto db = connect::Database::open(":memory:");
  EXPECT_TRUE(db) << db.error().to_string();
  return std::move(*db);
}

TEST(DirectOnlyModules, ListedOnceAndAgainWhenAModuleIsRegistered) {
  connect::Database one = in_memory();
  connect::Database other = in_memory();
  connect::Connection c = one.connect();
  ASSERT_TRUE(c.execute_batch("CREATE VIEW v AS SELECT 1 AS x"));
  ASSERT_TRUE(c.query("SELECT * FROM v"));

  // The built-in modules: one list for every database, asked again unchanged.
  const auto built_in = vtab::direct_only_modules(one.state());
  ASSERT_NE(built_in, nullptr);
  EXPECT_EQ(vtab::direct_only_modules(one.state()), built_in);
  EXPECT_EQ(vtab::direct_only_modules(other.state()), built_in);
  EXPECT_EQ(*built_in, std::vector<std::string>{});

  DatabaseState& state = one.state();
  state.modules().registry.register_module(std::make_shared<::qv::vtab::FsDirModule>(OsVfs::create()));
  state.modules().eponymous_listed = false;
  ASSERT_TRUE(state.load_schemas());
  const auto own = vtab::direct_only_modules(state);
  ASSERT_NE(own, nullptr);
  EXPECT_EQ(*own, std::vector<std::string>{"fsdir"});
  EXPECT_EQ(vtab::direct_only_modules(state), own);
  EXPECT_EQ(vtab::direct_only_modules(other.state()), built_in);

  ASSERT_TRUE(c.query("SELECT name FROM fsdir('/dev/null')"));
  ASSERT_TRUE(c.execute_batch("CREATE VIEW w AS SELECT name FROM fsdir('/dev/null')"));
  auto through_view = c.query("SELECT * FROM w");
  ASSERT_FALSE(through_view);
  EXPECT_EQ(through_view.error().message(), "unsafe use of virtual table \"fsdir\"");
}

}  // namespace
}  // namespace qv::engine
