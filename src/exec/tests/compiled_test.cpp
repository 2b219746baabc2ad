// Compiled statements: which plans are kept compiled, runs again with new
// values (through the statement's own parameters and through others),
// statements that may run only once, the caller's slot, settings they were
// built under, existence answered by the first source alone, and runs over
// half-changed parameter values.
#include "exec/plan/compiled.h"

#include <gtest/gtest.h>

#include "exec/testing/shown_rows.h"
#include "exec/testing/sql_harness.h"
#include "sql/plan/levers.h"

namespace qv::exec {
namespace {

using compiled::Compiled;

testing::SqlHarness loaded() {
  testing::SqlHarness h({"CREATE TABLE a(id INTEGER PRIMARY KEY, x INTEGER, y TEXT)",
                         "CREATE TABLE b(id INTEGER PRIMARY KEY, x INTEGER, z REAL)", "CREATE INDEX b_x ON b(x)",
                         "CREATE TABLE c(k TEXT PRIMARY KEY, x INTEGER, v) WITHOUT ROWID",
                         "CREATE TABLE d(id INTEGER PRIMARY KEY, x INTEGER)"});
  for (int i = 1; i <= 40; ++i) {
    EXPECT_TRUE(h.insert("a", {Value::integer(i), Value::integer(i % 9), *Value::owned_text("k" + std::to_string(i % 6))}));
    EXPECT_TRUE(h.insert("b", {Value::integer(i * 2), Value::integer(i % 5), Value::real(i / 4.0)}));
    EXPECT_TRUE(h.insert("d", {Value::integer(i), Value::integer(i % 3)}));
  }
  for (int i = 0; i < 5; ++i)
    EXPECT_TRUE(h.insert("c", {*Value::owned_text("k" + std::to_string(i)), Value::integer(i), Value::integer(i * 10)}));
  return h;
}

struct Built {
  sql::PhysicalPlan plan;
  physical::stages::Prepared prepared;
};

Built built(testing::SqlHarness& h, const std::string& sql) {
  auto plan = h.plan(sql);
  EXPECT_TRUE(plan) << sql << ": " << plan.error().to_string();
  auto prepared = physical::run::prepare_any(*plan, h.catalog());
  EXPECT_TRUE(prepared) << sql;
  return Built{std::move(*plan), std::move(*prepared)};
}

std::unique_ptr<Compiled> compile(testing::SqlHarness& h, const Built& b) {
  auto c = compiled::try_compile(b.plan, h.catalog(), b.prepared, h.params());
  EXPECT_TRUE(c) << c.error().to_string();
  return c ? std::move(*c) : nullptr;
}

using testing::shown;

// The rows the full pipeline gives for the same values.
std::vector<std::string> directly(testing::SqlHarness& h, const Built& b) {
  auto out = physical::run::run_any_prepared(b.plan, h.catalog(), b.prepared, h.params());
  EXPECT_TRUE(out) << out.error().to_string();
  return out ? shown(out->rows) : std::vector<std::string>{};
}

// The statement compiles, may run again, and each run with a new ?1 gives
// the rows of the full pipeline.
void runs_again_with_new_values(testing::SqlHarness& h, const char* sql) {
  h.params().set(1, Value::integer(3));
  const Built b = built(h, sql);
  std::unique_ptr<Compiled> c = compile(h, b);
  ASSERT_TRUE(c);
  EXPECT_TRUE(c->reusable());
  for (int value : {3, 5, 0, 7, 3}) {
    // Values reach the statement through its own parameters or through other ones.
    physical::params::Params other;
    other.set(1, Value::integer(value));
    h.params().set(1, Value::integer(value));
    ASSERT_TRUE(c->run(b.plan, h.catalog(), value == 5 ? other : h.params()));
    EXPECT_EQ(shown(c->take_rows()), directly(h, b)) << "with " << value;
  }
}

TEST(Compiled, KeyedSelectsRunAgainWithNewValues) {
  testing::SqlHarness h = loaded();
  for (const char* sql : {
           "SELECT * FROM a WHERE rowid = ?1",
           "SELECT id, y FROM a WHERE x = ?1 AND id > 3",
           "SELECT a.id, b.id FROM a JOIN b ON b.id = a.x WHERE a.id = ?1",
           "SELECT a.id, b.id, b.z FROM a JOIN b ON b.x = a.x WHERE a.id = ?1",
           "SELECT a.id, c.k, c.v FROM a JOIN c ON c.k = a.y WHERE a.x = ?1",
           "SELECT a.id, b.id FROM a LEFT JOIN b ON b.id = a.id + ?1 WHERE a.id < 5",
           "SELECT a.id, b.id FROM a LEFT JOIN b ON b.x = a.x AND b.z > ?1 WHERE a.id < 5",
           "SELECT a.id, b.id, d.x FROM a JOIN b ON b.x = a.x JOIN d ON d.id = b.id WHERE a.id = ?1",
           "SELECT id FROM a WHERE EXISTS (SELECT 1 FROM b WHERE b.z = a.x + ?1)",
           "SELECT id, (SELECT count(*) FROM d WHERE d.x = a.x % 3 AND d.id < ?1) FROM a WHERE id < 6",
           // Ranges of the inner side's index and row id.
           "SELECT a.id, b.id FROM a JOIN b ON b.x > a.x AND b.x <= a.x + ?1 WHERE a.id < 6",
           "SELECT a.id, b.id FROM a LEFT JOIN b ON b.id BETWEEN a.x AND a.x + ?1 WHERE a.id < 9",
           // No seek key and no equality to hash on: the inner tree is read per outer row.
           "SELECT a.id, b.id FROM a JOIN b ON b.z > a.x + ?1 WHERE a.id < 4",
           "SELECT a.id, d.id FROM a LEFT JOIN d ON d.x > a.x + ?1 WHERE a.id < 4",
       }) {
    SCOPED_TRACE(sql);
    runs_again_with_new_values(h, sql);
  }
  // The first run's rows only: run with 5, then with 7.
  const Built b = built(h, "SELECT id FROM a WHERE rowid = ?1");
  std::unique_ptr<Compiled> c = compile(h, b);
  ASSERT_TRUE(c);
  for (int value : {5, 7}) {
    h.params().set(1, Value::integer(value));
    ASSERT_TRUE(c->run(b.plan, h.catalog(), h.params()));
    EXPECT_EQ(shown(c->take_rows()), std::vector<std::string>{"i" + std::to_string(value) + ","});
  }
}

TEST(Compiled, PlansThatAreNotKept) {
  testing::SqlHarness h = loaded();
  for (const char* sql : {
           "SELECT id FROM a UNION SELECT id FROM b",
           "SELECT id, rank() OVER (ORDER BY x) FROM a",
           "VALUES (1), (2)",
           "SELECT id FROM a WHERE x = (SELECT max(x) FROM b)",
           // No seek key: the later source would be read whole when building.
           "SELECT a.id, d.id FROM a JOIN d ON d.x = a.x",
           "SELECT a.id, b.id FROM a RIGHT JOIN b ON b.id = a.x",
           "SELECT s.x FROM (SELECT x, count(*) AS n FROM a GROUP BY x) AS s JOIN b ON b.x = s.x",
       }) {
    const Built b = built(h, sql);
    auto c = compiled::try_compile(b.plan, h.catalog(), b.prepared, h.params());
    ASSERT_TRUE(c) << sql << ": " << c.error().to_string();
    EXPECT_EQ(*c, nullptr) << sql;
  }
}

// With hash joins off a join on an equality no tree seeks reads the inner
// tree per outer row, and so may be kept compiled.
TEST(Compiled, JoinsWithoutSeekKeysCompileWithHashJoinsOff) {
  testing::SqlHarness h = loaded();
  h.levers = sql::Levers(sql::Levers::kNoHashJoins);
  for (const char* sql : {"SELECT a.id, d.id FROM a JOIN d ON d.x = a.x WHERE a.id < ?1",
                          "SELECT a.id, d.id FROM a LEFT JOIN d ON d.x = a.x + ?1 WHERE a.id < 7"}) {
    SCOPED_TRACE(sql);
    runs_again_with_new_values(h, sql);
  }
  // With hash joins on, the same join hashes its few outer rows and reads
  // the inner tree through them on each run: kept, and right with new values.
  h.levers = sql::Levers();
  for (const char* sql : {"SELECT a.id, d.id FROM a JOIN d ON d.x = a.x WHERE a.id < ?1",
                          "SELECT a.id, d.id FROM a JOIN d ON d.x % 3 = a.x AND d.id > ?1 WHERE a.id < 4"}) {
    SCOPED_TRACE(sql);
    runs_again_with_new_values(h, sql);
  }
}

TEST(Compiled, ValuesReadWhileBuildingAllowOneRun) {
  testing::SqlHarness h = loaded();
  // A LIMIT parameter, and a value folded while the inner side's key is derived.
  for (const char* sql : {"SELECT id FROM a WHERE rowid > ?1 LIMIT ?1",
                          "SELECT a.id, b.id FROM a JOIN b ON b.id = a.x + length(date('now')) - 10 + ?1"}) {
    SCOPED_TRACE(sql);
    h.params().set(1, Value::integer(2));
    const Built b = built(h, sql);
    std::unique_ptr<Compiled> c = compile(h, b);
    ASSERT_TRUE(c);
    EXPECT_FALSE(c->reusable());
    ASSERT_TRUE(c->run(b.plan, h.catalog(), h.params()));
    EXPECT_EQ(shown(c->take_rows()), directly(h, b));
    const auto again = c->run(b.plan, h.catalog(), h.params());
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().extended_code, code::kMisuse);

    // The caller's slot runs it once compiled, then through the full pipeline.
    compiled::Slot slot;
    for (int value : {2, 4, 1}) {
      h.params().set(1, Value::integer(value));
      auto rows = slot.run(b.plan, h.catalog(), b.prepared, h.params());
      ASSERT_TRUE(rows) << rows.error().to_string();
      EXPECT_EQ(shown(*rows), directly(h, b)) << "with " << value;
      EXPECT_TRUE(slot.refused());
    }
  }
}

TEST(Compiled, TheSlotRebuildsUnderOtherSettings) {
  testing::SqlHarness h = loaded();
  const Built b = built(h, "SELECT id FROM a WHERE y LIKE ?1");
  h.params().set(1, *Value::owned_text("K1"));
  std::unique_ptr<Compiled> c = compile(h, b);
  ASSERT_TRUE(c);
  EXPECT_TRUE(c->built_under(h.params()));
  compiled::Slot slot;
  for (bool sensitive : {false, true, false}) {
    h.params().context.case_sensitive_like = sensitive;
    h.catalog().case_sensitive = sensitive;
    EXPECT_EQ(c->built_under(h.params()), !sensitive);
    auto rows = slot.run(b.plan, h.catalog(), b.prepared, h.params());
    ASSERT_TRUE(rows);
    EXPECT_TRUE(slot.compiled());
    EXPECT_EQ(rows->empty(), sensitive);
    EXPECT_EQ(shown(*rows), directly(h, b));
  }
}

TEST(Compiled, ExistenceFromTheFirstSourceAlone) {
  testing::SqlHarness h = loaded();
  struct Case {
    const char* sql;
    bool answers;
  };
  for (const Case& t : {Case{"SELECT 1 FROM a WHERE rowid = ?1", true}, Case{"SELECT 1 FROM b WHERE x = ?1", true},
                        Case{"SELECT 1 FROM a WHERE rowid > ?1 AND rowid < ?1 + 2", true},
                        Case{"SELECT 1 FROM a WHERE rowid = ?1 LIMIT 1", true},
                        Case{"SELECT 1 FROM a WHERE rowid = ?1 AND x > 0", false},
                        Case{"SELECT count(*) FROM a WHERE rowid = ?1", false},
                        Case{"SELECT 1 FROM a WHERE rowid = ?1 LIMIT 1 OFFSET 1", false},
                        Case{"SELECT 1 FROM a JOIN b ON b.id = a.x WHERE a.id = ?1", false}}) {
    SCOPED_TRACE(t.sql);
    h.params().set(1, Value::integer(1));
    const Built b = built(h, t.sql);
    std::unique_ptr<Compiled> c = compile(h, b);
    ASSERT_TRUE(c);
    EXPECT_EQ(c->answers_existence(b.plan), t.answers);
    if (!t.answers) continue;
    for (int value : {1, 40, 41, -3, 4}) {
      h.params().set(1, Value::integer(value));
      auto any = c->any_row(b.plan, h.catalog(), h.params());
      ASSERT_TRUE(any);
      EXPECT_EQ(*any, !directly(h, b).empty()) << "with " << value;
    }
  }
}

TEST(Compiled, HalfChangedValuesAreNotRunOn) {
  testing::SqlHarness h = loaded();
  const Built b = built(h, "SELECT a.id, b.id FROM a JOIN b ON b.x = a.x WHERE a.id = ?1");
  h.params().set(1, Value::integer(2));
  std::unique_ptr<Compiled> c = compile(h, b);
  ASSERT_TRUE(c);
  physical::params::Params other;
  other.set(1, Value::integer(4));
  ASSERT_TRUE(c->run(b.plan, h.catalog(), other));
  EXPECT_FALSE(c->take_rows().empty());
  try {
    auto held = other.slots()->lock();
    throw 1;
  } catch (int) {
  }
  const auto broken = c->run(b.plan, h.catalog(), other);
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().extended_code, code::kNoMem);
  const auto probe = c->any_row(b.plan, h.catalog(), other);
  ASSERT_FALSE(probe);
  EXPECT_EQ(probe.error().extended_code, code::kNoMem);
  // The statement's own values are whole: a run with them still answers.
  ASSERT_TRUE(c->run(b.plan, h.catalog(), h.params()));
}

}  // namespace
}  // namespace qv::exec
