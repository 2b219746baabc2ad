#include "catalog/ddl.h"

#include <gtest/gtest.h>

#include <string>

#include "catalog/rename.h"

namespace qv {
namespace {

struct CanonicalCase {
  const char* statement;
  std::uint32_t start;
  std::uint32_t end;  // ~0u: the whole text
  const char* table;  // under canonical_sql with "CREATE TABLE"
  const char* index;  // under canonical_index_sql with "CREATE INDEX"
};

TEST(Ddl, CanonicalTextKeepsTheUserTextFromTheNameOn) {
  const CanonicalCase cases[] = {
      {"create temp table if not exists  Tab(A int);  ", 33, ~0u, "CREATE TABLE Tab(A int)", "CREATE INDEX Tab(A int)"},
      {"t(a) ; ;\n \t;", 0, ~0u, "CREATE TABLE t(a)", "CREATE INDEX t(a) ; ;\n \t"},
      {"t(a) ; ", 0, ~0u, "CREATE TABLE t(a)", "CREATE INDEX t(a) "},
      {"t(a);;", 0, ~0u, "CREATE TABLE t(a)", "CREATE INDEX t(a);"},
      {"t(a)\f", 0, ~0u, "CREATE TABLE t(a)\f", "CREATE INDEX t(a)"},
      // Comments after the last token go, so that a dump's ";" stays live.
      {"t(a) -- note", 0, ~0u, "CREATE TABLE t(a)", "CREATE INDEX t(a)"},
      {"t(a); /* note */ ", 0, ~0u, "CREATE TABLE t(a)", "CREATE INDEX t(a)"},
      {"t(a /* inner */ )\n-- trailing\n", 0, ~0u, "CREATE TABLE t(a /* inner */ )", "CREATE INDEX t(a /* inner */ )"},
      {"t(a)", 4, ~0u, "CREATE TABLE ", "CREATE INDEX "},
      {"t(a)", 9, 2, "CREATE TABLE ", "CREATE INDEX "},
      {" ;\t\n", 0, ~0u, "CREATE TABLE ", "CREATE INDEX  "},  // blanks before the one ";" stay
      {"t(a) xyz", 0, 4, "CREATE TABLE t(a)", "CREATE INDEX t(a)"},
      {"t(a)", 0, 1000, "CREATE TABLE t(a)", "CREATE INDEX t(a)"},
      // Text that does not lex falls back to the byte rules alone.
      {"t('a) -- x ", 0, ~0u, "CREATE TABLE t('a) -- x", "CREATE INDEX t('a) -- x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.statement);
    EXPECT_EQ(ddl::canonical_sql("CREATE TABLE", c.statement, c.start, c.end), c.table);
    EXPECT_EQ(ddl::canonical_index_sql("CREATE INDEX", c.statement, c.start, c.end), c.index);
  }
}

TEST(Ddl, AutomaticIndexNamesAndQuotedNames) {
  EXPECT_EQ(ddl::automatic_index_name("t", 2), "sqlite_autoindex_t_2");
  EXPECT_EQ(ddl::automatic_index_name("My\"Tab", 4294967295u), "sqlite_autoindex_My\"Tab_4294967295");
  EXPECT_EQ(rename::quoted("a\"b"), "\"a\"\"b\"");
  EXPECT_EQ(rename::quoted(""), "\"\"");
}

}  // namespace
}  // namespace qv
