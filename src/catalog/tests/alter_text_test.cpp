/*
 * Checks edits made directly on stored CREATE TABLE text against literal results: NOT NULL set and
 * dropped, named constraints dropped and listed, columns added and removed. Most tests run a table
 * of cases, with the SQL as trace so that a mismatch names its input. outcome flattens an edit, a
 * missing edit and an error into one string, so all three compare alike. Spacing counts, because
 * the text around an edit has to survive unchanged.
 */
#include "catalog/alter_text.h"

#include <gtest/gtest.h>

#include <string>

#include "base/error.h"
#include "catalog/rename.h"

namespace qv {
namespace {

using alter_text::DropOutcome;

// The edit's text, "none", or "error: <code> <message> | <detail>".
template <class R>
std::string outcome(const R& r) {
  // The extended code, message and detail all go into the string, so a case pins down each of
  // them.
  if (!r) {
    return "error: " + std::to_string(r.error().extended_code) + " " + std::string(r.error().message()) + " | " +
           std::string(r.error().detail());
  }
  // The edits return either a string or an optional string. The test has to be if constexpr, since
  // **r does not compile for a plain string.
  if constexpr (std::is_same_v<std::remove_cvref_t<decltype(*r)>, std::optional<std::string>>) {
    return *r ? **r : "none";
  } else {
    return *r;
  }
}

// Columns count from 0 and table constraints are skipped, so in the case with PRIMARY KEY(a) in
// the middle b is column 1. Nothing to change gives "none", also for a column past the end or a
// table without a list. Dropping takes the constraint's name and conflict clause along, and
// removes one NOT NULL of two. Setting adds the clause right before the comma or parenthesis,
// which is why "b TEXT )" ends up with two spaces.
TEST(AlterText, SetAndDropNotNull) {
  struct Case {
    const char* sql;
    std::uint32_t column;
    const char* set;   // SET NOT NULL with the clause "NOT NULL"
    const char* drop;  // DROP NOT NULL
  };
  const Case cases[] = {
      {"CREATE TABLE t(a INT, b TEXT)", 0, "CREATE TABLE t(a INT NOT NULL, b TEXT)", "none"},
      {"CREATE TABLE t(a INT, b TEXT )", 1, "CREATE TABLE t(a INT, b TEXT  NOT NULL)", "none"},
      {"CREATE TABLE t(a INT CONSTRAINT nn NOT NULL ON CONFLICT FAIL DEFAULT 3, b)", 0, "none",
       "CREATE TABLE t(a INT DEFAULT 3, b)"},
      {"CREATE TABLE t(a INT NOT NULL, b)", 0, "none", "CREATE TABLE t(a INT, b)"},
      {"CREATE TABLE t(a NOT NULL NOT NULL)", 0, "none", "CREATE TABLE t(a NOT NULL)"},
      // Words inside parentheses are never constraints; a table constraint is no column.
      {"CREATE TABLE t(a CHECK(b NOT NULL), PRIMARY KEY(a), b)", 1, "CREATE TABLE t(a CHECK(b NOT NULL), PRIMARY KEY(a), b NOT NULL)",
       "none"},
      {"CREATE TABLE t(a)", 3, "none", "none"},
      {"CREATE TABLE t", 0, "none", "none"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    EXPECT_EQ(outcome(alter_text::set_not_null(c.sql, c.column, "NOT NULL")), c.set);
    EXPECT_EQ(outcome(alter_text::drop_not_null(c.sql, c.column)), c.drop);
  }
  // The quote opened at offset 17 is never closed. Text that does not lex is reported as
  // corruption, code 11, and not as "none".
  EXPECT_EQ(outcome(alter_text::set_not_null("CREATE TABLE t(a 'x)", 0, "NOT NULL")),
            "error: 11 database disk image is malformed | schema SQL does not lex: LexError { offset: 17, kind: "
            "UnterminatedQuote }");
}

// The name is matched without its quotes and without regard to case. For CHECK and NOT NULL the
// whole clause goes, while for DEFAULT and COLLATE only the CONSTRAINT name goes and the clause
// stays in force. UNIQUE, PRIMARY KEY and foreign keys are refused, with an empty text.
TEST(AlterText, DropConstraintByName) {
  struct Case {
    const char* sql;
    const char* name;
    DropOutcome::Kind kind;
    const char* text;
  };
  using K = DropOutcome::Kind;
  const Case cases[] = {
      {"CREATE TABLE t(a, CONSTRAINT c CHECK(a > 0))", "c", K::Edited, "CREATE TABLE t(a)"},
      {"CREATE TABLE t(a, CONSTRAINT c CHECK(a > 0), b)", "c", K::Edited, "CREATE TABLE t(a, b)"},
      {"CREATE TABLE t(a, CONSTRAINT \"My C\" CHECK(a))", "my c", K::Edited, "CREATE TABLE t(a)"},
      {"CREATE TABLE t(a, CONSTRAINT [x] UNIQUE(a))", "x", K::NotDroppable, ""},
      {"CREATE TABLE t(a, CONSTRAINT `pk` PRIMARY KEY(a))", "pk", K::NotDroppable, ""},
      {"CREATE TABLE t(a, CONSTRAINT f FOREIGN KEY(a) REFERENCES p)", "f", K::NotDroppable, ""},
      {"CREATE TABLE t(a INT CONSTRAINT d DEFAULT (1 + 2) NOT NULL)", "d", K::Edited,
       "CREATE TABLE t(a INT DEFAULT (1 + 2) NOT NULL)"},
      {"CREATE TABLE t(a TEXT CONSTRAINT k COLLATE nocase)", "k", K::Edited, "CREATE TABLE t(a TEXT COLLATE nocase)"},
      {"CREATE TABLE t(a INT CONSTRAINT ck CHECK(a > 0), b)", "ck", K::Edited, "CREATE TABLE t(a INT, b)"},
      {"CREATE TABLE t(a INT CONSTRAINT nn NOT NULL DEFAULT 1)", "nn", K::Edited, "CREATE TABLE t(a INT DEFAULT 1)"},
      {"CREATE TABLE t(a INT CONSTRAINT u UNIQUE)", "u", K::NotDroppable, ""},
      {"CREATE TABLE t(a INT CONSTRAINT r REFERENCES p(x) ON DELETE SET NULL)", "r", K::NotDroppable, ""},
      {"CREATE TABLE t(a INT CONSTRAINT 'it''s' CHECK(a))", "it''s", K::Edited, "CREATE TABLE t(a INT)"},
      {"CREATE TABLE t(a, CHECK(a))", "a", K::NotFound, ""},
      {"CREATE TABLE t", "c", K::NotFound, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    auto r = alter_text::drop_constraint(c.sql, c.name);
    // NotDroppable and NotFound come back as values, so none of these cases may give an error.
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->kind, c.kind);
    EXPECT_EQ(r->text, c.text);
  }
}

TEST(AlterText, ConstraintNamesAndTrimmedSpans) {
  // Names come unquoted and in lower case, in the order of the text. The unnamed REFERENCES and
  // the last CHECK add nothing to the list.
  auto names = alter_text::constraint_names(
      "CREATE TABLE t(a INT CONSTRAINT \"NN\" NOT NULL CONSTRAINT d DEFAULT 0, b REFERENCES p(x) MATCH full "
      "CONSTRAINT [Ck] CHECK(b), CONSTRAINT u UNIQUE(a), CHECK(a))");
  ASSERT_TRUE(names.has_value());
  EXPECT_EQ(*names, (std::vector<std::string>{"nn", "d", "ck", "u"}));

  // Bytes 7 to 18 hold two spaces, the clause, a space and a tab. A start past the end, or an end
  // past the text, gives an empty string.
  EXPECT_EQ(alter_text::trimmed_span("ALTER x  NOT NULL \t", 7, 19), "NOT NULL");
  EXPECT_EQ(alter_text::trimmed_span("abc", 2, 1), "");
  EXPECT_EQ(alter_text::trimmed_span("abc", 0, 4), "");
}

// A new column goes after the last column and before any table constraint, trimmed of its outer
// blanks. A dropped column takes one comma with it: the one after it when another column follows,
// otherwise the one before, as when b leaves "t(a, b)" and "t(a)" remains.
TEST(AlterText, AddAndDropColumns) {
  struct Case {
    const char* sql;
    const char* added;    // add_column_definition of " c TEXT "
    const char* dropped;  // drop_column of the position
    std::uint32_t position;
  };
  const Case cases[] = {
      {"CREATE TABLE t(a, b )", "CREATE TABLE t(a, b , c TEXT)", "CREATE TABLE t(b )", 0},
      {"CREATE TABLE t(a INT, b INT, CONSTRAINT pk PRIMARY KEY(a))",
       "CREATE TABLE t(a INT, b INT, c TEXT, CONSTRAINT pk PRIMARY KEY(a))",
       "CREATE TABLE t(a INT, CONSTRAINT pk PRIMARY KEY(a))", 1},
      {"CREATE TABLE t(a INT CHECK(a IN (1, 2)), b)", "CREATE TABLE t(a INT CHECK(a IN (1, 2)), b, c TEXT)",
       "CREATE TABLE t(a INT CHECK(a IN (1, 2)))", 1},
      // A comma in a comment before the last column is not its separator.
      {"CREATE TABLE t(a, /* x, y */ b)", "CREATE TABLE t(a, /* x, y */ b, c TEXT)", "CREATE TABLE t(a)", 1},
      {"CREATE TABLE t(a,\n  b,\n  c)", "CREATE TABLE t(a,\n  b,\n  c, c TEXT)", "CREATE TABLE t(a,\n  c)", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    EXPECT_EQ(outcome(rename::add_column_definition(c.sql, " c TEXT ")), c.added);
    EXPECT_EQ(outcome(rename::drop_column(c.sql, c.position)), c.dropped);
  }
  // Unlike add_column_definition, add_column appends after the table constraints, so it can also
  // carry a constraint.
  EXPECT_EQ(outcome(rename::add_column("CREATE TABLE t(a, PRIMARY KEY(a))", "UNIQUE(a)")),
            "CREATE TABLE t(a, PRIMARY KEY(a), UNIQUE(a))");
  EXPECT_EQ(outcome(rename::add_column("CREATE TABLE t", "b")),
            "error: 11 database disk image is malformed | a CREATE TABLE with no column list");
  // With one column, position 1 is already past the end.
  EXPECT_EQ(outcome(rename::drop_column("CREATE TABLE t(a)", 1)),
            "error: 11 the column to drop is not in the schema | the column to drop is not in the schema");
  EXPECT_EQ(outcome(rename::drop_column("CREATE VIEW v AS SELECT 1", 0)),
            "error: 11 the schema SQL for this table is not a CREATE TABLE | the schema SQL for this table is not a "
            "CREATE TABLE");
  // A text that does not parse gives code 1 in the wording of parse_stored_sql, while one that
  // parses as another kind of statement gives 11, as above.
  EXPECT_EQ(outcome(rename::drop_column("CREATE TABLE t(a", 0)),
            "error: 1 cannot parse the CREATE TABLE stored in the schema: incomplete input, expected ) | cannot parse "
            "the CREATE TABLE stored in the schema: incomplete input, expected )");
}

}  // namespace
}  // namespace qv
