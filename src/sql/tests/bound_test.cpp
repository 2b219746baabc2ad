/*
 * Pins down the value semantics of bound trees: copies are deep except for table descriptions,
 * which are shared by reference count, and equality compares content throughout the tree. Most
 * tests start from one select that touches many node shapes, then copy it, change one spot or let
 * it go out of scope. Others compare small hand-made trees, where a single difference decides the
 * result. The remaining tests cover very deep chains, the statement wrapper, reserved source ids
 * and the check for vector columns.
 */
#include "sql/bound/bound.h"
#include "sql/bound/bound_statement.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>

#include "sql/debug_print.h"
#include "sql/tests/bind_query_support.h"
#include "sql/testing/big_stack.h"
#include "sql/testing/static_catalog.h"

namespace qv::sql {
namespace {

using E = BoundExpr;

// The number serves as both column and slot, which is enough where the two need not differ. The
// equality cases build a column by hand when they want a slot of its own, such as column 1 in slot
// 2.
E column(SourceId source, ColumnNumber number) { return E::Column{source, number, number, Affinity::Integer, Collation::Binary}; }

// A select that reaches most shapes: a catalog source, a subquery source
// holding a synthesized table, a correlated subquery expression, an
// aggregate, a window and a compound arm.
BoundSelect rich_select(const TableHandle& catalog_table) {
  // This block is used twice, as the derived source's select and as the body of the IN subquery.
  // Both take a copy, so a test can change one without touching the other.
  BoundSelect inner;
  inner.columns.push_back(BoundResultColumn{E::Real{0.5}, "r", std::nullopt, "", "0.5"});
  inner.correlations = {0};

  BoundSource table_source;
  table_source.id = 0;
  table_source.table = catalog_table;
  table_source.alias = "t1";
  table_source.index_hint.value = BoundSource::IndexHint::Only{"t1_b"};

  BoundSource derived;
  derived.id = 1;
  derived.rows = BoundSource::Subquery{inner};
  // Made here and held by this source alone, unlike the catalog's description. The release test
  // relies on that: once the selects are gone, nothing keeps this table alive.
  derived.table = std::make_shared<const TableInfo>(TableInfo::subquery("s", 0, {testing::column("r")}));
  derived.join = JoinKind::Left;
  derived.constraint = box(E::Compare{BinaryOp::Equal, box(column(0, 0)), box(column(1, 0)), Affinity::Integer,
                                      Collation::NoCase});
  derived.derived.anonymous = true;

  BoundSelect select;
  select.sources.push_back(std::move(table_source));
  select.sources.push_back(std::move(derived));
  // Tests reach into this filter by position, the negated IsNull on the left and the subquery on
  // the right. Their casts are dereferenced unchecked, so a change of shape here must be matched
  // there.
  select.filter = box(E::And{box(E::IsNull{true, box(column(0, 1))}),
                             box(E::Subquery{7, SubqueryKind::In, false, box(column(0, 0)), Box<BoundSelect>(inner),
                                             std::nullopt, Collation::Binary})});
  E::Case case_expr;
  case_expr.operand = box(column(0, 2));
  case_expr.branches.emplace_back(E::Integer{1}, E::Text{"one"});
  // One comparison rule for the one branch. Its affinity is set so that the equality test has
  // something to reset.
  case_expr.comparisons.push_back(ComparisonRules{Affinity::Real, Collation::Binary});
  select.columns.push_back(BoundResultColumn{case_expr, "c", ColumnOrigin{"main", "t1", "c"}, "REAL", std::nullopt});
  select.columns.push_back(BoundResultColumn{E::Aggregate{0, Collation::Binary}, "n", std::nullopt, "", "count(*)"});
  select.aggregates.push_back(BoundAggregate{AggregateFunction::Count, std::nullopt, false, {}, true,
                                             Collation::Binary, OptionalExpr{}, {}});
  BoundWindow window;
  window.call = WindowFunction::Rank;
  window.start.kind = BoundWindow::FrameBound::Kind::Preceding;
  window.start.offset = box(E::Integer{2});
  select.windows.push_back(std::move(window));
  BoundSelect arm;
  // A row of values in an arm that has no result columns. The equality test replaces its second
  // value, a Null, with Integer 0.
  arm.values.push_back({E::Integer{1}, E::Null{}});
  select.compounds.push_back(CompoundArm{CompoundOp::UnionAll, std::move(arm)});
  select.order_by.push_back(BoundOrderTerm{E::SorterColumn{1}, SortOrder::Descending, NullsOrder::Last,
                                           Collation::RTrim});
  select.limit = box(E::Parameter{1});
  return select;
}

TableHandle catalog_t1() {
  // Built once and kept for the whole run, so the catalog's own reference to the table stays
  // constant while tests compare counts before and after.
  static const auto catalog = testing::fixture_catalog();
  return catalog.shared_table("main", "t1");
}

TEST(BoundTree, CopyIsDeepAndEqual) {
  const auto t1 = catalog_t1();
  const BoundSelect original = rich_select(t1);
  BoundSelect copy = original;
  EXPECT_EQ(copy, original);
  // Sources share the catalog's description; the synthesized one too.
  EXPECT_EQ(copy.sources[0].table.get(), original.sources[0].table.get());
  // Sharing is sound because the description is const: a copy that needs another table replaces
  // its handle and cannot edit the shared one.
  EXPECT_EQ(copy.sources[1].table.get(), original.sources[1].table.get());
  // Everything else is the copy's own.
  copy.filter->as<E::And>()->left->as<E::IsNull>()->negated = false;
  EXPECT_TRUE(original.filter->as<E::And>()->left->as<E::IsNull>()->negated);
  EXPECT_NE(copy, original);
}

// Each entry changes one spot in a fresh copy, so a field left out of a comparison shows up under
// its own label. A new field in a bound type needs an entry here, or leaving it out of equality
// goes unnoticed.
TEST(BoundTree, EqualityLooksThroughTheWholeTree) {
  const auto t1 = catalog_t1();
  const BoundSelect original = rich_select(t1);
  const std::vector<std::pair<const char*, std::function<void(BoundSelect&)>>> changes = {
      {"nested subquery block", [](BoundSelect& s) {
         s.filter->as<E::And>()->right->as<E::Subquery>()->block->columns[0].name = "other";
       }},
      {"subquery source select", [](BoundSelect& s) {
         std::get<BoundSource::Subquery>(s.sources[1].rows).select->correlations.clear();
       }},
      {"source constraint collation", [](BoundSelect& s) {
         s.sources[1].constraint->as<E::Compare>()->collation = Collation::Binary;
       }},
      {"index hint", [](BoundSelect& s) { s.sources[0].index_hint.value = BoundSource::IndexHint::NotIndexed{}; }},
      {"table content", [](BoundSelect& s) {
         // The description is const and shared with the original, so the change goes into a new
         // table behind a new handle. Editing in place would alter both sides and leave them
         // equal.
         auto changed = *s.sources[1].table;
         changed.columns[0].name = "q";
         s.sources[1].table = std::make_shared<const TableInfo>(std::move(changed));
       }},
      {"case comparison", [](BoundSelect& s) {
         s.columns[0].expr.as<E::Case>()->comparisons[0].affinity.reset();
       }},
      {"result origin", [](BoundSelect& s) { s.columns[0].origin.reset(); }},
      {"aggregate star", [](BoundSelect& s) { s.aggregates[0].star = false; }},
      {"window frame offset", [](BoundSelect& s) { s.windows[0].start.offset = box(E::Integer{3}); }},
      {"window call family", [](BoundSelect& s) { s.windows[0].call = AggregateFunction::Count; }},
      {"compound values", [](BoundSelect& s) { s.compounds[0].select.values[0][1] = E::Integer{0}; }},
      {"compound operator", [](BoundSelect& s) { s.compounds[0].op = CompoundOp::Union; }},
      {"order nulls", [](BoundSelect& s) { s.order_by[0].nulls = NullsOrder::First; }},
      {"limit", [](BoundSelect& s) { s.limit = OptionalExpr{}; }},
      {"shared id", [](BoundSelect& s) { s.shared = kSharedSelectBase; }},
  };
  for (const auto& [what, change] : changes) {
    BoundSelect changed = original;
    change(changed);
    EXPECT_NE(changed, original) << what;
  }
}

// The second tree holds its own copy of the description, so comparing handles by address would
// call the trees different. Content decides.
TEST(BoundTree, SameTableContentInDistinctHandlesIsEqual) {
  const auto t1 = catalog_t1();
  BoundSelect a = rich_select(t1);
  BoundSelect b = rich_select(std::make_shared<const TableInfo>(*t1));
  EXPECT_EQ(a, b);
}

// Numeric comparison would give the opposite answer in all three cases: NaN is unequal to itself,
// 0.0 equals -0.0, and 1 equals 1.0.
TEST(BoundTree, RealLiteralsCompareByBits) {
  const E nan = E::Real{std::nan("")};
  EXPECT_EQ(nan, E(nan));
  EXPECT_NE(E(E::Real{0.0}), E(E::Real{-0.0}));
  EXPECT_NE(E(E::Integer{1}), E(E::Real{1.0}));
}

// Equality is exact: reals by their bits (a NaN equals itself, so a tree
// always equals its copy; 0.0 and -0.0 differ), ids and slots take part, and
// no operand order or numeric conversion is looked through.
TEST(BoundTree, EqualityCases) {
  const double nan = std::nan("");
  const auto t1 = catalog_t1();
  const auto subquery = [](std::uint64_t id) {
    return E(E::Subquery{id, SubqueryKind::Scalar, false, OptionalExpr{}, Box<BoundSelect>(BoundSelect{}),
                         std::nullopt, Collation::Binary});
  };
  const auto compare = [](E left, E right) {
    return E(E::Compare{BinaryOp::Equal, box(std::move(left)), box(std::move(right)), std::nullopt, Collation::Binary});
  };
  const auto source = [](TableHandle table) {
    BoundSource s;
    s.table = std::move(table);
    return BoundSelect{.sources = {std::move(s)}};
  };
  const auto term = [](Collation collation) {
    return BoundSelect{.order_by = {BoundOrderTerm{E::Null{}, SortOrder::Ascending, NullsOrder::First, collation}}};
  };
  const auto origin = [](std::optional<ColumnOrigin> o) {
    return BoundSelect{.columns = {BoundResultColumn{E::Null{}, "c", std::move(o), "", std::nullopt}}};
  };
  const auto frame = [](BoundWindow::FrameBound::Kind kind, OptionalExpr offset) {
    BoundWindow w;
    w.start = BoundWindow::FrameBound{kind, std::move(offset)};
    return BoundSelect{.windows = {std::move(w)}};
  };
  using Kind = BoundWindow::FrameBound::Kind;
  // Left non-const so that the affinity can be changed before the pointer is converted to a const
  // table handle. The copy keeps the catalog's t1 as it is.
  auto changed_t1 = std::make_shared<TableInfo>(*t1);
  changed_t1->columns[0].affinity = Affinity::Real;
  const struct {
    const char* what;
    BoundSelect a;
    BoundSelect b;
    bool equal;
  } cases[] = {
      {"NaN and itself", BoundSelect{.filter = box(E::Real{nan})}, BoundSelect{.filter = box(E::Real{nan})}, true},
      {"0.0 and -0.0", BoundSelect{.filter = box(E::Real{0.0})}, BoundSelect{.filter = box(E::Real{-0.0})}, false},
      {"Integer 1 and Real 1.0", BoundSelect{.filter = box(E::Integer{1})}, BoundSelect{.filter = box(E::Real{1.0})},
       false},
      {"column slots", BoundSelect{.filter = box(E::Column{0, 1, 1, Affinity::Blob, Collation::Binary})},
       BoundSelect{.filter = box(E::Column{0, 1, 2, Affinity::Blob, Collation::Binary})}, false},
      {"subquery ids", BoundSelect{.filter = box(subquery(1))}, BoundSelect{.filter = box(subquery(2))}, false},
      {"a = b and b = a", BoundSelect{.filter = box(compare(column(0, 0), column(0, 1)))},
       BoundSelect{.filter = box(compare(column(0, 1), column(0, 0)))}, false},
      {"one shared table", source(t1), source(t1), true},
      {"equal tables in two handles", source(t1), source(std::make_shared<const TableInfo>(*t1)), true},
      {"tables that differ", source(t1), source(changed_t1), false},
      {"custom collation numbers", term(Collation::custom(1)), term(Collation::custom(2)), false},
      {"NoCase and NoCase", term(Collation::NoCase), term(Collation::NoCase), true},
      {"no origin and an empty one", origin(std::nullopt), origin(ColumnOrigin{}), false},
      {"CurrentRow bounds", frame(Kind::CurrentRow, {}), frame(Kind::CurrentRow, {}), true},
      {"Preceding offsets", frame(Kind::Preceding, box(E::Integer{1})), frame(Kind::Preceding, box(E::Integer{2})),
       false},
      {"serials", BoundSelect{.serial = 1}, BoundSelect{.serial = 2}, false},
  };
  // Both directions are checked so that an equality that looks at just one operand's optional
  // parts or list lengths is caught. The copy check covers the NaN case as well, where a numeric
  // comparison would make a tree differ from its own copy.
  for (const auto& c : cases) {
    EXPECT_EQ(c.a == c.b, c.equal) << c.what;
    EXPECT_EQ(c.b == c.a, c.equal) << c.what;
    const BoundSelect copy = c.a;
    EXPECT_EQ(copy, c.a) << c.what;
  }
}

// Counts are compared with a baseline because the catalog and the local handle hold references of
// their own. The inner block ends the copy's life, after which the count must be back where it
// began.
TEST(BoundTree, CopyingASourceAddsOneTableReference) {
  const auto t1 = catalog_t1();
  BoundSource source;
  source.table = t1;
  const long before = t1.use_count();
  {
    const BoundSource copy = source;
    EXPECT_EQ(t1.use_count(), before + 1);
    EXPECT_EQ(copy.table.get(), t1.get());
  }
  EXPECT_EQ(t1.use_count(), before);
}

// The binder builds chains deeper than any the parser accepts: a row-value
// comparison becomes one AND or OR level per column. Copying, comparing,
// rendering and releasing recurse once per level; at the widths the limits
// allow they must fit an ordinary thread's stack, under the sanitizers too.
// (The binder recurses more deeply per level; it runs on the large stack the
// programs give it.)
TEST(BoundTree, LongBinderChainsCopyCompareAndRender) {
  auto catalog = testing::query_catalog();
  // The loop adds 999 columns to the first, so each side has 1000. Comparing them takes 1000
  // column pairs, joined into a chain about as deep as the row is wide.
  const std::size_t width = 1000;
  std::string left = "(a", right = "(1";
  for (std::size_t i = 1; i < width; ++i) {
    left += ", a";
    right += ", 1";
  }
  std::string longest_arithmetic = "1";
  // The loop runs 998 times and gives 999 ones with 998 additions. Grouped from the left, that is
  // a tree 999 levels deep, counting the innermost literal.
  for (int i = 1; i < 999; ++i) longest_arithmetic += " + 1";
  for (const std::string& sql : {"SELECT " + left + ") < " + right + ") FROM t1",
                                 "SELECT " + left + ") = " + right + ") FROM t1",
                                 "SELECT " + longest_arithmetic}) {
    testing::QueryBinding bound;
    // Binding and the depth measurement recurse on the large stack. The copy, comparison and
    // rendering after this call are left outside on purpose, because they are what must fit the
    // ordinary stack.
    testing::run_with_big_stack([&] {
      bound = testing::bind_query_text(catalog, sql);
      if (!bound.ok()) return;
      // A std::function, because the lambda has to call itself by name. A leaf has no children and
      // counts as 1.
      const std::function<std::size_t(const E&)> depth = [&depth](const E& e) {
        std::size_t deepest = 0;
        for (const E* child : e.children()) deepest = std::max(deepest, depth(*child));
        return deepest + 1;
      };
      // Guards the test itself: if the binder began to build flat or balanced trees, the steps
      // below would pass without recursing deeply. The message is cut to 40 characters because the
      // statements are thousands long.
      EXPECT_GE(depth(bound.select.columns[0].expr), 998U) << sql.substr(0, 40);
    });
    ASSERT_TRUE(bound.ok()) << bound.error;
    const BoundSelect copy = bound.select;
    EXPECT_EQ(copy, bound.select);
    EXPECT_EQ(debug_string(copy), debug_string(bound.select));
  }
}

TEST(BoundTree, ReleaseLowersSharedCounts) {
  const auto t1 = catalog_t1();
  const long before = t1.use_count();
  std::weak_ptr<const TableInfo> synthesized;
  {
    BoundSelect select = rich_select(t1);
    // A weak pointer watches the table without adding to its count, so the 2 below stands for the
    // select and its copy alone.
    synthesized = select.sources[1].table;
    BoundSelect copy = select;
    // One reference each for the select and its copy: of the two sources in a select, just the
    // first holds t1.
    EXPECT_EQ(t1.use_count(), before + 2);
    EXPECT_EQ(synthesized.use_count(), 2);
  }
  EXPECT_TRUE(synthesized.expired());  // its only holders were the selects
  EXPECT_EQ(t1.use_count(), before);   // the catalog's description only lost the selects' counts
}

TEST(BoundTree, StatementVariants) {
  const auto t1 = catalog_t1();
  const auto select = BoundStatement::of_select(rich_select(t1));
  EXPECT_EQ(select.kind(), BoundStatement::Kind::Select);
  ASSERT_NE(select.select(), nullptr);
  EXPECT_EQ(select.select()->compounds.size(), 1u);
  // Asking a statement for a variant it does not hold gives a null pointer, so callers can test
  // the result instead of checking the kind first.
  const auto empty = BoundStatement::empty();
  EXPECT_EQ(empty.kind(), BoundStatement::Kind::Empty);
  EXPECT_EQ(empty.select(), nullptr);
  EXPECT_NE(select, empty);
  EXPECT_EQ(BoundStatement(select), select);
}

TEST(BoundTree, PseudoSourcesAndKinds) {
  // The pseudo sources take the three highest ids, far above the ids that ordinary sources get by
  // counting up from 0. Code that uses an id as an index has to rule these out first.
  EXPECT_EQ(kExcludedSource, UINT64_MAX);
  EXPECT_EQ(kOldSource, UINT64_MAX - 1);
  EXPECT_EQ(kNewSource, UINT64_MAX - 2);
  EXPECT_EQ(E(E::Generated{}).kind(), E::Kind::Generated);
  // Ties the kind to its number, so adding or moving a kind ahead of Subquery fails here and does
  // not shift the numbering silently.
  EXPECT_EQ(static_cast<int>(E(E::Subquery{}).kind()), 31);
  EXPECT_EQ(E().kind(), E::Kind::Null);
}

TEST(BoundTree, VectorColumnOperands) {
  const auto catalog = testing::fixture_catalog();
  std::vector<BoundSource> sources(1);
  // The only source sits at position 0 but has id 4, so a lookup that took the id for a position
  // would fail the first check.
  sources[0].id = 4;
  sources[0].table = catalog.shared_table("main", "vec");
  EXPECT_TRUE(is_vector_column_operand(sources, column(4, 1)));
  EXPECT_FALSE(is_vector_column_operand(sources, column(4, 0)));   // INTEGER
  EXPECT_FALSE(is_vector_column_operand(sources, column(4, 9)));   // outside the table
  EXPECT_FALSE(is_vector_column_operand(sources, column(5, 1)));   // not a listed source
  // Refers to the right source, but a rowid is not a column expression, so it cannot name a vector
  // column.
  EXPECT_FALSE(is_vector_column_operand(sources, E::Rowid{4}));
}

}  // namespace
}  // namespace qv::sql
