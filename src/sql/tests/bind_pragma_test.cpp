// Binding transaction control, PRAGMA, ATTACH, DETACH, VACUUM, ANALYZE and
// REINDEX into directives.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "sql/testing/render_bound.h"
#include "sql/tests/directive_test_support.h"

namespace qv::sql {
namespace {

using testing::bind_directive_text;
using testing::payload;
using Cookies = std::vector<std::pair<std::uint64_t, std::uint32_t>>;

// Built on first use and then shared by the tests as a const reference, so no test can alter it
// for another. The expected database numbers follow from it: main is 0, temp is 1 and aux, which
// holds the second list, is 2.
const CatalogSnapshot& schema() {
  // The collations drive the REINDEX cases. n_x takes NOCASE from its column, n_y names it itself,
  // and n_xy overrides the column with BINARY, so it must not match NOCASE. The UNIQUE on t.b adds
  // sqlite_autoindex_t_1, while the INTEGER PRIMARY KEY adds no index.
  static const CatalogSnapshot catalog = testing::directive_catalog(
      {
          "CREATE TABLE t(a INTEGER PRIMARY KEY, b TEXT UNIQUE, c REAL)",
          "CREATE TABLE n(x TEXT COLLATE NOCASE, y)",
          "CREATE TABLE bare(z)",
          "CREATE INDEX t_c ON t(c)",
          "CREATE INDEX n_x ON n(x)",
          "CREATE INDEX n_y ON n(y COLLATE NOCASE)",
          "CREATE INDEX n_xy ON n(x COLLATE BINARY, y)",
          "CREATE TEMP TABLE tt(q)",
          "CREATE INDEX temp.tt_q ON tt(q)",
      },
      {"CREATE TABLE ta(a, w)", "CREATE INDEX ta_w ON ta(w COLLATE RTRIM)"});
  return catalog;
}

// An empty result means the statement bound, so comparing with "" asserts success.
std::string error_of(std::string_view text) { return bind_directive_text(schema(), text).error; }

TEST(BindPragma, TransactionStatementsCopyTheirNames) {
  EXPECT_EQ(payload<BoundDirective::Begin>(bind_directive_text(schema(), "BEGIN")).behaviour,
            BeginBehaviour::Deferred);
  EXPECT_EQ(payload<BoundDirective::Begin>(bind_directive_text(schema(), "BEGIN DEFERRED TRANSACTION")).behaviour,
            BeginBehaviour::Deferred);
  EXPECT_EQ(payload<BoundDirective::Begin>(bind_directive_text(schema(), "BEGIN IMMEDIATE")).behaviour,
            BeginBehaviour::Immediate);
  EXPECT_EQ(payload<BoundDirective::Begin>(bind_directive_text(schema(), "BEGIN EXCLUSIVE")).behaviour,
            BeginBehaviour::Exclusive);
  for (const char* commit : {"COMMIT", "END", "COMMIT TRANSACTION"}) {
    // The cast yields null when the directive holds another alternative, so non-null shows that
    // all three spellings bind to Commit.
    EXPECT_NE(bind_directive_text(schema(), commit).directive->as<BoundDirective::Commit>(), nullptr) << commit;
  }
  // An absent savepoint is what tells a full rollback from ROLLBACK TO.
  EXPECT_EQ(payload<BoundDirective::Rollback>(bind_directive_text(schema(), "ROLLBACK")).savepoint, std::nullopt);
  // The quotes go, but the case and the inner space of the name stay.
  EXPECT_EQ(payload<BoundDirective::Rollback>(bind_directive_text(schema(), "ROLLBACK TO SAVEPOINT \"Sp 1\"")).savepoint,
            "Sp 1");
  EXPECT_EQ(payload<BoundDirective::Savepoint>(bind_directive_text(schema(), "SAVEPOINT Sp")).name, "Sp");
  // Binding does not check that the savepoint exists; an unknown name is copied through.
  EXPECT_EQ(payload<BoundDirective::Release>(bind_directive_text(schema(), "RELEASE SAVEPOINT nosuch")).name, "nosuch");
  EXPECT_TRUE(bind_directive_text(schema(), "BEGIN").cookies.empty());
}

TEST(BindPragma, PragmaValueAndSchema) {
  const auto plain = bind_directive_text(schema(), "PRAGMA Cache_Size");
  ASSERT_TRUE(plain.ok()) << plain.error;
  EXPECT_EQ(payload<BoundDirective::Pragma>(plain),
            (BoundDirective::Pragma{std::nullopt, "cache_size", PragmaArgument{PragmaArgument::None{}}}));
  EXPECT_TRUE(plain.cookies.empty());

  const auto value = bind_directive_text(schema(), "PRAGMA aux.cache_size = -2000");
  ASSERT_TRUE(value.ok()) << value.error;
  const auto& pragma = payload<BoundDirective::Pragma>(value);
  EXPECT_EQ(pragma.database, 2u);
  // This has to stop the test on a mismatch, because std::get below throws if the variant holds
  // another alternative.
  ASSERT_EQ(pragma.argument.kind(), PragmaArgument::Kind::Expr);
  // Compared as rendered text: the minus sign and 2000 must come out the same as the single
  // integer -2000.
  EXPECT_EQ(testing::render_bound(std::get<PragmaArgument::Expr>(pragma.argument.value).expr),
            testing::render_bound(BoundExpr{BoundExpr::Integer{-2000}}));

  const auto name = bind_directive_text(schema(), "PRAGMA table_info(T)");
  ASSERT_TRUE(name.ok()) << name.error;
  const auto& argument = payload<BoundDirective::Pragma>(name).argument;
  ASSERT_EQ(argument.kind(), PragmaArgument::Kind::Name);
  EXPECT_EQ(std::get<PragmaArgument::Name>(argument.value).text, "T");

  // Unknown pragma names bind; only the schema is checked.
  EXPECT_EQ(error_of("PRAGMA no_such_pragma(1)"), "");
  const auto unknown = bind_directive_text(schema(), "PRAGMA Nowhere.page_size");
  EXPECT_EQ(unknown.error, "unknown database Nowhere");
  EXPECT_EQ(unknown.error_span, (Span{7, 14}));
  // An expression argument is really bound, subqueries included, so a bad column inside it is
  // reported here.
  EXPECT_EQ(error_of("PRAGMA user_version = (SELECT nosuch)"), "no such column: nosuch");
}

TEST(BindPragma, AttachAndDetach) {
  const auto attach = bind_directive_text(schema(), "ATTACH DATABASE 'x.db' AS Other KEY 'secret'");
  ASSERT_TRUE(attach.ok()) << attach.error;
  EXPECT_EQ(payload<BoundDirective::Attach>(attach), (BoundDirective::Attach{"x.db", "Other", "secret"}));
  EXPECT_TRUE(attach.cookies.empty());
  // String, quoted identifier and bare word give the same schema name, and leaving out KEY gives
  // an empty optional, not an empty string.
  for (const char* text : {"ATTACH 'x.db' AS 'aux2'", "ATTACH 'x.db' AS \"aux2\"", "ATTACH 'x.db' AS aux2"}) {
    const auto binding = bind_directive_text(schema(), text);
    ASSERT_TRUE(binding.ok()) << text << ": " << binding.error;
    EXPECT_EQ(payload<BoundDirective::Attach>(binding), (BoundDirective::Attach{"x.db", "aux2", std::nullopt}));
  }
  // A bare word serves as the key text with its case kept, while the number 42 below is refused.
  EXPECT_EQ(payload<BoundDirective::Attach>(bind_directive_text(schema(), "ATTACH 'x.db' AS a KEY Word")).key,
            "Word");

  struct Case {
    const char* sql;
    const char* error;
  };
  // The file name must be one literal. A word, a parameter and even a concatenation of two
  // constants get the same refusal, so nothing is folded first.
  const Case refusals[] = {
      {"ATTACH x AS aux2", "unsupported: ATTACH with a file name that is not a literal"},
      {"ATTACH ?1 AS aux2", "unsupported: ATTACH with a file name that is not a literal"},
      {"ATTACH 'a' || 'b' AS aux2", "unsupported: ATTACH with a file name that is not a literal"},
      {"ATTACH 'x.db' AS aux2 KEY 42", "unsupported: an ATTACH KEY that is not a string literal"},
      {"ATTACH 'x.db' AS 1 + 1", "unsupported: a schema name that is not a word or a string"},
      {"DETACH 1 + 1", "unsupported: a schema name that is not a word or a string"},
  };
  for (const Case& c : refusals) EXPECT_EQ(error_of(c.sql), c.error) << c.sql;
  for (const char* text : {"DETACH 'aux'", "DETACH aux", "DETACH DATABASE \"aux\""}) {
    EXPECT_EQ(payload<BoundDirective::Detach>(bind_directive_text(schema(), text)).schema, "aux") << text;
  }
}

TEST(BindPragma, Vacuum) {
  const auto plain = bind_directive_text(schema(), "VACUUM");
  ASSERT_TRUE(plain.ok()) << plain.error;
  EXPECT_EQ(payload<BoundDirective::Vacuum>(plain), (BoundDirective::Vacuum{std::nullopt, std::nullopt, 0}));
  // A cookie pairs a database number with a value. Main has 1 and aux has 7 in this catalog, and a
  // plain VACUUM touches main alone.
  EXPECT_EQ(plain.cookies, (Cookies{{0, 1}}));

  const auto literal = bind_directive_text(schema(), "VACUUM aux INTO 'copy.db'");
  ASSERT_TRUE(literal.ok()) << literal.error;
  EXPECT_EQ(payload<BoundDirective::Vacuum>(literal), (BoundDirective::Vacuum{"copy.db", std::nullopt, 2}));
  EXPECT_EQ(literal.cookies, (Cookies{{2, 7}}));

  // A parameter target fills the second field with its text and leaves the literal field empty,
  // since its value is not known at bind time.
  const auto parameter = bind_directive_text(schema(), "VACUUM INTO ?1");
  ASSERT_TRUE(parameter.ok()) << parameter.error;
  EXPECT_EQ(payload<BoundDirective::Vacuum>(parameter), (BoundDirective::Vacuum{std::nullopt, "?1", 0}));

  EXPECT_EQ(error_of("VACUUM nowhere"), "unknown database nowhere");
}

TEST(BindPragma, AnalyzeTargets) {
  const auto all = bind_directive_text(schema(), "ANALYZE");
  ASSERT_TRUE(all.ok()) << all.error;
  // The last field marks a run with no target. The database field is then 0 although the cookies
  // also cover aux.
  EXPECT_EQ(payload<BoundDirective::Analyze>(all), (BoundDirective::Analyze{std::nullopt, 0, true}));
  EXPECT_EQ(all.cookies, (Cookies{{0, 1}, {2, 7}}));  // every database but temp

  struct Case {
    const char* sql;
    std::optional<std::string> target;
    std::uint64_t database;
  };
  // A lone database name gives no target but that database's number, with the flag still false.
  // Other names take the catalog's spelling, so T becomes t, and unqualified ones are found beyond
  // main: ta_w in 2, tt in 1.
  const Case cases[] = {
      {"ANALYZE main", std::nullopt, 0}, {"ANALYZE AUX", std::nullopt, 2}, {"ANALYZE temp", std::nullopt, 1},
      {"ANALYZE T", "t", 0},             {"ANALYZE ta_w", "ta_w", 2},      {"ANALYZE aux.TA", "ta", 2},
      {"ANALYZE tt", "tt", 1},           {"ANALYZE temp.tt_q", "tt_q", 1},
  };
  for (const Case& c : cases) {
    const auto binding = bind_directive_text(schema(), c.sql);
    ASSERT_TRUE(binding.ok()) << c.sql << ": " << binding.error;
    EXPECT_EQ(payload<BoundDirective::Analyze>(binding), (BoundDirective::Analyze{c.target, c.database, false}))
        << c.sql;
    EXPECT_EQ(binding.cookies.size(), 1u) << c.sql;
    // Temp gets a cookie when it is targeted, unlike in the bare ANALYZE above. The size check
    // does not stop the test, so at() is used to throw on an empty list.
    EXPECT_EQ(binding.cookies.at(0).first, c.database) << c.sql;
  }
  EXPECT_EQ(error_of("ANALYZE Nosuch"), "no such table: Nosuch");
  // A qualifier limits the search to that database: t exists in main but not in aux. The message
  // leaves the qualifier out.
  EXPECT_EQ(error_of("ANALYZE aux.t"), "no such table: t");
  EXPECT_EQ(error_of("ANALYZE nowhere.t"), "unknown database nowhere");
}

TEST(BindPragma, ReindexTargets) {
  struct Case {
    const char* sql;
    std::vector<std::string> indexes;
    std::uint64_t database;
  };
  // A target may be a table, an index or a collation. An unqualified collation reaches across
  // databases, so RTRIM finds ta_w in aux yet reports database 0, while main.rtrim finds nothing.
  // An empty list is still a successful bind.
  const Case cases[] = {
      {"REINDEX t", {"t_c", "sqlite_autoindex_t_1"}, 0},
      {"REINDEX bare", {}, 0},
      {"REINDEX N_Y", {"n_y"}, 0},
      {"REINDEX nocase", {"n_x", "n_y"}, 0},
      {"REINDEX RTRIM", {"ta_w"}, 0},
      {"REINDEX main.rtrim", {}, 0},
      {"REINDEX aux.rtrim", {"ta_w"}, 2},
      {"REINDEX aux.ta", {"ta_w"}, 2},
  };
  const TableInfo* t = schema().find_table("main", "t");
  ASSERT_NE(t, nullptr);
  for (const Case& c : cases) {
    const auto binding = bind_directive_text(schema(), c.sql);
    ASSERT_TRUE(binding.ok()) << c.sql << ": " << binding.error;
    // A copy, because it is sorted below; these cases check which indexes are chosen, not their
    // order.
    auto indexes = payload<BoundDirective::Reindex>(binding).indexes;
    auto expected = c.indexes;
    std::sort(indexes.begin(), indexes.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(indexes, expected) << c.sql;
    EXPECT_EQ(payload<BoundDirective::Reindex>(binding).database, c.database) << c.sql;
    EXPECT_EQ(binding.cookies.at(0).first, c.database) << c.sql;
  }
  // Without a target every index of every database, in catalog order.
  std::vector<std::string> every;
  for (const TableInfo* table : schema().every_table()) {
    for (const IndexInfo& index : table->indexes) every.push_back(index.name);
  }
  // Two on t, three on n, one on tt and one on ta. The fixed count keeps the next comparison from
  // passing on two empty lists.
  EXPECT_EQ(every.size(), 7u);
  // Left unsorted, so the order is checked here as well.
  EXPECT_EQ(payload<BoundDirective::Reindex>(bind_directive_text(schema(), "REINDEX")).indexes, every);
  // A database name alone is not a target.
  EXPECT_EQ(error_of("REINDEX aux"), "unable to identify the object to be reindexed");
  EXPECT_EQ(error_of("REINDEX nosuch"), "unable to identify the object to be reindexed");
  // The qualifier is checked first, so an unknown database wins over the unidentified object
  // message.
  EXPECT_EQ(error_of("REINDEX nowhere.t"), "unknown database nowhere");
}

}  // namespace
}  // namespace qv::sql
