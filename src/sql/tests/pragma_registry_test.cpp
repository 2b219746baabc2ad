#include "sql/pragma_registry.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace qv::sql {
namespace {

using Names = std::vector<std::string>;

TEST(PragmaRegistry, HoldsSeventyOneSortedNames) {
  const auto all = pragma_register::entries();
  ASSERT_EQ(all.size(), 71u);
  EXPECT_TRUE(std::is_sorted(all.begin(), all.end(),
                             [](const PragmaSpec& a, const PragmaSpec& b) { return a.name < b.name; }));
  int unmarked = 0;
  for (const PragmaSpec& entry : all) {
    if (!entry.mark) ++unmarked;
    // Every entry is found by its own name.
    auto found = pragma_register::spec(entry.name);
    ASSERT_TRUE(found.has_value()) << entry.name;
    // Addresses are compared, not values, so a lookup that returned a copy, or another entry of
    // the same name, would fail.
    EXPECT_EQ(&found->get(), &entry);
  }
  EXPECT_EQ(unmarked, 7);
  EXPECT_FALSE(pragma_register::spec("pragma_list")->get().mark);
  EXPECT_TRUE(pragma_register::spec("table_info")->get().mark);
}

TEST(PragmaRegistry, ColumnsByName) {
  struct Case {
    const char* name;
    Names columns;
  };
  const Case cases[] = {
      {"table_info", {"cid", "name", "type", "notnull", "dflt_value", "pk"}},
      {"TABLE_INFO", {"cid", "name", "type", "notnull", "dflt_value", "pk"}},
      {"table_xinfo", {"cid", "name", "type", "notnull", "dflt_value", "pk", "hidden"}},
      {"user_version", {"user_version"}},
      {"Busy_Timeout", {"timeout"}},
      {"foreign_key_list", {"id", "seq", "table", "from", "to", "on_update", "on_delete", "match"}},
      {"wal_checkpoint", {"busy", "log", "checkpointed"}},
      {"writable_schema", {"writable_schema"}},
      {"analysis_limit", {"analysis_limit"}},
      // Not in the registry: no entry, no columns.
      {"", {}},
      {"table_info ", {}},
      {"main.table_info", {}},
      {"table_inf", {}},
      {"no_such_pragma", {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(pragma_register::columns(c.name), c.columns) << c.name;
    EXPECT_EQ(pragma_register::spec(c.name).has_value(), !c.columns.empty()) << c.name;
  }
}

}  // namespace
}  // namespace qv::sql
