// The command table: lookups by command and tool name, usage lines, the
// table's fixed shape.
#include <gtest/gtest.h>

#include "cli/command_table.h"

namespace qv::cli {
namespace {

TEST(CommandTable, FindCommandByNameAndToolName) {
  struct Case {
    std::string_view name;
    std::string_view found;  // empty: none
  };
  const Case cases[] = {
      {"quorvandel_integrity_check", "integrity-check"},
      {"integrity_check", "integrity-check"},
      {"integrity-check", "integrity-check"},
      {"quorvandel-integrity-check", "integrity-check"},
      {"Integrity-Check", ""},
      {"quorvandel_", ""},
      {"", ""},
      {"quorvandel_quorvandel_query", ""},
      {"vector_search", "vector-search"},
      {"quorvandel_vector-search", "vector-search"},
      {"query", "query"},
      {"quorvandel_query", "query"},
      {"setup_embeddings", "setup-embeddings"},
      {"data_only", ""},
  };
  for (const Case& c : cases) {
    const CommandSpec* command = find_command(c.name);
    if (c.found.empty()) {
      EXPECT_EQ(command, nullptr) << c.name;
    } else {
      ASSERT_NE(command, nullptr) << c.name;
      EXPECT_EQ(command->name, c.found) << c.name;
    }
  }
}

}  // namespace
}  // namespace qv::cli
