/*
 * Binds SELECT statements against a small fixed catalog and compares the outcome with what is
 * expected. Most cases are rows of SQL text and a string that holds either the result column names
 * or an error, so that names and failures are checked in one way. Where names say too little,
 * tests look into the bound statement itself: sort terms, compound arms, correlations, column
 * origins and declared types. Two authorizers written here, one that refuses reads of a column and
 * one that logs requests, show how the binder consults them and what their answers do to the
 * result.
 */
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "sql/testing/render_bound.h"
#include "sql/tests/bind_query_support.h"

namespace qv::sql {
namespace {

using testing::names_or_error;

// The views point at string literals in the tables below, so nothing has to own the text.
struct Case {
  std::string_view sql;
  std::string_view expected;  // result column names, or "error: ..."
};

// Builds the catalog once for the whole list. EXPECT lets the remaining cases run after a
// mismatch, and the SQL is printed to tell which one failed.
void check_all(std::initializer_list<Case> cases) {
  const StaticCatalog catalog = testing::query_catalog();
  for (const Case& c : cases) EXPECT_EQ(names_or_error(catalog, c.sql), c.expected) << c.sql;
}

// A plain column takes its declared spelling, so A gives a, and an expression takes its source
// text without the outer spaces. rowid and oid on t1 come out as a, the column that stands for the
// rowid. Repeated names in a subquery get a number, compared without case: a, A, a become a, A:1,
// a:2.
TEST(BindSelect, ResultColumnNames) {
  check_all({
      {"SELECT a, b FROM t1", "a,b"},
      {"SELECT A FROM t1", "a"},
      {"SELECT a AS k, b k2 FROM t1", "k,k2"},
      {"SELECT a+1 , b || 'x'  FROM t1", "a+1,b || 'x'"},
      {"SELECT rowid, oid FROM t1", "a,a"},
      {"SELECT rowid FROM t2", "rowid"},
      {"SELECT rowid FROM rc", "rowid"},
      {"SELECT t1.* FROM t1", "a,b,c"},
      {"SELECT *, 1 FROM t1, t2", "a,b,c,x,y,z,1"},
      {"VALUES (1, 'a'), (2, 'b')", "column1,column2"},
      {"SELECT * FROM (SELECT a, a FROM t1)", "a,a:1"},
      {"SELECT * FROM (SELECT a, A, a FROM t1)", "a,A:1,a:2"},
      {"SELECT * FROM (SELECT 1 AS \"true\", '' AS e)", "column1,e"},
  });
}

// Naming t1 twice makes both a and the star ambiguous, while two unnamed subqueries can stand side
// by side under a star. rowid cannot be read through a subquery or from wr. A double-quoted name
// that matches no column is an error here, with a hint about single quotes.
TEST(BindSelect, NameResolutionErrors) {
  check_all({
      {"SELECT x FROM t1", "error: no such column: x"},
      {"SELECT t9.a FROM t1", "error: no such column: t9.a"},
      {"SELECT main.t1.a FROM t1", "a"},
      {"SELECT aux.t1.a FROM t1", "error: no such column: aux.t1.a"},
      {"SELECT \"nope\" FROM t1", "error: no such column: \"nope\" - should this be a string literal in single-quotes?"},
      {"SELECT *", "error: no tables specified"},
      {"SELECT t1.*", "error: no such table: t1"},
      {"SELECT t2.* FROM t1", "error: no such table: t2"},
      {"SELECT a FROM t1, t1", "error: ambiguous column name: a"},
      {"SELECT * FROM t1, t1", "error: ambiguous column name: main.t1.a"},
      {"SELECT * FROM (SELECT 1), (SELECT 2)", "1,2"},
      {"SELECT rowid FROM wr", "error: no such column: rowid"},
      {"SELECT rowid FROM (SELECT a FROM t1)", "error: no such column: rowid"},
      {"SELECT * FROM nope", "error: no such table: nope"},
      {"SELECT * FROM aux.t1", "error: no such table: aux.t1"},
      {"SELECT w FROM ta", "w"},
  });
}

// WHERE and GROUP BY can see result aliases. An integer term is a position from 1 to the number of
// result columns, so 0 and -1 are out of range, and the message counts which term was wrong.
// 2147483648 is one more than a signed 32-bit integer can hold; it is not taken as a position, so
// ORDER BY accepts it.
TEST(BindSelect, WhereGroupByHavingOrderBy) {
  check_all({
      {"SELECT a+1 AS x FROM t1 WHERE x > 5", "x"},
      {"SELECT a FROM t1 WHERE x > 5", "error: no such column: x"},
      {"SELECT a, b FROM t1 GROUP BY 2", "a,b"},
      {"SELECT a, b FROM t1 GROUP BY 3", "error: 1st GROUP BY term out of range - should be between 1 and 2"},
      {"SELECT a, b FROM t1 GROUP BY a, b, 0", "error: 3rd GROUP BY term out of range - should be between 1 and 2"},
      {"SELECT a FROM t1 GROUP BY -1", "error: 1st GROUP BY term out of range - should be between 1 and 1"},
      {"SELECT a FROM t1 GROUP BY 1 COLLATE nosuch", "error: no such collation sequence: nosuch"},
      {"SELECT a+1 AS k FROM t1 GROUP BY k", "k"},
      {"SELECT a FROM t1 HAVING a > 1", "error: HAVING clause on a non-aggregate query"},
      {"SELECT a AS x FROM t1 ORDER BY x", "x"},
      {"SELECT a FROM t1 ORDER BY 2", "error: 1st ORDER BY term out of range - should be between 1 and 1"},
      {"SELECT a FROM t1 ORDER BY a, 0", "error: 2nd ORDER BY term out of range - should be between 1 and 1"},
      {"SELECT a FROM t1 ORDER BY 2147483648", "a"},
      {"SELECT a FROM t1 ORDER BY b COLLATE nocase", "a"},
      {"VALUES (1, 2), (3)", "error: all VALUES must have the same number of terms"},
  });
}

// The first arm gives the column names, but ORDER BY may also use a name from a later arm, as y
// does. Each sort term of a compound must match a result column: a+1 does not, although a is one,
// and 2147483648 is neither a valid position nor a match.
TEST(BindSelect, Compounds) {
  check_all({
      {"SELECT a, b FROM t1 UNION SELECT x, y FROM t2", "a,b"},
      {"SELECT a, b FROM t1 UNION SELECT a FROM t1",
       "error: SELECTs to the left and right of UNION do not have the same number of result columns"},
      {"SELECT a, b FROM t1 EXCEPT SELECT a FROM t1",
       "error: SELECTs to the left and right of EXCEPT do not have the same number of result columns"},
      {"SELECT a FROM t1 UNION SELECT b FROM t2", "error: no such column: b"},
      {"SELECT a, b FROM t1 UNION SELECT x, y FROM t2 ORDER BY 3",
       "error: 1st ORDER BY term out of range - should be between 1 and 2"},
      {"SELECT a, b FROM t1 UNION SELECT x, y FROM t2 ORDER BY y", "a,b"},
      {"SELECT a FROM t1 UNION SELECT x FROM t2 ORDER BY a+1",
       "error: 1st ORDER BY term does not match any column in the result set"},
      {"SELECT a FROM t1 UNION SELECT x FROM t2 ORDER BY 2147483648",
       "error: 1st ORDER BY term does not match any column in the result set"},
  });
}

// Checks what a sort term turns into: the result column's own expression in a simple SELECT, a
// reference to a column of the combined rows in a compound.
TEST(BindSelect, OrderTermsAndCompoundSorterColumns) {
  const StaticCatalog catalog = testing::query_catalog();
  // k matches an alias and 2 a position, so both reuse the expressions of the result columns.
  // Without a NULLS clause DESC puts nulls last and ASC puts them first; the third term shows an
  // explicit NULLS LAST winning over the ASC default.
  auto b = testing::bind_query_text(catalog, "SELECT a AS k, b FROM t1 ORDER BY k DESC, 2, c ASC NULLS LAST");
  ASSERT_TRUE(b.ok()) << b.error;
  ASSERT_EQ(b.select.order_by.size(), 3u);
  EXPECT_EQ(b.select.order_by[0].expr, b.select.columns[0].expr);
  EXPECT_EQ(b.select.order_by[0].nulls, NullsOrder::Last);
  EXPECT_EQ(b.select.order_by[1].expr, b.select.columns[1].expr);
  EXPECT_EQ(b.select.order_by[1].nulls, NullsOrder::First);
  EXPECT_EQ(b.select.order_by[2].nulls, NullsOrder::Last);

  // y is found in the second arm, where it is the second column, hence SorterColumn 1 counting
  // from 0. The arms read different tables, so the term cannot point at either table's column.
  auto c = testing::bind_query_text(catalog, "SELECT a, b FROM t1 UNION ALL SELECT x, y FROM t2 ORDER BY y");
  ASSERT_TRUE(c.ok()) << c.error;
  ASSERT_EQ(c.select.order_by.size(), 1u);
  EXPECT_EQ(c.select.order_by[0].expr, BoundExpr{BoundExpr::SorterColumn{1}});
  EXPECT_EQ(c.select.order_by[0].collation, Collation(Collation::Binary));  // the first arm's b decides
  ASSERT_EQ(c.select.compounds.size(), 1u);
  EXPECT_EQ(c.select.compounds[0].op, CompoundOp::UnionAll);
}

// t1.b is read two subqueries down. The middle block does not read t1 itself but must still list
// it, since the inner block depends on it. The top block owns t1 as a source and so lists nothing.
TEST(BindSelect, CorrelationsPassThroughEveryLevelBetween) {
  const StaticCatalog catalog = testing::query_catalog();
  auto b = testing::bind_query_text(
      catalog, "SELECT (SELECT (SELECT t1.b FROM t2 AS inner2) FROM t2 AS inner1) FROM t1");
  ASSERT_TRUE(b.ok()) << b.error;
  EXPECT_TRUE(b.select.correlations.empty());
  const auto* outer_sub = b.select.columns[0].expr.as<BoundExpr::Subquery>();
  ASSERT_NE(outer_sub, nullptr);
  const SourceId t1 = b.select.sources[0].id;
  EXPECT_EQ(outer_sub->block->correlations, std::vector<SourceId>{t1});
  const auto* inner_sub = outer_sub->block->columns[0].expr.as<BoundExpr::Subquery>();
  ASSERT_NE(inner_sub, nullptr);
  EXPECT_EQ(inner_sub->block->correlations, std::vector<SourceId>{t1});
}

// Gives the chosen verdict for a read of a column named b, in whatever table, and allows every
// other request. One class thus serves both the Ignore and the Deny case.
class Ignoring final : public Authorizer {
 public:
  explicit Ignoring(AuthVerdict verdict) : verdict_(verdict) {}
  AuthVerdict authorize(const AuthRequest& request) override {
    const auto* read = std::get_if<AuthRequest::Read>(&request.value);
    return read != nullptr && read->column == "b" ? verdict_ : AuthVerdict::Allow;
  }
  bool cacheable() const override { return true; }

 private:
  AuthVerdict verdict_;
};

// Ignore keeps the result column and puts NULL in place of the read, while Deny fails the whole
// statement. Both are tried with a named column and with a star, since the star must ask as well.
TEST(BindSelect, AuthorizerIgnoresOrDeniesColumnReads) {
  const StaticCatalog catalog = testing::query_catalog();
  Ignoring ignore(AuthVerdict::Ignore);
  for (std::string_view sql : {"SELECT b FROM t1", "SELECT * FROM t1"}) {
    auto b = testing::bind_query_text(catalog, sql, ignore);
    ASSERT_TRUE(b.ok()) << b.error;
    // b is the only column of the first statement but the second one of the star's a, b, c.
    const auto& column = sql.find('*') == std::string_view::npos ? b.select.columns[0] : b.select.columns[1];
    EXPECT_EQ(column.expr, BoundExpr{BoundExpr::Null{}}) << sql;
  }
  Ignoring deny(AuthVerdict::Deny);
  for (std::string_view sql : {"SELECT b FROM t1", "SELECT * FROM t1"}) {
    EXPECT_EQ(testing::bind_query_text(catalog, sql, deny).error, "error: unsupported: not authorized") << sql;
  }
}

// Writes down every request, in the order the binder makes them.
class Recording final : public Authorizer {
 public:
  AuthVerdict authorize(const AuthRequest& request) override {
    if (const auto* read = std::get_if<AuthRequest::Read>(&request.value)) {
      asked.push_back("read " + read->database + "." + read->table + "." + read->column);
    } else if (const auto* call = std::get_if<AuthRequest::Function>(&request.value)) {
      asked.push_back("function " + call->name);
    } else {
      asked.push_back("select");
    }
    return AuthVerdict::Allow;
  }
  bool cacheable() const override { return true; }
  // Grows with each request and is never cleared, so a new Recording is needed for each statement.
  std::vector<std::string> asked;
};

// An authorizer of the connection's own is asked of every SELECT, every
// column read (a star's included) and every function call; only the one that
// allows everything is left unasked.
TEST(BindSelect, AuthorizerIsAskedOfEverySelectReadAndCall) {
  const StaticCatalog catalog = testing::query_catalog();
  struct Case {
    std::string_view sql;
    std::vector<std::string> asked;
  };
  // The order is part of the check: a function is asked about before the columns in its arguments,
  // and an outer SELECT before the one nested in it. In the third case c is asked about twice,
  // once for the star and once for upper(c).
  const Case cases[] = {
      {"SELECT b FROM t1", {"select", "read main.t1.b"}},
      {"SELECT * FROM t1", {"select", "read main.t1.a", "read main.t1.b", "read main.t1.c"}},
      {"SELECT t1.*, upper(c) FROM t1",
       {"select", "read main.t1.a", "read main.t1.b", "read main.t1.c", "function upper", "read main.t1.c"}},
      {"SELECT (SELECT max(x) FROM t2) FROM t1", {"select", "select", "function max", "read main.t2.x"}},
  };
  for (const Case& c : cases) {
    Recording recording;
    auto b = testing::bind_query_text(catalog, c.sql, recording);
    ASSERT_TRUE(b.ok()) << b.error;
    EXPECT_EQ(recording.asked, c.asked) << c.sql;
    // Binds again without passing an authorizer. The two results must be equal, so asking and
    // being allowed must leave no trace in the bound statement.
    auto unasked = testing::bind_query_text(catalog, c.sql);
    ASSERT_TRUE(unasked.ok()) << unasked.error;
    EXPECT_TRUE(unasked.select == b.select) << c.sql;
  }
}

// rowid reports the origin and type of column a, which stands for it in t1. An expression such as
// c + 1 has no origin, and its declared type is empty.
TEST(BindSelect, OriginsAndDeclaredTypes) {
  const StaticCatalog catalog = testing::query_catalog();
  auto b = testing::bind_query_text(catalog, "SELECT rowid, b, c + 1 FROM t1");
  ASSERT_TRUE(b.ok()) << b.error;
  EXPECT_EQ(b.select.columns[0].origin, (ColumnOrigin{"main", "t1", "a"}));
  EXPECT_EQ(b.select.columns[0].declared_type, "INTEGER");
  EXPECT_EQ(b.select.columns[1].origin, (ColumnOrigin{"main", "t1", "b"}));
  EXPECT_EQ(b.select.columns[1].declared_type, "TEXT");
  EXPECT_FALSE(b.select.columns[2].origin.has_value());
  EXPECT_TRUE(b.select.columns[2].declared_type.empty());
}

}  // namespace
}  // namespace qv::sql
