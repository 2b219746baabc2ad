// The steps every directive shares (database of a name and of a CREATE,
// schema names, reserved names, the stored name offset), the dispatch guard,
// and the schema-text services of the DDL binders.
#include <gtest/gtest.h>

#include "base/limits.h"
#include "sql/bind/binding.h"
#include "sql/bind/schema_text.h"
#include "sql/parser.h"
#include "sql/testing/static_catalog.h"

namespace qv::sql {
namespace {

// Exercises single binder steps directly, without binding a whole statement. Bound parses a text
// and sets a binder over the resulting tree; a test then takes the parsed node with as<T>() and
// hands its fields to the step under test. The catalog built here numbers its databases main 0,
// temp 1 and aux 2, and the expected values below rely on that order. The SchemaText tests need no
// binder: they call free functions on names or on a parsed expression.
StaticCatalog attached() {
  return StaticCatalog::empty().with_database("temp").with_database("aux");
}

// A parsed statement with a binder over it.
struct Bound {
  // The tree has to exist before the binder, which is constructed from parsed.ast. The constructor
  // does not receive the statement text, so the body supplies it before a test can call the
  // binder.
  explicit Bound(std::string_view text, const CatalogView& catalog) : parsed(parse(text)),
        binder(catalog, parsed.ast, default_authorizer()) {
    binder.sql = std::string(text);
  }
  // Static because it runs in the initializer list, before the object is complete.
  static StatementParse parse(std::string_view text) {
    auto parsed = parser::parse_next_statement(text, 0, Limits());
    EXPECT_TRUE(parsed.has_value()) << text;
    return std::move(*parsed);
  }
  // T must be the kind of statement the text parses to. The reference points into parsed, so it is
  // usable only while this Bound lives.
  template <class T>
  const T& as() const { return *parsed.statement.as<T>(); }

  // Keep this above binder: members are initialized in declaration order, not in the order of the
  // initializer list.
  StatementParse parsed;
  Binding binder;
};

std::string error_of(const ParseError& error) { return error.message(); }

// A missing qualifier gives the same database as main, and qualifiers match in any case. The error
// repeats the name as it was written, NoSuch, not folded.
TEST(BindDirective, ResolveDatabase) {
  const auto catalog = attached();
  struct Case {
    const char* sql;
    std::uint64_t database;
    // Empty when the lookup must succeed; the loop tests its first character to choose the branch.
    const char* error;
  };
  for (const Case& c : std::vector<Case>{
           {"CREATE TABLE t(a)", 0, ""},
           {"CREATE TABLE main.t(a)", 0, ""},
           {"CREATE TABLE TEMP.t(a)", 1, ""},
           {"CREATE TABLE AuX.t(a)", 2, ""},
           {"CREATE TABLE NoSuch.t(a)", 0, "unknown database NoSuch"},
       }) {
    Bound bound(c.sql, catalog);
    const auto& create = bound.as<ParsedStatement::CreateTable>();
    const auto database = bound.binder.resolve_database(create.database);
    if (*c.error) {
      ASSERT_FALSE(database) << c.sql;
      EXPECT_EQ(error_of(database.error()), c.error);
      // The span is half-open: "CREATE TABLE " takes 13 bytes and NoSuch takes 6, giving 13 to 19.
      // It is fixed for the one failing row, so another failing row would need a span of its own.
      EXPECT_EQ(database.error().span(), (Span{13, 19}));
    } else {
      ASSERT_TRUE(database) << c.sql;
      EXPECT_EQ(*database, c.database) << c.sql;
    }
  }
}

// Shows that this step decides only what the TEMP keyword forces. Without TEMP it yields no
// database, even for aux.t, and a qualifier is left for resolve_database to look up.
TEST(BindDirective, ResolveCreateDatabase) {
  const auto catalog = attached();
  const auto only_main = StaticCatalog::empty();
  struct Case {
    const char* sql;
    const CatalogView* catalog;
    // Empty on a successful row means that no database is forced, which is not a failure. On
    // failing rows the value is not compared.
    std::optional<std::uint64_t> database;
    const char* error;
  };
  for (const Case& c : std::vector<Case>{
           {"CREATE TABLE t(a)", &catalog, std::nullopt, ""},
           {"CREATE TABLE aux.t(a)", &catalog, std::nullopt, ""},
           {"CREATE TEMP TABLE t(a)", &catalog, 1, ""},
           {"CREATE TEMPORARY TABLE temp.t(a)", &catalog, 1, ""},
           {"CREATE TEMP TABLE TEMP.t(a)", &catalog, 1, ""},
           {"CREATE TEMP TABLE main.t(a)", &catalog, std::nullopt, "temporary table name must be unqualified"},
           {"CREATE TEMP TABLE t(a)", &only_main, std::nullopt, "no temporary database"},
       }) {
    Bound bound(c.sql, *c.catalog);
    const auto& create = bound.as<ParsedStatement::CreateTable>();
    const auto database = bound.binder.resolve_create_database(create.temporary, create.database, false);
    if (*c.error) {
      ASSERT_FALSE(database) << c.sql;
      EXPECT_EQ(error_of(database.error()), c.error);
      // These errors carry the default span, so they point at no place in the text.
      EXPECT_EQ(database.error().span(), Span{});
    } else {
      // Tests the outer result only; the optional inside it may still be empty, and the next line
      // compares that.
      ASSERT_TRUE(database) << c.sql;
      EXPECT_EQ(*database, c.database) << c.sql;
    }
  }
  Bound trigger("CREATE TEMP TRIGGER temp.tr AFTER INSERT ON t BEGIN SELECT 1; END", catalog);
  const auto& create = trigger.as<ParsedStatement::CreateTrigger>();
  // With true as the last argument, even the qualifier temp is refused, although the table form
  // above accepts it.
  const auto database = trigger.binder.resolve_create_database(create.temporary, create.database, true);
  ASSERT_FALSE(database);
  EXPECT_EQ(error_of(database.error()), "temporary trigger may not have qualified name");
}

// The name after DETACH is parsed as an expression, so a string, a bare word and a quoted word
// arrive in different forms and must all give the same text.
TEST(BindDirective, SchemaNameText) {
  const auto catalog = attached();
  for (const char* sql : {"DETACH 'aux'", "DETACH aux", "DETACH \"aux\"", "DETACH DATABASE aux"}) {
    Bound bound(sql, catalog);
    const auto name = bound.binder.schema_name_text(bound.as<ParsedStatement::Detach>().schema);
    ASSERT_TRUE(name) << sql;
    EXPECT_EQ(*name, "aux") << sql;
  }
  for (const char* sql : {"DETACH 1+1", "DETACH x.aux", "DETACH 7"}) {
    Bound bound(sql, catalog);
    const auto name = bound.binder.schema_name_text(bound.as<ParsedStatement::Detach>().schema);
    ASSERT_FALSE(name) << sql;
    EXPECT_EQ(error_of(name.error()), "unsupported: a schema name that is not a word or a string");
  }
  Bound bound("DETACH aux", catalog);
  // An id beyond the end of this small tree must give an error rather than a read out of range.
  EXPECT_FALSE(bound.binder.schema_name_text(ExprId{1000}));
}

// The prefix alone already counts as reserved, but the underscore is required and the prefix must
// stand at the start.
TEST(BindDirective, ReservedNamesAndNameText) {
  for (const char* name : {"sqlite_", "sqlite_x", "sqlite_master"}) EXPECT_TRUE(Binding::is_reserved_name(name)) << name;
  for (const char* name : {"sqlite", "sqlitex", "xsqlite_", ""}) EXPECT_FALSE(Binding::is_reserved_name(name)) << name;
  EXPECT_EQ(error_of(Binding::reserved_name_error("SQLITE_x")), "object name reserved for internal use: SQLITE_x");

  const auto catalog = attached();
  Bound bound("CREATE TABLE \"T\xff\"(a)", catalog);
  // The byte 0xFF cannot occur in UTF-8, so it comes back as U+FFFD, the bytes EF BF BD, while the
  // capital T is kept.
  EXPECT_EQ(bound.binder.name_text(bound.as<ParsedStatement::CreateTable>().name), "T\xef\xbf\xbd");
  EXPECT_EQ(bound.binder.name_text(NameId{1000}), "");
}

// The offset must lead to the object name, not its qualifier. In CREATE TABLE main.main(a) that is
// 18; a plain search for main would stop at 13. A quoted name starts at its quote, and a comment
// or line break around the dot must not shift the result.
TEST(BindDirective, NameOffset) {
  const auto catalog = attached();
  for (const auto& [sql, rest] : std::vector<std::pair<std::string, std::string>>{
           {"CREATE TABLE t(a)", "t(a)"},
           {"CREATE TEMP TABLE IF NOT EXISTS temp.\"t\"(a)", "\"t\"(a)"},
           {"CREATE TABLE main.main(a)", "main(a)"},
           {"CREATE TABLE main.\"main\"(a)", "\"main\"(a)"},
           {"CREATE TABLE main -- x\n . main(a)", "main(a)"},
       }) {
    Bound bound(sql, catalog);
    const auto& create = bound.as<ParsedStatement::CreateTable>();
    EXPECT_EQ(sql.substr(bound.binder.name_offset(create.database, create.name)), rest) << sql;
  }
}

// An empty text still parses to a statement, so it reaches the binder and gets the same refusal as
// SELECT and DELETE.
TEST(BindDirective, OtherKindsAreRefusedAsAGuard) {
  const auto catalog = attached();
  for (const char* sql : {"SELECT 1", "DELETE FROM t", ""}) {
    Bound bound(sql, catalog);
    const auto directive = bound.binder.bind_directive(bound.parsed.statement);
    ASSERT_FALSE(directive) << sql;
    EXPECT_EQ(error_of(directive.error()), "unsupported: this statement is not implemented yet");
  }
}

// A name stays bare only if it is non-empty, does not start with a digit, has just ASCII letters,
// digits and underscores, and is no keyword in either case. Inside quotes a quote is doubled: a"b
// becomes "a""b".
TEST(SchemaText, QuoteIdentifier) {
  for (const auto& [name, want] : std::vector<std::pair<std::string, std::string>>{
           {"abc", "abc"}, {"a_1", "a_1"}, {"_x", "_x"}, {"1abc", "\"1abc\""}, {"a b", "\"a b\""},
           {"select", "\"select\""}, {"SELECT", "\"SELECT\""}, {"", "\"\""}, {"a\"b", "\"a\"\"b\""},
           {"é", "\"é\""}, {"abcdefghijklmnopqrstuvwxyz", "abcdefghijklmnopqrstuvwxyz"},
       }) {
    EXPECT_EQ(schema_text::quote_identifier(name), want) << name;
  }
}

// Pins what a tree walk will not reach through this function: sub-selects, FILTER conditions and
// the members of a row value are left out. Order counts as well, with children listed as they
// appear in the source.
TEST(SchemaText, ExpressionChildren) {
  // Each case: an expression and the texts of its direct children.
  for (const auto& [text, want] : std::vector<std::pair<std::string, std::vector<std::string>>>{
           {"x IN (1, 2)", {"x", "1", "2"}},
           {"x IN (SELECT 1)", {"x"}},
           {"f(a) FILTER (WHERE b)", {"a"}},
           {"count(*)", {}},
           {"(a, b)", {}},
           {"EXISTS (SELECT 1)", {}},
           {"-a", {"a"}},
           {"a COLLATE nocase", {"a"}},
           {"CAST(a AS INT)", {"a"}},
           {"a ISNULL", {"a"}},
           {"a + b", {"a", "b"}},
           {"a IS NOT b", {"a", "b"}},
           {"a LIKE b ESCAPE c", {"a", "b", "c"}},
           {"a BETWEEN b AND c", {"a", "b", "c"}},
           {"CASE a WHEN b THEN c ELSE d END", {"a", "b", "c", "d"}},
           {"CASE WHEN b THEN c END", {"b", "c"}},
           {"RAISE(ABORT, 'm')", {"'m'"}},
           {"?", {}},
       }) {
    auto parsed = parser::parse_expression(text, Limits());
    ASSERT_TRUE(parsed) << text;
    std::vector<std::string> got;
    for (ExprId child : schema_text::expression_children(parsed->ast.exprs(), parsed->root)) {
      const Span span = parsed->ast.expr_span(child);
      // Spans are half-open, so end minus start is the length: in x IN (1, 2) the last child
      // covers 9 to 10 and yields "2".
      got.push_back(text.substr(span.start, span.end - span.start));
    }
    EXPECT_EQ(got, want) << text;
  }
  // With no expressions at all, id 0 is already out of range and must give an empty list.
  EXPECT_TRUE(schema_text::expression_children({}, ExprId{0}).empty());
}

TEST(SchemaText, Diagnostics) {
  // The name is passed without quotes; the message adds them and keeps the case.
  EXPECT_EQ(error_of(schema_text::no_such_quoted_column_error("Ab")), "no such column: \"Ab\"");
  EXPECT_EQ(error_of(schema_text::reindex_target_error()), "unable to identify the object to be reindexed");
}

}  // namespace
}  // namespace qv::sql
