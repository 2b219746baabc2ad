// UPDATE and DELETE binding: the order of the refusals, SET lists with
// duplicates and the rowid, FROM sources and their join conditions, RETURNING
// over the target alone, view targets, index hints and the conflict resolution.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sql/tests/bind_write_support.h"

namespace qv::sql {
namespace {

using testing::bind_write;
using testing::render_bound;

// Binds UPDATE and DELETE statements against one shared catalog and compares either the whole
// error text or parts of the bound tree. The catalog is built from SQL text on the first call and
// kept for the run. The tests address columns by their position in the CREATE TABLE text, so in t
// the numbers are id 0, x 1, a 2 and b 3. Inserting or reordering a column there changes the
// expected numbers further down.
const CatalogSnapshot& schema() {
  static const CatalogSnapshot catalog = qv::testing::catalog_from_sql({
      "CREATE TABLE t(id INTEGER PRIMARY KEY, x, a, b)",
      "CREATE INDEX t_x ON t(x)",
      "CREATE TABLE s(id, v)",
      "CREATE TABLE ja(id, k)",
      "CREATE TABLE jb(k, m)",
      "CREATE TABLE g(a, b AS (a * 2))",
      "CREATE TABLE w(a PRIMARY KEY, b) WITHOUT ROWID",
      "CREATE TABLE r(rowid, x)",
      "CREATE VIEW v AS SELECT id, x FROM t",
      "CREATE VIEW vu AS SELECT id, x FROM t",
      "CREATE TRIGGER vu_upd INSTEAD OF UPDATE ON vu BEGIN UPDATE t SET x = new.x WHERE id = old.id; END",
      "CREATE TRIGGER vu_del INSTEAD OF DELETE ON vu BEGIN DELETE FROM t WHERE id = old.id; END",
  });
  return catalog;
}

std::string error_of(const std::string& sql) { return bind_write(schema(), sql).error; }

TEST(BindUpdate, Refusals) {
  // Each text is compared whole, so Nope keeps its capital and main.nosuch its qualifier. Table w
  // has no rowid to assign, so the name is looked up as an ordinary column and not found. In the
  // RETURNING case s.v is readable in SET but refused after RETURNING. View v is refused because,
  // unlike vu, it has no INSTEAD OF trigger.
  const struct {
    const char* sql;
    const char* error;
  } cases[] = {
      {"DELETE FROM t ORDER BY a", "ORDER BY without LIMIT on DELETE"},
      {"DELETE FROM nosuch ORDER BY a", "ORDER BY without LIMIT on DELETE"},  // before the lookup
      {"UPDATE t SET a = 1 ORDER BY a", "ORDER BY without LIMIT on UPDATE"},
      {"UPDATE nosuch SET a = 1", "no such table: nosuch"},
      {"DELETE FROM main.nosuch", "no such table: main.nosuch"},
      {"UPDATE w SET rowid = 5", "no such column: rowid"},
      {"UPDATE g SET b = 1", "cannot UPDATE generated column \"b\""},
      {"UPDATE t SET Nope = 1", "no such column: Nope"},
      {"UPDATE t SET x = 1 WHERE nope = 1", "no such column: nope"},
      {"UPDATE t SET x = s.v FROM s WHERE t.id = s.id RETURNING s.v", "no such column: s.v"},
      {"UPDATE t SET (a, b) = (1, 2, 3)", "2 columns assigned 3 values"},
      {"UPDATE v SET x = 1", "cannot modify v because it is a view"},
      {"DELETE FROM v", "cannot modify v because it is a view"},
      {"UPDATE t INDEXED BY nope SET x = 1", "no such index: nope"},
      {"UPDATE t SET x = 1 FROM nosuch", "no such table: nosuch"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql);
    EXPECT_EQ(error_of(c.sql), c.error);
  }
  auto order = bind_write(schema(), "DELETE FROM t ORDER BY a");
  (void)order;
  // The position of an error is checked on the binder's own error object, so this case parses and
  // binds by hand instead of going through error_of.
  auto parsed = parser::parse_next_statement("DELETE FROM t ORDER BY a", 0, Limits());
  Binder binder(schema(), parsed->ast, default_authorizer());
  auto failed = binder.bind_statement(parsed->statement);
  // The result converts to true on success, so this asserts the refusal before error() is read.
  ASSERT_FALSE(failed);
  // Offsets count from zero: "DELETE FROM t " takes 14 characters, 0 to 13, so ORDER starts at 14.
  EXPECT_EQ(failed.error().span().start, 14u);  // the ORDER BY clause
}

TEST(BindUpdate, SetList) {
  auto twice = bind_write(schema(), "UPDATE t SET a = 1, a = 2");
  ASSERT_TRUE(twice.ok()) << twice.error;
  // Two writes to one column collapse into one and the last wins: a = 1, a = 2 leaves only the
  // value 2. DO UPDATE in the upsert tests keeps both.
  ASSERT_EQ(twice.update().assignments.size(), 1u);
  EXPECT_EQ(twice.update().assignments[0].column, 2);
  EXPECT_EQ(render_bound(twice.update().assignments[0].value), "(Integer 2)");

  auto rowid = bind_write(schema(), "UPDATE t SET rowid = 5, b = 1, oid = 6, a = 0");
  ASSERT_TRUE(rowid.ok()) << rowid.error;
  const auto& assignments = rowid.update().assignments;
  // Four SET items become three, because rowid and oid name the same target and the later value 6
  // replaces 5. The result is in column order, a (2) before b (3), with the rowid last, whatever
  // order the statement used.
  ASSERT_EQ(assignments.size(), 3u);
  EXPECT_EQ(assignments[0].column, 2);
  EXPECT_EQ(assignments[1].column, 3);
  EXPECT_TRUE(assignments[2].rowid);
  EXPECT_EQ(render_bound(assignments[2].value), "(Integer 6)");

  auto real = bind_write(schema(), "UPDATE r SET rowid = 1");
  ASSERT_TRUE(real.ok()) << real.error;
  ASSERT_EQ(real.update().assignments.size(), 1u);
  // Table r declares a real column called rowid, which hides the built-in name, so this is a plain
  // write to column 0.
  EXPECT_FALSE(real.update().assignments[0].rowid);
  EXPECT_EQ(real.update().assignments[0].column, 0);

  auto row = bind_write(schema(), "UPDATE t SET (a, b) = (SELECT v, id FROM s)");
  ASSERT_TRUE(row.ok()) << row.error;
  EXPECT_EQ(row.update().assignments.size(), 2u);
}

TEST(BindUpdate, FromSourcesAndFilter) {
  auto bound = bind_write(schema(), "UPDATE t SET x = 1 FROM ja JOIN jb ON ja.k = jb.k WHERE t.id = ja.id");
  ASSERT_TRUE(bound.ok()) << bound.error;
  const BoundUpdate& update = bound.update();
  // from holds only the FROM sources, while the rendered numbers count the target as source 0. So
  // ja is from[0] but source 1, and jb is from[1] but source 2.
  ASSERT_EQ(update.from.size(), 2u);
  EXPECT_EQ(update.from[0].alias, "ja");
  EXPECT_EQ(update.from[1].alias, "jb");
  EXPECT_FALSE(update.from[1].constraint);  // moved into the filter
  ASSERT_TRUE(update.filter);
  const auto* both = update.filter->as<BoundExpr::And>();
  ASSERT_NE(both, nullptr);
  const std::string left = render_bound(*both->left);
  const std::string right = render_bound(*both->right);
  // The WHERE condition stands on the left of the And and the join condition on the right. t.id is
  // an INTEGER PRIMARY KEY and therefore renders as the rowid of source 0, while ja.k and jb.k
  // render as columns 1.1 and 2.0.
  EXPECT_NE(left.find("(Rowid 0)"), std::string::npos) << left;
  EXPECT_NE(right.find("(Column 1.1"), std::string::npos) << right;
  EXPECT_NE(right.find("(Column 2.0"), std::string::npos) << right;

  auto returning = bind_write(schema(), "UPDATE t SET x = s.v FROM s WHERE t.id = s.id RETURNING t.x");
  ASSERT_TRUE(returning.ok()) << returning.error;
  ASSERT_EQ(returning.update().returning.size(), 1u);
  // rfind with position 0 can only match at the start, so this is a prefix test: source 0, column
  // 1, which is t.x.
  EXPECT_EQ(render_bound(returning.update().returning[0].expr).rfind("(Column 0.1", 0), 0u);
  // RETURNING of a DELETE sees the statement's own scope.
  EXPECT_TRUE(bind_write(schema(), "DELETE FROM t RETURNING *, x").ok());
}

TEST(BindUpdate, ViewTargetsFeedInsteadOfTriggers) {
  auto update = bind_write(schema(), "UPDATE vu SET x = x + 1 WHERE id > 2");
  ASSERT_TRUE(update.ok()) << update.error;
  ASSERT_TRUE(update.update().select);
  const BoundSelect& rows = *update.update().select;
  // The rows to feed the trigger carry both view columns, plus one column named value for the
  // single SET item. The DELETE below has nothing to assign and so yields just the two.
  ASSERT_EQ(rows.columns.size(), 3u);
  EXPECT_EQ(rows.columns[0].name, "id");
  EXPECT_EQ(rows.columns[1].name, "x");
  EXPECT_EQ(rows.columns[2].name, "value");
  EXPECT_TRUE(rows.filter);
  // vu carries two triggers, yet the UPDATE and the DELETE are each expected to bind just one.
  EXPECT_EQ(update.update().triggers.size(), 1u);

  auto del = bind_write(schema(), "DELETE FROM vu WHERE id = 1");
  ASSERT_TRUE(del.ok()) << del.error;
  ASSERT_TRUE(del.del().select);
  EXPECT_EQ(del.del().select->columns.size(), 2u);
  EXPECT_EQ(del.del().triggers.size(), 1u);
}

TEST(BindUpdate, IndexHintsAndConflict) {
  auto plain = bind_write(schema(), "DELETE FROM t INDEXED BY t_x");
  ASSERT_TRUE(plain.ok()) << plain.error;
  // The index exists, so the statement is accepted, but the bound DELETE keeps no hint.
  EXPECT_FALSE(plain.del().index_hint.has_value());

  auto replace = bind_write(schema(), "UPDATE OR REPLACE t SET a = 1");
  ASSERT_TRUE(replace.ok()) << replace.error;
  EXPECT_EQ(replace.update().conflict, ConflictResolution(ConflictAction::Replace));
  auto none = bind_write(schema(), "UPDATE t SET a = 1");
  ASSERT_TRUE(none.ok()) << none.error;
  // Without an OR clause the field stays empty rather than holding a default action, so the two
  // cases remain distinguishable.
  EXPECT_FALSE(none.update().conflict.has_value());

  // ORDER BY is accepted here because a LIMIT follows; the same clause alone is the first case in
  // Refusals.
  auto limited = bind_write(schema(), "DELETE FROM t WHERE x > 0 ORDER BY a LIMIT 2 OFFSET 1");
  ASSERT_TRUE(limited.ok()) << limited.error;
  EXPECT_EQ(limited.del().order_by.size(), 1u);
  EXPECT_TRUE(limited.del().limit);
  EXPECT_TRUE(limited.del().offset);

  auto schema_named = bind_write(schema(), "UPDATE main.t SET a = 1");
  ASSERT_TRUE(schema_named.ok()) << schema_named.error;
  EXPECT_EQ(schema_named.update().written_schema, std::optional<std::string>("main"));
}

}  // namespace
}  // namespace qv::sql
