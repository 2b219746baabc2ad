// Access paths chosen for table sources: index seeks and walks, unions of
// seeks, rowid paths, MULTI-INDEX OR, vector searches, virtual-table scans,
// and the row access of UPDATE and DELETE.
#include <gtest/gtest.h>

#include "sql/plan/index_path.h"
#include "sql/plan/write_path.h"
#include "sql/tests/plan_support.h"

namespace qv::sql::testing {
namespace {

// Columns c0, c1 (hidden), c2 (hidden) of an eponymous virtual table.
TableInfo virtual_table() {
  // Only the middle column h is hidden; c and a, columns 0 and 2, are visible. The constraint and
  // order tests below refer to these numbers.
  ColumnInfo visible = ColumnInfo::named("c");
  ColumnInfo hidden = ColumnInfo::named("h");
  hidden.hidden = true;
  return TableInfo::eponymous("vt", {visible, hidden, ColumnInfo::named("a")}, ModuleRef{"mod", "mod", {}}, false);
}

// Built on the first call and then shared, unchanged, by the tests that use it. A new index on one
// of these tables can alter the path chosen in any test that reads the table.
const StaticCatalog& catalog() {
  static const StaticCatalog catalog =
      plan_catalog(
          {
              "CREATE TABLE t(a INTEGER, b TEXT, c REAL, d)",
              "CREATE INDEX t_ab ON t(a, b)",
              "CREATE TABLE n(e, f, g)",
              "CREATE TABLE s(x TEXT COLLATE NOCASE, y TEXT)",
              "CREATE INDEX s_x ON s(x)",
              "CREATE INDEX s_y ON s(y)",
              "CREATE TABLE ex(b TEXT, c)",
              "CREATE INDEX ex_cast ON ex(CAST(b AS INTEGER))",
              "CREATE INDEX ex_lower ON ex(lower(b))",
              "CREATE TABLE pt(x, y)",
              "CREATE INDEX pt_x ON pt(x) WHERE x IS NOT NULL",
              "CREATE INDEX pt_y ON pt(y) WHERE y > 0",
              "CREATE TABLE dk(a INT, b INT, c)",
              "CREATE INDEX dk_ab ON dk(a DESC, b)",
              "CREATE TABLE r(id INTEGER PRIMARY KEY, a, b, c)",
              "CREATE INDEX r_a ON r(a)",
              "CREATE INDEX r_b ON r(b)",
              "CREATE TABLE ra(id INTEGER PRIMARY KEY, a, b)",
              "CREATE INDEX ra_a ON ra(a)",
              "CREATE TABLE wr(k1, k2, v, PRIMARY KEY(k1, k2)) WITHOUT ROWID",
              "CREATE INDEX wr_v ON wr(v)",
              "CREATE TABLE vec(id INTEGER PRIMARY KEY, e VECTOR(3), f VECTOR(3))",
          },
          [](TableInfo& table) {
            // The vector indexes are added to the built table instead of through SQL. Two of them
            // have the same column and metric, so that the choice between equals can be tested.
            if (table.name != "vec") return;
            table.indexes.push_back(vector_index("vec_l2", 1, IndexMetric::L2, 90));
            table.indexes.push_back(vector_index("vec_cos", 1, IndexMetric::Cosine, 91));
            table.indexes.push_back(vector_index("vec_cos2", 1, IndexMetric::Cosine, 92));
          })
          .with_eponymous(virtual_table());
  return catalog;
}

// A planning error is reported but does not stop the test, so the plan that comes back may then be
// empty. The move is written out because returning a member of a local would copy it.
PhysicalPlan plan_of(std::string_view sql, Levers levers = {}) {
  Planned planned = plan_text(catalog(), sql, levers);
  EXPECT_TRUE(planned.ok()) << sql << ": " << planned.error;
  return std::move(planned.plan);
}

// The line of the source at `position`, its terms labelled with column names.
std::string line_of(const PhysicalPlan& plan, std::size_t position = 0) {
  // `position` counts in join order, with 0 the outermost source. at() throws when the plan has no
  // such source.
  const PlannedSource& source = plan.sources.at(position);
  return source.access.describe_over(source.alias, source.table.get());
}

// A null entry means that no WHERE term is left to test at this source, which is how the tests see
// that the access path answered a term completely.
bool filtered(const PhysicalPlan& plan, std::size_t position) { return plan.source_filters.at(position).get() != nullptr; }

// The result refers into `plan`, so a caller has to keep the plan in a variable while it uses the
// reference; plan_of(...) must not be passed in directly for this.
const IndexAccess& index_of(const PhysicalPlan& plan, std::size_t position = 0) {
  const auto* index = plan.sources.at(position).access.as<AccessPath::Index>();
  EXPECT_NE(index, nullptr) << line_of(plan, position);
  // Static, so that the reference stays valid after a failed check and the test goes on with an
  // empty access instead of a null pointer.
  static const IndexAccess none;
  return index != nullptr ? *index : none;
}

TEST(IndexPath, EqualityPrefixThenRangeOnlyForTheOutermostSource) {
  const PhysicalPlan outer = plan_of("SELECT * FROM t WHERE a = 1 AND b > 'x'");
  EXPECT_EQ(line_of(outer), "SEARCH t USING INDEX t_ab (a=? AND b>?)");
  const IndexAccess& seek = index_of(outer);
  // `equal` holds the values for the leading key columns, here 1 for a; `lower` and `upper` bound
  // the key column after them, here b.
  EXPECT_EQ(seek.equal, (BoundExprList{BoundExpr::Integer{1}}));
  ASSERT_TRUE(seek.lower);
  EXPECT_EQ(seek.lower->kind, SeekBound::Kind::Above);
  EXPECT_FALSE(seek.upper);
  // These are table column numbers in key order: a is 0 and b is 1.
  EXPECT_EQ(seek.key_columns, (std::vector<std::optional<ColumnNumber>>{0, 1}));
  EXPECT_FALSE(filtered(outer, 0));  // both terms consumed
  EXPECT_FALSE(outer.constant_filter);

  // CROSS JOIN keeps n first, so t is an inner source: ranges need position 0.
  const PhysicalPlan inner = plan_of("SELECT * FROM n CROSS JOIN t WHERE t.a = n.e AND t.b > 'x'");
  EXPECT_EQ(line_of(inner, 1), "SEARCH t USING INDEX t_ab (a=?)");
  EXPECT_TRUE(filtered(inner, 1));  // b > 'x'
  EXPECT_FALSE(filtered(inner, 0));

  // No equality on a: no range on b either; the index only covers.
  EXPECT_EQ(line_of(plan_of("SELECT * FROM t WHERE b > 'x'")), "SCAN t");
  // Both selected columns are in t_ab, so walking the index spares reading the table; with * the
  // columns c and d would still have to be fetched.
  EXPECT_EQ(line_of(plan_of("SELECT a, b FROM t WHERE b > 'x'")), "SCAN t USING COVERING INDEX t_ab");
}

TEST(IndexPath, RangeSlotsFollowTheKeyDirection) {
  // dk_ab is (a DESC, b): a < 5 starts after 5 in index order, a >= 2 ends at 2.
  const PhysicalPlan seek_plan = plan_of("SELECT a, b FROM dk WHERE a < 5 AND a >= 2");
  const IndexAccess& seek = index_of(seek_plan);
  ASSERT_TRUE(seek.lower && seek.upper);
  // Direction decides the slot and the operator decides strictness: a < 5 leaves 5 out, so the
  // start is Above, and a >= 2 keeps 2, so the end is AtMost.
  EXPECT_EQ(seek.lower->kind, SeekBound::Kind::Above);
  EXPECT_EQ(seek.lower->value, BoundExpr{BoundExpr::Integer{5}});
  EXPECT_EQ(seek.upper->kind, SeekBound::Kind::AtMost);
  // Just a is bounded, and the list has one entry for it.
  EXPECT_EQ(seek.descending, (std::vector<bool>{true}));
}

// A pattern that starts with plain text becomes a range over the index. The index must compare as
// the operator does: LIKE ignores case and needs the NOCASE index s_x, while GLOB needs the BINARY
// index s_y.
TEST(IndexPath, LikeAndGlobPrefixes) {
  const PhysicalPlan like = plan_of("SELECT * FROM s WHERE x LIKE 'abc%'");
  const IndexAccess& range = index_of(like);
  EXPECT_EQ(range.index, "s_x");
  ASSERT_TRUE(range.lower && range.upper);
  // The start is included, since LIKE 'abc%' matches abc itself. The end is the prefix with its
  // last byte raised, abc to abd, and is left out.
  EXPECT_EQ(range.lower->value, BoundExpr{BoundExpr::Text{"abc"}});
  EXPECT_EQ(range.lower->kind, SeekBound::Kind::AtLeast);
  // The range goes on through the blobs that may match: they sort after every text.
  EXPECT_EQ(range.upper->value, BoundExpr{BoundExpr::Blob{"abd"}});
  EXPECT_EQ(range.upper->kind, SeekBound::Kind::Below);
  EXPECT_TRUE(filtered(like, 0));  // the LIKE itself stays
  // A blob of small letters sorts above the same of capitals.
  const PhysicalPlan capitals = plan_of("SELECT * FROM s WHERE x LIKE 'ABC%'");
  ASSERT_TRUE(index_of(capitals).upper);
  EXPECT_EQ(index_of(capitals).upper->value, BoundExpr{BoundExpr::Blob{"abd"}});

  EXPECT_EQ(line_of(plan_of("SELECT * FROM s WHERE y LIKE 'abc%'")), "SCAN s");  // BINARY index
  EXPECT_EQ(line_of(plan_of("SELECT * FROM s WHERE x LIKE 'abc'")), "SCAN s");   // no wildcard
  EXPECT_EQ(line_of(plan_of("SELECT * FROM s WHERE x LIKE '%abc'")), "SCAN s");  // empty prefix
  EXPECT_EQ(line_of(plan_of("SELECT * FROM s WHERE y GLOB 'ab*'")), "SEARCH s USING INDEX s_y (y>? AND y<?)");
  EXPECT_EQ(line_of(plan_of("SELECT * FROM s WHERE x GLOB 'ab*'")), "SCAN s");   // GLOB needs BINARY

  // The flag chooses the wildcards. LIKE stops at _ or %, GLOB also at [, so "a[b]*" leaves just
  // a.
  EXPECT_EQ(plan::like_prefix("ab_c%", false), "ab");
  EXPECT_EQ(plan::like_prefix("a[b]*", true), "a");
  // A trailing 0xFF cannot be raised, so it is dropped and the byte before it is raised: a FF FF
  // gives b. With nothing but 0xFF there is no successor, and therefore no upper bound to use.
  EXPECT_EQ(plan::prefix_successor("a\xFF\xFF"), "b");
  EXPECT_EQ(plan::prefix_successor("\xFF\xFF"), std::nullopt);
}

TEST(IndexPath, InListUnion) {
  const PhysicalPlan in = plan_of("SELECT * FROM t WHERE a IN (3, NULL, 3, 4)");
  const auto* seeks = in.sources[0].access.as<AccessPath::SeekUnion>();
  ASSERT_NE(seeks, nullptr) << line_of(in);
  EXPECT_TRUE(seeks->from_in_list);
  // NULL equals nothing and gets no seek, and the second 3 would repeat the first, so four values
  // leave two seeks.
  ASSERT_EQ(seeks->seeks.size(), 2u);
  EXPECT_EQ(seeks->seeks[0].equal, (BoundExprList{BoundExpr::Integer{3}}));
  EXPECT_EQ(seeks->seeks[1].equal, (BoundExprList{BoundExpr::Integer{4}}));
  EXPECT_FALSE(filtered(in, 0));

  // Over 512 values repeats stay.
  std::string list = "1";
  // One value and 512 more make 513, the first length at which repeats are kept, so the same key
  // is sought 513 times.
  for (int i = 0; i < 512; ++i) list += ", 1";
  const PhysicalPlan long_list = plan_of("SELECT * FROM t WHERE a IN (" + list + ")");
  ASSERT_NE(long_list.sources[0].access.as<AccessPath::SeekUnion>(), nullptr);
  EXPECT_EQ(long_list.sources[0].access.as<AccessPath::SeekUnion>()->seeks.size(), 513u);
}

// The planner function is called directly with a bound expression, which spares the test from
// parsing a statement of this length.
TEST(IndexPath, InListOfMoreThanAHundredThousandValuesIsNoUnion) {
  const TableHandle table = catalog().shared_table(std::nullopt, "t");
  BoundSource source;
  source.id = 0;
  source.table = table;
  BoundExpr::InList in;
  // The operand is column 0 of source 0, which is a, the leading key of t_ab.
  in.operand = box(BoundExpr::Column{0, 0, 0, Affinity::Integer, {}});
  in.affinity = Affinity::Integer;
  in.list.assign(100001, BoundExpr::Integer{7});
  const BoundExprList terms{in};
  const std::vector<SourceId> order{0};
  // The placement keeps a pointer to `order`, so the vector has to live as long as `place` is
  // used.
  const plan::Placement place{0, 0, &order};
  // One flag per WHERE term, 0 at first; the chooser sets the flag of a term that the access path
  // answers.
  plan::Consumed consumed(1, 0);
  ColumnUse use;
  // All the columns are asked for, so the index cannot be chosen merely for covering the query.
  use.every_column = true;
  EXPECT_FALSE(plan::choose_access_path(place, source, terms, consumed, use, Levers{}));
  // `terms` holds its own copy of the list, so shrinking `in` does not change it and a second list
  // is built. 100000 is the largest length that still becomes a union.
  in.list.resize(100000);
  const BoundExprList fitting{in};
  const auto path = plan::choose_access_path(place, source, fitting, consumed, use, Levers{});
  ASSERT_TRUE(path);
  // The list is over the 512 mark, so the equal sevens stay and each gets its own seek.
  EXPECT_EQ(path->as<AccessPath::SeekUnion>()->seeks.size(), 100000u);
  EXPECT_EQ(consumed[0], 1);
}

// Covers the OR by which a pager asks for the rows after a given key. The two arms have to use the
// same value for a: rows with a = 1 then come from one arm and rows with larger a from the other,
// so no row comes twice.
TEST(IndexPath, RowValueUnionNeedsArmsThatShareTheirValues) {
  const PhysicalPlan keyset = plan_of("SELECT a, b FROM t WHERE (a > 1) OR (a = 1 AND b > 'x')");
  const auto* seeks = keyset.sources[0].access.as<AccessPath::SeekUnion>();
  ASSERT_NE(seeks, nullptr) << line_of(keyset);
  EXPECT_FALSE(seeks->from_in_list);
  ASSERT_EQ(seeks->seeks.size(), 2u);
  // Running a = 1 with b > 'x' before a > 1 yields the rows in the order of (a, b), although the
  // statement names the arms the other way round.
  EXPECT_EQ(seeks->seeks[0].equal, (BoundExprList{BoundExpr::Integer{1}}));  // longest first: key order
  EXPECT_EQ(seeks->seeks[0].lower->value, BoundExpr{BoundExpr::Text{"x"}});
  EXPECT_TRUE(seeks->seeks[1].equal.empty());
  EXPECT_EQ(seeks->seeks[1].lower->value, BoundExpr{BoundExpr::Integer{1}});
  EXPECT_FALSE(filtered(keyset, 0));

  // Overlapping arms would give rows twice and out of key order.
  const char* refused[] = {
      "SELECT a, b FROM t WHERE (a > 1) OR (a = 5 AND b > 'x')",
      "SELECT a, b FROM t WHERE (a > 1) OR (a > 2)",
      "SELECT a, b FROM dk WHERE (a > 1) OR (a = 1 AND b > 2)",  // a is descending
      "SELECT a, b FROM t WHERE (a > random()) OR (a = random() AND b > 'x')",
  };
  // In the first two texts a row can satisfy both arms, for instance a = 5 or a = 3. In dk larger
  // values of a come first, so the order of the seeks would be wrong. Two calls of random() need
  // not give one value, so those arms cannot be said to share it.
  for (const char* sql : refused) {
    const PhysicalPlan plan = plan_of(sql);
    EXPECT_EQ(plan.sources[0].access.as<AccessPath::SeekUnion>(), nullptr) << sql << ": " << line_of(plan);
  }
}

TEST(IndexPath, PartialIndexesNeedTheirWhereImplied) {
  // x = 5 cannot hold for a NULL x, so it implies the WHERE of pt_x and the index has an entry for
  // each row wanted.
  EXPECT_EQ(line_of(plan_of("SELECT * FROM pt WHERE x = 5")), "SEARCH pt USING INDEX pt_x (x=?)");
  EXPECT_EQ(line_of(plan_of("SELECT x FROM pt WHERE x < 3")), "SEARCH pt USING COVERING INDEX pt_x (x<?)");
  // The key is x and not x + 0, so the term neither seeks the index nor shows the planner that x
  // is not NULL.
  EXPECT_EQ(line_of(plan_of("SELECT * FROM pt WHERE x + 0 = 5")), "SCAN pt");

  // y > 0 is pt_y's own WHERE: it bounds the walk and needs no filter.
  const PhysicalPlan own = plan_of("SELECT y FROM pt WHERE y > 0");
  EXPECT_EQ(line_of(own), "SEARCH pt USING COVERING INDEX pt_y (y>?)");
  EXPECT_FALSE(filtered(own, 0));
  // y > 1 lies inside y > 0; y > -1 reaches outside it.
  EXPECT_EQ(line_of(plan_of("SELECT y FROM pt WHERE y > 1")), "SEARCH pt USING COVERING INDEX pt_y (y>?)");
  // y > -1 also admits y = 0, and such a row has no entry in pt_y, so the index would lose it.
  EXPECT_EQ(line_of(plan_of("SELECT y FROM pt WHERE y > -1")), "SCAN pt");
  // The terms equal to the predicate are the index's to answer, and need no filter.
  const PhysicalPlan walked = plan_of("SELECT x FROM pt INDEXED BY pt_x WHERE x IS NOT NULL");
  EXPECT_EQ(line_of(walked), "SCAN pt USING COVERING INDEX pt_x");
  EXPECT_FALSE(filtered(walked, 0));
}

TEST(IndexPath, ExpressionKeysAreSoughtOnlyWithoutAffinity) {
  // The executor seeks an expression key with the value as given: a
  // comparison that converts ('5' to 5 under INTEGER) cannot use it.
  EXPECT_EQ(line_of(plan_of("SELECT * FROM ex WHERE CAST(b AS INTEGER) = '5'")), "SCAN ex");
  EXPECT_EQ(line_of(plan_of("SELECT * FROM ex WHERE lower(b) = 'abc'")),
            "SEARCH ex USING INDEX ex_lower (<expr>=?)");
  // The operands may stand in either order; the sides are exchanged for the seek.
  const PhysicalPlan seek_plan = plan_of("SELECT * FROM ex WHERE 'abc' = lower(b)");
  const IndexAccess& seek = index_of(seek_plan);
  // An expression key has no table column, so its entry is empty, and the description shows <expr>
  // in its place.
  EXPECT_EQ(seek.key_columns, (std::vector<std::optional<ColumnNumber>>{std::nullopt}));
  // Lists the key positions sought with the value as given; here that is position 0, the only key.
  EXPECT_EQ(seek.raw_positions, (std::vector<std::size_t>{0}));
}

TEST(IndexPath, WithoutRowidSecondaryIndexCarriesTheKey) {
  const PhysicalPlan seek_plan = plan_of("SELECT k1, k2, v FROM wr WHERE v = 3");
  const IndexAccess& seek = index_of(seek_plan);
  // An entry of wr_v holds v followed by the primary key, so the row is found again through
  // positions 1 and 2 of the entry.
  EXPECT_EQ(seek.locator_positions, (std::vector<std::size_t>{1, 2}));
  ASSERT_TRUE(seek.covering);
  // Each pair is a table column and its position in the entry: k1 is at 1, k2 at 2 and v at 0. All
  // three selected columns are there.
  EXPECT_EQ(*seek.covering, (CoveringMap{{0, 1}, {1, 2}, {2, 0}}));
  EXPECT_TRUE(seek.without_rowid);
  const PhysicalPlan own_plan = plan_of("SELECT * FROM wr WHERE k1 = 3");
  const IndexAccess& own = index_of(own_plan);
  // The primary key of a WITHOUT ROWID table is the table itself: both roots are the same, no
  // second lookup follows, and so there are neither locator positions nor a covering map.
  EXPECT_TRUE(own.locator_positions.empty());
  EXPECT_FALSE(own.covering);
  EXPECT_EQ(own.index_root, own.table_root);
}

TEST(IndexPath, CoveringLeverTurnsCoveringOff) {
  EXPECT_EQ(line_of(plan_of("SELECT a FROM t ORDER BY a")), "SCAN t USING COVERING INDEX t_ab");
  // A lever names the feature to be switched off. Without covering walks, the scan with a sort
  // after it wins over fetching a table row per entry.
  const PhysicalPlan off = plan_of("SELECT a FROM t ORDER BY a", Levers(Levers::kCoveringIndex));
  EXPECT_EQ(line_of(off), "SCAN t");
  EXPECT_TRUE(off.sorts_for_order_by);
  // INDEXED BY still forces the index, which is then walked as an ordinary one and not as
  // covering.
  EXPECT_EQ(line_of(plan_of("SELECT a FROM t INDEXED BY t_ab ORDER BY a", Levers(Levers::kCoveringIndex))),
            "SCAN t USING INDEX t_ab");
  // The rowid (which the alias id reads) is in every entry.
  const PhysicalPlan walk_plan = plan_of("SELECT id, a FROM ra ORDER BY a");
  const IndexAccess& walk = index_of(walk_plan);
  ASSERT_TRUE(walk.covering);
  // Only a is in the map, at entry position 0; id needs no pair because it comes from the rowid.
  EXPECT_EQ(*walk.covering, (CoveringMap{{1, 0}}));
}

TEST(RowidPath, EqualityRangesAndLists) {
  const PhysicalPlan eq = plan_of("SELECT * FROM r WHERE rowid = 5 AND rowid > 3");
  EXPECT_EQ(line_of(eq), "SEARCH r USING INTEGER PRIMARY KEY (rowid=?)");
  EXPECT_TRUE(filtered(eq, 0));  // the range stays a filter

  const PhysicalPlan joined = plan_of("SELECT * FROM n CROSS JOIN r WHERE r.id = n.e");
  // An equality may take its value from a source further out, so it serves an inner source. Lists
  // and ranges on the rowid do not, as the next two checks show.
  EXPECT_EQ(line_of(joined, 1), "SEARCH r USING INTEGER PRIMARY KEY (rowid=?)");
  EXPECT_EQ(line_of(plan_of("SELECT * FROM n CROSS JOIN r WHERE r.id IN (1, 2)"), 1), "SCAN r");
  EXPECT_EQ(line_of(plan_of("SELECT * FROM n CROSS JOIN r WHERE r.id > 2"), 1), "SCAN r");

  const PhysicalPlan in = plan_of("SELECT * FROM r WHERE rowid IN (1, 2, 2, NULL)");
  const auto* list = in.sources[0].access.as<AccessPath::RowidIn>();
  ASSERT_NE(list, nullptr);
  // The repeated 2 is gone but NULL stays, unlike in a union of index seeks, where NULL gets no
  // seek.
  EXPECT_EQ(list->values, (BoundExprList{BoundExpr::Integer{1}, BoundExpr::Integer{2}, BoundExpr::Null{}}));

  // The values of a subquery are not a list known to the planner, so no rowid list is made of
  // them.
  EXPECT_EQ(plan_of("SELECT * FROM r WHERE rowid IN (SELECT e FROM n)").sources[0].access.kind(),
            AccessPath::Kind::FullScan);

  const PhysicalPlan range = plan_of("SELECT * FROM r WHERE id >= 3 AND id < 9 AND id < 20");
  const auto* bounds = range.sources[0].access.as<AccessPath::RowidRange>();
  ASSERT_NE(bounds, nullptr);
  EXPECT_EQ(bounds->lower->kind, SeekBound::Kind::AtLeast);
  EXPECT_EQ(bounds->upper->kind, SeekBound::Kind::Below);
  EXPECT_EQ(bounds->upper->value, BoundExpr{BoundExpr::Integer{9}});
  // There is one lower and one upper slot, so a second upper bound has to be tested row by row.
  EXPECT_TRUE(filtered(range, 0));  // id < 20 found the slot taken
}

TEST(RowidPath, MultiIndexOr) {
  const PhysicalPlan both = plan_of("SELECT * FROM r WHERE a = 1 OR b = 2");
  const auto* arms = both.sources[0].access.as<AccessPath::MultiIndexOr>();
  ASSERT_NE(arms, nullptr) << line_of(both);
  ASSERT_EQ(arms->arms.size(), 2u);
  EXPECT_EQ(arms->arms[0].as<AccessPath::Index>()->index, "r_a");
  EXPECT_EQ(arms->arms[1].as<AccessPath::Index>()->index, "r_b");
  // The arms find candidate rows; the whole condition is still tested on each of them.
  EXPECT_TRUE(filtered(both, 0));  // the OR itself stays

  // A rowid equality and a rowid list may serve as arms beside index seeks.
  EXPECT_EQ(line_of(plan_of("SELECT * FROM r WHERE a = 1 OR id = 2 OR id IN (4, 5)")), "MULTI-INDEX OR");
  // One arm without a path of its own spoils the whole OR, since that arm would need a full scan
  // anyway. wr is refused although both of its columns lead an index: it has no rowid.
  const char* refused[] = {
      "SELECT * FROM r WHERE rowid > 10 OR rowid < 3",  // a rowid range fails its arm
      "SELECT * FROM r WHERE a = 1 OR c = 2",           // no index on c
      "SELECT * FROM r NOT INDEXED WHERE a = 1 OR b = 2",
      "SELECT * FROM wr WHERE k1 = 1 OR v = 2",
  };
  for (const char* sql : refused) EXPECT_EQ(line_of(plan_of(sql)).find("MULTI"), std::string::npos) << sql;

  std::string arms65 = "a = 0";
  // The arms take turns between b and a, so they do not reduce to one list. With a = 0 they make
  // 65, one more than the 64 accepted further down.
  for (int i = 1; i < 65; ++i) arms65 += (i % 2 ? " OR b = " : " OR a = ") + std::to_string(i);
  EXPECT_EQ(line_of(plan_of("SELECT * FROM r WHERE " + arms65)), "SCAN r");
  // Equalities on one indexed column are the IN list they amount to, whatever their number.
  std::string on_a = "a = 0";
  for (int i = 1; i < 65; ++i) on_a += " OR a = " + std::to_string(i);
  EXPECT_EQ(line_of(plan_of("SELECT * FROM r WHERE " + on_a)), "SEARCH r USING INDEX r_a (a=?)");
  std::string arms64 = "a = 0";
  // One arm on a and 63 on b make 64, the largest number that is still split into arms.
  for (int i = 1; i < 64; ++i) arms64 += " OR b = " + std::to_string(i);
  EXPECT_EQ(line_of(plan_of("SELECT * FROM r WHERE " + arms64)), "MULTI-INDEX OR");
}

TEST(SourcePath, HintsAndTies) {
  EXPECT_EQ(line_of(plan_of("SELECT * FROM r NOT INDEXED WHERE a = 1")), "SCAN r");
  // NOT INDEXED rules out the secondary indexes but not the rowid path.
  EXPECT_EQ(line_of(plan_of("SELECT * FROM r NOT INDEXED WHERE id = 1 AND a = 1")),
            "SEARCH r USING INTEGER PRIMARY KEY (rowid=?)");
  // INDEXED BY takes the index even when a rowid path would be cheaper.
  EXPECT_EQ(line_of(plan_of("SELECT * FROM r INDEXED BY r_a WHERE id = 1 AND a = 1")),
            "SEARCH r USING INDEX r_a (a=?)");
  // No term fits the key a, so the index is walked whole and id = 1 is left for later.
  EXPECT_EQ(line_of(plan_of("SELECT * FROM r INDEXED BY r_a WHERE id = 1")), "SCAN r USING INDEX r_a");
  // A subquery source is always a subquery, whatever the outer WHERE says of it.
  const PhysicalPlan sub = plan_of("SELECT * FROM (SELECT a, b FROM t GROUP BY a) s WHERE s.a = 1");
  EXPECT_EQ(sub.sources[0].access.kind(), AccessPath::Kind::Subquery);
}

TEST(SourcePath, SortPenaltyWeighsWalksAgainstScans) {
  // Over 1000 rows the covering walk of q_a (L + 1000) costs more than the
  // scan (1000), until the sort the scan leaves to ORDER BY is counted.
  const StaticCatalog small = plan_catalog({"CREATE TABLE q(a, b)", "CREATE INDEX q_a ON q(a)"},
                                           [](TableInfo& table) { table.analysed_rows = 1000; });
  const Planned ordered = plan_text(small, "SELECT a FROM q ORDER BY a");
  EXPECT_EQ(line_of(ordered.plan), "SCAN q USING COVERING INDEX q_a");
  // The walk already yields a in order, so no sort is planned.
  EXPECT_FALSE(ordered.plan.sorts_for_order_by);
  EXPECT_EQ(line_of(plan_text(small, "SELECT a FROM q").plan), "SCAN q");
  // With ordered walks switched off, the index brings no order that counts, and the scan followed
  // by a sort is chosen again.
  const Planned sorted = plan_text(small, "SELECT a FROM q ORDER BY a", Levers(Levers::kOrderedWalk));
  EXPECT_EQ(line_of(sorted.plan), "SCAN q");
  EXPECT_TRUE(sorted.plan.sorts_for_order_by);
  // Two sources: no penalty, the scan and a sort.
  EXPECT_EQ(line_of(plan_text(small, "SELECT x.a FROM q x, q y WHERE x.b = y.b ORDER BY x.a").plan), "SCAN x");
}

// A virtual table is offered the WHERE terms as constraints, each with a column, an operator, a
// value and a flag that says whether the value is known when the scan starts.
TEST(SourcePath, VirtualTableConstraints) {
  const PhysicalPlan fixed = plan_of("SELECT * FROM vt WHERE c = 5 AND h = 2 AND 3 < a");
  const auto* scan = fixed.sources[0].access.as<AccessPath::VirtualScan>();
  ASSERT_NE(scan, nullptr);
  ASSERT_EQ(scan->constraints.size(), 3u);
  EXPECT_EQ(scan->constraints[0].op, vtab::ConstraintOp::Eq);
  EXPECT_EQ(scan->constraints[0].column, 0);
  EXPECT_TRUE(scan->constraints[0].usable);
  // The term is written 3 < a. The column has to stand on the left of a constraint, so it is
  // offered as a > 3.
  EXPECT_EQ(scan->constraints[2].op, vtab::ConstraintOp::Gt);  // mirrored
  EXPECT_EQ(scan->constraints[2].column, 2);
  EXPECT_EQ(scan->constraints[2].value, BoundExpr{BoundExpr::Integer{3}});
  EXPECT_FALSE(filtered(fixed, 0));
  EXPECT_EQ(line_of(fixed), "SCAN vt VIRTUAL TABLE INDEX");

  // n stands later: the constraint is offered but not usable, and stays a filter.
  const PhysicalPlan later = plan_of("SELECT * FROM vt CROSS JOIN n WHERE vt.c = n.e");
  const auto* offered = later.sources[0].access.as<AccessPath::VirtualScan>();
  ASSERT_EQ(offered->constraints.size(), 1u);
  // vt runs before n, so n.e has no value yet when the scan begins. The filter therefore sits at
  // position 1, the first place where both sides are known.
  EXPECT_FALSE(offered->constraints[0].usable);
  EXPECT_TRUE(filtered(later, 1));

  const PhysicalPlan in = plan_of("SELECT * FROM vt WHERE h IN (1, 2) AND c LIKE 'x%'");
  const auto* listed = in.sources[0].access.as<AccessPath::VirtualScan>();
  ASSERT_EQ(listed->constraints.size(), 2u);
  // The LIKE comes first here although the IN is written before it, so the list is looked up at
  // index 1.
  EXPECT_EQ(listed->constraints[0].op, vtab::ConstraintOp::Like);
  // An IN list is one constraint that carries all its values, not one constraint per value.
  EXPECT_EQ(listed->constraints[1].list.size(), 2u);
  EXPECT_EQ(listed->constraints[1].column, 1);

  // Each entry is a column number and whether it is descending: a is column 2 ascending, c is
  // column 0 descending.
  EXPECT_EQ(plan_of("SELECT * FROM vt ORDER BY a, c DESC").sources[0].access.as<AccessPath::VirtualScan>()->order,
            (std::vector<VirtualOrder>{{2, false}, {0, true}}));
  // One term that is not a plain column empties the whole order, including the part for a.
  EXPECT_TRUE(plan_of("SELECT * FROM vt ORDER BY a, c + 1").sources[0].access.as<AccessPath::VirtualScan>()->order.empty());
}

TEST(VectorPath, NearestNeighboursThroughAVectorIndex) {
  const PhysicalPlan found = plan_of("SELECT id FROM vec ORDER BY vector_distance_cos(e, ?1) LIMIT 10");
  const auto* search = found.sources[0].access.as<AccessPath::VectorIndex>();
  ASSERT_NE(search, nullptr) << line_of(found);
  EXPECT_EQ(search->index, "vec_cos");  // the first cosine index
  // The LIMIT becomes the number of neighbours asked of the index, so it must be a constant known
  // while planning.
  EXPECT_EQ(search->k, 10u);
  EXPECT_EQ(line_of(found), "SEARCH vec USING VECTOR INDEX vec_cos (k=10)");
  // The index hands its rows nearest first: no sort follows, a filter or not.
  EXPECT_FALSE(found.sorts_for_order_by);
  EXPECT_FALSE(plan_of("SELECT id FROM vec WHERE id > 3 ORDER BY vector_distance_cos(e, ?1) LIMIT 10").sorts_for_order_by);
  EXPECT_EQ(line_of(plan_of("SELECT id FROM vec ORDER BY vector_distance_l2(e, ?1) LIMIT 3")),
            "SEARCH vec USING VECTOR INDEX vec_l2 (k=3)");
  // Each text breaks one condition: an indexed column, ascending distance, a constant LIMIT above
  // 0, distance as the only sort term, no OFFSET, no DISTINCT, a single source, and a query vector
  // that is not itself a column of the row.
  const char* refused[] = {
      "SELECT id FROM vec ORDER BY vector_distance_l2(f, ?1) LIMIT 3",
      "SELECT id FROM vec ORDER BY vector_distance_cos(e, ?1) DESC LIMIT 10",
      "SELECT id FROM vec ORDER BY vector_distance_cos(e, ?1) LIMIT ?2",
      "SELECT id FROM vec ORDER BY vector_distance_cos(e, ?1) LIMIT 0",
      "SELECT id FROM vec ORDER BY vector_distance_cos(e, ?1), id LIMIT 10",
      "SELECT id FROM vec ORDER BY vector_distance_cos(e, ?1) LIMIT 10 OFFSET 1",
      "SELECT DISTINCT id FROM vec ORDER BY vector_distance_cos(e, ?1) LIMIT 10",
      "SELECT vec.id FROM vec, n ORDER BY vector_distance_cos(vec.e, ?1) LIMIT 10",
      "SELECT id FROM vec ORDER BY vector_distance_cos(e, f) LIMIT 10",
  };
  for (const char* sql : refused) {
    EXPECT_EQ(plan_of(sql).sources[0].access.as<AccessPath::VectorIndex>(), nullptr) << sql;
  }
  // NOT INDEXED does not stop the search; INDEXED BY must name the index found.
  EXPECT_NE(plan_of("SELECT id FROM vec NOT INDEXED ORDER BY vector_distance_cos(e, ?1) LIMIT 2")
                .sources[0]
                .access.as<AccessPath::VectorIndex>(),
            nullptr);
}

TEST(WritePath, RowFindingOfUpdateAndDelete) {
  // Binds the text and hands its table, target and WHERE to the path chooser. A statement that is
  // not a DELETE is read as an UPDATE, so no other kind may be passed in.
  auto path_for = [](std::string_view sql, Levers levers = {}) {
    std::string error;
    auto bound = bind_text(catalog(), sql, error);
    EXPECT_TRUE(bound) << error;
    if (const BoundDelete* del = bound->del()) {
      return plan::write_path_with(*del->table, del->target, del->filter.get(), levers);
    }
    const BoundUpdate* update = bound->update();
    return plan::write_path_with(*update->table, update->target, update->filter.get(), levers);
  };
  EXPECT_EQ(path_for("DELETE FROM r WHERE rowid = 7").kind(), AccessPath::Kind::RowidEq);
  const AccessPath seek = path_for("UPDATE r SET c = 1 WHERE a = 1");
  ASSERT_NE(seek.as<AccessPath::Index>(), nullptr);
  // The write needs the table row itself, so the index serves to find rows and covers nothing.
  EXPECT_FALSE(seek.as<AccessPath::Index>()->covering);
  // Described without the table, a key has no column name to show and appears as a question mark.
  EXPECT_EQ(seek.describe("r"), "SEARCH r USING INDEX r_a (?=?)");
  // With the lever off, the same statement falls back to reading the whole table.
  EXPECT_EQ(path_for("UPDATE r SET c = 1 WHERE a = 1", Levers(Levers::kIndexedWrite)).kind(),
            AccessPath::Kind::FullScan);
  EXPECT_EQ(path_for("DELETE FROM r WHERE c = 1").kind(), AccessPath::Kind::FullScan);
  EXPECT_EQ(path_for("DELETE FROM r").kind(), AccessPath::Kind::FullScan);
  // wr_v would fit this condition, yet a write to this WITHOUT ROWID table scans it.
  EXPECT_EQ(path_for("DELETE FROM wr WHERE v = 1").kind(), AccessPath::Kind::FullScan);
  EXPECT_EQ(path_for("DELETE FROM r WHERE id > 5").kind(), AccessPath::Kind::RowidRange);
}

}  // namespace
}  // namespace qv::sql::testing
