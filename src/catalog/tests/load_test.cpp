/*
 * Feeds CREATE statements to the loaders in catalog/load.h and compares the resulting table,
 * index, view and trigger descriptions with expected values. Database files are not involved: the
 * text, database number and root page are passed in by hand. The table() helper parses a table,
 * and its result also serves as the table that index text is resolved against. describe() flattens
 * an index into one string so that whole index lists compare in a single check. Refusals are
 * checked by error code and message.
 */
#include "catalog/load.h"

#include <gtest/gtest.h>

#include <string>

#include "base/error.h"

namespace qv {
namespace {

using sql::ConflictAction;
using sql::IndexOrigin;

// A refusal is recorded as a non-fatal failure together with the loader's error, and the caller
// goes on with an empty TableInfo. The default root of 7 is what shows up in expected strings
// wherever an index shares the table's own tree.
sql::TableInfo table(std::string_view text, std::uint32_t root = 7) {
  auto t = load::table_from_create_sql(text, 0, root);
  EXPECT_TRUE(t.has_value()) << (t ? "" : t.error().to_string());
  return t ? std::move(*t) : sql::TableInfo{};
}

// name:unique:origin:root:[column/collation/desc/declared-desc...]
std::string describe(const sql::IndexInfo& index) {
  // The origin is printed as its enumerator's number, so reordering sql::IndexOrigin changes the
  // expected strings. In "sqlite_autoindex_Tab_3:u:1:0:[1/nocase/aa][0//dd]", a unique index with
  // root 0 has column 1 under nocase and then column 0, descending, with no collation recorded.
  std::string out = index.name + ":" + (index.unique ? "u" : "-") + ":" + std::to_string(static_cast<int>(index.origin)) +
                    ":" + std::to_string(index.root) + ":";
  for (const auto& c : index.columns) {
    // The first letter is the order the key is kept in, the second the order that was written;
    // "ad" is a DESC that was declared but not applied. A generated column prints both its number
    // and its expression, as in [1//aa/a + 1].
    out += "[" + (c.column ? std::to_string(*c.column) : std::string("-")) + "/" + c.collation + "/" +
           (c.descending ? "d" : "a") + (c.declared_descending ? "d" : "a") + (c.expr_sql ? "/" + *c.expr_sql : "") + "]";
  }
  return out;
}

// An INTEGER primary key that becomes the rowid alias gets no index of its own; other primary keys
// and UNIQUE constraints get numbered automatic ones.
TEST(LoadTable, RowidAliasAutoincrementAndAutomaticIndexes) {
  struct Case {
    const char* sql;
    int alias;  // -1: none
    bool autoincrement;
    std::vector<std::string> indexes;
  };
  // DESC written on the column itself prevents the alias, while DESC in a table-level PRIMARY
  // KEY(id DESC) does not. Automatic indexes carry root 0 because the CREATE text holds no page
  // number for them; the key of a WITHOUT ROWID table carries the table's root, 7. The descending
  // term of a UNIQUE constraint really is kept descending ("dd"), unlike that of a primary key
  // ("ad").
  const Case cases[] = {
      {"CREATE TABLE t(id INTEGER PRIMARY KEY, b)", 0, false, {}},
      {"CREATE TABLE t(id INTEGER PRIMARY KEY DESC, b)", -1, false, {"sqlite_autoindex_t_1:u:2:0:[0//ad]"}},
      {"CREATE TABLE t(id INT PRIMARY KEY)", -1, false, {"sqlite_autoindex_t_1:u:2:0:[0//aa]"}},
      {"CREATE TABLE t(b, id INTEGER, PRIMARY KEY(id DESC))", 1, false, {}},
      {"CREATE TABLE t(id InTeGeR PRIMARY KEY AUTOINCREMENT)", 0, true, {}},
      {"CREATE TABLE t(id TEXT PRIMARY KEY AUTOINCREMENT)", -1, false, {"sqlite_autoindex_t_1:u:2:0:[0//aa]"}},
      {"CREATE TABLE t(id INTEGER, PRIMARY KEY(id) ON CONFLICT REPLACE)", 0, false, {}},
      {"CREATE TABLE Tab(a UNIQUE, b TEXT COLLATE nocase UNIQUE, UNIQUE(b, a DESC))", -1, false,
       {"sqlite_autoindex_Tab_1:u:1:0:[0//aa]", "sqlite_autoindex_Tab_2:u:1:0:[1/nocase/aa]",
        "sqlite_autoindex_Tab_3:u:1:0:[1/nocase/aa][0//dd]"}},
      {"CREATE TABLE t(id INTEGER PRIMARY KEY UNIQUE)", 0, false, {"sqlite_autoindex_t_1:u:1:0:[0//aa]"}},
      {"CREATE TABLE t(a, b, PRIMARY KEY(b COLLATE rtrim, a DESC)) WITHOUT ROWID", -1, false,
       {"sqlite_autoindex_t_1:u:2:7:[1/rtrim/aa][0//ad]"}},
      {"CREATE TABLE t(a, g AS (a + 1) UNIQUE)", -1, false, {"sqlite_autoindex_t_1:u:1:0:[1//aa/a + 1]"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    const sql::TableInfo t = table(c.sql);
    // Column numbers count from zero, so t(b, id INTEGER, PRIMARY KEY(id DESC)) gives 1.
    EXPECT_EQ(t.rowid_alias ? static_cast<int>(*t.rowid_alias) : -1, c.alias);
    EXPECT_EQ(t.autoincrement, c.autoincrement);
    std::vector<std::string> indexes;
    for (const auto& index : t.indexes) indexes.push_back(describe(index));
    EXPECT_EQ(indexes, c.indexes);
  }
  // With a rowid alias there is no index for the key, and the conflict action is found on the
  // column. Key positions count from 1, unlike column numbers.
  const sql::TableInfo replace = table("CREATE TABLE t(id INTEGER, PRIMARY KEY(id) ON CONFLICT REPLACE)");
  EXPECT_EQ(replace.columns[0].primary_key_conflict, ConflictAction::Replace);
  EXPECT_EQ(replace.columns[0].primary_key_position, 1);
}

TEST(LoadTable, ColumnsChecksAndForeignKeys) {
  const sql::TableInfo t = table(
      "CREATE TABLE t(a INTEGER PRIMARY KEY, b VARCHAR(10) NOT NULL ON CONFLICT IGNORE DEFAULT 'x' COLLATE nocase "
      "COLLATE rtrim, c ANY CONSTRAINT pos CHECK(c > 0) REFERENCES p(x) ON DELETE CASCADE MATCH simple, "
      "d AS (a * 2) STORED, CONSTRAINT two CHECK(a < b) ON CONFLICT FAIL, FOREIGN KEY(b, c) REFERENCES q(y, z) "
      "DEFERRABLE INITIALLY DEFERRED, FOREIGN KEY(nope) REFERENCES r) STRICT");
  ASSERT_EQ(t.columns.size(), 4u);
  EXPECT_TRUE(t.strict);
  EXPECT_EQ(t.columns[1].declared_type, "VARCHAR(10)");
  EXPECT_EQ(t.columns[1].affinity, Affinity::Text);
  EXPECT_TRUE(t.columns[1].not_null);
  EXPECT_EQ(t.columns[1].not_null_conflict, ConflictAction::Ignore);
  EXPECT_EQ(t.columns[1].default_sql, "'x'");
  // Two COLLATE clauses are written on this column and the later one wins.
  EXPECT_EQ(t.columns[1].collation, "rtrim");
  EXPECT_EQ(t.columns[2].affinity, Affinity::Blob);  // ANY in a STRICT table
  EXPECT_FALSE(t.columns[0].not_null);                // the rowid alias
  EXPECT_TRUE(t.columns[3].generated);
  EXPECT_TRUE(t.columns[3].stored);
  EXPECT_EQ(t.columns[3].generated_sql, "a * 2");
  ASSERT_EQ(t.checks.size(), 2u);
  // Column-level and table-level checks share one list in the order written, each with its
  // constraint name and the bare text between the parentheses.
  EXPECT_EQ(t.checks[0], (sql::CheckInfo{"pos", "c > 0", std::nullopt}));
  EXPECT_EQ(t.checks[1], (sql::CheckInfo{"two", "a < b", ConflictAction::Fail}));
  ASSERT_EQ(t.foreign_keys.size(), 2u);  // the one naming no column is dropped
  // Ids count from zero in the order written, so the REFERENCES on column c comes before the
  // table-level key.
  EXPECT_EQ(t.foreign_keys[0].id, 0u);
  EXPECT_EQ(t.foreign_keys[0].columns, std::vector<sql::ColumnNumber>{2});
  EXPECT_EQ(t.foreign_keys[0].on_delete, sql::ForeignKeyAction::Cascade);
  EXPECT_EQ(t.foreign_keys[0].match_clause, "simple");
  EXPECT_EQ(t.foreign_keys[1].id, 1u);
  EXPECT_EQ(t.foreign_keys[1].columns, (std::vector<sql::ColumnNumber>{1, 2}));
  EXPECT_EQ(t.foreign_keys[1].parent_columns, (std::vector<std::string>{"y", "z"}));
  EXPECT_TRUE(t.foreign_keys[1].deferrable);
  EXPECT_TRUE(t.foreign_keys[1].initially_deferred);

  // In a STRICT table the columns of this primary key become NOT NULL without the words being
  // written. The rowid alias above stays nullable in its description although its table is STRICT
  // too.
  const sql::TableInfo strict = table("CREATE TABLE s(a TEXT, b INT, PRIMARY KEY(a, b)) STRICT");
  EXPECT_TRUE(strict.columns[0].not_null);
  EXPECT_TRUE(strict.columns[1].not_null);
  EXPECT_EQ(strict.columns[1].primary_key_position, 2);
}

TEST(LoadTable, RefusalsAndVirtualTables) {
  struct Case {
    const char* sql;
    std::string error;  // code and message
  };
  // Statements that parse but are of the wrong form give code 11, while text that ends too early
  // gives code 1 with the parser's own message appended.
  const Case cases[] = {
      {"CREATE TABLE t AS SELECT 1", "11 a stored CREATE TABLE has no column list"},
      {"CREATE VIEW v AS SELECT 1", "11 the schema SQL for this table is not a CREATE TABLE"},
      {"CREATE TABLE t(", "1 cannot parse the CREATE TABLE stored in the schema: incomplete input, expected a name"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    auto t = load::table_from_create_sql(c.sql, 0, 2);
    ASSERT_FALSE(t.has_value());
    EXPECT_EQ(std::to_string(t.error().extended_code) + " " + std::string(t.error().message()), c.error);
    EXPECT_EQ(t.error().detail(), t.error().message());
  }
  // Module arguments stay as written, one string per comma-separated item, so "tokenize =
  // 'porter'" is not split into name and value. Only the folded names are lowercased.
  const sql::TableInfo v = table("CREATE VIRTUAL TABLE Docs USING FTS5(title, body, tokenize = 'porter')", 9);
  EXPECT_EQ(v.kind, sql::TableKind::Virtual);
  EXPECT_EQ(v.folded, "docs");
  EXPECT_EQ(v.root, 9u);
  ASSERT_TRUE(v.module.has_value());
  EXPECT_EQ(v.module->name, "FTS5");
  EXPECT_EQ(v.module->folded, "fts5");
  EXPECT_EQ(v.module->arguments, (std::vector<std::string>{"title", "body", "tokenize = 'porter'"}));
}

TEST(LoadIndex, TermsCollationsAndPartialIndexes) {
  const sql::TableInfo t = table("CREATE TABLE t(a TEXT COLLATE nocase, b, g AS (b || 'x'))");
  // Each term takes a different route: a inherits nocase from its column, and b takes rtrim from
  // the term itself. lower(a) is an expression without a column number, and g keeps number 2
  // together with its generating expression. The unknown name nope is not refused but kept as
  // expression text.
  auto index = load::index_from_create_sql(
      "CREATE UNIQUE INDEX Ix ON t(a, b COLLATE rtrim DESC, lower(a), g, nope) WHERE b IS NOT NULL", t, 12);
  ASSERT_TRUE(index.has_value());
  EXPECT_EQ(describe(*index),
            "Ix:u:0:12:[0/nocase/aa][1/rtrim/dd][-//aa/lower(a)][2//aa/b || 'x'][-//aa/nope]");
  EXPECT_EQ(index->folded, "ix");
  EXPECT_EQ(index->partial_sql, "b IS NOT NULL");
  auto wrong = load::index_from_create_sql("CREATE TABLE x(a)", t, 1);
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error().message(), "the schema SQL for this index is not a CREATE INDEX");
}

TEST(LoadViewAndTrigger, KeepTheirParse) {
  const std::string view_sql = "CREATE VIEW v(X, y) AS SELECT 1, 2";
  auto view = load::view_from_create_sql(view_sql);
  ASSERT_TRUE(view.has_value());
  EXPECT_EQ(view->columns, (std::vector<std::string>{"X", "y"}));
  // The view holds a handle into its ast; following it to the first core gives the SELECT. The
  // body must be known not to be VALUES before std::get reads it as a Select.
  const auto& core = view->ast.core(view->ast.select(view->select).first);
  ASSERT_FALSE(core.body.is_values());
  EXPECT_EQ(std::get<sql::SelectBody::Select>(core.body.value).columns.size(), 2u);

  auto trigger = load::trigger_from_create_sql(
      "CREATE TRIGGER Tr INSTEAD OF UPDATE OF A, b ON main.v WHEN new.a > 0 BEGIN SELECT 1; DELETE FROM t; END");
  ASSERT_TRUE(trigger.has_value());
  EXPECT_EQ(trigger->folded, "tr");
  EXPECT_EQ(trigger->time, sql::TriggerTime::InsteadOf);
  // The names after UPDATE OF are folded, so the written A is stored as "a".
  EXPECT_EQ(trigger->event, sql::catalog_view::TriggerEvent::update({"a", "b"}));
  EXPECT_EQ(trigger->table_database, "main");
  ASSERT_TRUE(trigger->when.has_value());
  EXPECT_EQ(trigger->ast.expr(*trigger->when).kind(), sql::Expr::Kind::Binary);
  ASSERT_EQ(trigger->body.size(), 2u);
  EXPECT_EQ(trigger->body[1].kind(), sql::ParsedStatement::Kind::Delete);
  // The copy owns its arena: a copied trigger stays readable after the original goes.
  sql::TriggerInfo copy = *trigger;
  // Assigning over the original replaces the ast that the copy was made from. The DELETE target
  // below is then looked up through copy.ast, which must still resolve it to "t".
  trigger = load::trigger_from_create_sql("CREATE TRIGGER x AFTER DELETE ON t BEGIN SELECT 1; END");
  const auto& target = copy.ast.from_term(copy.body[1].del()->target).source.value;
  ASSERT_TRUE(std::holds_alternative<sql::FromSource::Table>(target));
  EXPECT_EQ(copy.ast.text(std::get<sql::FromSource::Table>(target).name), "t");
  EXPECT_EQ(trigger->time, sql::TriggerTime::After);
  EXPECT_EQ(trigger->event, sql::catalog_view::TriggerEvent::del());

  // A trigger that names no time is a BEFORE trigger.
  auto plain = load::trigger_from_create_sql("CREATE TRIGGER p INSERT ON t BEGIN SELECT 1; END");
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(plain->time, sql::TriggerTime::Before);
}

// Database 1 is the temp database and has its own pair of names; 0 and 2 share the ordinary pair.
// Both names of a pair describe the same five-column table rooted at page 1.
TEST(LoadAliases, SchemaTablesOfEachDatabase) {
  for (std::uint64_t database : {0, 1, 2}) {
    const auto aliases = load::schema_table_aliases(database);
    ASSERT_EQ(aliases.size(), 2u);
    EXPECT_EQ(aliases[0].name, database == 1 ? "sqlite_temp_schema" : "sqlite_schema");
    EXPECT_EQ(aliases[1].name, database == 1 ? "sqlite_temp_master" : "sqlite_master");
    for (const auto& alias : aliases) {
      EXPECT_EQ(alias.root, 1u);
      EXPECT_EQ(alias.database, database);
      EXPECT_EQ(alias.kind, sql::TableKind::Table);
      ASSERT_EQ(alias.columns.size(), 5u);
      EXPECT_EQ(alias.columns[3].name, "rootpage");
      EXPECT_EQ(alias.columns[3].affinity, Affinity::Integer);
      EXPECT_EQ(alias.columns[4].affinity, Affinity::Text);
    }
  }
}

}  // namespace
}  // namespace qv
