// The arguments of an fts5 table: columns, options, deferred errors and the
// shadow tables they lead to; column names compared with SQLite's fts5.
//
// Deliberate differences from SQLite, left out of the differential cases:
// - detail=none/column and columnsize=0 are refused here (this index keeps
//   full positions and one size per column); SQLite accepts them.
// - unknown options and `a b = c` are taken here (ignored / a column `a`);
//   SQLite refuses them.
// - [name] is a column named [name] here; SQLite takes the brackets as quotes.
// - SQLite reserves the column names rank and rowid; this parser does not.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "base/testing/sqlite_oracle.h"
#include "ext/fts5/options.h"

namespace qv::vtab::fts5::options {
namespace {

std::vector<ColumnDefinition> columns_of(const std::vector<std::string>& arguments) {
  const Result<Fts5Options> parsed = parse_arguments(arguments);
  EXPECT_TRUE(parsed.has_value());
  return parsed ? parsed->columns : std::vector<ColumnDefinition>{};
}

TEST(Fts5Options, ColumnDefinitions) {
  struct Case {
    std::vector<std::string> arguments;
    std::vector<ColumnDefinition> columns;
  };
  const std::vector<Case> cases{
      {{"a", "b UNINDEXED"}, {{"a", false}, {"b", true}}},
      {{"  a  ", "b text unIndexed primary"}, {{"a", false}, {"b", true}}},
      {{"\"my col\"", "x"}, {{"my col", false}, {"x", false}}},
      {{"'it''s'", "`q`"}, {{"it's", false}, {"q", false}}},
      {{"a b = c"}, {{"a", false}}},                           // white space before '=': a column
      {{"=x"}, {{"=x", false}}},                               // nothing before '=': a column
      {{"k=v", "a", "tokenize = porter"}, {{"a", false}}},     // options are not columns
      {{"", "  ", "\"\"", "a"}, {{"a", false}}},               // no words: ignored
      {{"unindexed"}, {{"unindexed", false}}},                 // the first word is the name
      {{"a\xff"}, {{"a\xEF\xBF\xBD", false}}},                 // invalid UTF-8 replaced
  };
  for (const Case& c : cases) {
    EXPECT_EQ(columns_of(c.arguments), c.columns) << c.arguments.front();
  }
}

TEST(Fts5Options, OptionValues) {
  {
    const auto o = parse_arguments(std::vector<std::string>{"a", "TOKENIZE = 'porter ascii'", "other=1"});
    ASSERT_TRUE(o.has_value());
    EXPECT_EQ(o->tokenizer, (std::vector<std::string>{"porter", "ascii"}));
    EXPECT_FALSE(o->content.has_value());
    EXPECT_FALSE(o->contentless);
    EXPECT_FALSE(o->deferred_error.has_value());
  }
  {
    const auto o = parse_arguments(std::vector<std::string>{"a"});
    ASSERT_TRUE(o.has_value());
    EXPECT_EQ(o->tokenizer, (std::vector<std::string>{"unicode61"}));
  }
  struct Deferred {
    std::vector<std::string> arguments;
    std::optional<std::string> error;
  };
  const std::vector<Deferred> deferred{
      {{"a", "detail=FULL", "detail='full'", "columnsize=1", "columnsize=' 1 '"}, std::nullopt},
      {{"a", "detail=column"}, "fts5 detail=column"},
      {{"a", "columnsize=0"}, "fts5 columnsize=0"},
      {{"a", "detail=none", "detail=column"}, "fts5 detail=column"},  // the last one is reported
      {{"a", "detail=none", "detail=full"}, "fts5 detail=none"},       // an accepted value clears nothing
      {{"a", "detail=' full'"}, "fts5 detail= full"},                  // not trimmed inside the quotes
      {{"a", "columnsize=\"x\""}, "fts5 columnsize=x"},
  };
  for (const Deferred& d : deferred) {
    const auto o = parse_arguments(d.arguments);
    ASSERT_TRUE(o.has_value());
    EXPECT_EQ(o->deferred_error, d.error) << d.arguments.back();
  }
  {
    const auto o = parse_arguments(std::vector<std::string>{"a", "content=''"});
    ASSERT_TRUE(o.has_value());
    EXPECT_TRUE(o->contentless);
    EXPECT_FALSE(o->content.has_value());
  }
  {
    const auto o = parse_arguments(std::vector<std::string>{"a", "content=old", "content=''", "content=\"docs\""});
    ASSERT_TRUE(o.has_value());
    EXPECT_TRUE(o->contentless);  // neither form clears the other
    EXPECT_EQ(o->content, "docs");
  }
}

TEST(Fts5Options, NoColumnIsAnError) {
  for (const std::vector<std::string>& arguments :
       {std::vector<std::string>{}, std::vector<std::string>{"content=''", "detail=full"},
        std::vector<std::string>{" ", "''"}}) {
    const auto o = parse_arguments(arguments);
    ASSERT_FALSE(o.has_value());
    EXPECT_EQ(o.error().extended_code, code::kError);
    EXPECT_EQ(o.error().detail(), "an fts5 table needs at least one column");
    EXPECT_EQ(o.error().message(), DbError(code::kError).message());
  }
}

TEST(Fts5Options, NotBuiltError) {
  const DbError error = not_built_error("fts5 detail=column");
  EXPECT_EQ(error.extended_code, code::kError);
  EXPECT_EQ(error.message(), "fts5 detail=column is not built");
  EXPECT_EQ(error.detail(), "fts5 detail=column is not built; this index stores full positions and one size per column");
  ASSERT_NE(error.context_ptr(), nullptr);
  EXPECT_EQ(error.context_ptr()->feature, "fts5 detail=column");
}

TEST(Fts5Options, ShadowTables) {
  const auto specs_of = [](const std::vector<std::string>& arguments) {
    const auto o = parse_arguments(arguments);
    EXPECT_TRUE(o.has_value());
    return o ? shadow_table_specs(*o) : std::vector<ShadowTableSpec>{};
  };
  const ShadowTableSpec data{"data", "CREATE TABLE '%_data'(id INTEGER PRIMARY KEY, block BLOB)", std::nullopt};
  const ShadowTableSpec idx{
      "idx", "CREATE TABLE '%_idx'(segid, term, doclist, PRIMARY KEY(segid, term)) WITHOUT ROWID", std::nullopt};
  const ShadowTableSpec docsize{"docsize", "CREATE TABLE '%_docsize'(id INTEGER PRIMARY KEY, sz BLOB)", std::nullopt};
  const ShadowTableSpec config{"config", "CREATE TABLE '%_config'(k PRIMARY KEY, v) WITHOUT ROWID", std::nullopt};
  const ShadowTableSpec content2{"content", "CREATE TABLE '%_content'(id INTEGER PRIMARY KEY, c0, c1)", std::nullopt};
  EXPECT_EQ(specs_of({"a", "b UNINDEXED"}), (std::vector{data, idx, content2, docsize, config}));
  EXPECT_EQ(specs_of({"a", "content=''"}), (std::vector{data, idx, docsize, config}));
  const ShadowTableSpec external{"", "", "docs"};
  EXPECT_EQ(specs_of({"a", "content=docs"}), (std::vector{data, idx, external, docsize, config}));
  EXPECT_EQ(specs_of({"a", "content=''", "content=docs"}), (std::vector{data, idx, external, docsize, config}));
}

// Argument lists both parsers take: the column names SQLite's table shows
// (before its hidden columns) are the ones parsed here.
TEST(Fts5Options, ColumnNamesMatchSqlite) {
  const std::vector<std::vector<std::string>> cases{
      {"a"},
      {"a", "b UNINDEXED"},
      {"\"my col\"", "x"},
      {"'it''s'", "`q`"},
      {"title", "body", "tokenize = 'porter ascii'", "detail=full", "columnsize=1"},
      {"  spaced  ", "TOKENIZE=unicode61", "c unindexed"},
      {"a", "content=''"},
  };
  for (const std::vector<std::string>& arguments : cases) {
    std::string joined;
    for (const std::string& a : arguments) joined += (joined.empty() ? "" : ", ") + a;
    oracle::Database db;
    const oracle::Status created = db.execute("CREATE VIRTUAL TABLE t USING fts5(" + joined + ")");
    ASSERT_TRUE(created.ok()) << joined << ": " << created;
    const oracle::Statement select = db.prepare("SELECT * FROM t");
    ASSERT_TRUE(select.ok()) << joined;
    std::vector<std::string> names;
    for (const ColumnDefinition& c : columns_of(arguments)) names.push_back(c.name);
    EXPECT_EQ(select.column_names(), names) << joined;
  }
  oracle::Database db;
  EXPECT_EQ(db.execute("CREATE VIRTUAL TABLE t USING fts5(content='')").code, 1);
  EXPECT_FALSE(parse_arguments(std::vector<std::string>{"content=''"}).has_value());
}

}  // namespace
}  // namespace qv::vtab::fts5::options
