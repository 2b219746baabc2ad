// INSERT binding over a schema built from CREATE texts: target resolution,
// column lists, value plans, sources, stored expressions, triggers, the
// sequence table; and the uniqueness failure texts with their codes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/limits.h"
#include "catalog/testing/schema_fixture.h"
#include "sql/bind/binding.h"
#include "sql/parser.h"

namespace qv::sql {
namespace {

// Built on first use and then shared by the tests as a constant, so TableInfo pointers taken from
// it stay valid. Triggers and indexes come after the tables and views they belong to. A change to
// one definition can affect several tests, since column counts and positions are written out in
// the expectations.
const CatalogSnapshot& schema() {
  static const CatalogSnapshot catalog = qv::testing::catalog_from_sql({
      "CREATE TABLE t(a, b, c)",
      "CREATE TABLE log(x)",
      "CREATE TRIGGER t_ins AFTER INSERT ON t BEGIN INSERT INTO log VALUES (new.a); END",
      "CREATE TABLE ai(id INTEGER PRIMARY KEY AUTOINCREMENT, x)",
      "CREATE TABLE g(a, b AS (a * 2), c AS (a + 1) STORED)",
      "CREATE TABLE d(a DEFAULT 7, b DEFAULT abc, c NOT NULL DEFAULT 'z', e)",
      "CREATE TABLE k(id INTEGER PRIMARY KEY, a, b CHECK (b > 0), CONSTRAINT pos CHECK (a <> 0))",
      "CREATE UNIQUE INDEX k_lower ON k(lower(b))",
      "CREATE TABLE w(a, b, PRIMARY KEY(a, b)) WITHOUT ROWID",
      "CREATE TABLE r(rowid, x)",
      "CREATE TABLE sqlite(x)",
      "CREATE TABLE sqlite_foo(x)",
      "CREATE VIRTUAL TABLE vt USING nomod(x)",
      "CREATE VIEW v AS SELECT a, b FROM t",
      "CREATE VIEW vi(p) AS SELECT a, b AS q FROM t",
      "CREATE TRIGGER vi_ins INSTEAD OF INSERT ON vi BEGIN INSERT INTO t(a, b) VALUES (new.p, new.q); END",
      "CREATE VIEW ve(p) AS SELECT a + 1, b FROM t",
      "CREATE TRIGGER ve_ins INSTEAD OF INSERT ON ve BEGIN SELECT 1; END",
      "CREATE VIEW vd AS SELECT a FROM t",
      "CREATE TRIGGER vd_del INSTEAD OF DELETE ON vd BEGIN DELETE FROM t WHERE a = old.a; END",
      "CREATE TABLE rep(a UNIQUE ON CONFLICT REPLACE, b)",
      "CREATE TRIGGER rep_del BEFORE DELETE ON rep BEGIN SELECT 1; END",
      "CREATE TABLE sqlite_sequence(name, seq)",
      "CREATE TEMP TABLE sqlite_sequence(name, seq)",
  });
  return catalog;
}

// After a failure the insert is a default one. Tests therefore check the error before they read
// fields of the plan.
struct Outcome {
  std::string error;  // empty on success
  BoundInsert insert;
};

// Binder messages are returned without a prefix, while a syntax error or another kind of statement
// gets its own text. An empty error can then only mean that an INSERT was bound.
Outcome bind_text(const std::string& text) {
  auto parsed = parser::parse_next_statement(text, 0, Limits());
  if (!parsed) return {"parse error: " + parsed.error().message(), {}};
  const Insert* insert = parsed->statement.insert();
  if (insert == nullptr) return {"not an insert", {}};
  Binding binder(schema(), parsed->ast, default_authorizer());
  binder.sql = text;
  auto bound = binder.bind_insert(*insert);
  if (!bound) return {bound.error().message(), {}};
  return {{}, std::move(*bound)};
}

// Writes one word per table column, in table order. s1 is the value at position 1 of the source
// row, null is a default that is just NULL, default is any other default expression, and gen is a
// generated column. `INSERT INTO t(c, a) VALUES (1, 2)` gives "s1 null s0".
std::string plan_of(const std::vector<InsertValue>& columns) {
  std::string out;
  for (const InsertValue& value : columns) {
    if (!out.empty()) out += " ";
    switch (value.kind()) {
      case InsertValue::Kind::Source: out += "s" + std::to_string(std::get<InsertValue::Source>(value.value).position); break;
      case InsertValue::Kind::Default:
        out += std::get<InsertValue::Default>(value.value).expr.kind() == BoundExpr::Kind::Null ? "null" : "default";
        break;
      case InsertValue::Kind::Generated: out += "gen"; break;
    }
  }
  return out;
}

// A wrong count has two wordings. Without a column list the table is named, by its alias or with
// its schema if the statement used one. With a list the message is "3 values for 2 columns".
TEST(BindInsert, Errors) {
  // Generated columns do not count, so g takes one value although it has three columns. vd is
  // refused although it has a trigger, because that trigger is for DELETE. Rowid names do not work
  // on a WITHOUT ROWID table or on a view, even one that has an INSERT trigger.
  const struct {
    const char* sql;
    const char* error;
  } cases[] = {
      {"INSERT INTO nosuch VALUES (1)", "no such table: nosuch"},
      {"INSERT INTO main.nosuch VALUES (1)", "no such table: main.nosuch"},
      {"INSERT INTO t VALUES (1, 2)", "table t has 3 columns but 2 values were supplied"},
      {"INSERT INTO main.t VALUES (1)", "table main.t has 3 columns but 1 values were supplied"},
      {"INSERT INTO t AS x VALUES (1)", "table x has 3 columns but 1 values were supplied"},
      {"INSERT INTO t(a, b) VALUES (1, 2, 3)", "3 values for 2 columns"},
      {"INSERT INTO t(a, b) SELECT 1", "1 values for 2 columns"},
      {"INSERT INTO t(a, zz) VALUES (1, 2)", "table t has no column named zz"},
      {"INSERT INTO t VALUES (1, 2, 3), (4)", "all VALUES must have the same number of terms"},
      {"INSERT INTO g VALUES (1, 2)", "table g has 1 columns but 2 values were supplied"},
      {"INSERT INTO g(b) VALUES (1)", "cannot INSERT into generated column \"b\""},
      {"INSERT INTO w(rowid, a, b) VALUES (1, 2, 3)", "table w has no column named rowid"},
      {"INSERT INTO v VALUES (1, 2)", "cannot modify v because it is a view"},
      {"INSERT INTO vd VALUES (1)", "cannot modify vd because it is a view"},
      {"INSERT INTO vi(rowid, p, q) VALUES (1, 2, 3)", "table vi has no column named rowid"},
      {"INSERT INTO t SELECT a, b FROM t", "table t has 3 columns but 2 values were supplied"},
      {"INSERT INTO t VALUES (a, 2, 3)", "no such column: a"},
      {"INSERT INTO t VALUES (1, 2, 3) RETURNING t.*", "RETURNING may not use \"TABLE.*\" wildcards"},
      {"INSERT INTO t VALUES (1, 2, 3) RETURNING main.t.a", "no such column: main.t.a"},
      {"INSERT INTO t VALUES (1, 2, 3) RETURNING zz", "no such column: zz"},
  };
  for (const auto& c : cases) EXPECT_EQ(bind_text(c.sql).error, c.error) << c.sql;
}

// The reserved prefix includes the underscore, so a table called sqlite is an ordinary one.
// sqlite_sequence may be written in spite of its prefix, but sqlite_foo may not.
TEST(BindInsert, ReservedNamesAndSequence) {
  EXPECT_EQ(bind_text("INSERT INTO sqlite VALUES (1)").error, "");
  EXPECT_EQ(bind_text("INSERT INTO sqlite_sequence VALUES ('t', 1)").error, "");
  EXPECT_EQ(bind_text("INSERT INTO sqlite_foo VALUES (1)").error,
            "unsupported: writing to a table whose name begins with sqlite_");
  EXPECT_EQ(bind_text("INSERT INTO vt VALUES (1)").error, "unsupported: that virtual table's module");
}

// For a column named twice the first mention counts: in t(a, a, b) a takes s0 and b takes s2. The
// integer primary key is the exception. In ai(id, x, id) the last mention counts and id takes s2.
TEST(BindInsert, ValuePlans) {
  // The width is the number of values in a source row, including those that are not stored. t(a,
  // a, b) has width 3 though just two of the values are used, and DEFAULT VALUES has width 0.
  const struct {
    const char* sql;
    const char* plan;
    std::uint64_t width;
  } cases[] = {
      {"INSERT INTO t VALUES (1, 2, 3)", "s0 s1 s2", 3},
      {"INSERT INTO t(c, a) VALUES (1, 2)", "s1 null s0", 2},
      {"INSERT INTO t(a, a, b) VALUES (1, 2, 3)", "s0 s2 null", 3},
      {"INSERT INTO t DEFAULT VALUES", "null null null", 0},
      {"INSERT INTO d DEFAULT VALUES", "default default default null", 0},
      {"INSERT INTO d(e) VALUES (1)", "default default default s0", 1},
      {"INSERT INTO g VALUES (1)", "s0 gen gen", 1},
      {"INSERT INTO ai(x) VALUES (1)", "null s0", 1},
      {"INSERT INTO ai(id, x, id) VALUES (1, 2, 3)", "s2 s1", 3},
      {"INSERT INTO r(rowid, x) VALUES (1, 2)", "s0 s1", 2},
  };
  for (const auto& c : cases) {
    Outcome o = bind_text(c.sql);
    ASSERT_EQ(o.error, "") << c.sql;
    EXPECT_EQ(plan_of(o.insert.columns), c.plan) << c.sql;
    EXPECT_EQ(o.insert.width, c.width) << c.sql;
  }
}

// Defaults are bound into expressions of their own type, so DEFAULT 7 is an Integer and not the
// text "7".
TEST(BindInsert, DefaultsAreBoundTexts) {
  Outcome o = bind_text("INSERT INTO d DEFAULT VALUES");
  ASSERT_EQ(o.error, "");
  ASSERT_EQ(o.insert.columns.size(), 4u);
  const auto& a = std::get<InsertValue::Default>(o.insert.columns[0].value).expr;
  const auto& b = std::get<InsertValue::Default>(o.insert.columns[1].value).expr;
  ASSERT_NE(a.as<BoundExpr::Integer>(), nullptr);
  EXPECT_EQ(a.as<BoundExpr::Integer>()->value, 7);
  ASSERT_NE(b.as<BoundExpr::Text>(), nullptr);  // DEFAULT abc: the name's text
  EXPECT_EQ(b.as<BoundExpr::Text>()->bytes, "abc");
  // Column c, at position 2, is the only one in d that has both NOT NULL and a default.
  ASSERT_EQ(o.insert.not_null_defaults.size(), 1u);
  EXPECT_EQ(o.insert.not_null_defaults[0].second, 2u);
  // DEFAULT VALUES is bound as one row with no values in it. The row must be there, since a source
  // without rows would insert nothing.
  ASSERT_EQ(o.insert.source.kind(), BoundInsertSource::Kind::Rows);
  const auto& rows = std::get<BoundInsertSource::Rows>(o.insert.source.value).rows;
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_TRUE(rows[0].empty());
}

// Naming the rowid sets rowid_position, the place of its value in the source row. A declared
// INTEGER PRIMARY KEY sets rowid_value instead, and in both cases checked here the other field
// stays empty.
TEST(BindInsert, RowidMarkersAndAlias) {
  Outcome plain = bind_text("INSERT INTO t(rowid, a) VALUES (5, 1)");
  ASSERT_EQ(plain.error, "");
  EXPECT_EQ(plain.insert.rowid_position, std::optional<std::uint64_t>(0));
  EXPECT_FALSE(plain.insert.rowid_value.has_value());

  // The names oid and _rowid_ both mean the rowid. When it is given twice the last one counts, so
  // the position is 2 and not 0.
  Outcome twice = bind_text("INSERT INTO t(oid, a, _rowid_) VALUES (5, 1, 6)");
  ASSERT_EQ(twice.error, "");
  EXPECT_EQ(twice.insert.rowid_position, std::optional<std::uint64_t>(2));

  // id comes second in the column list, so the rowid is taken from source position 1 although id
  // is the table's first column.
  Outcome alias = bind_text("INSERT INTO ai(x, id) VALUES (1, 2)");
  ASSERT_EQ(alias.error, "");
  ASSERT_TRUE(alias.insert.rowid_value.has_value());
  EXPECT_EQ(*alias.insert.rowid_value, InsertValue{InsertValue::Source{1}});
  EXPECT_FALSE(alias.insert.rowid_position.has_value());

  // A real column named rowid is that column, not the rowid.
  Outcome real = bind_text("INSERT INTO r(rowid, x) VALUES (1, 2)");
  ASSERT_EQ(real.error, "");
  EXPECT_FALSE(real.insert.rowid_position.has_value());
}

// Plain VALUES keeps its rows as a list. As soon as it is part of a compound the whole source is
// bound as a SELECT, even if that yields just constant rows.
TEST(BindInsert, Sources) {
  Outcome values = bind_text("INSERT INTO t VALUES (1, 2, 3), (4, 5, 6)");
  ASSERT_EQ(values.error, "");
  ASSERT_EQ(values.insert.source.kind(), BoundInsertSource::Kind::Rows);
  EXPECT_EQ(std::get<BoundInsertSource::Rows>(values.insert.source.value).rows.size(), 2u);

  Outcome compound = bind_text("INSERT INTO t VALUES (1, 2, 3) UNION ALL SELECT 4, 5, 6");
  ASSERT_EQ(compound.error, "");
  EXPECT_EQ(compound.insert.source.kind(), BoundInsertSource::Kind::Select);

  // The source does not see the target; a WITH clause is seen by the source.
  EXPECT_EQ(bind_text("INSERT INTO t SELECT a, b, c FROM t").error, "");
  EXPECT_EQ(bind_text("WITH q(x) AS (SELECT 1) INSERT INTO t SELECT x, x, x FROM q").error, "");
  // The same name without a WITH clause is unknown, so q belongs to the statement that defines it.
  EXPECT_EQ(bind_text("INSERT INTO t SELECT 1, 2, 3 FROM q").error, "no such table: q");
}

// The star expands to the three columns of t at positions 0 to 2, which puts x.a at 3 and s at 4.
// RETURNING reads the target through the source number stored in insert.target. If the two
// differed, the columns would be read from the wrong source.
TEST(BindInsert, TargetIsTheLastScopeAndTheSourceOfReturning) {
  Outcome o = bind_text("INSERT INTO t AS x VALUES (1, 2, 3) RETURNING *, x.a, b + 1 AS s");
  ASSERT_EQ(o.error, "");
  ASSERT_EQ(o.insert.returning.size(), 5u);
  EXPECT_EQ(o.insert.returning[0].name, "a");
  EXPECT_EQ(o.insert.returning[4].name, "s");
  const auto* read = o.insert.returning[3].expr.as<BoundExpr::Column>();
  ASSERT_NE(read, nullptr);
  EXPECT_EQ(read->source, o.insert.target);
  EXPECT_EQ(read->column, 0u);
}

// A view can be a target when it has an INSTEAD OF INSERT trigger. The bound table then describes
// the view's own columns and not those of t. The trigger does not help an ON CONFLICT clause,
// which is refused regardless.
TEST(BindInsert, ViewThroughInsteadOfTrigger) {
  Outcome o = bind_text("INSERT INTO vi(p, q) VALUES (1, 2)");
  ASSERT_EQ(o.error, "");
  ASSERT_EQ(o.insert.table->columns.size(), 2u);
  EXPECT_EQ(o.insert.table->columns[0].name, "p");  // the declared list renames
  EXPECT_EQ(o.insert.table->columns[1].name, "q");  // beyond it the select's names
  EXPECT_EQ(o.insert.table->kind, TableKind::View);
  ASSERT_EQ(o.insert.triggers.size(), 1u);
  EXPECT_EQ(o.insert.triggers[0].name, "vi_ins");
  EXPECT_EQ(bind_text("INSERT INTO vi VALUES (1, 2) ON CONFLICT DO NOTHING").error, "cannot UPSERT a view");

  // The first column of ve is computed as a + 1. It can still be named as a target, because the
  // trigger decides what is done with the value.
  Outcome renamed = bind_text("INSERT INTO ve(p, b) VALUES (1, 2)");
  ASSERT_EQ(renamed.error, "");
  EXPECT_EQ(renamed.insert.table->columns[0].name, "p");
}

// The check on column b comes before the table constraint pos, although both end up in one list.
// The unnamed one has no name at all, and not an empty one. The index on lower(b) adds one index
// expression.
TEST(BindInsert, StoredExpressionsAndTriggers) {
  Outcome k = bind_text("INSERT INTO k VALUES (1, 2, 3)");
  ASSERT_EQ(k.error, "");
  ASSERT_EQ(k.insert.checks.size(), 2u);
  EXPECT_FALSE(k.insert.checks[0].name.has_value());
  EXPECT_EQ(k.insert.checks[1].name, std::optional<std::string>("pos"));
  EXPECT_EQ(k.insert.checks[0].expr.kind(), BoundExpr::Kind::Compare);
  ASSERT_EQ(k.insert.index_exprs.size(), 1u);

  Outcome t = bind_text("INSERT INTO t VALUES (1, 2, 3)");
  ASSERT_EQ(t.error, "");
  ASSERT_EQ(t.insert.triggers.size(), 1u);
  EXPECT_EQ(t.insert.triggers[0].name, "t_ins");
  EXPECT_TRUE(t.insert.replace_triggers.empty());

  // REPLACE fires the DELETE triggers, also when an index asks for it.
  EXPECT_EQ(bind_text("INSERT OR REPLACE INTO rep VALUES (1, 2)").insert.replace_triggers.size(), 1u);
  EXPECT_EQ(bind_text("INSERT INTO rep VALUES (1, 2)").insert.replace_triggers.size(), 1u);
}

// No OR clause gives nullopt, which is kept apart from an explicitly chosen action. REPLACE INTO
// is the short form of INSERT OR REPLACE and gives the same value.
TEST(BindInsert, ConflictResolution) {
  EXPECT_EQ(bind_text("INSERT INTO t VALUES (1, 2, 3)").insert.conflict, std::nullopt);
  EXPECT_EQ(bind_text("REPLACE INTO t VALUES (1, 2, 3)").insert.conflict, ConflictAction::Replace);
  EXPECT_EQ(bind_text("INSERT OR IGNORE INTO t VALUES (1, 2, 3)").insert.conflict, ConflictAction::Ignore);

  // Inside a trigger body the statement takes the firing statement's resolution.
  auto parsed = parser::parse_next_statement("INSERT OR IGNORE INTO log VALUES (1)", 0, Limits());
  ASSERT_TRUE(parsed.has_value());
  // Set up by hand because bind_text has no way to pass an override. The statement itself says
  // IGNORE, so a result of Replace shows that the override wins.
  Binding binder(schema(), parsed->ast, default_authorizer());
  binder.conflict_override = ConflictAction::Replace;
  auto bound = binder.bind_insert(*parsed->statement.insert());
  ASSERT_TRUE(bound.has_value()) << bound.error().message();
  EXPECT_EQ(bound->conflict, ConflictAction::Replace);
  // Binding must leave the override in place, since other statements in the same trigger body
  // depend on it as well.
  EXPECT_EQ(binder.conflict_override, ConflictAction::Replace);
}

// Both main and temp have a sqlite_sequence here, and ai lives in main. The binder has to look in
// the schema of the target table, because the bare name could just as well lead to the temp one.
TEST(BindInsert, SequenceOfTheTargetsOwnDatabase) {
  Outcome o = bind_text("INSERT INTO ai(x) VALUES (1)");
  ASSERT_EQ(o.error, "");
  const TableInfo* main_sequence = schema().find_table(std::string("main"), "sqlite_sequence");
  const TableInfo* temp_sequence = schema().find_table(std::string("temp"), "sqlite_sequence");
  ASSERT_NE(main_sequence, nullptr);
  ASSERT_NE(temp_sequence, nullptr);
  // If both tables had the same root, the check below would pass whichever one was chosen.
  ASSERT_NE(main_sequence->root, temp_sequence->root);
  EXPECT_EQ(o.insert.sequence_root, main_sequence->root);
  // A root of 0 means there is no sequence to maintain, as t has no AUTOINCREMENT column.
  EXPECT_EQ(bind_text("INSERT INTO t DEFAULT VALUES").insert.sequence_root, 0u);
}

// Builds an index key that is either a table column or an expression. Callers pass std::nullopt as
// the column when they give an expression text.
IndexColumnInfo key(std::optional<ColumnNumber> column, std::optional<std::string> expr_sql = std::nullopt) {
  IndexColumnInfo info;
  info.column = column;
  info.expr_sql = std::move(expr_sql);
  return info;
}

// The code and the text depend on how the table stores its key. A plain table reports t.rowid with
// the rowid code. With an INTEGER PRIMARY KEY the column's own name is used, with the primary key
// code, and a WITHOUT ROWID table lists all columns of its key.
TEST(DmlMessages, UniquenessTexts) {
  const TableInfo* t = schema().find_table(std::nullopt, "t");
  const TableInfo* ai = schema().find_table(std::nullopt, "ai");
  const TableInfo* w = schema().find_table(std::nullopt, "w");
  const TableInfo* k = schema().find_table(std::nullopt, "k");
  ASSERT_TRUE(t && ai && w && k);
  EXPECT_EQ(dml::rowid_message(*t), std::make_pair(dml::kConstraintRowid, std::string("UNIQUE constraint failed: t.rowid")));
  EXPECT_EQ(dml::rowid_message(*ai), std::make_pair(dml::kConstraintPrimaryKey, std::string("UNIQUE constraint failed: ai.id")));
  EXPECT_EQ(dml::rowid_message(*w),
            std::make_pair(dml::kConstraintPrimaryKey, std::string("UNIQUE constraint failed: w.a, w.b")));
  ASSERT_EQ(k->indexes.size(), 1u);
  EXPECT_EQ(dml::unique_message(*k, k->indexes[0]), "UNIQUE constraint failed: index 'k_lower'");

  // An expression key anywhere names the index, even after a plain column.
  IndexInfo mixed;
  mixed.name = "ix";
  mixed.columns = {key(ColumnNumber{1}), key(std::nullopt, "lower(b)")};
  EXPECT_EQ(dml::unique_message(*t, mixed), "UNIQUE constraint failed: index 'ix'");
  IndexInfo plain;
  // Columns are named in the order of the index and not of the table, so t.c comes before t.a.
  // Number 9 is beyond the three columns of t and is left out of the message.
  plain.columns = {key(ColumnNumber{2}), key(ColumnNumber{0}), key(ColumnNumber{9})};
  EXPECT_EQ(dml::unique_message(*t, plain), "UNIQUE constraint failed: t.c, t.a");
}

// An ordinary table passes without any trigger. For a view, a trigger with UPDATE OF c covers an
// update only if c is among the columns written, so writing b is refused. A trigger without a
// column list covers the update of u even when no column is given.
TEST(DmlMessages, ViewUpdateCoverage) {
  // The catalog is a local that has to stay alive for the whole test, because the TableInfo
  // pointers below point into it.
  const CatalogSnapshot catalog = qv::testing::catalog_from_sql({
      "CREATE TABLE t(a, b, c)",
      "CREATE VIEW v AS SELECT a, b, c FROM t",
      "CREATE TRIGGER v_upd INSTEAD OF UPDATE OF c ON v BEGIN SELECT 1; END",
      "CREATE VIEW u AS SELECT a FROM t",
      "CREATE TRIGGER u_upd INSTEAD OF UPDATE ON u BEGIN SELECT 1; END",
  });
  const TableInfo* t = catalog.find_table(std::nullopt, "t");
  const TableInfo* v = catalog.find_table(std::nullopt, "v");
  const TableInfo* u = catalog.find_table(std::nullopt, "u");
  ASSERT_TRUE(t && v && u);
  EXPECT_TRUE(dml::check_view_update(*t, {}).has_value());
  EXPECT_TRUE(dml::check_view_update(*v, {"c"}).has_value());
  auto refused = dml::check_view_update(*v, {"b"});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "cannot modify v because it is a view");
  EXPECT_FALSE(dml::check_view_update(*v, {}).has_value());  // only the rowid is written
  EXPECT_TRUE(dml::check_view_update(*u, {}).has_value());
}

}  // namespace
}  // namespace qv::sql
