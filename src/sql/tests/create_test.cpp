// CREATE TABLE (columns, types, constraints, options), CREATE INDEX, VIEW,
// TRIGGER and VIRTUAL TABLE.

#include <gtest/gtest.h>

#include "sql/tests/grammar_test_support.h"

namespace qv::sql {
namespace {

using testing::parse_and_render;
using testing::RenderCase;

// "CREATE TABLE t(<columns>)" rendered without its frame.
std::string table_of(std::string_view columns) {
  // The renderer puts a blank before the parenthesis, which the input here lacks, so the prefix
  // below is written in the rendered form.
  std::string rendered = parse_and_render("CREATE TABLE t(" + std::string(columns) + ")");
  const std::string prefix = "CREATE TABLE t (";
  // Drops the 16 characters of the prefix and the closing parenthesis: "CREATE TABLE t (a)" has 18
  // characters, and 18 - 16 - 1 leaves the single "a". The column lists must therefore come
  // without table options, whose text would follow that parenthesis.
  if (rendered.rfind(prefix, 0) == 0) return rendered.substr(prefix.size(), rendered.size() - prefix.size() - 1);
  // An error text lacks the prefix and is returned whole, so a failing case shows the parser's
  // message.
  return rendered;
}

// Common type names come out in one upper-case form, whether bare or quoted, while others such as
// varchar ( 10 ) keep their spelling and blanks. A quoted type loses its quotes, and "int"(10) its
// size too. A constraint name with no constraint after it vanishes, and of two names in a row the
// last one holds. Columns are rendered before table constraints even where the text mixes them.
TEST(CreateTableParser, Columns) {
  // An unknown word after a generated column's expression does not stop the parse: the column
  // turns out VIRTUAL and is marked BAD. A bare or quoted name after DEFAULT becomes a string,
  // except for TRUE and FALSE. The parentheses after DEFAULT belong to the clause, so a subquery
  // needs a second pair. Defaults are left out of the rendering: INITIALLY IMMEDIATE disappears,
  // and so does ASC.
  const RenderCase cases[] = {
      {"a INTEGER PRIMARY KEY AUTOINCREMENT, b TEXT NOT NULL DEFAULT 'x'",
       "a type=INTEGER PRIMARY KEY AUTOINCREMENT, b type=TEXT NOT NULL DEFAULT 'x'"},
      {"x 'text'", "x type=TEXT"},
      {"x \"Text\"", "x type=TEXT"},
      {"x [Text]", "x type=TEXT"},
      {"x `in``t`", "x type=in`t"},
      {"x \"int\"(10)", "x type=INT"},
      {"x varchar ( 10 )", "x type=varchar ( 10 )"},
      {"x VECTOR(3)", "x type=VECTOR(3)"},
      {"x integer", "x type=INTEGER"},
      {"x Any", "x type=ANY"},
      {"x unsigned big int", "x type=unsigned big int"},
      {"a PRIMARY KEY", "a PRIMARY KEY"},
      {"a", "a"},
      {"a, PRIMARY KEY(a), b", "a, b, PRIMARY KEY (a)"},
      {"a INT CONSTRAINT c1, b INT", "a type=INT, b type=INT"},
      {"a INT CONSTRAINT c1 CONSTRAINT c2 NOT NULL", "a type=INT CONSTRAINT c2 NOT NULL"},
      {"a INT PRIMARY KEY DESC ON CONFLICT FAIL UNIQUE ON CONFLICT IGNORE NULL",
       "a type=INT PRIMARY KEY DESC ON CONFLICT FAIL UNIQUE ON CONFLICT IGNORE NULL"},
      {"a COLLATE nocase CHECK (a > 0) NOT NULL ON CONFLICT REPLACE",
       "a COLLATE nocase CHECK((Greater a 0)) NOT NULL ON CONFLICT REPLACE"},
      {"a AS (b * 2) STORED", "a AS ((Multiply b 2)) STORED"},
      {"a AS (b * 2)", "a AS ((Multiply b 2)) VIRTUAL"},
      {"a AS (b * 2) VIRTUAL", "a AS ((Multiply b 2)) VIRTUAL"},
      {"a AS (b * 2) \"stored\"", "a AS ((Multiply b 2)) VIRTUAL BAD"},
      {"a AS (b * 2) kept", "a AS ((Multiply b 2)) VIRTUAL BAD"},
      {"a AS (b) GENERATED", "a AS (b) VIRTUAL BAD"},
      {"a INT GENERATED ALWAYS AS (1) NOT NULL", "a type=INT AS (1) VIRTUAL NOT NULL"},
      {"a DEFAULT -1, b DEFAULT +2.5", "a DEFAULT (Negate 1), b DEFAULT (Identity 2.5)"},
      {"a DEFAULT abc, b DEFAULT \"abc\", c DEFAULT [x y]", "a DEFAULT 'abc', b DEFAULT 'abc', c DEFAULT 'x y'"},
      {"a DEFAULT TRUE, b DEFAULT false", "a DEFAULT TRUE, b DEFAULT FALSE"},
      {"a DEFAULT CURRENT_TIMESTAMP, b DEFAULT NULL", "a DEFAULT CURRENT_TIMESTAMP, b DEFAULT NULL"},
      {"a DEFAULT ((SELECT 1))", "a DEFAULT {SELECT 1}"},
      {"a DEFAULT (1 + 2)", "a DEFAULT (Add 1 2)"},
      {"a DEFAULT X'00' DEFAULT ?", "a DEFAULT x'00' DEFAULT ?1"},
      {"a DEFAULT key", "a DEFAULT 'key'"},
      {"a REFERENCES p(id) ON DELETE CASCADE ON UPDATE SET NULL MATCH FULL DEFERRABLE INITIALLY DEFERRED",
       "a REFERENCES p(id) ON DELETE CASCADE ON UPDATE SET NULL MATCH FULL DEFERRABLE INITIALLY DEFERRED"},
      {"a REFERENCES p NOT NULL", "a REFERENCES p NOT NULL"},
      {"a REFERENCES p ON DELETE SET DEFAULT ON UPDATE RESTRICT ON DELETE NO ACTION NOT DEFERRABLE",
       "a REFERENCES p ON DELETE SET DEFAULT ON UPDATE RESTRICT ON DELETE NO ACTION NOT DEFERRABLE"},
      {"a REFERENCES p DEFERRABLE INITIALLY IMMEDIATE", "a REFERENCES p DEFERRABLE"},
      {"UNIQUE (a COLLATE nocase DESC)", "UNIQUE ((Collate a nocase) DESC)"},
      {"a, CONSTRAINT pk PRIMARY KEY (a AUTOINCREMENT) ON CONFLICT ABORT",
       "a, CONSTRAINT pk PRIMARY KEY (a) AUTOINCREMENT ON CONFLICT ABORT"},
      {"a, CHECK (a > 0) ON CONFLICT FAIL, FOREIGN KEY (a, b) REFERENCES p (x, y)",
       "a, CHECK((Greater a 0)) ON CONFLICT FAIL, FOREIGN KEY (a, b) REFERENCES p(x, y)"},
      {"a, UNIQUE (a NULLS FIRST, b ASC NULLS LAST)", "a, UNIQUE (a NULLS FIRST, b NULLS LAST)"},
  };
  for (const auto& c : cases) EXPECT_EQ(table_of(c.sql), c.expected) << c.sql;
}

// The number after @ is a byte offset into the statement. In "CREATE TABLE t(a) WITHOUT OIDS" the
// word OIDS starts at byte 26. When the text ends too early the offset is its length, as with the
// 20 characters of "CREATE TABLE t(a INT".
TEST(CreateTableParser, StatementForms) {
  // Quoting matters in one table option and not in the other: WITHOUT "ROWID" is accepted,
  // "strict" is not. A subquery in CHECK is reported at the start of the checked expression, so
  // byte 24 is the a before IN and not the SELECT. GENERATED without ALWAYS is read as a type
  // name, which makes (1) its size. AUTOINCREMENT belongs inside the parentheses of a table-level
  // PRIMARY KEY and is refused after them.
  const RenderCase cases[] = {
      {"CREATE TEMP TABLE IF NOT EXISTS main.t(a)", "CREATE TEMP TABLE IF NOT EXISTS main.t (a)"},
      {"CREATE TEMPORARY TABLE t AS SELECT 1 UNION SELECT 2", "CREATE TEMP TABLE t AS {SELECT 1 UNION SELECT 2}"},
      {"CREATE TABLE t(a) WITHOUT ROWID, STRICT", "CREATE TABLE t (a) WITHOUT ROWID STRICT"},
      {"CREATE TABLE t(a) strict", "CREATE TABLE t (a) STRICT"},
      {"CREATE TABLE t(a) STRICT,", "CREATE TABLE t (a) STRICT"},
      {"CREATE TABLE t(a) without \"ROWID\"", "CREATE TABLE t (a) WITHOUT ROWID"},
      {"CREATE TABLE t(a) WITHOUT OIDS", "error: near \"OIDS\": syntax error @26"},
      {"CREATE TABLE t(a) \"strict\"", "error: near \"\"strict\"\": syntax error @18"},
      {"CREATE TABLE t(a) AS SELECT 1", "error: near \"AS\": syntax error @18"},
      {"CREATE TABLE t(a, PRIMARY KEY(a) AUTOINCREMENT)", "error: near \"AUTOINCREMENT\": syntax error @33"},
      {"CREATE TABLE t(a, CONSTRAINT c)", "error: near \")\": syntax error @30"},
      {"CREATE TABLE t(a CHECK (a IN (SELECT 1)))", "error: subqueries prohibited in CHECK constraints @24"},
      {"CREATE TABLE t(a, CHECK (EXISTS (SELECT 1)))", "error: subqueries prohibited in CHECK constraints @25"},
      {"CREATE TABLE t(a DEFAULT (SELECT 1))", "error: near \"SELECT\": syntax error @26"},
      {"CREATE TABLE t(a DEFAULT foo(1))", "error: near \"(\": syntax error @28"},
      {"CREATE TABLE t(a DEFAULT CAST(1 AS INT))", "error: near \"(\": syntax error @29"},
      {"CREATE TABLE t(a INT", "error: incomplete input, expected ) @20"},
      {"CREATE TABLE t(a AS (1) GENERATED ALWAYS)", "error: near \"ALWAYS\": syntax error @34"},
      {"CREATE TABLE t(a GENERATED (1))", "CREATE TABLE t (a type=GENERATED (1))"},
      {"CREATE TABLE t(a REFERENCES p ON DELETE)", "error: near \")\": syntax error @39"},
      {"CREATE TABLE t(a REFERENCES p ON INSERT CASCADE)", "error: near \"INSERT\": syntax error @33"},
      {"CREATE TABLE t(a REFERENCES p DEFERRABLE INITIALLY)", "error: near \")\": syntax error @50"},
      {"CREATE TABLE t(a, FOREIGN KEY a REFERENCES p)", "error: near \"a\": syntax error @30"},
      {"CREATE TABLE t(a INT ON CONFLICT ABORT)", "error: near \"ON\": syntax error @21"},
      {"CREATE TABLE t(a NOT NULL ON CONFLICT)", "error: near \")\": syntax error @37"},
      {"CREATE TABLE IF EXISTS t(a)", "error: near \"EXISTS\": syntax error @16"},
      {"CREATE TABLE t()", "error: near \")\": syntax error @15"},
      {"CREATE TABLE t(a VARCHAR(10,))", "error: near \")\": syntax error @28"},
      {"CREATE TABLE t(a CHAR(x))", "error: near \"x\": syntax error @22"},
      {"CREATE TABLE t(a CHAR(10", "error: incomplete input, expected ) @24"},
      {"CREATE", "error: incomplete input, expected TABLE, INDEX, VIEW, TRIGGER, or VIRTUAL @6"},
      {"CREATE THING t", "error: near \"THING\": syntax error @7"},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_and_render(c.sql), c.expected) << c.sql;
}

TEST(CreateTableParser, ColumnLimitNamesTheTable) {
  Limits limits;
  limits.set(Limit::Column, 3);
  // Three columns fill the limit exactly, and the UNIQUE constraint does not count towards it.
  EXPECT_EQ(testing::error_of("CREATE TABLE t(a, b, c, UNIQUE(a))", limits), "");
  // The message gives the table name without its quotes.
  EXPECT_EQ(testing::error_of("CREATE TABLE \"my t\"(a, b, c, d)", limits), "too many columns on my t");

  std::string columns = "c0";
  // Builds c0 to c1999, exactly 2000 columns, which the default limits still allow; the x added
  // further down is number 2001.
  for (int i = 1; i < 2000; ++i) columns += ", c" + std::to_string(i);
  EXPECT_EQ(testing::error_of("CREATE TABLE t(" + columns + ")"), "");
  auto parsed = parser::parse_next_statement("CREATE TABLE t(" + columns + ", x)", 0, Limits());
  // The error can be read only from a failed parse, so an unexpected success has to end the test
  // here.
  ASSERT_FALSE(parsed);
  EXPECT_EQ(parsed.error().message(), "too many columns on t");
  // The error points at the token after the column that is too many. The text before the list has
  // 15 bytes, ", " adds 2 and x adds 1, so the closing parenthesis is at columns.size() + 18,
  // which is what the sum comes to.
  EXPECT_EQ(parsed.error().span(), Span::at(16 + columns.size() + 2 - 1 + 1));
}

TEST(CreateTableParser, ColumnSpansRunToTheNextToken) {
  const std::string_view sql = "CREATE TABLE t(a INT NOT NULL , b)";
  auto parsed = parser::parse_next_statement(sql, 0, Limits());
  ASSERT_TRUE(parsed);
  // The body is either a column list or a SELECT, and std::get throws if it is not the list. The
  // reference leads into parsed, which has to outlive it.
  const auto& body = std::get<TableBody::Columns>(parsed->statement.as<ParsedStatement::CreateTable>()->body.value);
  ASSERT_EQ(body.columns.size(), 2u);
  // Column a starts at byte 15 and its last word ends at 29, but the span runs on over the blank
  // to the comma at 30.
  EXPECT_EQ(body.columns[0].span, (Span{15, 30}));
  // Here b is at byte 32 and the closing parenthesis at 33.
  EXPECT_EQ(body.columns[1].span, (Span{32, 33}));  // from the end of the comma
  EXPECT_FALSE(body.columns[0].deferred_failure);
}

// TEMP before INDEX is accepted and leaves no trace in the result. COLLATE binds tighter than +,
// so in a + b COLLATE binary it applies to b alone. A trigger without BEFORE, AFTER or INSTEAD OF
// is rendered without a time.
TEST(CreateOtherParser, IndexViewTriggerVirtualTable) {
  // Arguments of WITH and of a virtual table's module stay raw text, split at commas outside
  // parentheses and quotes: f(1, 2) and 'd,e' stay whole, and the parenthesis in "f)" does not end
  // the list. An empty place between two commas counts as an argument. Blanks, tabs and newlines
  // around an argument are cut, a vertical tab is not, and a comment within it is kept. A missing
  // list and an empty one look the same.
  const RenderCase cases[] = {
      {"CREATE UNIQUE INDEX IF NOT EXISTS main.i ON t(a DESC, b)",
       "CREATE UNIQUE INDEX IF NOT EXISTS main.i ON t (a DESC, b)"},
      {"CREATE TEMP INDEX i ON t(a)", "CREATE INDEX i ON t (a)"},
      {"CREATE INDEX i ON t USING ivfflat (v) WITH (lists = 100, probes = 8) WHERE v IS NOT NULL",
       "CREATE INDEX i ON t USING ivfflat (v) WITH [lists = 100|probes = 8] WHERE (NotNull v)"},
      {"CREATE INDEX i ON t(v) WITH ()", "CREATE INDEX i ON t (v) WITH []"},
      {"CREATE INDEX i ON t(v) WITH (a,,b)", "CREATE INDEX i ON t (v) WITH [a||b]"},
      {"CREATE INDEX i ON t(v) WITH (x = f(1, 2))", "CREATE INDEX i ON t (v) WITH [x = f(1, 2)]"},
      {"CREATE INDEX i ON t(a + b COLLATE binary)", "CREATE INDEX i ON t ((Add a (Collate b binary)))"},
      {"CREATE VIEW v(a, b) AS SELECT 1, 2", "CREATE VIEW v(a, b) AS {SELECT 1, 2}"},
      {"CREATE TEMP VIEW v AS WITH c AS (SELECT 1) SELECT * FROM c",
       "CREATE TEMP VIEW v AS {WITH c AS {SELECT 1} SELECT * FROM c}"},
      {"CREATE TRIGGER tr UPDATE OF a, b ON t BEGIN SELECT 1; END",
       "CREATE TRIGGER tr UPDATE OF a, b ON t BEGIN {SELECT 1}; END"},
      {"CREATE TRIGGER tr INSTEAD OF INSERT ON main.v FOR EACH ROW WHEN new.x > 0 BEGIN INSERT INTO t VALUES "
       "(new.x); DELETE FROM t; END",
       "CREATE TRIGGER tr INSTEAD OF INSERT ON main.v FOR EACH ROW WHEN (Greater new.x 0) BEGIN INSERT INTO t "
       "{VALUES (new.x)}; DELETE FROM t; END"},
      {"CREATE TEMP TRIGGER IF NOT EXISTS s.tr BEFORE DELETE ON t BEGIN UPDATE t SET a = old.a; END",
       "CREATE TEMP TRIGGER IF NOT EXISTS s.tr BEFORE DELETE ON t BEGIN UPDATE t SET a = old.a; END"},
      {"CREATE TRIGGER tr AFTER UPDATE ON t BEGIN SELECT RAISE(ABORT, 'no'); END",
       "CREATE TRIGGER tr AFTER UPDATE ON t BEGIN {SELECT (Raise Abort 'no')}; END"},
      {"CREATE VIRTUAL TABLE f USING fts5(title, body, tokenize = 'porter unicode61')",
       "CREATE VIRTUAL TABLE f USING fts5 [title|body|tokenize = 'porter unicode61']"},
      {"CREATE VIRTUAL TABLE IF NOT EXISTS main.f USING m()", "CREATE VIRTUAL TABLE IF NOT EXISTS main.f USING m []"},
      {"CREATE VIRTUAL TABLE f USING m", "CREATE VIRTUAL TABLE f USING m []"},
      {"CREATE VIRTUAL TABLE f USING m( a , b )", "CREATE VIRTUAL TABLE f USING m [a|b]"},
      {"CREATE VIRTUAL TABLE f USING m(a /* x */, b)", "CREATE VIRTUAL TABLE f USING m [a /* x */|b]"},
      {"CREATE VIRTUAL TABLE f USING m(a (b, c), 'd,e', \"f)\")",
       "CREATE VIRTUAL TABLE f USING m [a (b, c)|'d,e'|\"f)\"]"},
      {"CREATE VIRTUAL TABLE f USING m(\ta\n,\x0b b)", "CREATE VIRTUAL TABLE f USING m [a|\x0b b]"},
  };
  // Rendering shows how the parser grouped the input, so a wrong precedence or a wrong split fails
  // even though the text parsed.
  for (const auto& c : cases) EXPECT_EQ(parse_and_render(c.sql), c.expected) << c.sql;
}

// Syntax errors name the token that could not follow, while a text that ends too early lists what
// was expected there. A string left open among the index options is reported at its opening quote,
// byte 31, and not at the end of the text.
TEST(CreateOtherParser, Failures) {
  // The indexed table takes no database name, so the dot at byte 22 is refused. A trigger needs an
  // event, at least one statement in its body, and a semicolon after each. In SELECT 1 END the
  // text runs out at byte 48 with that semicolon still missing, but after WHERE 1 no alias can
  // follow, so END itself is the error at byte 53.
  const RenderCase cases[] = {
      {"CREATE INDEX i ON main.t(a)", "error: near \".\": syntax error @22"},
      {"CREATE INDEX i t(a)", "error: near \"t\": syntax error @15"},
      {"CREATE INDEX i ON t", "error: incomplete input, expected ( @19"},
      {"CREATE INDEX i ON t(a) WITH (x", "error: incomplete input, expected ) @30"},
      {"CREATE INDEX i ON t(a) WITH (x 'y", "error: unrecognized token: \"'y\" @31"},
      {"CREATE VIEW v SELECT 1", "error: near \"SELECT\": syntax error @14"},
      {"CREATE TRIGGER tr ON t BEGIN SELECT 1; END", "error: near \"ON\": syntax error @18"},
      {"CREATE TRIGGER tr UPDATE ON t BEGIN END", "error: near \"END\": syntax error @36"},
      // END after a result column is its alias.
      {"CREATE TRIGGER tr UPDATE ON t BEGIN SELECT 1 END", "error: incomplete input, expected ; @48"},
      {"CREATE TRIGGER tr UPDATE ON t BEGIN SELECT 1 WHERE 1 END", "error: near \"END\": syntax error @53"},
      {"CREATE TRIGGER tr UPDATE ON t BEGIN SELECT 1;", "error: incomplete input, expected UPDATE, INSERT, DELETE, or SELECT @45"},
      {"CREATE TRIGGER tr INSTEAD INSERT ON t BEGIN SELECT 1; END", "error: near \"INSERT\": syntax error @26"},
      {"CREATE TRIGGER tr UPDATE ON t FOR ROW BEGIN SELECT 1; END", "error: near \"ROW\": syntax error @34"},
      {"CREATE VIRTUAL f USING m", "error: near \"f\": syntax error @15"},
      {"CREATE VIRTUAL TABLE f m", "error: near \"m\": syntax error @23"},
      {"CREATE VIRTUAL TABLE f USING m(a", "error: incomplete input, expected ) @32"},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_and_render(c.sql), c.expected) << c.sql;
}

}  // namespace
}  // namespace qv::sql
