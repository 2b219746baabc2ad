// The stored texts our CREATE canonicalisation and ALTER TABLE edits make,
// against the texts SQLite keeps in sqlite_schema after the same statements.
//
// Deliberate differences (cases kept out of the tables below):
// - A comment after the last token of CREATE INDEX, VIEW or TRIGGER: SQLite
//   keeps it in the stored text, we drop it as SQLite does for CREATE TABLE,
//   so that a dump's closing ";" is never swallowed by a line comment.
// - SQLite quotes a renamed column whose new name is a keyword or not a plain
//   identifier itself; our engine asks for that with the always-quote flag,
//   which these tables leave off (new names here are plain).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/testing/sqlite_oracle.h"
#include "catalog/ddl.h"
#include "catalog/rename.h"
#include "sql/lexer.h"

namespace qv {
namespace {

using Oracle = oracle::Database;

// One row of sqlite_schema that has SQL text. The ALTER test matches the rows from before and
// after by position.
struct Entry {
  std::string type;
  std::string name;
  std::string table;
  std::string sql;
};

std::vector<Entry> schema_of(Oracle& oracle) {
  std::vector<Entry> out;
  // Rows with NULL sql, such as automatic indexes, are filtered out, which makes it fine to
  // dereference the fourth column. Ordering by rowid keeps the lists from before and after an
  // ALTER in step.
  for (auto& row : oracle.text_rows("SELECT type, name, tbl_name, sql FROM sqlite_schema WHERE sql IS NOT NULL ORDER BY rowid")) {
    out.push_back(Entry{*row[0], *row[1], *row[2], *row[3]});
  }
  return out;
}

// The offset of the object's name: past CREATE, TEMP, UNIQUE, the object
// word, IF NOT EXISTS and a schema qualifier.
std::uint32_t name_start(const std::string& statement) {
  // Lexes the whole statement first, so the name can be found by looking at tokens and the one
  // after them. The result is a byte offset into the statement.
  sql::Lexer lexer = sql::Lexer::at(statement, 0);
  std::vector<sql::Token> tokens;
  for (;;) {
    // A lexing error ends the list just as the end of the text does.
    auto t = lexer.next_token();
    if (!t || t->is_end()) break;
    tokens.push_back(*t);
  }
  std::size_t i = 0;
  auto word = [&](std::size_t k) {
    std::string w(tokens[k].text(statement));
    // The cast to unsigned char is needed because tolower is undefined for negative values, which
    // a plain char may hold.
    for (char& c : w) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // A token that is no keyword gives an empty word, which stops the loop below at the object's
    // name.
    return tokens[k].kind == sql::TokenKind::Keyword ? w : std::string();
  };
  // Skips these words in whatever order they come. For "create unique index if not exists main.ix"
  // it passes six tokens and stops at main.
  while (i < tokens.size()) {
    const std::string w = word(i);
    if (w == "create" || w == "temp" || w == "temporary" || w == "unique" || w == "table" || w == "index" ||
        w == "view" || w == "trigger" || w == "virtual" || w == "if" || w == "not" || w == "exists") {
      ++i;
    } else {
      break;
    }
  }
  // A dot after the current token means that it is a schema qualifier, so main and the dot are
  // passed and ix is left.
  if (i + 1 < tokens.size() && tokens[i + 1].is(sql::Punct::Dot)) i += 2;
  // The statement must have a name after the skipped words, or there is no token here to read.
  return tokens[i].span.start;
}

// Runs each statement in SQLite and compares the text it stores with ours. The statements share
// one database and their order matters: the indexes, the view V1 and the trigger need t2 from the
// second one.
TEST(DdlDifferential, CanonicalTextMatchesWhatSqliteStores) {
  const char* statements[] = {
      "create temp table if not exists  Tab(A int) ;  ",
      "CREATE TABLE main.t2(a, b) -- trailing note",
      "Create   Table \"q t\" (x /* in */ INT)\n;",
      "create unique index if not exists main.ix on t2 (a desc) ;",
      "CREATE INDEX ix2 ON t2(b) ;",
      "create view V1 as select a from t2",
      "CREATE TEMPORARY VIEW v2(x) AS SELECT 1",
      "create trigger tr after insert on t2 begin select 1; end ;",
      "CREATE TABLE w(a PRIMARY KEY) WITHOUT ROWID",
  };
  Oracle oracle;
  for (const char* statement : statements) {
    SCOPED_TRACE(statement);
    ASSERT_EQ(oracle.execute(statement).message, "");
    const std::string text(statement);
    std::string lower = text;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const std::uint32_t start = name_start(text);
    std::string ours;
    // The kind is told by a word between spaces anywhere in the text, so a new case must not
    // contain " index ", " view " or " trigger " in another role. "Create   Table" has none of
    // them and falls through to CREATE TABLE.
    if (lower.find(" index ") != std::string::npos) {
      ours = ddl::canonical_index_sql(lower.find("unique") != std::string::npos ? "CREATE UNIQUE INDEX" : "CREATE INDEX",
                                      text, start, static_cast<std::uint32_t>(text.size()));
    } else {
      const char* prefix = lower.find(" view ") != std::string::npos      ? "CREATE VIEW"
                           : lower.find(" trigger ") != std::string::npos ? "CREATE TRIGGER"
                                                                          : "CREATE TABLE";
      // The prefix replaces all that stands before the name, which drops TEMP, IF NOT EXISTS and
      // the qualifier: the first statement becomes "CREATE TABLE Tab(A int)", its semicolon and
      // blanks gone too.
      ours = ddl::canonical_sql(prefix, text, start, static_cast<std::uint32_t>(text.size()));
    }
    // The highest rowid belongs to the object just created.
    auto stored = oracle.text_rows("SELECT sql FROM sqlite_schema WHERE sql IS NOT NULL ORDER BY rowid DESC LIMIT 1");
    // A temporary object is not in sqlite_schema, so the query above finds nothing or an older
    // object's text. The word temp in the statement therefore sends the lookup to the temp schema.
    if (stored.empty() || lower.find("temp") != std::string::npos) {
      stored = oracle.text_rows("SELECT sql FROM sqlite_temp_schema WHERE sql IS NOT NULL ORDER BY rowid DESC LIMIT 1");
    }
    ASSERT_FALSE(stored.empty());
    EXPECT_EQ(ours, *stored[0][0]);
  }
}

enum class Op { RenameTo, RenameColumn, AddColumn, DropColumn };

struct AlterCase {
  const char* schema;
  Op op;
  const char* table;  // the altered table, lower case
  const char* from;   // old name (tables, columns) or the column to drop
  const char* to;     // new name, or the added definition
};

// RENAME TO takes the old name from the table field, not from the from field; the latter goes to
// our own edit and may differ in case, as in the case with T.
std::string alter_statement(const AlterCase& c) {
  const std::string table = c.table;
  switch (c.op) {
    case Op::RenameTo: return "ALTER TABLE " + table + " RENAME TO " + c.to;
    case Op::RenameColumn: return "ALTER TABLE " + table + " RENAME COLUMN " + c.from + " TO " + c.to;
    case Op::AddColumn: return "ALTER TABLE " + table + " ADD COLUMN " + c.to;
    case Op::DropColumn: return "ALTER TABLE " + table + " DROP COLUMN " + c.from;
  }
  // Reached only for a value outside the four operations.
  return {};
}

// Any other type counts as a table.
rename::EntryKind kind_of(const std::string& type) {
  if (type == "index") return rename::EntryKind::Index;
  if (type == "view") return rename::EntryKind::View;
  if (type == "trigger") return rename::EntryKind::Trigger;
  return rename::EntryKind::Table;
}

std::string lowered(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Our edit of one entry, the way the engine carries the ALTER out.
Result<std::string> our_edit(Oracle& oracle, const AlterCase& c, const Entry& e) {
  // Must run before SQLite carries out the ALTER, because column names and positions are read from
  // the oracle's current schema.
  switch (c.op) {
    // Applied to every entry, since indexes, views, triggers and other tables' foreign keys can
    // name the table as well.
    case Op::RenameTo: return rename::rewrite_table(e.sql, c.from, c.to, true, true);
    case Op::RenameColumn: {
      rename::ColumnRename r{c.table, lowered(c.from), c.to, {}, false};
      // The rewrite is given the columns of all tables, since a bare name can belong to several.
      // In the view v2, the a taken from t becomes id, but the one inside the subquery on c is c's
      // own and stays.
      for (auto& t : oracle.text_rows("SELECT name FROM sqlite_schema WHERE type = 'table'")) {
        rename::TableColumns columns{lowered(*t[0]), {}};
        for (auto& col : oracle.text_rows("SELECT name FROM pragma_table_info('" + *t[0] + "')")) {
          columns.columns.push_back(lowered(*col[0]));
        }
        r.tables.push_back(std::move(columns));
      }
      // True only for the CREATE TABLE of the altered table itself, not for its indexes or
      // triggers, which share its table name.
      const bool altered = e.type == "table" && lowered(e.name) == c.table;
      return rename::rewrite_column(e.sql, kind_of(e.type), lowered(e.table), altered, r);
    }
    case Op::AddColumn:
      // Adding or dropping a column edits one entry; the others are returned as they are and must
      // also equal what SQLite keeps.
      if (e.type != "table" || lowered(e.name) != c.table) return e.sql;
      return rename::add_column_definition(e.sql, c.to);
    case Op::DropColumn: {
      if (e.type != "table" || lowered(e.name) != c.table) return e.sql;
      auto position = oracle.text_rows("SELECT cid FROM pragma_table_info('" + std::string(c.table) + "') WHERE name = '" +
                                  c.from + "' COLLATE nocase");
      return rename::drop_column(e.sql, static_cast<std::uint32_t>(std::stoul(*position.at(0).at(0))));
    }
  }
  return e.sql;
}

TEST(DdlDifferential, AlterEditsMatchTheTextSqliteStores) {
  // Several schemas reuse a name on purpose. In "FROM u t JOIN t AS x" the first t is an alias of
  // u and must stay, while the second is the table being renamed. The last cases keep odd spacing,
  // line breaks and a comment, to show which bytes a column edit leaves alone.
  const AlterCase cases[] = {
      {"CREATE TABLE t(a INTEGER PRIMARY KEY, b TEXT);"
       "CREATE TABLE c(x REFERENCES t(a), y, FOREIGN KEY(y) REFERENCES \"t\");"
       "CREATE INDEX ti ON t(b COLLATE nocase) WHERE b > 'x';"
       "CREATE VIEW v AS SELECT t.a, b FROM t JOIN c ON c.x = t.a WHERE a IN (SELECT x FROM c);"
       "CREATE TRIGGER tr AFTER UPDATE OF b ON t BEGIN INSERT INTO c(x) VALUES (new.a); UPDATE t SET b = 1 WHERE a = 0; END;",
       Op::RenameTo, "t", "t", "n"},
      {"CREATE TABLE u(a); CREATE TABLE t(a); CREATE VIEW w AS SELECT t.a FROM u t JOIN t AS x ON x.a = t.a;",
       Op::RenameTo, "t", "t", "n"},
      {"CREATE TABLE T(a);  CREATE VIEW w AS SELECT * FROM main.T AS z, (SELECT 1) AS q;",
       Op::RenameTo, "t", "T", "Renamed"},
      {"CREATE TABLE t(a INTEGER PRIMARY KEY, b TEXT CHECK(b <> ''), UNIQUE(b, a));"
       "CREATE TABLE c(x REFERENCES t(a), a);"
       "CREATE INDEX ti ON t(a, b DESC);"
       "CREATE INDEX ci ON c(a);"
       "CREATE VIEW v AS SELECT t.a, b AS k, c.a FROM t JOIN c ON c.x = t.a;"
       "CREATE VIEW v2 AS SELECT a, (SELECT max(a) FROM c) FROM t WHERE a > 0 ORDER BY a;"
       "CREATE TRIGGER tr AFTER UPDATE OF a ON t BEGIN "
       "INSERT INTO c(x, a) VALUES (new.a, old.a); UPDATE t SET a = a + 1 WHERE a = new.a; END;",
       Op::RenameColumn, "t", "a", "id"},
      {"CREATE TABLE t(a PRIMARY KEY, b); CREATE TABLE u(a, y);"
       "CREATE TRIGGER tu AFTER INSERT ON u BEGIN "
       "INSERT INTO t(a, b) VALUES (new.a, new.y) ON CONFLICT(a) DO UPDATE SET b = excluded.a + t.a; "
       "UPDATE t SET (b, a) = (1, 2) WHERE a = new.a; DELETE FROM u WHERE a = 0; END;"
       "CREATE VIEW vu AS SELECT u.a, x.a FROM u, t AS x UNION SELECT a, b FROM t ORDER BY 1;",
       Op::RenameColumn, "t", "a", "k"},
      {"CREATE TABLE t(\"a\" INT, [b] TEXT, `c` BLOB, CHECK(\"a\" > 0 AND [b] <> `c`));",
       Op::RenameColumn, "t", "b", "bee"},
      {"CREATE TABLE t(a INT, b TEXT);", Op::AddColumn, "t", "", "c REAL DEFAULT 0"},
      {"CREATE TABLE t(a INT, b TEXT, UNIQUE(a));", Op::AddColumn, "t", "", "c REAL DEFAULT 0"},
      {"CREATE TABLE t(a INT, b TEXT   )  ;", Op::AddColumn, "t", "", "  c  "},
      {"CREATE TABLE t(a INT, b TEXT, c BLOB);", Op::DropColumn, "t", "b", ""},
      {"CREATE TABLE t(a INT,\n  b TEXT,\n  c BLOB\n);", Op::DropColumn, "t", "c", ""},
      {"CREATE TABLE t(a INT, b TEXT /* the b */, c BLOB, CHECK(a > 0));", Op::DropColumn, "t", "c", ""},
  };
  for (const AlterCase& c : cases) {
    SCOPED_TRACE(alter_statement(c));
    // Each case gets a fresh database, because the schemas use the same table names.
    Oracle oracle;
    ASSERT_EQ(oracle.execute(c.schema).message, "");
    const std::vector<Entry> before = schema_of(oracle);
    std::vector<std::string> ours;
    for (const Entry& e : before) {
      auto edited = our_edit(oracle, c, e);
      ASSERT_TRUE(edited.has_value()) << e.sql << ": " << edited.error().to_string();
      // An edited text has to parse again as well as match; an unchanged one came from SQLite and
      // is not checked.
      if (*edited != e.sql) {
        ASSERT_TRUE(rename::reparsed(*edited).has_value()) << *edited;
      }
      ours.push_back(*edited);
    }
    // Runs only after our edits of all entries are done, so both sides start from the same schema.
    ASSERT_EQ(oracle.execute(alter_statement(c)).message, "");
    const std::vector<Entry> after = schema_of(oracle);
    // An ALTER changes texts but adds and removes no entries here, so the lists pair up by index.
    // The size is asserted first to keep that indexing in range.
    ASSERT_EQ(after.size(), before.size());
    for (std::size_t k = 0; k < after.size(); ++k) EXPECT_EQ(ours[k], after[k].sql);
  }
}

}  // namespace
}  // namespace qv
