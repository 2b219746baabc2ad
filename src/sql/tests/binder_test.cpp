/*
 * Exercises the binder's own bookkeeping: what it asks of the catalog, the limits it takes on, the
 * nesting depth it tracks and the scratch lists that pass from one binder to the next. Where a
 * statement is bound, it is parsed first, and its tree and statement then go to a Binder over the
 * fixture catalog. Two substitutes watch from outside, one counting catalog calls and one refusing
 * SELECT. Scratch travels in a circle: moved in through with_scratch, taken back with
 * into_scratch, and reused by the next binder.
 */
#include "sql/binder.h"

#include <gtest/gtest.h>

#include "sql/parser.h"
#include "sql/testing/static_catalog.h"

namespace qv::sql {
namespace {

// A catalog that counts what the binder asks of it.
class CountingCatalog final : public CatalogView {
 public:
  explicit CountingCatalog(StaticCatalog inner) : inner_(std::move(inner)) {}
  // The counters are mutable because the catalog interface is const. Each override bumps them with
  // a comma expression before it forwards, so a call counts even when the lookup finds nothing.
  mutable int calls = 0;
  mutable int cookies = 0;
  mutable int words = 0;

  std::size_t database_count() const override { return ++calls, inner_.database_count(); }
  std::string_view database_name(std::uint64_t i) const override { return ++calls, inner_.database_name(i); }
  std::optional<std::uint64_t> database_index(std::string_view n) const override {
    return ++calls, inner_.database_index(n);
  }
  const TableInfo* find_table(std::optional<std::string_view> d, std::string_view n) const override {
    return ++calls, inner_.find_table(d, n);
  }
  TableHandle shared_table(std::optional<std::string_view> d, std::string_view n) const override {
    return ++calls, inner_.shared_table(d, n);
  }
  std::optional<IndexRef> find_index(std::optional<std::string_view> d, std::string_view n) const override {
    return ++calls, inner_.find_index(d, n);
  }
  std::vector<const TableInfo*> every_table() const override { return ++calls, inner_.every_table(); }
  std::vector<const TableInfo*> tables_of(std::uint64_t d) const override { return ++calls, inner_.tables_of(d); }
  std::uint32_t schema_cookie(std::uint64_t d) const override { return ++calls, ++cookies, inner_.schema_cookie(d); }
  // Counted in both calls and words, so calls == 1 together with words == 1 proves that nothing
  // else was asked. The fixed 42 lets a test recognise the value inside the binder.
  std::uint64_t word() const override { return ++calls, ++words, 42; }

 private:
  StaticCatalog inner_;
};

class DenySelects final : public Authorizer {
 public:
  // The verdict depends only on the kind of request, so requests other than Select still pass and
  // a failure can be traced to the SELECT check.
  AuthVerdict authorize(const AuthRequest& request) override {
    return std::holds_alternative<AuthRequest::Select>(request.value) ? AuthVerdict::Deny : AuthVerdict::Allow;
  }
  bool cacheable() const override { return false; }
};

// Keeps the tree and the statement together, since the statement's ids are looked up in that tree.
// The text must parse: the result is dereferenced without a check.
struct Parsed {
  StatementParse parse;
  explicit Parsed(std::string_view sql) : parse(*parser::parse_next_statement(sql, 0, Limits())) {}
};

// The count includes the innermost SELECT: 3 gives SELECT (SELECT (SELECT 1)), and 1 or less gives
// plain SELECT 1.
std::string nested_selects(int levels) {
  std::string sql = "SELECT 1";
  for (int i = 1; i < levels; ++i) sql = "SELECT (" + sql + ")";
  return sql;
}

TEST(Binder, ConstructionAsksOnlyForTheWord) {
  CountingCatalog catalog(testing::fixture_catalog());
  Parsed empty(";");
  Binder binder(catalog, empty.parse.ast, default_authorizer());
  EXPECT_EQ(catalog.words, 1);
  EXPECT_EQ(binder.binding().catalog_word(), 42u);
  EXPECT_EQ(binder.trigger_depth_limit, 1000u);
  EXPECT_TRUE(binder.trusted_schema);
  EXPECT_TRUE(binder.binding().select_is_ordered);
  EXPECT_FALSE(binder.binding().aggregates_allowed);
  auto bound = binder.bind_statement(empty.parse.statement);
  ASSERT_TRUE(bound);
  EXPECT_EQ(bound->kind(), BoundStatement::Kind::Empty);
  EXPECT_EQ(catalog.calls, 1);  // nothing beyond the word
}

TEST(Binder, SelectAndExplain) {
  const auto catalog = testing::fixture_catalog();
  Parsed select("SELECT 1 + 2 AS three, 'x' WHERE 1 LIMIT 5 OFFSET 1");
  Binder binder(catalog, select.parse.ast, default_authorizer());
  // The second result column has no alias and takes its name, 'x' with its quotes, from the
  // statement text, so the binder needs the text before it binds.
  binder.sql = "SELECT 1 + 2 AS three, 'x' WHERE 1 LIMIT 5 OFFSET 1";
  auto bound = binder.bind_statement(select.parse.statement);
  ASSERT_TRUE(bound) << bound.error().message();
  const BoundSelect* s = bound->select();
  ASSERT_NE(s, nullptr);
  ASSERT_EQ(s->columns.size(), 2u);
  EXPECT_EQ(s->columns[0].name, "three");
  EXPECT_EQ(s->columns[1].name, "'x'");
  EXPECT_TRUE(s->filter && s->limit && s->offset);

  // EXPLAIN is refused when handed over whole, with an empty span. A caller has to unwrap it and
  // bind the inner statement, which the same binder still accepts after the refusal.
  Parsed explain("EXPLAIN SELECT 1");
  Binder explainer(catalog, explain.parse.ast, default_authorizer());
  auto nested = explainer.bind_statement(explain.parse.statement);
  ASSERT_FALSE(nested);
  EXPECT_EQ(nested.error().message(), "unsupported: nested EXPLAIN");
  EXPECT_EQ(nested.error().span(), Span{});
  // The explained statement itself binds.
  const auto& inner = *explain.parse.statement.as<ParsedStatement::Explain>()->inner;
  EXPECT_TRUE(explainer.bind_statement(inner));
}

TEST(Binder, TriggerDepthLimitIsAtLeastOne) {
  const auto catalog = testing::fixture_catalog();
  Ast ast;
  // Zero is stored and then raised to 1, while -5 leaves the default of 1000 in place.
  const std::pair<std::int64_t, std::uint64_t> cases[] = {{0, 1}, {-5, 1}, {1, 1}, {25, 25}};
  for (const auto& [limit, expected] : cases) {
    Limits limits;
    limits.set(Limit::TriggerDepth, limit);
    // A negative set only asks; the default stays.
    const std::uint64_t want = limit < 0 ? 1000 : expected;
    Binder binder = Binder(catalog, ast, default_authorizer()).with_limits(limits);
    EXPECT_EQ(binder.trigger_depth_limit, want) << limit;
  }
  // Limits that hold a value below 1 give 1.
  auto low = Limits::from_values({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, -3});
  EXPECT_EQ(Binder(catalog, ast, default_authorizer()).with_limits(low).trigger_depth_limit, 1u);
}

TEST(Binder, NestedSelectLimitAndRecovery) {
  const auto catalog = testing::fixture_catalog();
  BinderScratch scratch;
  struct DepthCase {
    int levels;
    bool binds;
  };
  // Level 64 is the last that binds. Repeating it after the failure at 65, with the same scratch,
  // shows that a failed bind leaves nothing behind that would lower the limit for the next one.
  for (const DepthCase c : {DepthCase{64, true}, DepthCase{65, false}, DepthCase{64, true}}) {
    Parsed parsed(nested_selects(c.levels));
    Binder binder = Binder(catalog, parsed.parse.ast, default_authorizer()).with_scratch(std::move(scratch));
    auto bound = binder.bind_statement(parsed.parse.statement);
    EXPECT_EQ(bound.has_value(), c.binds) << c.levels;
    if (!bound) {
      EXPECT_EQ(bound.error().message(), "unsupported: too many levels of nested SELECT");
    }
    EXPECT_EQ(binder.binding().select_depth, 0u) << "every level is left again";
    scratch = std::move(binder).into_scratch();
  }
}

TEST(Binder, SchemaCookiesOncePerBind) {
  CountingCatalog catalog(testing::fixture_catalog());
  Ast ast;
  BinderScratch scratch;
  for (int bind = 0; bind < 2; ++bind) {
    Binder binder = Binder(catalog, ast, default_authorizer()).with_scratch(std::move(scratch));
    // Database 0 is asked for twice but read once, and database 1 once, which gives two entries.
    // If the entries handed over in the scratch were still trusted by the second binder, the total
    // below would be 2 instead of 4.
    binder.binding().schema_cookie_of(0);
    binder.binding().schema_cookie_of(0);
    binder.binding().schema_cookie_of(1);
    EXPECT_EQ(binder.binding().lists.schema_cookies.size(), 2u);
    scratch = std::move(binder).into_scratch();
    EXPECT_EQ(scratch.schema_cookies.size(), 2u);  // handed over as they are
  }
  EXPECT_EQ(catalog.cookies, 4);  // twice per bind, never for a repeat
}

TEST(Binder, ScratchIsEmptiedButKeepsStorage) {
  const auto catalog = testing::fixture_catalog();
  Ast ast;
  BinderScratch scratch;
  // Each list gets stale content, so a list that with_scratch forgets to clear fails its own check
  // below. The capacity is noted before the move, because the moved-from vector no longer tells
  // it.
  scratch.sources.resize(8);
  scratch.correlations = {1, 2, 3};
  scratch.active_triggers = {"t"};
  scratch.pending_constraints.emplace_back(BoundExpr::Integer{1});
  const auto capacity = scratch.sources.capacity();
  Binder binder = Binder(catalog, ast, default_authorizer()).with_scratch(std::move(scratch));
  EXPECT_TRUE(binder.binding().lists.sources.empty());
  EXPECT_GE(binder.binding().lists.sources.capacity(), capacity);
  EXPECT_TRUE(binder.binding().lists.correlations.empty());
  EXPECT_TRUE(binder.binding().lists.active_triggers.empty());
  EXPECT_TRUE(binder.binding().lists.pending_constraints.empty());
}

TEST(Binder, DeniedSelect) {
  const auto catalog = testing::fixture_catalog();
  DenySelects deny;
  Parsed parsed("SELECT 1");
  Binder binder(catalog, parsed.parse.ast, deny);
  auto bound = binder.bind_statement(parsed.parse.statement);
  ASSERT_FALSE(bound);
  EXPECT_EQ(bound.error().message(), "unsupported: not authorized");
  EXPECT_EQ(bound.error().span(), parsed.parse.ast.select(SelectId(0)).span);
  // The depth must be back at zero on the refusal path too, not just after a successful bind.
  EXPECT_EQ(binder.binding().select_depth, 0u);
  // An id outside the tree gives an error instead of an invalid read. The missing select is
  // reported even though this authorizer would deny a SELECT.
  auto missing = binder.binding().bind_select(SelectId(99));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "unsupported: missing select");
  EXPECT_TRUE(default_authorizer().cacheable());
}

}  // namespace
}  // namespace qv::sql
