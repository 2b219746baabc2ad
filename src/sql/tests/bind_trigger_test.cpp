// Trigger expansion at bind time: which triggers an event fires, OLD and NEW,
// WHEN, recursion (self, mutual, the depth limit, the statement-wide
// expansion budget), the conflict resolution inside bodies, REPLACE's DELETE
// triggers, foreign-key enforcement, generated columns counted as changed,
// and the checks of a trigger being created.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sql/bind/binding.h"
#include "sql/bound/bound_insert.h"
#include "sql/tests/bind_write_support.h"

namespace qv::sql {
namespace {

using testing::bind_write;
using testing::with_foreign_keys;

// Built once and shared read-only. Some bodies name tables or columns that do not exist (gone,
// gone2, new.nope, and old.a in an INSERT trigger); the catalog still builds, and the error
// appears when a statement fires the trigger. The order of creation counts too: t_upd comes after
// t_upd_b, and the tests expect the newer one first.
const CatalogSnapshot& schema() {
  static const CatalogSnapshot catalog = qv::testing::catalog_from_sql({
      "CREATE TABLE t(id INTEGER PRIMARY KEY, a, b)",
      "CREATE TABLE log(x, y)",
      "CREATE TRIGGER t_upd_b AFTER UPDATE OF b ON t BEGIN INSERT INTO log VALUES (old.b, new.b); END",
      "CREATE TRIGGER t_upd BEFORE UPDATE ON t WHEN new.a > old.a BEGIN SELECT new.id; END",
      "CREATE TRIGGER t_del BEFORE DELETE ON t WHEN old.a > 0 BEGIN DELETE FROM log WHERE x = old.a; END",
      "CREATE TRIGGER t_ins AFTER INSERT ON t BEGIN UPDATE t SET a = new.a + 1 WHERE id = new.id; END",
      "CREATE TABLE self(a)",
      "CREATE TRIGGER self_upd AFTER UPDATE ON self BEGIN UPDATE self SET a = a + 1; END",
      "CREATE TABLE p1(a)",
      "CREATE TABLE p2(a)",
      "CREATE TRIGGER p1_upd AFTER UPDATE ON p1 BEGIN UPDATE p2 SET a = 1; END",
      "CREATE TRIGGER p2_upd AFTER UPDATE ON p2 BEGIN UPDATE p1 SET a = 1; END",
      "CREATE TABLE c1(a)",
      "CREATE TABLE c2(a)",
      "CREATE TABLE c3(a)",
      "CREATE TRIGGER c1_ins AFTER INSERT ON c1 BEGIN INSERT INTO c2 VALUES (new.a); END",
      "CREATE TRIGGER c2_ins AFTER INSERT ON c2 BEGIN INSERT INTO c3 VALUES (new.a); END",
      "CREATE TABLE m(a)",
      "CREATE TRIGGER m_del AFTER DELETE ON m BEGIN INSERT INTO gone VALUES (1); END",
      "CREATE TRIGGER m_upd AFTER UPDATE ON m BEGIN SELECT new.nope; END",
      "CREATE TRIGGER m_ins AFTER INSERT ON m BEGIN SELECT old.a; END",
      "CREATE TEMP TABLE tt(a)",
      "CREATE TEMP TRIGGER tt_del AFTER DELETE ON tt BEGIN DELETE FROM gone2; END",
      "CREATE TABLE rep(a UNIQUE ON CONFLICT REPLACE, b)",
      "CREATE TRIGGER rep_del BEFORE DELETE ON rep BEGIN SELECT 1; END",
      "CREATE TABLE norep(a UNIQUE, b)",
      "CREATE TRIGGER norep_del BEFORE DELETE ON norep BEGIN SELECT 1; END",
      "CREATE TRIGGER norep_ins AFTER INSERT ON norep BEGIN INSERT OR IGNORE INTO log VALUES (1, 2); "
      "UPDATE log SET x = 1; DELETE FROM log; END",
      "CREATE TABLE parent(id INTEGER PRIMARY KEY, code UNIQUE)",
      "CREATE TABLE child(pid REFERENCES parent(id) ON DELETE CASCADE, x)",
      "CREATE TABLE gen(x, gx AS (x + 1), gy AS (gx * 2), z)",
  });
  return catalog;
}

// "name(nested ...)" for each fired trigger, nested ones from the body's writes.
std::string fired(const std::vector<BoundTrigger>& triggers);

// Collects the triggers fired by the writes inside one body. A step is of one kind, so at most one
// of the three accessors gives a pointer, and a SELECT step adds nothing. Steps that fire nothing
// are skipped so that no stray spaces enter the text.
std::string fired_by_steps(const BoundTrigger& trigger) {
  std::string out;
  for (const BoundTriggerStep& step : trigger.steps) {
    std::string nested;
    if (const BoundInsert* insert = step.insert()) nested = fired(insert->triggers);
    if (const BoundUpdate* update = step.update()) nested = fired(update->triggers);
    if (const BoundDelete* del = step.del()) nested = fired(del->triggers);
    if (nested.empty()) continue;
    if (!out.empty()) out += " ";
    out += nested;
  }
  return out;
}

// Calls fired_by_steps, which calls back here for each nested write. For an INSERT into c1 it
// writes c1_ins, then finds c2_ins in the body; the write to c3 fires nothing, so c2_ins gets no
// brackets and the text is c1_ins(c2_ins).
std::string fired(const std::vector<BoundTrigger>& triggers) {
  std::string out;
  for (const BoundTrigger& trigger : triggers) {
    if (!out.empty()) out += " ";
    out += trigger.name;
    const std::string nested = fired_by_steps(trigger);
    if (!nested.empty()) out += "(" + nested + ")";
  }
  return out;
}

// Turns a statement into one string, either the fired triggers or the binding error, so that a
// table of cases can hold both. replace_triggers are not included; the tests that need them call
// fired on that list directly.
std::string fired_by(const std::string& sql) {
  auto bound = bind_write(schema(), sql);
  if (!bound.ok()) return "error: " + bound.error;
  switch (bound.statement.kind()) {
    case BoundStatement::Kind::Insert: return fired(bound.insert().triggers);
    case BoundStatement::Kind::Update: return fired(bound.update().triggers);
    case BoundStatement::Kind::Delete: return fired(bound.del().triggers);
    default: return "not a write";
  }
}

// Expansion stops at a trigger that is already being expanded: p2_upd updates p1, but p1_upd is
// not entered again below itself. Under t_ins only t_upd fires, since the body sets a and t_upd_b
// waits for b.
TEST(BindTrigger, WhichTriggersFire) {
  const struct {
    const char* sql;
    const char* fired;
  } cases[] = {
      {"UPDATE t SET a = 1", "t_upd"},
      {"UPDATE t SET B = 1", "t_upd t_upd_b"},  // newest first; UPDATE OF names compare folded
      {"DELETE FROM t", "t_del"},
      {"INSERT INTO t(a) VALUES (1)", "t_ins(t_upd)"},
      {"DELETE FROM log", ""},
      {"UPDATE self SET a = 0", "self_upd"},  // never inside its own expansion
      {"UPDATE p1 SET a = 0", "p1_upd(p2_upd)"},
      {"UPDATE p2 SET a = 0", "p2_upd(p1_upd)"},
      {"INSERT INTO c1 VALUES (1)", "c1_ins(c2_ins)"},
      {"DELETE FROM m", "error: no such table: main.gone"},
      {"UPDATE m SET a = 1", "error: no such column: new.nope"},
      {"INSERT INTO m VALUES (1)", "error: no such column: old.a"},
      {"DELETE FROM tt", "error: no such table: gone2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql);
    EXPECT_EQ(fired_by(c.sql), c.fired);
  }
}

// Looks at the fields of the bound triggers themselves, using the statement that fires both UPDATE
// triggers of t.
TEST(BindTrigger, BoundTriggerShape) {
  auto bound = bind_write(schema(), "UPDATE t SET b = 2");
  ASSERT_TRUE(bound.ok()) << bound.error;
  const auto& triggers = bound.update().triggers;
  ASSERT_EQ(triggers.size(), 2u);
  EXPECT_EQ(triggers[0].name, "t_upd");
  EXPECT_EQ(triggers[0].table, "t");
  EXPECT_EQ(triggers[0].time, TriggerTime::Before);
  ASSERT_TRUE(triggers[0].when);
  // OLD and NEW are sources with reserved numbers. Column 1 of t is a, so WHEN new.a > old.a has
  // to mention column 1 of each of them.
  const std::string when = testing::render_bound(*triggers[0].when);
  EXPECT_NE(when.find(std::to_string(kNewSource) + ".1"), std::string::npos) << when;
  EXPECT_NE(when.find(std::to_string(kOldSource) + ".1"), std::string::npos) << when;
  ASSERT_EQ(triggers[0].steps.size(), 1u);
  EXPECT_EQ(triggers[0].steps[0].kind(), BoundTriggerStep::Kind::Select);
  EXPECT_FALSE(triggers[0].foreign_key);
  EXPECT_EQ(triggers[1].time, TriggerTime::After);
  ASSERT_EQ(triggers[1].steps.size(), 1u);
  EXPECT_EQ(triggers[1].steps[0].kind(), BoundTriggerStep::Kind::Insert);
}

// An INSERT into c1 expands two levels, c1_ins and then c2_ins. A limit of 1 therefore fails and 2
// is just enough. A limit of 0 behaves like 1, as its message shows.
TEST(BindTrigger, DepthLimit) {
  Limits one;
  one.set(Limit::TriggerDepth, 1);
  auto bound = bind_write(schema(), "INSERT INTO c1 VALUES (1)", {}, one);
  EXPECT_EQ(bound.error, "too many levels of trigger recursion: the limit is 1");
  Limits zero;
  zero.set(Limit::TriggerDepth, 0);
  EXPECT_EQ(bind_write(schema(), "INSERT INTO c1 VALUES (1)", {}, zero).error,
            "too many levels of trigger recursion: the limit is 1");
  Limits two;
  two.set(Limit::TriggerDepth, 2);
  EXPECT_TRUE(bind_write(schema(), "INSERT INTO c1 VALUES (1)", {}, two).ok());
}

// Each trigger here is distinct and the nesting is shallow, so neither the recursion rule nor the
// depth limit ends the growth. Only the count of expansions over the whole statement does.
TEST(BindTrigger, ExpansionBudgetStopsFanOut) {
  // Ten triggers a level, each inserting into the next level's table: from
  // f1 three levels make 1,110 expansions, from f2 two make 110.
  std::vector<std::string> creates;
  // Five tables, f0 to f4, but triggers only on the first four. Inserts into f4 fire nothing,
  // which ends the fan.
  for (int level = 0; level <= 4; ++level) creates.push_back("CREATE TABLE f" + std::to_string(level) + "(a)");
  for (int level = 0; level < 4; ++level) {
    for (int k = 0; k < 10; ++k) {
      creates.push_back("CREATE TRIGGER f" + std::to_string(level) + "_" + std::to_string(k) + " AFTER INSERT ON f" +
                        std::to_string(level) + " BEGIN INSERT INTO f" + std::to_string(level + 1) +
                        " VALUES (new.a); END");
    }
  }
  const CatalogSnapshot fan = qv::testing::catalog_from_sql(creates);
  // The budget is lowered here so that the test stays quick; the engine's is
  // kTriggerExpansionBudget.
  auto budget = [](std::uint64_t n) { return [n](Binding& b) { b.trigger_budget = n; }; };
  // 10 + 100 + 1,000 expansions exceed the budget of 1,000, so binding fails part of the way
  // through the third level.
  auto wide = bind_write(fan, "INSERT INTO f1 VALUES (1)", budget(1000));
  EXPECT_EQ(wide.error, "too many trigger expansions: the statement's expansion budget is spent");
  // 10 + 100 is exactly 110, so the last unit of the budget may be used. With 109, below, the same
  // statement fails.
  auto fits = bind_write(fan, "INSERT INTO f2 VALUES (1)", budget(110));
  ASSERT_TRUE(fits.ok()) << fits.error;
  // The list holds only the triggers fired by the statement itself. The other 100 hang below the
  // steps of these ten.
  EXPECT_EQ(fits.insert().triggers.size(), 10u);
  EXPECT_EQ(bind_write(fan, "INSERT INTO f2 VALUES (1)", budget(109)).error, wide.error);
}

// The OR clause of the outer statement reaches into the trigger body and wins over the body's own
// clause.
TEST(BindTrigger, ConflictResolutionInsideBodies) {
  auto replace = bind_write(schema(), "INSERT OR REPLACE INTO norep VALUES (1, 2)");
  ASSERT_TRUE(replace.ok()) << replace.error;
  const auto& triggers = replace.insert().triggers;
  ASSERT_EQ(triggers.size(), 1u);
  ASSERT_EQ(triggers[0].steps.size(), 3u);
  // INSERT OR IGNORE and a plain UPDATE in the body take REPLACE.
  EXPECT_EQ(triggers[0].steps[0].insert()->conflict, ConflictResolution(ConflictAction::Replace));
  EXPECT_EQ(triggers[0].steps[1].update()->conflict, ConflictResolution(ConflictAction::Replace));
  // REPLACE fires the DELETE triggers.
  EXPECT_EQ(fired(replace.insert().replace_triggers), "norep_del");

  // Without an outer OR clause the body's UPDATE has no conflict setting at all, and no DELETE
  // triggers are collected for REPLACE.
  auto plain = bind_write(schema(), "INSERT INTO norep VALUES (1, 2)");
  ASSERT_TRUE(plain.ok()) << plain.error;
  EXPECT_TRUE(plain.insert().replace_triggers.empty());
  EXPECT_FALSE(plain.insert().triggers[0].steps[1].update()->conflict.has_value());
  // This statement has no OR clause either, but column a of rep is declared UNIQUE ON CONFLICT
  // REPLACE. That is enough for a row to be replaced, so the DELETE trigger has to be bound.
  auto declared = bind_write(schema(), "INSERT INTO rep VALUES (1, 2)");
  ASSERT_TRUE(declared.ok()) << declared.error;
  EXPECT_EQ(fired(declared.insert().replace_triggers), "rep_del");
  // An UPDATE can replace other rows as well, so it carries the same list.
  auto update = bind_write(schema(), "UPDATE OR REPLACE norep SET a = 1");
  ASSERT_TRUE(update.ok()) << update.error;
  EXPECT_EQ(fired(update.update().replace_triggers), "norep_del");
}

// Made from the shared schema by with_planned_foreign_keys and kept for later calls. Only the
// foreign-key test uses it.
const StaticCatalog& keyed_schema() {
  static const StaticCatalog catalog = testing::with_planned_foreign_keys(schema());
  return catalog;
}

// parent and child have no triggers of their own in the schema, so whatever is bound for them
// comes from the REFERENCES clause. Without the callback that turns enforcement on, the same
// DELETE binds none.
TEST(BindTrigger, ForeignKeyTriggers) {
  auto off = bind_write(keyed_schema(), "DELETE FROM parent");
  ASSERT_TRUE(off.ok()) << off.error;
  EXPECT_TRUE(off.del().triggers.empty());

  auto on = bind_write(keyed_schema(), "DELETE FROM parent", with_foreign_keys);
  ASSERT_TRUE(on.ok()) << on.error;
  // Must come before the loop, which would pass without checking anything if the list were empty.
  ASSERT_FALSE(on.del().triggers.empty());
  for (const BoundTrigger& trigger : on.del().triggers) EXPECT_TRUE(trigger.foreign_key) << trigger.name;

  auto child = bind_write(keyed_schema(), "INSERT INTO child VALUES (1, 2)", with_foreign_keys);
  ASSERT_TRUE(child.ok()) << child.error;
  EXPECT_FALSE(child.insert().triggers.empty());
  // The callback sets both flags on the binder before the statement is bound. With deferral on,
  // the INSERT into child gets no triggers, while the same INSERT above got some.
  auto deferred = bind_write(keyed_schema(), "INSERT INTO child VALUES (1, 2)", [](Binding& b) {
    b.foreign_keys = true;
    b.defer_foreign_keys = true;
  });
  ASSERT_TRUE(deferred.ok()) << deferred.error;
  EXPECT_TRUE(deferred.insert().triggers.empty());
}

// The changed names grow through generated columns step by step: x brings in gx, and gx brings in
// gy, although gy never mentions x. No generated column reads z, so it stays alone.
TEST(BindTrigger, GeneratedColumnsCountAsChanged) {
  auto parsed = parser::parse_next_statement("SELECT 1", 0, Limits());
  ASSERT_TRUE(parsed);
  Binding binder(schema(), parsed->ast, default_authorizer());
  const TableInfo* gen = schema().find_table("main", "gen");
  ASSERT_NE(gen, nullptr);
  auto changed = binder.changed_with_generated(*gen, {"x"});
  ASSERT_TRUE(changed) << changed.error().message();
  EXPECT_EQ(*changed, (std::vector<std::string>{"x", "gx", "gy"}));
  auto unrelated = binder.changed_with_generated(*gen, {"z"});
  ASSERT_TRUE(unrelated);
  EXPECT_EQ(*unrelated, (std::vector<std::string>{"z"}));
  // Finding the dependencies must not leave a temporary source behind in the binder.
  EXPECT_TRUE(binder.lists.sources.empty());
}

// Checks trigger definitions directly, with no statement that would fire them.
TEST(BindTrigger, CheckTrigger) {
  // The trigger named bad enters the catalog without complaint, so it is check_trigger that has to
  // find old.a in an INSERT trigger.
  const CatalogSnapshot created = qv::testing::catalog_from_sql({
      "CREATE TABLE t(a, b)",
      "CREATE TABLE log(x)",
      "CREATE TRIGGER ok AFTER UPDATE ON t BEGIN INSERT INTO log VALUES (new.a + old.b); END",
      "CREATE TRIGGER bad AFTER INSERT ON t BEGIN INSERT INTO log VALUES (old.a); END",
  });
  const TableInfo* t = created.find_table("main", "t");
  ASSERT_NE(t, nullptr);
  // Finds the trigger by its folded name and gives the binder that trigger's own AST, since the
  // body to be checked belongs to it. An unknown name returns a text that matches no expected
  // result, so a misspelt name cannot pass.
  auto check = [&](std::string_view name) -> std::string {
    for (const TriggerInfo& trigger : t->triggers) {
      if (trigger.folded != name) continue;
      Binding binder(created, trigger.ast, default_authorizer());
      binder.in_schema = true;
      auto result = binder.check_trigger(trigger, *t);
      return result ? "ok" : result.error().message();
    }
    return "no trigger " + std::string(name);
  };
  EXPECT_EQ(check("ok"), "ok");
  EXPECT_EQ(check("bad"), "no such column: old.a");
  // CREATE TRIGGER refuses RETURNING in a body, so the trigger is made by hand.
  TriggerInfo returning = t->triggers.front();
  auto body = parser::parse_next_statement("DELETE FROM log RETURNING x", 0, Limits());
  ASSERT_TRUE(body);
  // The AST, WHEN and body are replaced together so that the body statement belongs to the AST
  // given to the binder below. Only the ast member is moved from, so body->statement can still be
  // read.
  returning.ast = std::move(body->ast);
  returning.when.reset();
  returning.body = {body->statement};
  // Constructed after the replacement, because it is given the trigger's AST.
  Binding binder(created, returning.ast, default_authorizer());
  auto refused = binder.check_trigger(returning, *t);
  ASSERT_FALSE(refused);
  // The whole message is compared, so a failure for some other reason, such as an unknown column,
  // would not pass as the refusal of RETURNING.
  EXPECT_EQ(refused.error().message(), "RETURNING is not allowed on a trigger body statement");
}

}  // namespace
}  // namespace qv::sql
