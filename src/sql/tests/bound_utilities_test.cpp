// The list builders and searches over catalog records and bound trees.
#include "sql/bound/bound_utilities.h"

#include <gtest/gtest.h>

#include <memory>

#include "sql/bind/binding.h"
#include "sql/bind/hidden_argument_columns.h"
#include "sql/parser.h"
#include "sql/testing/static_catalog.h"

namespace qv::sql {
namespace {

// Builds an index whose keys all share one collation name. A key given as nullopt yields an entry
// without a column number, which the searches must tolerate.
IndexInfo index_on(std::string name, std::vector<std::optional<ColumnNumber>> keys, std::string collation = {}) {
  IndexInfo index;
  index.name = std::move(name);
  for (auto key : keys) {
    IndexColumnInfo column;
    column.column = key;
    column.collation = collation;
    index.columns.push_back(column);
  }
  return index;
}

TEST(BoundUtilities, IndexNamesAndCollations) {
  TableInfo first = testing::table("t", {testing::column("a"), testing::column("b")});
  first.indexes = {index_on("i1", {0}, "NoCase"), index_on("", {1}), index_on("i2", {1}, "binary")};
  TableInfo second = testing::table("u", {testing::column("c")});
  IndexInfo mixed = index_on("i3", {0}, "nocase");
  // The duplicate key shows that an index is reported once however many of its keys match.
  mixed.columns.push_back(mixed.columns.front());  // two NOCASE keys: listed once
  second.indexes = {mixed};
  const std::vector<TableHandle> tables{std::make_shared<const TableInfo>(first),
                                        std::make_shared<const TableInfo>(second)};
  EXPECT_EQ(bind::index_names(tables), (std::vector<std::string>{"i1", "i2", "i3"}));
  // Collation names match without regard to case: NoCase on i1 and nocase on i3 both answer to
  // NOCASE, while binary on i2 does not.
  EXPECT_EQ(bind::indexes_using_collation(tables, "NOCASE"), (std::vector<std::string>{"i1", "i3"}));
  EXPECT_TRUE(bind::indexes_using_collation(tables, "rtrim").empty());
}

TEST(BoundUtilities, AssignedNamesAndAliases) {
  const TableInfo table = testing::table("t", {testing::column("A"), testing::column("B")});
  // Only the middle assignment is reported. The first is left out because its flag is set, and the
  // third because the table has no column 7. The name comes back in lower case, b for a column
  // declared as B.
  const std::vector<BoundAssignment> assignments{{BoundExpr::Integer{5}, 0, true},
                                                 {BoundExpr::Integer{1}, 1, false},
                                                 {BoundExpr::Integer{2}, 7, false}};
  EXPECT_EQ(bind::assigned_column_names(assignments, table), (std::vector<std::string>{"b"}));

  auto parsed = parser::parse_next_statement("SELECT 1 AS One, 2, 3 Three", 0, Limits());
  ASSERT_TRUE(parsed);
  // From the statement's select id to the select, then to its first core, whose body holds the
  // result columns as parsed.
  const auto& core = parsed->ast.core(parsed->ast.select(parsed->statement.as<ParsedStatement::Select>()->select).first);
  const auto& columns = std::get<SelectBody::Select>(core.body.value).columns;
  const auto aliases = bind::result_aliases(columns, parsed->ast.names());
  // The second column has no alias and is skipped, so positions in this list do not match column
  // positions. AS is optional, and the alias keeps its spelling.
  ASSERT_EQ(aliases.size(), 2u);
  EXPECT_EQ(aliases[0].first, "One");
  EXPECT_EQ(aliases[0].second, columns[0].expr);
  EXPECT_EQ(aliases[1].first, "Three");
  // With no name table to look in, an aliased column is still listed and the lookup does not fail.
  EXPECT_EQ(bind::result_aliases(columns, {}).front().first, "");
}

TEST(BoundUtilities, HiddenArgumentColumns) {
  // The first column, value, is not hidden and is skipped, yet the results carry positions 1 and
  // 2: they are column numbers in the table, not ranks among the hidden columns.
  auto start = testing::column("start");
  start.hidden = true;
  start.collation = "mine";
  auto stop = testing::column("stop", "INT");
  stop.hidden = true;
  stop.collation = "unknown";
  const TableInfo table = testing::table("series", {testing::column("value"), start, stop});
  const auto catalog = testing::fixture_catalog();
  auto parsed = parser::parse_next_statement("SELECT 1", 0, Limits());
  Binding binder(catalog, parsed->ast, default_authorizer());
  // Registered as Mine and asked for as mine, so the lookup ignores case and gives custom(3). The
  // other column's collation is not registered and falls back to Binary. Affinity follows the
  // declared type: INT gives Integer, and the column declared without a type gives Blob.
  binder.collations = {{"Mine", Collation::custom(3)}};
  EXPECT_EQ(bind::hidden_argument_columns(table, binder),
            (std::vector<bind::HiddenArgumentColumn>{{1, Affinity::Blob, Collation::custom(3)},
                                                     {2, Affinity::Integer, Collation::Binary}}));
}

TEST(BoundUtilities, OffsetPositions) {
  // The first two arguments form a half-open range, and the third is added to each position: 0, 1
  // and 2 become 10, 11 and 12. A range that is empty or runs backwards gives no positions.
  EXPECT_EQ(plan::offset_positions(0, 3, 10), (std::vector<std::uint64_t>{10, 11, 12}));
  EXPECT_TRUE(plan::offset_positions(3, 3, 1).empty());
  EXPECT_TRUE(plan::offset_positions(4, 2, 1).empty());
  // The sum stops at the largest value. Wrapping would turn the second position into 0, which is a
  // valid position of something else.
  EXPECT_EQ(plan::offset_positions(0, 2, UINT64_MAX - 0), (std::vector<std::uint64_t>{UINT64_MAX, UINT64_MAX}));
}

TEST(BoundUtilities, InLookupTerms) {
  auto text = testing::column("t", "TEXT");
  auto nocase = testing::column("n");
  nocase.collation = "NOCASE";
  const TableInfo table = testing::table("t", {testing::column("blob"), text, nocase});
  auto column = [](SourceId source, ColumnNumber c, Affinity affinity) {
    return BoundExpr{BoundExpr::Column{source, c, c, affinity, Collation::Binary}};
  };
  auto in_list = [](BoundExpr operand, BoundExprList items, bool negated = false) {
    return BoundExpr{BoundExpr::InList{negated, box(std::move(operand)), std::move(items), std::nullopt, {}}};
  };
  // The subquery block stays empty apart from its correlations, since a listed source there is
  // enough to disqualify the term.
  auto in_select = [](BoundExpr operand, std::vector<SourceId> correlations) {
    BoundSelect block;
    block.correlations = std::move(correlations);
    BoundExpr::Subquery s;
    s.kind = SubqueryKind::In;
    s.operand = box(std::move(operand));
    s.block = Box<BoundSelect>(std::move(block));
    return BoundExpr{std::move(s)};
  };
  const BoundExprList constants{BoundExpr::Integer{1}, BoundExpr::Integer{2}};
  const std::vector<BoundExpr> conjuncts{
      in_list(BoundExpr::Rowid{0}, constants),                                      // 0: rowid, -1
      in_list(column(0, 0, Affinity::Blob), constants),                             // 1: column 0
      in_list(column(0, 1, Affinity::Text), constants),                             // text affinity: no
      in_list(column(0, 2, Affinity::Blob), constants),                             // NOCASE: no
      in_list(column(0, 0, Affinity::Blob), {BoundExpr::Integer{1}, column(1, 0, Affinity::Blob)}),  // reads: no
      in_list(column(0, 0, Affinity::Blob), constants, true),                       // NOT IN: no
      in_list(column(0, 0, Affinity::Blob), {}),                                    // empty: no
      in_list(column(1, 0, Affinity::Blob), constants),                             // other source: no
      in_select(BoundExpr::Rowid{0}, {}),                                           // 8: subquery, -1
      in_select(BoundExpr::Rowid{0}, {1}),                                          // correlated: no
      in_list(BoundExpr::Rowid{0}, constants),                                      // 10: used
  };
  // Taken after the list of conjuncts is complete, because growing it could move the elements and
  // leave these pointers dangling.
  std::vector<const BoundExpr*> pointers;
  for (const auto& c : conjuncts) pointers.push_back(&c);
  std::vector<bool> used(conjuncts.size(), false);
  // The last conjunct equals the first in content, so its absence from the result is due to this
  // flag alone.
  used[10] = true;
  const auto terms = plan::in_lookup_terms(pointers, used, 0, table);
  // Positions refer to the list passed in, not to the result, so the three terms carry 0, 1 and 8.
  // A target of -1 means the rowid; other targets are column numbers.
  ASSERT_EQ(terms.size(), 3u);
  EXPECT_EQ(terms[0].position, 0u);
  EXPECT_EQ(terms[0].target, -1);
  EXPECT_EQ(terms[0].values, constants);
  EXPECT_EQ(terms[1].position, 1u);
  EXPECT_EQ(terms[1].target, 0);
  EXPECT_EQ(terms[2].position, 8u);
  EXPECT_EQ(terms[2].target, -1);
  // A subquery term has no list of constants, so its values hold one entry, the whole IN
  // expression. A reader has to tell the two forms apart before treating the values as separate
  // keys.
  ASSERT_EQ(terms[2].values.size(), 1u);
  EXPECT_EQ(terms[2].values.front(), conjuncts[8]);
  // The term points into the caller's conjuncts and does not copy them, so they must outlive the
  // terms.
  EXPECT_EQ(terms[2].conjunct, &conjuncts[8]);
}

TEST(BoundUtilities, IndexSearches) {
  IndexInfo partial = index_on("partial", {1});
  partial.partial_sql = "b > 0";
  IndexInfo vector = index_on("vector", {1});
  vector.metric = IndexMetric::L2;
  vector.origin = IndexOrigin::Module;
  IndexInfo second = index_on("second", {0, 1});
  IndexInfo plain = index_on("plain", {1});
  IndexInfo later = index_on("later", {1});
  const std::vector<IndexInfo> indexes{partial, vector, second, plain, later};
  ASSERT_NE(plan::index_led_by(indexes, 1), nullptr);
  // Four indexes have column 1 among their keys ahead of or beside plain, but partial covers some
  // rows only, vector has a metric, and second leads with column 0. Of plain and later, the first
  // in order wins.
  EXPECT_EQ(plan::index_led_by(indexes, 1)->name, "plain");
  EXPECT_EQ(plan::index_led_by(indexes, 2), nullptr);
  EXPECT_EQ(plan::index_led_by({}, 0), nullptr);

  IndexInfo cosine = vector;
  cosine.name = "cosine";
  cosine.metric = IndexMetric::Cosine;
  cosine.partial_sql = "1";
  EXPECT_EQ(plan::vector_index_led_by(indexes, IndexMetric::L2, 1)->name, "vector");
  EXPECT_EQ(plan::vector_index_led_by(indexes, IndexMetric::Cosine, 1), nullptr);
  // A partial condition does not rule out a vector index here, unlike in the search above. The
  // name is read in the same expression because the returned pointer leads into a temporary list.
  EXPECT_EQ(plan::vector_index_led_by({plain, cosine}, IndexMetric::Cosine, 1)->name, "cosine");

  // t(id INTEGER PRIMARY KEY, a, b, c) with an index on (b, a).
  TableInfo table = testing::table("t", {testing::column("id"), testing::column("a"), testing::column("b"),
                                         testing::column("c")});
  // Makes slot 0 the rowid. It counts as covered although ba has no key on it, so {0, 2} passes,
  // while slot 3, the column c, is neither a key nor the rowid and fails.
  table.rowid_alias = 0;
  const IndexInfo ba = index_on("ba", {2, 1, std::nullopt});
  EXPECT_TRUE(plan::index_covers_slots({1, 2}, table, ba));
  EXPECT_TRUE(plan::index_covers_slots({0, 2}, table, ba));
  EXPECT_TRUE(plan::index_covers_slots({}, table, ba));
  EXPECT_FALSE(plan::index_covers_slots({1, 3}, table, ba));
}

TEST(BoundUtilities, SubqueryHoldingAggregatesAndWindows) {
  BoundExpr::Subquery subquery;
  subquery.block = Box<BoundSelect>(BoundSelect{});
  // Wrapped in a Not so that a search looking at just the top node would miss it.
  const BoundExpr nested = BoundExpr::Not{box(BoundExpr{std::move(subquery)})};
  BoundAggregate count;
  count.star = true;
  EXPECT_FALSE(plan::aggregates_hold_subquery({count}));
  count.filter = box(nested);
  // The aggregate without a subquery comes first, so the search has to go on past it to the second
  // one's filter.
  EXPECT_TRUE(plan::aggregates_hold_subquery({BoundAggregate{}, count}));
  EXPECT_FALSE(plan::aggregates_hold_subquery({}));

  BoundWindow window;
  EXPECT_FALSE(plan::windows_hold_subquery({window}));
  window.partition_by.push_back(nested);
  EXPECT_TRUE(plan::windows_hold_subquery({window}));
  BoundWindow framed;
  framed.start = {BoundWindow::FrameBound::Kind::Preceding, box(nested)};
  // A subquery in a frame bound's offset is not counted, in contrast to one in the partition
  // terms. Callers must not read false as saying that the window holds no subquery anywhere.
  EXPECT_FALSE(plan::windows_hold_subquery({framed}));
}

}  // namespace
}  // namespace qv::sql
