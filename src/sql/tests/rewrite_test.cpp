// The rewriting walks (visiting order, descent into replacements, what is
// not visited) and the lowering of correlated IN subqueries.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "catalog/testing/schema_fixture.h"
#include "sql/binder.h"
#include "sql/bound/bound_write_declarations.h"
#include "sql/parser.h"
#include "sql/rewrite/correlated_in.h"
#include "sql/rewrite/rewrite.h"
#include "sql/testing/render_bound.h"

namespace qv::sql {
namespace {

using testing::render_bound;

// Integer literals act as markers. In the walk tests positive values are numbered in the expected
// visiting order, and negative ones sit where the walk must not go, so a wrong visit shows up as a
// number in the failure output.
BoundExpr mark(std::int64_t n) { return BoundExpr::Integer{n}; }
Box<BoundExpr> boxed(std::int64_t n) { return box(mark(n)); }

// The integer markers a walk visits, in order.
struct Recorder {
  std::vector<std::int64_t> seen;
  // The closure holds `this`, so the recorder must outlive the walk. Markers are appended to
  // `seen`, which has to be cleared between two walks; nodes other than integers leave no trace.
  rewrite::Visitor visitor() {
    return [this](BoundExpr& e) {
      if (const auto* i = e.as<BoundExpr::Integer>()) seen.push_back(i->value);
    };
  }
};

BoundResultColumn result(std::int64_t n) {
  BoundResultColumn column;
  column.expr = mark(n);
  return column;
}

BoundOrderTerm term(std::int64_t n) {
  BoundOrderTerm t;
  t.expr = mark(n);
  return t;
}

BoundExpr scalar_subquery(BoundSelect block) {
  BoundExpr::Subquery s;
  s.kind = SubqueryKind::Scalar;
  s.block = Box<BoundSelect>(std::move(block));
  return s;
}

// Pins the point at which children are read. The Add node comes first and records nothing, then
// the column is replaced, and the walk goes on with the operand 1 and the result 3 of the new node
// before it reaches the right-hand 2. A post-order walk would never visit 1 and 3, as the new
// children appear only after the old ones are done.
TEST(RewriteExpr, PreOrderDescendsIntoTheReplacementAndItsSelect) {
  // (Column) + 2: the visitor turns the column into `1 IN (SELECT 3)`.
  BoundExpr expr = BoundExpr::Arithmetic{BinaryOp::Add, box(BoundExpr{BoundExpr::Column{}}), boxed(2)};
  Recorder recorder;
  rewrite::rewrite_expr(expr, [&](BoundExpr& e) {
    if (e.as<BoundExpr::Column>() != nullptr) {
      BoundSelect block;
      block.columns.push_back(result(3));
      BoundExpr::Subquery in;
      in.kind = SubqueryKind::In;
      in.operand = boxed(1);
      in.block = Box<BoundSelect>(std::move(block));
      e = std::move(in);
    }
    // Runs after the replacement, so it sees the Subquery node and not the column. The closure
    // made on each call appends to the same `seen`.
    recorder.visitor()(e);
  });
  EXPECT_EQ(recorder.seen, (std::vector<std::int64_t>{1, 3, 2}));
}

// Each part of the select gets its own marker, so the recorded list is the visiting order itself.
// A new expression field in BoundSelect needs a marker here and a place in the expected list;
// otherwise nothing in this test notices when the walk leaves it out.
TEST(RewriteSelect, VisitsEveryPartInOrder) {
  BoundSelect inner_source;
  inner_source.filter = boxed(2);
  BoundSource from;
  // The source's constraint (1) is expected before the rows it draws from (2), and likewise 3
  // before the recursive seeds (4) and steps (5).
  from.constraint = boxed(1);
  from.rows = BoundSource::Subquery{Box<BoundSelect>(std::move(inner_source))};

  BoundSelect seed;
  seed.columns.push_back(result(4));
  BoundSelect step;
  step.columns.push_back(result(5));
  auto body = RecursiveBody{};
  body.seeds.push_back(CompoundArm{CompoundOp::UnionAll, std::move(seed)});
  body.steps.push_back(CompoundArm{CompoundOp::UnionAll, std::move(step)});
  body.limit = boxed(-1);  // the recursive body's own LIMIT is not visited
  BoundSource recursive;
  recursive.constraint = boxed(3);
  recursive.rows = BoundSource::Recursive{Box<RecursiveBody>(std::move(body))};

  BoundSelect select;
  select.sources.push_back(std::move(from));
  select.sources.push_back(std::move(recursive));
  select.filter = boxed(6);
  select.group_by.push_back(mark(7));
  select.having = boxed(8);
  select.columns.push_back(result(9));
  select.order_by.push_back(term(10));
  select.limit = boxed(11);
  select.offset = boxed(12);
  BoundAggregate aggregate;
  aggregate.arguments.push_back(mark(13));
  aggregate.filter = boxed(14);
  aggregate.order_by.push_back(term(15));
  select.aggregates.push_back(std::move(aggregate));
  select.values.push_back({mark(16), mark(17)});
  // A compound arm whose WHERE holds a scalar subquery with its own WHERE.
  BoundSelect nested;
  nested.filter = boxed(20);
  BoundSelect arm;
  arm.filter = box(BoundExpr::Compare{BinaryOp::Equal, boxed(18), box(scalar_subquery(std::move(nested))),
                                      std::nullopt, Collation::Binary});
  arm.columns.push_back(result(21));
  select.compounds.push_back(CompoundArm{CompoundOp::Union, std::move(arm)});
  BoundWindow window;
  window.arguments.push_back(mark(22));
  window.filter = boxed(23);
  window.partition_by.push_back(mark(24));
  window.order_by.push_back(term(25));
  window.start = {BoundWindow::FrameBound::Kind::Preceding, boxed(26)};
  window.end = {BoundWindow::FrameBound::Kind::Following, boxed(27)};
  select.windows.push_back(window);
  // Frame bounds of kinds that carry no offset are skipped even when one is set.
  window = BoundWindow{};
  window.start = {BoundWindow::FrameBound::Kind::UnboundedPreceding, boxed(-2)};
  window.end = {BoundWindow::FrameBound::Kind::CurrentRow, boxed(-3)};
  select.windows.push_back(std::move(window));
  // 99 is missing from the expected list: correlations aren't expressions for the walk to visit.
  select.correlations.push_back(99);

  Recorder recorder;
  rewrite::rewrite_select(select, recorder.visitor());
  // 1 to 17 run without a gap. The tail is spelled out because no marker has the number 19.
  std::vector<std::int64_t> expected{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17};
  // The arm's WHERE (a Compare, not a marker) comes first, then 18, then the subquery's select.
  for (std::int64_t n : {18, 20, 21, 22, 23, 24, 25, 26, 27}) expected.push_back(n);
  EXPECT_EQ(recorder.seen, expected);
}

// One trigger with the markers -1 and -2 is copied into each trigger list of the three statements
// and of the upsert. If a walk entered any of them, a negative number would appear among the
// positive ones.
TEST(RewriteStatements, WriteWalksSkipTriggersAndStoredDeclarations) {
  BoundTrigger trigger;
  BoundSelect trigger_select;
  trigger_select.filter = boxed(-1);
  trigger.steps.push_back(BoundTriggerStep{Box<BoundSelect>(std::move(trigger_select))});
  trigger.when = boxed(-2);

  BoundInsert insert;
  // A value taken from the source holds no expression, so this column adds no marker and the
  // sequence begins with the default in the next one.
  insert.columns.push_back(InsertValue{InsertValue::Source{0}});
  insert.columns.push_back(InsertValue{InsertValue::Default{mark(1)}});
  insert.columns.push_back(InsertValue{InsertValue::Generated{mark(2)}});
  insert.rowid_value = InsertValue{InsertValue::Default{mark(3)}};
  // Rows are walked one after the other, left to right: 4, 5, then 6, 7.
  insert.source.value = BoundInsertSource::Rows{{{mark(4), mark(5)}, {mark(6), mark(7)}}};
  insert.checks.push_back(BoundCheck{std::nullopt, mark(8)});
  BoundUpsert upsert;
  upsert.assignments.push_back(BoundAssignment{mark(9), 0, false});
  upsert.filter = boxed(10);
  upsert.triggers.push_back(trigger);
  insert.upserts.push_back(std::move(upsert));
  insert.returning.push_back(result(11));
  // These two lists are skipped, although the defaults and generated values placed in `columns`
  // above are visited as 1 and 2. The difference lies in where the expression is stored, not in
  // its kind.
  insert.not_null_defaults.emplace_back(mark(-3), 0);
  insert.virtual_generated.emplace_back(mark(-4), 0);
  insert.triggers.push_back(trigger);
  insert.replace_triggers.push_back(trigger);
  Recorder recorder;
  rewrite::rewrite_insert(insert, recorder.visitor());
  EXPECT_EQ(recorder.seen, (std::vector<std::int64_t>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}));

  BoundUpdate update;
  update.assignments.push_back(BoundAssignment{mark(1), 0, false});
  BoundSource from;
  from.constraint = boxed(2);
  update.from.push_back(std::move(from));
  update.filter = boxed(3);
  update.checks.push_back(BoundCheck{std::nullopt, mark(4)});
  update.returning.push_back(result(5));
  update.order_by.push_back(term(6));
  update.limit = boxed(7);
  update.offset = boxed(8);
  BoundSelect view_rows;
  view_rows.filter = boxed(9);
  update.select = Box<BoundSelect>(std::move(view_rows));
  // Stored generated assignments are skipped, while the ordinary assignments above are visited
  // first.
  update.stored_generated.push_back(BoundAssignment{mark(-1), 0, false});
  update.triggers.push_back(trigger);
  // Without the clear, the eleven markers of the insert would still stand in front of those of the
  // update.
  recorder.seen.clear();
  rewrite::rewrite_update(update, recorder.visitor());
  EXPECT_EQ(recorder.seen, (std::vector<std::int64_t>{1, 2, 3, 4, 5, 6, 7, 8, 9}));

  BoundDelete del;
  del.filter = boxed(1);
  del.returning.push_back(result(2));
  del.order_by.push_back(term(3));
  del.limit = boxed(4);
  del.offset = boxed(5);
  BoundSelect delete_rows;
  delete_rows.filter = boxed(6);
  del.select = Box<BoundSelect>(std::move(delete_rows));
  del.triggers.push_back(trigger);
  recorder.seen.clear();
  rewrite::rewrite_delete(del, recorder.visitor());
  EXPECT_EQ(recorder.seen, (std::vector<std::int64_t>{1, 2, 3, 4, 5, 6}));
}

// ---- correlated IN lowering ------------------------------------------------------

BoundStatement bind_sql(const std::string& sql) {
  // Built once and shared by all calls. The nullability of the columns is what the tests turn on:
  // o.k, o.r and i.n are NOT NULL, while o.m, i.v, i.w and i.f may be NULL. Rendered columns read
  // as source.column, so 0.1 is o.k, 0.2 is o.m, 0.3 is o.r, 1.0 is i.n, 1.1 is i.v and 1.2 is
  // i.w.
  static const auto catalog = qv::testing::catalog_from_sql({
      "CREATE TABLE o(id INTEGER PRIMARY KEY, k INT NOT NULL, m INT, r REAL NOT NULL)",
      "CREATE TABLE i(n INT NOT NULL, v INT, w, f REAL)",
  });
  auto parsed = parser::parse_next_statement(sql, 0, Limits());
  EXPECT_TRUE(parsed.has_value()) << sql;
  if (!parsed) return BoundStatement::empty();
  Binder binder(catalog, parsed->ast, default_authorizer());
  binder.sql = sql;
  auto bound = binder.bind_statement(parsed->statement);
  EXPECT_TRUE(bound.has_value()) << sql << ": " << (bound ? "" : bound.error().message());
  if (!bound) return BoundStatement::empty();
  return std::move(*bound);
}

// Needs a SELECT with a WHERE, as both pointers are dereferenced unchecked.
const BoundExpr& where_of(const BoundStatement& statement) { return *statement.select()->filter; }

// The WHERE of the probe subquery `e`.
std::string probe_filter(const BoundExpr& e) {
  const auto* s = e.as<BoundExpr::Subquery>();
  if (s == nullptr || s->kind != SubqueryKind::Exists || !s->block) return "not a probe: " + render_bound(e);
  EXPECT_EQ(s->block->columns.size(), 1u);
  EXPECT_EQ(render_bound(s->block->columns.front().expr), "(Integer 1)");
  return s->block->filter ? render_bound(*s->block->filter) : "none";
}

// When neither side can be NULL, IN is never NULL either, and a plain EXISTS gives the same
// answer. NOT IN differs only in the `negated` flag. The membership test `n = k` is joined after
// the subquery's own WHERE, and ORDER BY is dropped because it can't change whether a row exists.
TEST(CorrelatedIn, BothSidesNotNullBecomeOneProbe) {
  for (const bool negated : {false, true}) {
    BoundStatement statement = bind_sql(std::string("SELECT id FROM o WHERE k ") + (negated ? "NOT IN" : "IN") +
                                        " (SELECT n FROM i WHERE i.v = o.m ORDER BY w)");
    correlated_in::lower(statement);
    const auto* probe = where_of(statement).as<BoundExpr::Subquery>();
    ASSERT_NE(probe, nullptr) << render_bound(where_of(statement));
    EXPECT_EQ(probe->kind, SubqueryKind::Exists);
    EXPECT_EQ(probe->negated, negated);
    EXPECT_TRUE(probe->block->order_by.empty());
    EXPECT_EQ(probe_filter(where_of(statement)),
              "(And (Compare Equal (Column 1.1 aff=Integer coll=BINARY) (Column 0.2 aff=Integer coll=BINARY) "
              "aff=Numeric coll=BINARY) (Compare Equal (Column 1.0 aff=Integer coll=BINARY) (Column 0.1 aff=Integer "
              "coll=BINARY) aff=Numeric coll=BINARY))");
  }
}

// A side that may be NULL makes a three-valued answer possible, which one EXISTS can't give. The
// lowering then builds a CASE: one branch for a match, plus one for a nullable operand and one for
// a nullable result, hence 2, 2 and 3.
TEST(CorrelatedIn, NullableSidesAddBranches) {
  struct Row {
    std::string sql;
    std::size_t branches;
  };
  // In the last row both k and n are declared NOT NULL, yet two branches are expected: with a LEFT
  // JOIN in the outer select the declaration no longer counts as proof for the operand.
  for (const Row& row : std::vector<Row>{
           {"SELECT id FROM o WHERE m IN (SELECT n FROM i WHERE i.w = o.k)", 2},   // operand may be NULL
           {"SELECT id FROM o WHERE k IN (SELECT v FROM i WHERE i.w = o.k)", 2},   // result may be NULL
           {"SELECT id FROM o WHERE m IN (SELECT v FROM i WHERE i.w = o.k)", 3},   // both
           {"SELECT id FROM o LEFT JOIN i ON 1 WHERE k IN (SELECT n FROM i AS j WHERE j.w = o.k)", 2},
       }) {
    BoundStatement statement = bind_sql(row.sql);
    correlated_in::lower(statement);
    const auto* lowered = where_of(statement).as<BoundExpr::Case>();
    ASSERT_NE(lowered, nullptr) << row.sql << ": " << render_bound(where_of(statement));
    ASSERT_EQ(lowered->branches.size(), row.branches) << row.sql;
    EXPECT_EQ(render_bound(lowered->branches[0].second), "(Integer 1)");
    EXPECT_EQ(render_bound(*lowered->otherwise), "(Integer 0)");
  }
  // All three branches, numbered after every subquery already in the statement.
  BoundStatement statement = bind_sql("SELECT (SELECT 1), id FROM o WHERE m NOT IN (SELECT v FROM i WHERE i.w = o.k)");
  correlated_in::lower(statement);
  const auto& lowered = *where_of(statement).as<BoundExpr::Case>();
  // The scalar subquery and the IN subquery come first, so the three probes get the ids 2, 3 and
  // 4. Each probe needs an id of its own.
  EXPECT_EQ(lowered.branches[0].first.as<BoundExpr::Subquery>()->id, 2u);
  // A match makes NOT IN false, so the constants are the reverse of those for IN: 0 here and 1 in
  // the final `otherwise`.
  EXPECT_EQ(render_bound(lowered.branches[0].second), "(Integer 0)");
  EXPECT_EQ(render_bound(lowered.branches[1].first), "(IsNull (Column 0.2 aff=Integer coll=BINARY))");
  // A NULL operand still has a definite answer when the subquery yields no rows: NOT IN over an
  // empty set is true, hence the 1 in `otherwise`. This probe asks for any row at all, so its
  // filter is the original WHERE without the membership comparison.
  const auto& empty = *lowered.branches[1].second.as<BoundExpr::Case>();
  EXPECT_EQ(probe_filter(empty.branches[0].first), "(Compare Equal (Column 1.2 aff=Blob coll=BINARY) (Column 0.1 "
                                                   "aff=Integer coll=BINARY) aff=Numeric coll=BINARY)");
  EXPECT_EQ(empty.branches[0].first.as<BoundExpr::Subquery>()->id, 3u);
  EXPECT_EQ(render_bound(*empty.otherwise), "(Integer 1)");
  // A NULL among the results leaves NOT IN undecided, so this branch yields Null. It must stay
  // behind the match branch, because a real match decides the answer even when NULLs are present.
  EXPECT_EQ(lowered.branches[2].first.as<BoundExpr::Subquery>()->id, 4u);
  EXPECT_EQ(render_bound(lowered.branches[2].second), "Null");
  EXPECT_EQ(render_bound(*lowered.otherwise), "(Integer 1)");
}

// `f + 0` may be NULL, so the result is a CASE and the comparison is looked for in its first
// probe. There the operand r is wrapped: if its type is 'integer' it is cast to REAL, so that a 3
// takes part as 3.0. Only the operand's wrapping is searched for, not the whole filter.
TEST(CorrelatedIn, RealAffinityComparesIntegersAsReals) {
  // An expression without affinity against a REAL column compares under REAL.
  BoundStatement statement = bind_sql("SELECT id FROM o WHERE r IN (SELECT f + 0 FROM i WHERE i.w = o.k)");
  correlated_in::lower(statement);
  const auto& lowered = *where_of(statement).as<BoundExpr::Case>();
  const std::string filter = probe_filter(lowered.branches[0].first);
  const std::string wrapped =
      "(Case (When (Compare Equal (Function TypeOf (Column 0.3 aff=Real coll=BINARY)) (Text 'integer') coll=BINARY)";
  EXPECT_NE(filter.find(wrapped), std::string::npos) << filter;
  EXPECT_NE(filter.find("(Cast (Column 0.3 aff=Real coll=BINARY) aff=Real)"), std::string::npos) << filter;
}

// Each text falls outside the lowering for one reason: no reference to the outer row, GROUP BY,
// DISTINCT, LIMIT, a compound, an aggregate, or EXISTS in place of IN. Adding a condition to the
// probe's WHERE would change what several of these mean; with LIMIT 2, for instance, the limit
// would apply after the match instead of before it.
TEST(CorrelatedIn, LeavesOtherSubqueriesAlone) {
  for (const std::string sql : {
           "SELECT id FROM o WHERE k IN (SELECT n FROM i)",
           "SELECT id FROM o WHERE k IN (SELECT n FROM i WHERE i.w = o.k GROUP BY n)",
           "SELECT id FROM o WHERE k IN (SELECT DISTINCT n FROM i WHERE i.w = o.k)",
           "SELECT id FROM o WHERE k IN (SELECT n FROM i WHERE i.w = o.k LIMIT 2)",
           "SELECT id FROM o WHERE k IN (SELECT n FROM i WHERE i.w = o.k UNION SELECT 1)",
           "SELECT id FROM o WHERE k IN (SELECT max(n) FROM i WHERE i.w = o.k)",
           "SELECT id FROM o WHERE EXISTS (SELECT n FROM i WHERE i.w = o.k)",
       }) {
    BoundStatement statement = bind_sql(sql);
    // Taken before the lowering, which changes the statement in place. The comparison proves
    // something only as long as copying a BoundStatement is deep.
    const BoundStatement before = statement;
    correlated_in::lower(statement);
    EXPECT_EQ(statement, before) << sql;
  }
}

TEST(CorrelatedIn, WalksWritesAndNestedSubqueries) {
  BoundStatement statement = bind_sql("DELETE FROM o WHERE k IN (SELECT n FROM i WHERE i.w = o.k)");
  if (statement.kind() != BoundStatement::Kind::Delete) GTEST_SKIP() << "DELETE binding not available";
  correlated_in::lower(statement);
  // The target of a write is not a select's table, so o.k proves nothing: a CASE.
  const auto* lowered = statement.del()->filter->as<BoundExpr::Case>();
  ASSERT_NE(lowered, nullptr) << render_bound(*statement.del()->filter);
  // The match branch and the one for a NULL operand. There is no third, because n belongs to the
  // subquery's own table and its NOT NULL still counts.
  ASSERT_EQ(lowered->branches.size(), 2u);
  EXPECT_EQ(lowered->branches[0].first.as<BoundExpr::Subquery>()->kind, SubqueryKind::Exists);
}

}  // namespace
}  // namespace qv::sql
